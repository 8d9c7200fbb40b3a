#include "locator/elf_headers.h"

#include <elf.h>
#include <limits.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>

namespace tarno {
namespace {

// The kernel refuses a program header table larger than this.
constexpr std::size_t kMaxProgramHeaderBytes = 65536;
// The kernel refuses a PT_INTERP larger than this.
constexpr std::size_t kMaxInterpreterBytes = PATH_MAX;
// Far beyond what a linker writes: a larger dynamic section or name is
// refused rather than read into memory.
constexpr std::size_t kMaxDynamicBytes = 1 << 20;
constexpr std::size_t kMaxNameBytes = 1 << 16;
// A dynamic section may name the same string many times, or many strings
// that overlap: what is read for names is bounded in count and in bytes.
constexpr std::size_t kMaxNames = 1024;
constexpr std::size_t kMaxNamesBytes = 1 << 18;

// Where a header field lies, for one ELF class.
struct Field {
  std::size_t at;
  std::size_t width;
};

struct ClassLayout {
  std::size_t header_size;
  Field phoff, phentsize, phnum;
  std::size_t phdr_size;
  Field p_type, p_offset, p_vaddr, p_filesz;
  std::size_t dyn_size;
  Field d_tag, d_val;
};

#define TARNO_ELF_FIELD(Type, member) \
  Field { offsetof(Type, member), sizeof(Type::member) }

template <typename Ehdr, typename Phdr, typename Dyn>
constexpr ClassLayout layout_of() {
  return {sizeof(Ehdr),
          TARNO_ELF_FIELD(Ehdr, e_phoff),
          TARNO_ELF_FIELD(Ehdr, e_phentsize),
          TARNO_ELF_FIELD(Ehdr, e_phnum),
          sizeof(Phdr),
          TARNO_ELF_FIELD(Phdr, p_type),
          TARNO_ELF_FIELD(Phdr, p_offset),
          TARNO_ELF_FIELD(Phdr, p_vaddr),
          TARNO_ELF_FIELD(Phdr, p_filesz),
          sizeof(Dyn),
          TARNO_ELF_FIELD(Dyn, d_tag),
          TARNO_ELF_FIELD(Dyn, d_un)};
}

#undef TARNO_ELF_FIELD

constexpr ClassLayout kLayout32 = layout_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>();
constexpr ClassLayout kLayout64 = layout_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>();

// The part of a loadable segment that comes from the file.
struct Segment {
  std::uint64_t vaddr;
  std::uint64_t offset;
  std::uint64_t filesz;
};

// Where the bytes loaded at an address come from in the file, and how many
// follow there.
struct FileSpan {
  std::uint64_t offset;
  std::uint64_t available;
};

class Reader {
 public:
  Reader(const ElfReadAt& read_at, const ClassLayout& layout, bool big_endian)
      : read_at_(read_at), layout_(layout), big_endian_(big_endian) {}

  Result<ElfLoadNames> names(std::string_view header) {
    const std::uint64_t phoff = get(header, 0, layout_.phoff);
    const std::uint64_t phentsize = get(header, 0, layout_.phentsize);
    const std::uint64_t phnum = get(header, 0, layout_.phnum);
    ElfLoadNames out;
    // No program headers: the kernel runs nothing.
    if (phnum == 0) return out;
    if (phentsize != layout_.phdr_size) return Error{"ELF program headers are of a foreign size"};
    if (phnum * phentsize > kMaxProgramHeaderBytes)
      return Error{"ELF program headers are more than the system reads"};
    std::string table;
    if (!read_at_(phoff, phnum * phentsize, &table))
      return Error{"ELF program headers are cut short"};

    std::vector<std::uint64_t> interpreter_at, interpreter_size, dynamic_at, dynamic_size;
    for (std::size_t at = 0; at < table.size(); at += layout_.phdr_size) {
      const std::uint64_t type = get(table, at, layout_.p_type);
      const std::uint64_t offset = get(table, at, layout_.p_offset);
      const std::uint64_t vaddr = get(table, at, layout_.p_vaddr);
      const std::uint64_t filesz = get(table, at, layout_.p_filesz);
      if (type == PT_LOAD) segments_.push_back({vaddr, offset, filesz});
      if (type == PT_INTERP) {
        interpreter_at.push_back(offset);
        interpreter_size.push_back(filesz);
      }
      if (type == PT_DYNAMIC) {
        // The loader reads one; which, it does not say: no guess is made.
        if (!dynamic_at.empty())
          return Error{"ELF program headers name more than one dynamic section"};
        dynamic_at.push_back(vaddr);
        dynamic_size.push_back(filesz);
      }
    }
    for (std::size_t i = 0; i < interpreter_at.size(); ++i) {
      Result<std::string> name = interpreter(interpreter_at[i], interpreter_size[i]);
      if (!name) return Error{name.error()};
      out.interpreters.push_back(std::move(name.value()));
    }
    for (std::size_t i = 0; i < dynamic_at.size(); ++i) {
      if (Result<void> read = dynamic(dynamic_at[i], dynamic_size[i], &out); !read)
        return Error{read.error()};
    }
    return out;
  }

 private:
  std::uint64_t get(std::string_view bytes, std::size_t at, Field field) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field.width; ++i) {
      const std::size_t byte = big_endian_ ? i : field.width - 1 - i;
      value = (value << 8) | static_cast<unsigned char>(bytes[at + field.at + byte]);
    }
    return value;
  }

  // As the kernel reads it: a NUL-terminated name of a bounded size.
  Result<std::string> interpreter(std::uint64_t offset, std::uint64_t size) {
    if (size < 2 || size > kMaxInterpreterBytes)
      return Error{"program interpreter's name has an impossible size"};
    std::string name;
    if (!read_at_(offset, size, &name)) return Error{"program interpreter's name is cut short"};
    if (name.back() != '\0') return Error{"program interpreter's name does not end"};
    name.resize(name.find('\0'));
    return name;
  }

