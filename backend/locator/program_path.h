#pragma once

#include <optional>
#include <string>

namespace tarno {

// The file that starting `program` runs, as the process spawner finds it: a
// name with a '/' as given; a bare name in the folders of `path_list` (colon
// separated, an empty entry meaning the current folder; "/bin:/usr/bin" when
// unset), the first executable regular file. nullopt when none is found or
// the name holds a NUL character. Any thread.
std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<std::string>& path_list);

// What the panel says when the core it located is not there.
std::string core_not_found_text(const std::string& program);

}  // namespace tarno
