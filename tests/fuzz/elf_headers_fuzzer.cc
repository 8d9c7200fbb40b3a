// The ELF reader over arbitrary bytes: the headers of a development build
// are read before it may run, and another account may have made its folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "locator/elf_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  // Every read asked for lies inside the file and is no larger than it; the
  // sanitizers see any read of the reader's own past what it was given.
  std::size_t reads = 0;
  const tarno::Result<tarno::ElfLoadNames> names = tarno::read_elf_load_names(
      [file, &reads](std::uint64_t offset, std::size_t length, std::string* out) {
        ++reads;
        if (offset > file.size() || length > file.size() - offset) return false;
        out->assign(file.substr(static_cast<std::size_t>(offset), length));
        return true;
      });
  FUZZ_CHECK(reads >= 1);
  if (!names) {
    FUZZ_CHECK(!names.error().empty());
    return 0;
  }
  FUZZ_CHECK(tarno::is_elf(file));
  // Names end at their NUL: what the loader acts on holds none.
  for (const std::string& name : names.value().interpreters)
    FUZZ_CHECK(name.find('\0') == std::string::npos && name.size() < size);
  // Every name is read once and all of them together stay small, whatever
  // the file repeats or overlaps.
  std::size_t total = 0;
  for (const auto* list : {&names.value().search_paths, &names.value().needed,
                           &names.value().filters, &names.value().audit}) {
    for (const std::string& name : *list) {
      FUZZ_CHECK(name.find('\0') == std::string::npos && name.size() < size);
      FUZZ_CHECK(std::count(list->begin(), list->end(), name) == 1);
      total += name.size() + 1;
    }
  }
  FUZZ_CHECK(total <= (1u << 18));
  // The in-memory reader agrees with the one given the same bytes.
  const tarno::Result<tarno::ElfLoadNames> again = tarno::read_elf_load_names(file);
  FUZZ_CHECK(bool(again));
  FUZZ_CHECK(again.value().interpreters == names.value().interpreters);
  FUZZ_CHECK(again.value().search_paths == names.value().search_paths);
  FUZZ_CHECK(again.value().needed == names.value().needed);
  FUZZ_CHECK(again.value().filters == names.value().filters);
  FUZZ_CHECK(again.value().audit == names.value().audit);
  return 0;
}
