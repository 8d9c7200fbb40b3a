/*
 * Checks how read_elf_load_names picks out of an ELF file's headers the names that the kernel and
 * the dynamic loader act on. The tests build small images in memory with build_elf, overwrite
 * single fields through set_word, and compare either the lists of names or the exact error text.
 * The reader is given a whole image as bytes or a callback that fetches one range, and the
 * callback form lets a test measure how much is read. The overwriting helpers count on the 64-bit
 * little-endian layout.
 */
#include "locator/elf_headers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/unique_fd.h"
#include "elf_image.h"

namespace tarno {
namespace {

using testing::build_elf;
using testing::BuiltElf;
using testing::ElfImage;

// The order matters to the tests that spoil an entry: these four become dynamic entries 0 to 3,
// and build_elf adds DT_STRTAB as entry 4 and DT_NULL as entry 5. Their strings start at offsets
// 1, 11, 33 and 48 of the string table, whose byte 0 is a NUL.
const ElfImage kLinked = {true,
                          false,
                          "/lib64/ld-linux-x86-64.so.2",
                          {{DT_NEEDED, "libc.so.6"},
                           {DT_RUNPATH, "$ORIGIN/../lib:/opt/x"},
                           {DT_NEEDED, "/opt/y/libz.so"},
                           {DT_RPATH, "/old"}}};

struct LayoutCase {
  const char* name;
  bool is64;
  bool big_endian;
};

class ElfLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Every name the kernel and the loader act on, whatever the class and byte
// order.
TEST_P(ElfLayouts, ReadsEveryNameTheLoaderActsOn) {
  ElfImage image = kLinked;
  image.is64 = GetParam().is64;
  image.big_endian = GetParam().big_endian;
  const Result<ElfLoadNames> names = read_elf_load_names(build_elf(image).bytes);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names.value().interpreters, std::vector<std::string>{"/lib64/ld-linux-x86-64.so.2"});
  // DT_RUNPATH and DT_RPATH share one list in entry order, and a value with colons stays one
  // string.
  EXPECT_EQ(names.value().search_paths,
            (std::vector<std::string>{"$ORIGIN/../lib:/opt/x", "/old"}));
  EXPECT_EQ(names.value().needed, (std::vector<std::string>{"libc.so.6", "/opt/y/libz.so"}));
}

INSTANTIATE_TEST_SUITE_P(Table, ElfLayouts,
                         ::testing::Values(LayoutCase{"Little64", true, false},
                                           LayoutCase{"Big64", true, true},
                                           LayoutCase{"Little32", false, false},
                                           LayoutCase{"Big32", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A default ElfImage has neither an interpreter nor dynamic entries, so the image holds just a
// PT_LOAD header; that is a success with empty lists, not an error.
TEST(ElfHeaders, AStaticProgramLoadsNothing) {
  const Result<ElfLoadNames> names = read_elf_load_names(build_elf(ElfImage{}).bytes);
  ASSERT_TRUE(names) << names.error();
  EXPECT_TRUE(names.value().interpreters.empty());
  EXPECT_TRUE(names.value().search_paths.empty());
  EXPECT_TRUE(names.value().needed.empty());
}

// The program that runs this test was linked by the system's linker; its
// headers are read where they lie, not the whole file.
TEST(ElfHeaders, ReadsTheRunningProgramsInterpreter) {
  const UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(exe.valid());
  std::uint64_t largest_read = 0;
  const Result<ElfLoadNames> names =
      read_elf_load_names([&](std::uint64_t offset, std::size_t size, std::string* out) {
        // The largest single request is kept so that the last check can tell reading the headers
        // from loading the program whole.
        largest_read = std::max<std::uint64_t>(largest_read, size);
        out->assign(size, '\0');
        return ::pread(exe.get(), out->data(), size, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(size);
      });
  ASSERT_TRUE(names) << names.error();
  ASSERT_EQ(names.value().interpreters.size(), 1u);
  const std::string& interpreter = names.value().interpreters.front();
  EXPECT_TRUE(interpreter.starts_with("/") && interpreter.find("ld-linux") != std::string::npos)
      << interpreter;
  EXPECT_NE(std::find(names.value().needed.begin(), names.value().needed.end(), "libc.so.6"),
            names.value().needed.end());
  // 64 KiB bounds a single request, not the sum of them.
  EXPECT_LE(largest_read, 1u << 16);
}

// Writes little-endian whatever the image, so it suits only images built with big_endian false.
void set_word(BuiltElf& elf, std::size_t at, std::uint64_t value, std::size_t width) {
  testing::put(elf.bytes, at, value, width, false);
}

// The loader also loads filtees and audit libraries; each name comes once
// however often the section names its place.
TEST(ElfHeaders, ReadsFilteesAndAuditLibrariesAndJoinsRepeatedNames) {
  BuiltElf elf = build_elf({true,
                            false,
                            "",
                            {{DT_NEEDED, "liba.so"},
                             {DT_NEEDED, "libb.so"},
                             {DT_NEEDED, "liba.so"},
                             {DT_FILTER, "libf.so"},
                             {DT_AUXILIARY, "libx.so"},
                             {DT_AUDIT, "/opt/a.so:liba2.so"},
                             {DT_DEPAUDIT, "libd.so"}}});
  // The second entry names the first's place.
  set_word(elf, elf.dynamic_at + 1 * 16 + 8, 1, 8);
  // An Elf64_Dyn is 16 bytes, tag then value, so entry 1's value lies at 16 + 8 and now points at
  // offset 1, the first liba.so. Entry 2 has the same text at its own offset, 17, so joining must
  // go by text and not just by place.
  const Result<ElfLoadNames> names = read_elf_load_names(elf.bytes);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names.value().needed, std::vector<std::string>{"liba.so"});
  EXPECT_EQ(names.value().filters, (std::vector<std::string>{"libf.so", "libx.so"}));
  EXPECT_EQ(names.value().audit, (std::vector<std::string>{"/opt/a.so:liba2.so", "libd.so"}));
}

// A small file must not make the reader take more than a little memory and
// time: names are bounded in count and in bytes, whatever their overlaps.
TEST(ElfHeaders, RefusesMoreNamesThanAnyLinkerWrites) {
  std::vector<std::pair<std::int64_t, std::string>> many(1100, {DT_NEEDED, "l"});
  // Distinct names keep the joining of repeats from hiding the count. l0 to l1099 with their NULs
  // take just 5490 bytes, so the limit met is the one on the number of names.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].second += std::to_string(i);
  const Result<ElfLoadNames> counted =
      read_elf_load_names(build_elf({true, false, "", many}).bytes);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), "dynamic section names more libraries than any linker writes");

  // One long name, and a thousand more entries each starting one byte further into it.
  std::vector<std::pair<std::int64_t, std::string>> overlapping(1000, {DT_NEEDED, "x"});
  // Entry i will start at offset 1 + i, which leaves a name of 65000 - i bytes. Read in full, the
  // 1000 names would come to 64,500,500 bytes out of a file under 100 KB, while their number stays
  // below the 1100 refused above.
  overlapping[0].second = std::string(65000, 'a');
  BuiltElf elf = build_elf({true, false, "", overlapping});
  for (std::size_t i = 1; i < overlapping.size(); ++i)
    set_word(elf, elf.dynamic_at + i * 16 + 8, 1 + i, 8);
  std::size_t read = 0;
  const std::string_view file = elf.bytes;
  const Result<ElfLoadNames> sized =
      read_elf_load_names([file, &read](std::uint64_t offset, std::size_t size, std::string* out) {
        // The size is compared with what remains after offset, since offset + size could wrap
        // round and pass.
        if (offset > file.size() || size > file.size() - offset) return false;
        read += size;
        out->assign(file.substr(static_cast<std::size_t>(offset), size));
        return true;
      });
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error(), "dynamic section names more bytes than any linker writes");
  // 2 MiB is far below the 64 MB that the overlapping names add up to, so the reader has to stop
  // early rather than add up afterwards.
  EXPECT_LT(read, 2u << 20);
}

// Where a 64-bit little-endian image's program header `index` keeps `field`
// (8 p_offset, 16 p_vaddr, 32 p_filesz).
std::size_t phdr_field(const BuiltElf& elf, std::size_t index, std::size_t field) {
  // With a 64-byte file header and 56-byte program headers, p_filesz of header 1 is at 64 + 56 +
  // 32 = 152.
  return elf.phoff + index * elf.phdr_size + field;
}

struct SpoiledCase {
  const char* name;
  std::function<void(BuiltElf&)> spoil;
  const char* error;
};

class SpoiledElf : public ::testing::TestWithParam<SpoiledCase> {};

// Whatever the file says, nothing is read outside it and the reason names
// what could not be read. Program headers: 0 PT_LOAD, 1 PT_INTERP, 2 PT_DYNAMIC.
TEST_P(SpoiledElf, IsRefusedWithItsReason) {
  BuiltElf elf = build_elf(kLinked);
  GetParam().spoil(elf);
  const Result<ElfLoadNames> names = read_elf_load_names(elf.bytes);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), GetParam().error);
}

