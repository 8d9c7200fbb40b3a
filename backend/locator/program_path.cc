/*
 * Resolves a program name to an executable file by trying the entries of a path list in order, and
 * words the message for a core that was not found.
 */
#include "locator/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "text/nul_character.h"

namespace tarno {
namespace {

// What execvp searches when PATH is unset.
constexpr const char* kDefaultPathList = "/bin:/usr/bin";

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // X_OK alone would also accept a folder that may be searched, hence the regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<std::string>& path_list) {
  // c_str() ends at the first NUL, so stat would test a shorter name than the one returned.
  if (program.empty() || contains_nul(program)) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (!is_executable_file(program)) return std::nullopt;
    return program;
  }
  const std::string list = path_list.value_or(kDefaultPathList);
  if (contains_nul(list)) return std::nullopt;
  std::string_view rest = list;
  for (;;) {
    const size_t colon = rest.find(':');
    // With no colon left, substr(0, npos) takes the whole rest, so the last entry is still tried;
    // "/bin:" ends with an empty one.
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string core_not_found_text(const std::string& program) {
  return "No tarno core found (" + program +
         "): set TARNO_BIN=/path/to/tarno or put tarno on PATH.";
}

}  // namespace tarno
