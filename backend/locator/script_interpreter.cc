#include "locator/script_interpreter.h"

namespace tarno {
namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool ends_name(char c) { return c == ' ' || c == '\t' || c == '\0'; }

}  // namespace

std::optional<std::string> script_interpreter(std::string_view head) {
  if (head.size() > kScriptHeadSize) head = head.substr(0, kScriptHeadSize);
  if (!head.starts_with("#!")) return std::nullopt;
  std::string_view line = head.substr(2);
  const std::size_t newline = line.find('\n');
  const bool cut_short = newline == std::string_view::npos && head.size() == kScriptHeadSize;
  if (newline != std::string_view::npos) line = line.substr(0, newline);
  std::size_t start = 0;
  while (start < line.size() && is_space_or_tab(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !ends_name(line[end])) ++end;
  if (end == start) return std::nullopt;
  // A name that runs into the end of a full buffer may go on past it: the
  // kernel will not guess.
  if (cut_short && end == line.size()) return std::nullopt;
  return std::string(line.substr(start, end - start));
}

}  // namespace tarno
