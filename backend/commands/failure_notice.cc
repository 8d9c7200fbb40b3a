/*
 * Stores a failure's text before passing it to the callback, if one is set.
 */
#include "commands/failure_notice.h"

namespace tarno {

void FailureNotice::report(const std::string& text) {
  text_ = text;
  if (tell_) tell_(text);
}

}  // namespace tarno