// In the ELF64 header, offset 32 is e_phoff, 54 e_phentsize and 56 e_phnum. The huge offset ~0ull
// - 16 makes a plain sum wrap: adding the 168 bytes of three headers gives 151, which would look
// like a place inside the file. An interpreter size of 10 keeps /lib64/ld- and so ends on a dash
// instead of a NUL. A dynamic section address of 0x10 is below kElfBase, where the one loaded
// segment starts.
INSTANTIATE_TEST_SUITE_P(
    Table, SpoiledElf,
    ::testing::Values(
        SpoiledCase{"HeaderCutShort", [](BuiltElf& e) { e.bytes.resize(40); },
                    "ELF header is cut short"},
        SpoiledCase{"UnknownClass", [](BuiltElf& e) { e.bytes[EI_CLASS] = 3; },
                    "ELF header names an unknown class"},
        SpoiledCase{"UnknownByteOrder", [](BuiltElf& e) { e.bytes[EI_DATA] = 0; },
                    "ELF header names an unknown byte order"},
        SpoiledCase{"ForeignProgramHeaderSize", [](BuiltElf& e) { set_word(e, 54, 32, 2); },
                    "ELF program headers are of a foreign size"},
        SpoiledCase{"MoreProgramHeadersThanTheSystemReads",
                    [](BuiltElf& e) { set_word(e, 56, 0xffff, 2); },
                    "ELF program headers are more than the system reads"},
        SpoiledCase{"ProgramHeadersPastTheEnd",
                    [](BuiltElf& e) { set_word(e, 32, e.bytes.size() - 8, 8); },
                    "ELF program headers are cut short"},
        SpoiledCase{"ProgramHeadersAtAHugeOffset",
                    [](BuiltElf& e) { set_word(e, 32, ~0ull - 16, 8); },
                    "ELF program headers are cut short"},
        SpoiledCase{"InterpreterWithoutItsNul",
                    [](BuiltElf& e) { set_word(e, phdr_field(e, 1, 32), 10, 8); },
                    "program interpreter's name does not end"},
        SpoiledCase{"InterpreterOfOneByte",
                    [](BuiltElf& e) { set_word(e, phdr_field(e, 1, 32), 1, 8); },
                    "program interpreter's name has an impossible size"},
        SpoiledCase{"InterpreterPastTheEnd",
                    [](BuiltElf& e) { set_word(e, phdr_field(e, 1, 8), e.bytes.size() - 2, 8); },
                    "program interpreter's name is cut short"},
        SpoiledCase{"TwoDynamicSections",
                    [](BuiltElf& e) { set_word(e, phdr_field(e, 1, 0), PT_DYNAMIC, 4); },
                    "ELF program headers name more than one dynamic section"},
        SpoiledCase{"DynamicSectionOutsideTheLoadedBytes",
                    [](BuiltElf& e) { set_word(e, phdr_field(e, 2, 16), 0x10, 8); },
                    "dynamic section lies outside what its file holds"},
        SpoiledCase{"DynamicSectionLargerThanItsSegment",
                    [](BuiltElf& e) { set_word(e, phdr_field(e, 2, 32), 4096, 8); },
                    "dynamic section lies outside what its file holds"},
        SpoiledCase{"DynamicSectionOfGigabytes",
                    [](BuiltElf& e) { set_word(e, phdr_field(e, 2, 32), 1ull << 32, 8); },
                    "dynamic section is larger than any linker writes"},
        SpoiledCase{"StringTableOutsideTheLoadedBytes",
                    [](BuiltElf& e) {
                      // The fifth entry is DT_STRTAB; its value follows its tag.
                      set_word(e, e.dynamic_at + 4 * 16 + 8, ~0ull - 2, 8);
                    },
                    "dynamic section names a string outside what its file holds"},
        SpoiledCase{"NoStringTable",
                    [](BuiltElf& e) { set_word(e, e.dynamic_at + 4 * 16, DT_NULL, 8); },
                    "dynamic section names libraries without a string table"},
        SpoiledCase{"NameThatRunsToTheEndOfTheFile",
                    [](BuiltElf& e) {
                      // A search path at the file's last byte, which is no NUL.
                      set_word(e, e.dynamic_at + 1 * 16 + 8, e.bytes.size() - 1 - e.strings_at, 8);
                      // The file's last byte is otherwise a zero of the closing DT_NULL entry,
                      // which would end the name at once.
                      e.bytes.back() = 'x';
                    },
                    "dynamic section holds a name that does not end"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarno
