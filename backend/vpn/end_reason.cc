/*
 * Words a core's end from its wait status and optional last error line, with one helper phrasing
 * the status for both public functions.
 */
#include "vpn/end_reason.h"

#include "text/wait_status_text.h"

namespace tarno {
namespace {

// Empty text becomes "exit status unknown", so early_end_text() never shows empty parentheses.
std::string how_it_ended(std::optional<int> wait_status) {
  std::string how = wait_status_text(wait_status);
  return how.empty() ? wait_status_text(std::nullopt) : how;
}

}  // namespace

std::string end_reason(std::optional<int> wait_status,
                       const std::optional<std::string>& last_error_line) {
  std::string reason = how_it_ended(wait_status);
  if (last_error_line) {
    reason += ": ";
    reason += *last_error_line;
  }
  return reason;
}

std::string early_end_text(std::uint64_t seconds, std::optional<int> wait_status,
                           const std::optional<std::string>& last_error_line) {
  std::string text = "The core ended after " + std::to_string(seconds) + " s (";
  text += how_it_ended(wait_status);
  text += ")";
  // The line follows the parentheses: 3 seconds, exit 1 and "bad key" give "The core ended after 3
  // s (exit status 1): bad key".
  if (last_error_line) {
    text += ": ";
    text += *last_error_line;
  }
  return text;
}

}  // namespace tarno
