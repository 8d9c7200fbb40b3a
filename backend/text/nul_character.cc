/*
 * Builds the message text, copying `what` in without any escaping.
 */
#include "text/nul_character.h"

namespace tarno {

std::string nul_character_text(std::string_view what) {
  return std::string(what) + " contains a NUL character";
}

}  // namespace tarno