  // The loader finds the dynamic section and its strings in memory; the
  // loadable segments say where in the file those bytes are. The last
  // segment that covers an address is the one mapped there.
  std::optional<FileSpan> locate(std::uint64_t vaddr) const {
    std::optional<FileSpan> found;
    for (const Segment& s : segments_) {
      if (vaddr < s.vaddr || vaddr - s.vaddr >= s.filesz) continue;
      const std::uint64_t delta = vaddr - s.vaddr;
      if (s.offset > UINT64_MAX - delta) continue;
      found = FileSpan{s.offset + delta, s.filesz - delta};
    }
    return found;
  }

  Result<void> dynamic(std::uint64_t vaddr, std::uint64_t size, ElfLoadNames* out) {
    if (size > kMaxDynamicBytes) return Error{"dynamic section is larger than any linker writes"};
    const std::optional<FileSpan> span = locate(vaddr);
    if (size == 0) return {};
    std::string bytes;
    if (!span || span->available < size || !read_at_(span->offset, size, &bytes))
      return Error{"dynamic section lies outside what its file holds"};
    std::optional<std::uint64_t> strings;
    // Each kind of name by its place in the string table, in the order
    // written, each place once.
    std::vector<std::uint64_t> search_paths, needed, filters, audit;
    std::set<std::pair<const void*, std::uint64_t>> seen;
    for (std::size_t at = 0; at + layout_.dyn_size <= bytes.size(); at += layout_.dyn_size) {
      const std::uint64_t tag = get(bytes, at, layout_.d_tag);
      const std::uint64_t value = get(bytes, at, layout_.d_val);
      if (tag == DT_NULL) break;
      if (tag == DT_STRTAB) strings = value;
      std::vector<std::uint64_t>* kind = nullptr;
      if (tag == DT_RUNPATH || tag == DT_RPATH) kind = &search_paths;
      if (tag == DT_NEEDED) kind = &needed;
      if (tag == DT_FILTER || tag == DT_AUXILIARY) kind = &filters;
      if (tag == DT_AUDIT || tag == DT_DEPAUDIT) kind = &audit;
      if (kind == nullptr || !seen.insert({kind, value}).second) continue;
      if (seen.size() > kMaxNames)
        return Error{"dynamic section names more libraries than any linker writes"};
      kind->push_back(value);
    }
    if (!seen.empty() && !strings)
      return Error{"dynamic section names libraries without a string table"};
    std::size_t budget = kMaxNamesBytes;
    const std::pair<const std::vector<std::uint64_t>*, std::vector<std::string>*> kinds[] = {
        {&search_paths, &out->search_paths},
        {&needed, &out->needed},
        {&filters, &out->filters},
        {&audit, &out->audit}};
    for (const auto& [places, names] : kinds) {
      for (std::uint64_t at : *places) {
        Result<std::string> text = name(*strings, at, &budget);
        if (!text) return Error{text.error()};
        if (std::find(names->begin(), names->end(), text.value()) == names->end())
          names->push_back(std::move(text.value()));
      }
    }
    return {};
  }

  // A NUL-terminated string at `at` in the string table at `table`.
  // `budget`: the bytes names may still take, NULs included; what is read
  // is no more than it.
  Result<std::string> name(std::uint64_t table, std::uint64_t at, std::size_t* budget) const {
    const Error outside{"dynamic section names a string outside what its file holds"};
    if (at > UINT64_MAX - table) return outside;
    const std::optional<FileSpan> span = locate(table + at);
    if (!span) return outside;
    const std::size_t limit = std::min(kMaxNameBytes, *budget);
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(span->available, limit));
    std::string bytes;
    if (size > 0 && !read_at_(span->offset, size, &bytes)) return outside;
    const std::size_t end = bytes.find('\0');
    if (end == std::string::npos) {
      if (size == limit && limit < kMaxNameBytes)
        return Error{"dynamic section names more bytes than any linker writes"};
      return Error{"dynamic section holds a name that does not end"};
    }
    *budget -= end + 1;
    bytes.resize(end);
    return bytes;
  }

  const ElfReadAt& read_at_;
  const ClassLayout& layout_;
  bool big_endian_;
  std::vector<Segment> segments_;
};

}  // namespace

bool is_elf(std::string_view head) { return head.starts_with(std::string_view(ELFMAG, SELFMAG)); }

Result<ElfLoadNames> read_elf_load_names(const ElfReadAt& read_at) {
  std::string ident;
  if (!read_at(0, EI_NIDENT, &ident) || !is_elf(ident)) return Error{"ELF header is cut short"};
  const ClassLayout* layout = nullptr;
  if (ident[EI_CLASS] == ELFCLASS32) layout = &kLayout32;
  if (ident[EI_CLASS] == ELFCLASS64) layout = &kLayout64;
  if (layout == nullptr) return Error{"ELF header names an unknown class"};
  const bool big_endian = ident[EI_DATA] == ELFDATA2MSB;
  if (!big_endian && ident[EI_DATA] != ELFDATA2LSB)
    return Error{"ELF header names an unknown byte order"};
  std::string header;
  if (!read_at(0, layout->header_size, &header)) return Error{"ELF header is cut short"};
  return Reader(read_at, *layout, big_endian).names(header);
}

Result<ElfLoadNames> read_elf_load_names(std::string_view file) {
  return read_elf_load_names([file](std::uint64_t offset, std::size_t size, std::string* out) {
    if (offset > file.size() || size > file.size() - offset) return false;
    out->assign(file.substr(static_cast<std::size_t>(offset), size));
    return true;
  });
}

}  // namespace tarno
