#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tarno {

// Why running the ELF file (is_elf) open for reading as `file`, which lies in the
// folder `origin` (every link followed), could load code that an account
// other than `user` and root can change: its program interpreter, a library
// folder its RUNPATH or RPATH names ("$ORIGIN" filled in as the loader
// does), a library it names by path or that lies in one of those folders,
// and in turn what such a library loads; each judged by walk_owned_path's
// rule. A folder that is not there passes unless another account could
// make it; what the system's own library folders hold is the system's.
// Names relative to the working folder, other loader variables and headers
// that cannot be read are refused. nullopt when everything passes. The
// reason follows "skipped the development build X: ". Any thread.
std::optional<std::string> elf_loading_distrust(int file, const std::string& origin, uid_t user);

}  // namespace tarno
