#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarno {

// What running an ELF program makes the system load besides the program,
// as its headers name it (nothing is expanded or looked up).
struct ElfLoadNames {
  // PT_INTERP: the program interpreter the kernel runs, up to its first NUL.
  std::vector<std::string> interpreters;
  // DT_RUNPATH and DT_RPATH: colon-separated folders the loader searches
  // for libraries, "$ORIGIN" and the like still in them.
  std::vector<std::string> search_paths;
  // DT_NEEDED: libraries, looked for in the search paths and the system's
  // folders, or opened as paths when they hold a '/'.
  std::vector<std::string> needed;
  // DT_FILTER and DT_AUXILIARY: libraries a library stands in for, loaded
  // as DT_NEEDED ones are.
  std::vector<std::string> filters;
  // DT_AUDIT and DT_DEPAUDIT: colon-separated libraries the loader runs
  // alongside the program, each looked for as a DT_NEEDED one.
  std::vector<std::string> audit;
};

// Reads exactly `size` bytes at `offset` of the file into `out`; false when
// the file holds fewer.
using ElfReadAt = std::function<bool(std::uint64_t offset, std::size_t size, std::string* out)>;

// Whether the file's first bytes are an ELF file's.
bool is_elf(std::string_view head);

// The names of an ELF file (32- or 64-bit, either byte order) read through
// `read_at`, as the kernel and the loader read them: PT_INTERP at its file
// offset, the dynamic section and its strings at their addresses mapped
// through the loadable segments. Every offset and size comes from the file
// and is checked before use; what is read is bounded whatever the file says.
// Every PT_INTERP and search path entry counts, not only the one the loader
// would use; more than one PT_DYNAMIC is refused. Each list holds a name
// once; more names, or more bytes of them, than any linker writes are
// refused. The error names what could not be read, as a reason
// that follows "its ". No state; any thread.
Result<ElfLoadNames> read_elf_load_names(const ElfReadAt& read_at);

// read_elf_load_names over bytes in memory.
Result<ElfLoadNames> read_elf_load_names(std::string_view file);

}  // namespace tarno
