#pragma once

// A small ELF file as a linker lays one out, for the tests of what its
// loader would load: one loadable segment over the whole file, then
// PT_INTERP and PT_DYNAMIC as asked.

#include <elf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarno::testing {

struct ElfImage {
  bool is64 = true;
  bool big_endian = false;
  // The PT_INTERP name; none when empty.
  std::string interpreter;
  // Dynamic entries whose value is a string: DT_RUNPATH, DT_RPATH, DT_NEEDED.
  std::vector<std::pair<std::int64_t, std::string>> dynamic;
};

// Where the parts of a built image lie, for tests that spoil one.
struct BuiltElf {
  std::string bytes;
  std::size_t phoff = 0;
  std::size_t phdr_size = 0;
  std::size_t interpreter_at = 0;  // the string, in the file
  std::size_t strings_at = 0;
  std::size_t dynamic_at = 0;
};

inline constexpr std::uint64_t kElfBase = 0x400000;

inline void put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width,
                bool big_endian) {
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
    bytes[at + i] = static_cast<char>((value >> shift) & 0xff);
  }
}

inline BuiltElf build_elf(const ElfImage& image) {
  const bool w = image.is64;
  const std::size_t word = w ? 8 : 4;
  const std::size_t header = w ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const std::size_t phdr = w ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  const std::size_t dyn = w ? sizeof(Elf64_Dyn) : sizeof(Elf32_Dyn);
  const bool has_interp = !image.interpreter.empty();
  const bool has_dynamic = !image.dynamic.empty();
  const std::size_t phnum = 1 + has_interp + has_dynamic;

  BuiltElf out;
  out.phoff = header;
  out.phdr_size = phdr;
  out.interpreter_at = header + phnum * phdr;
  std::string strings(1, '\0');
  std::vector<std::uint64_t> string_at;
  for (const auto& entry : image.dynamic) {
    string_at.push_back(strings.size());
    strings += entry.second;
    strings += '\0';
  }
  out.strings_at = out.interpreter_at + (has_interp ? image.interpreter.size() + 1 : 0);
  out.dynamic_at = (out.strings_at + strings.size() + word - 1) / word * word;
  const std::size_t dynamic_size = (image.dynamic.size() + 2) * dyn;
  std::string& b = out.bytes;
  b.assign(out.dynamic_at + (has_dynamic ? dynamic_size : 0), '\0');
  const bool be = image.big_endian;

  b[EI_MAG0] = ELFMAG0;
  b[EI_MAG1] = ELFMAG1;
  b[EI_MAG2] = ELFMAG2;
  b[EI_MAG3] = ELFMAG3;
  b[EI_CLASS] = w ? ELFCLASS64 : ELFCLASS32;
  b[EI_DATA] = be ? ELFDATA2MSB : ELFDATA2LSB;
  b[EI_VERSION] = EV_CURRENT;
  // e_type, e_machine, e_version, e_entry, e_phoff, ..., e_phentsize, e_phnum
  put(b, 16, ET_DYN, 2, be);
  put(b, 18, w ? EM_X86_64 : EM_386, 2, be);
  put(b, 20, EV_CURRENT, 4, be);
  put(b, 24 + word, header, word, be);                  // e_phoff
  const std::size_t after_offsets = 24 + 3 * word + 4;  // past e_shoff and e_flags
  put(b, after_offsets, header, 2, be);                 // e_ehsize
  put(b, after_offsets + 2, phdr, 2, be);               // e_phentsize
  put(b, after_offsets + 4, phnum, 2, be);              // e_phnum

  // p_type, then (64) p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz
  // or (32) p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags.
  const auto segment = [&](std::size_t index, std::uint32_t type, std::uint64_t offset,
                           std::uint64_t size) {
    const std::size_t at = header + index * phdr;
    put(b, at, type, 4, be);
    const std::size_t fields = w ? at + 8 : at + 4;
    put(b, fields, offset, word, be);
    put(b, fields + word, kElfBase + offset, word, be);
    put(b, fields + 2 * word, kElfBase + offset, word, be);
    put(b, fields + 3 * word, size, word, be);
    put(b, fields + 4 * word, size, word, be);
  };
  std::size_t index = 0;
  segment(index++, PT_LOAD, 0, b.size());
  if (has_interp) {
    segment(index++, PT_INTERP, out.interpreter_at, image.interpreter.size() + 1);
    b.replace(out.interpreter_at, image.interpreter.size(), image.interpreter);
  }
  b.replace(out.strings_at, strings.size(), strings);
  if (has_dynamic) {
    segment(index++, PT_DYNAMIC, out.dynamic_at, dynamic_size);
    std::size_t at = out.dynamic_at;
    const auto entry = [&](std::int64_t tag, std::uint64_t value) {
      put(b, at, static_cast<std::uint64_t>(tag), word, be);
      put(b, at + word, value, word, be);
      at += dyn;
    };
    for (std::size_t i = 0; i < image.dynamic.size(); ++i)
      entry(image.dynamic[i].first, string_at[i]);
    entry(DT_STRTAB, kElfBase + out.strings_at);
    entry(DT_NULL, 0);
  }
  return out;
}

}  // namespace tarno::testing
