#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "locator/owned_path.h"

namespace tarno {

// Why running the file a walk found (walk_owned_path) could hand its
// arguments to, or load, code that an account other than `user` and root
// can change: a script's "#!" interpreter and an interpreter's own in turn,
// judged by walk_owned_path's rule (one named relative to the working
// folder is refused, as is an "env" interpreter, which finds its program
// on PATH only when it runs); for an ELF program (the file or an
// interpreter), what its loader loads (elf_loading.h). A file whose first
// bytes cannot be read is refused. nullopt when every step passes; the
// reason shows names escaped (escaped_text). Reads
// nothing but regular files, and needs no /proc. Any thread.
std::optional<std::string> program_distrust(const OwnedPath& program, uid_t user);

}  // namespace tarno
