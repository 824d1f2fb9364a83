// The board's ELF loader: the real application loads; each kind of broken file, made by patching a
// copy of it, is refused with a message naming the field; no input makes the loader crash.
#include "sim/machine/elf_loader.h"

#include "sim/cpu/guest_memory.h"
#include "sim/cpu/memory_map.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using iop::Image;
using iop::LoadError;
using iop::Symbol;
using Bytes = std::vector<uint8_t>;
using Kind = LoadError::Kind;

// IOP_FW_DIR has to expand to a string literal, because the path is formed by joining adjacent
// literals at compile time. The macro alone also serves below as a directory that must be refused.
const char* const kAppElf = IOP_FW_DIR "/app/iv_bug.elf";

// Offsets into the 32-bit ELF header, program header and section header.
constexpr size_t kType = 16, kMachine = 18, kEntry = 24, kFlags = 36, kPhoff = 28, kShoff = 32, kPhentsize = 42, kPhnum = 44,
                 kShentsize = 46, kShnum = 48;
// These offsets count from the start of one program header, so they are added to phdr(b, n) and
// never used on their own.
constexpr size_t kPType = 0, kPOffset = 4, kPVaddr = 8, kPFilesz = 16, kPMemsz = 20, kPFlags = 24;
// The first three are offsets within a section header; the last two are strides. Symbol 5, for
// instance, starts 5 * 16 = 80 bytes into the symbol table.
constexpr size_t kShType = 4, kShOffset = 16, kShEntsize = 36, kShdrSize = 40, kSymSize = 16;

// Reads high byte first: the bytes 00 28 give 40. An offset outside the buffer throws from at()
// and so fails the test rather than reading stray memory.
uint32_t be16(const Bytes& b, size_t at) { return uint32_t(b.at(at)) << 8 | b.at(at + 1); }
// at() keeps a patch that misses the file from writing past it.
uint32_t be32(const Bytes& b, size_t at) {
    (void)b.at(at + 3);
    // loadBe32 gets only an address and cannot know the length, so the line above first proves
    // that the last of the four bytes exists.
    return iop::loadBe32(&b[at]);
}
// Stores the low 16 bits of v, high byte first; anything above 0xFFFF is cut off. Machine 3 is
// written as 00 03.
void put16(Bytes& b, size_t at, uint32_t v) {
    b.at(at) = uint8_t(v >> 8);
    b.at(at + 1) = uint8_t(v);
}
// The counterpart of be32, with the same check of the last byte before a raw address is handed on.
void put32(Bytes& b, size_t at, uint32_t v) {
    (void)b.at(at + 3);
    iop::storeBe32(&b[at], v);
}

// The file is read on the first call and kept for the whole run. Tests share this one buffer, so a
// test that patches must take a copy. If the file cannot be opened the result is empty, which
// SetUp turns into a failure.
const Bytes& appElf() {
    static const Bytes bytes = [] {
        Bytes b;
        if (std::FILE* f = std::fopen(kAppElf, "rb")) {
            // An int, not a char: fgetc returns EOF as a value outside the byte range, so a 0xFF
            // byte in the file does not end the loop early.
            int c;
            while ((c = std::fgetc(f)) != EOF) b.push_back(uint8_t(c));
            std::fclose(f);
        }
        return b;
    }();
    return bytes;
}

// File offset of program header n, 32 bytes each. The table's position is read from b itself, so
// the result follows a table that addSegment has moved. Passing the header count as n is allowed
// and gives the end of the table.
size_t phdr(const Bytes& b, size_t n) { return be32(b, kPhoff) + 32 * n; }

// The application has one PT_LOAD segment; a test that needs two moves the program header table
// to the end of the file and appends one.
void addSegment(Bytes& b, uint32_t vaddr, uint32_t filesz, uint32_t memsz) {
    const size_t count = be16(b, kPhnum);
    // The size before anything is appended is the file offset at which the new table will start.
    const size_t table = b.size();
    b.insert(b.end(), b.begin() + phdr(b, 0), b.begin() + phdr(b, count));
    // Fields not set below stay zero. That includes the flags, so an added segment is not
    // executable; the case with the entry point in a second segment relies on this.
    Bytes extra(32, 0);
    put32(extra, kPType, 1);  // PT_LOAD
    // The new segment points at the file bytes of the first one, so a nonzero filesz is backed by
    // data already in the file and no content has to be added.
    put32(extra, kPOffset, uint32_t(be32(b, phdr(b, 0) + kPOffset)));
    put32(extra, kPVaddr, vaddr);
    put32(extra, kPFilesz, filesz);
    put32(extra, kPMemsz, memsz);
    b.insert(b.end(), extra.begin(), extra.end());
    // From here on the appended table is the live one. The old table stays where it was as unused
    // bytes, so the offsets of all other content remain valid. A second call copies the table that
    // the first call made, which is how a test gets from one segment to three.
    put32(b, kPhoff, uint32_t(table));
    put16(b, kPhnum, uint32_t(count + 1));
}

// Returns the file offset of the symbol table's section header, not of the symbols; those are
// found through the header's kShOffset field. If there is none, a failure is recorded and 0 is
// returned, since a fatal assertion cannot be used in a function that returns a value.
size_t symtabHeader(const Bytes& b) {
    const size_t shoff = be32(b, kShoff);
    for (size_t i = 0; i < be16(b, kShnum); ++i)
        if (be32(b, shoff + i * kShdrSize + kShType) == 2) return shoff + i * kShdrSize;  // SHT_SYMTAB
    ADD_FAILURE() << "no symbol table in " << kAppElf;
    return 0;
}

class ElfLoader : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests may index into the
    // headers without checking. The bound of 0x1000 bytes also covers the 512-byte range from
    // which prefixes are cut.
    void SetUp() override { ASSERT_GT(appElf().size(), 0x1000u) << "cannot read " << kAppElf; }
};

TEST_F(ElfLoader, LoadsTheApplication) {
    auto result = iop::loadElfFile(kAppElf);
    // The streamed part is evaluated only when the assertion fails, that is when the variant holds
    // a LoadError, so the std::get in it does not throw on success.
    ASSERT_TRUE(std::holds_alternative<Image>(result)) << std::get<LoadError>(result).message;
    const Image& image = std::get<Image>(result);

    EXPECT_EQ(image.entry, 0x10010000u);
    ASSERT_FALSE(image.segments.empty());
    EXPECT_EQ(image.segments[0].vaddr, 0x10010000u);
    // A segment may hold fewer bytes than it occupies in memory; the difference is the zero-filled
    // part that loadInto supplies.
    for (const auto& s : image.segments) EXPECT_LE(s.bytes.size(), s.memsz);

    for (const char* name : {"_start", "main", "doKeyGenTest", "ZEP_SetThreadPriority"}) {
        const Symbol* sym = image.find(name);
        ASSERT_NE(sym, nullptr) << name;
        EXPECT_EQ(sym->type, Symbol::Type::Function) << name;
        // In ARM ELF files bit 0 of a function symbol's value marks Thumb code. The loader is
        // expected to report that in the thumb field and leave value as the plain address, even
        // for main, which is Thumb.
        EXPECT_EQ(sym->value & 1, 0u) << name;
    }
    const Symbol* start = image.find("_start");
    const Symbol* main = image.find("main");
    EXPECT_EQ(start->value, image.entry);
    EXPECT_FALSE(start->thumb);  // the kernel enters in ARM state
    EXPECT_TRUE(main->thumb);
    EXPECT_FALSE(image.find("ZEP_SetThreadPriority")->thumb);
    EXPECT_EQ(image.find("no_such_symbol"), nullptr);

    // Comparing with < accepts equal neighbours, so symbols that share an address may stand in any
    // order among themselves.
    EXPECT_TRUE(std::is_sorted(image.symbols.begin(), image.symbols.end(),
                               [](const Symbol& a, const Symbol& b) { return a.value < b.value; }));
    // ARM ELF files carry mapping symbols such as $a, $t and $d, which mark switches between ARM
    // code, Thumb code and data. They can share an address with a real function, so keeping them
    // could make a lookup by address return a marker in place of the function's name.
    for (const auto& s : image.symbols) EXPECT_NE(s.name[0], '$') << "mapping symbol kept: " << s.name;

    // A PC anywhere inside main names main (the Thumb bit of a return address included); one past
    // its end does not.
    ASSERT_GT(main->size, 0u);
    EXPECT_EQ(image.containing(main->value), main);
    EXPECT_EQ(image.containing(main->value + main->size - 1), main);
    // Compared with main rather than with nullptr, because another function may begin right at
    // this address.
    EXPECT_NE(image.containing(main->value + main->size), main);
    EXPECT_EQ(image.containing(start->value + 4), start);
    // The start of application RAM lies below the first segment, so no symbol covers it and the
    // lookup has to return null rather than the nearest name.
    EXPECT_EQ(image.containing(iop::map::kAppRamBase), nullptr);
}

TEST_F(ElfLoader, AcceptsAdjacentSegmentsAndSortsThem) {
    Bytes b = appElf();
    // Exclusive end of the first segment: the first address it does not occupy.
    const uint32_t end = be32(b, phdr(b, 0) + kPVaddr) + be32(b, phdr(b, 0) + kPMemsz);
    // Touching is allowed, overlapping is not: the refusal test places a segment one byte lower,
    // at vaddr + memsz - 1, and expects SegmentOverlap.
    addSegment(b, end, 0, 0x100);                     // starts where the first ends
    addSegment(b, iop::map::kAppRamBase, 0x10, 0x40);  // lies below the first
    auto result = iop::loadElf(b);
    ASSERT_TRUE(std::holds_alternative<Image>(result)) << std::get<LoadError>(result).message;
    const auto& segs = std::get<Image>(result).segments;
    ASSERT_EQ(segs.size(), 3u);
    // The program headers list the application, then the segment at its end, then the one at the
    // RAM base. The image has to come back in address order instead, which puts the last header
    // first.
    EXPECT_EQ(segs[0].vaddr, iop::map::kAppRamBase);
    EXPECT_EQ(segs[0].bytes.size(), 0x10u);
    EXPECT_EQ(segs[1].vaddr, 0x10010000u);
    EXPECT_EQ(segs[2].vaddr, end);
    // This segment has a file size of 0, so it carries no bytes and all of its 0x100 bytes of
    // memory are zero fill.
    EXPECT_TRUE(segs[2].bytes.empty());
}

// One way to break the file. The patch runs on a fresh copy of the application, and the fragment
// may occur anywhere in the message, so a case needs to spell out only the part that matters to
// it.
struct Refusal {
    const char* name;
    std::function<void(Bytes&)> patch;
    Kind kind;
    std::string fragment;
};

TEST_F(ElfLoader, RefusesEachBrokenFile) {
    const Bytes& app = appElf();
    // These values come from the unpatched file and are copied into the patches, so what a case
    // expects does not depend on what its patch changes.
    const size_t phoff = be32(app, kPhoff);
    const uint32_t vaddr = be32(app, phoff + kPVaddr), memsz = be32(app, phoff + kPMemsz);
    const uint32_t filesz = be32(app, phoff + kPFilesz);
    // Exclusive end of RAM. With an end of 0x11000000 and a memory size of 0x1000, the case one
    // byte past it starts at 0x10fff001, and its last byte falls on 0x11000000.
    const uint32_t ramEnd = iop::map::kAppRamBase + iop::map::kAppRamSize;
    // Builds a patch that sets one field of segment 0. The header is located when the patch runs,
    // in the buffer it is given, while field and v are captured by value because they are gone by
    // then.
    auto setSeg = [](size_t field, uint32_t v) { return [=](Bytes& b) { put32(b, phdr(b, 0) + field, v); }; };
    auto at = [&](uint32_t a) { return fmt::format("segment 0 at 0x{:08x}+0x{:x} lies outside application RAM", a, memsz); };

    // Several cases share a kind, Truncated above all, so the fragment is what tells them apart.
    // The wrapping cases use offsets whose 32-bit sum would look harmless: 0xFFFFFFF0 + 0x20 wraps
    // to 0x10, which lies inside the file, so the bounds check must not be done in 32 bits.
    const Refusal cases[] = {
        // Identification and header.
        {"empty file", [](Bytes& b) { b.clear(); }, Kind::Truncated, "file is 0 bytes, shorter than the 16-byte"},
        {"truncated header", [](Bytes& b) { b.resize(40); }, Kind::Truncated,
         "file is 40 bytes, shorter than the 52-byte ELF header"},
        {"wrong magic", [](Bytes& b) { b[3] = 'G'; }, Kind::NotElf, "ELF magic is 7f 45 4c 47, accepted: 7f 45 4c 46"},
        {"class 64", [](Bytes& b) { b[4] = 2; }, Kind::WrongClass, "ELF class is 2 (64-bit), accepted: 1 (32-bit)"},
        {"little-endian", [](Bytes& b) { b[5] = 1; }, Kind::WrongByteOrder,
         "ELF byte order is 1 (little-endian), accepted: 2 (big-endian)"},
        {"identification version 0", [](Bytes& b) { b[6] = 0; }, Kind::WrongVersion,
         "ELF identification version is 0, accepted: 1"},
        {"machine x86", [](Bytes& b) { put16(b, kMachine, 3); }, Kind::WrongMachine,
         "ELF machine is 3 (x86), accepted: 40 (ARM)"},
        {"relocatable", [](Bytes& b) { put16(b, kType, 1); }, Kind::NotExecutable,
         "ELF type is 1 (relocatable), accepted: 2 (executable)"},
        // Header flags: the application's are 0x05000200 (EABI 5, soft-float).
        {"BE8 code", [](Bytes& b) { put32(b, kFlags, 0x05800200); }, Kind::Be8,
         "ELF flags 0x05800200 have EF_ARM_BE8 (0x00800000) set: byte-swapped BE8 code, accepted: BE32 code (linked "
         "without --be8)"},
        {"EABI version 4", [](Bytes& b) { put32(b, kFlags, 0x04000200); }, Kind::WrongEabi,
         "ELF flags 0x04000200 give EABI version 4, accepted: 5"},
        {"no EABI version", [](Bytes& b) { put32(b, kFlags, 0x00000200); }, Kind::WrongEabi, "EABI version 0, accepted: 5"},
        {"hard-float", [](Bytes& b) { put32(b, kFlags, 0x05000400); }, Kind::HardFloat,
         "ELF flags 0x05000400 have EF_ARM_ABI_FLOAT_HARD (0x00000400) set"},
        // Program header table.
        {"no program headers", [](Bytes& b) { put16(b, kPhnum, 0); }, Kind::NoSegments, "program header count is 0"},
        {"wrong entry size", [](Bytes& b) { put16(b, kPhentsize, 40); }, Kind::BadProgramHeaders,
         "program header entry size is 40, accepted: 32"},
        {"truncated program headers", [=](Bytes& b) { b.resize(phoff + 16); }, Kind::Truncated,
         fmt::format("program headers at file offset 0x{:08x}+0x20 end past the end of the {}-byte file", phoff,
                     phoff + 16)},
        {"program headers offset wraps", [](Bytes& b) { put32(b, kPhoff, 0xFFFFFFF0); }, Kind::Truncated,
         "program headers at file offset 0xfffffff0+0x20"},
        {"no loadable segment", setSeg(kPType, 4 /* PT_NOTE */), Kind::NoSegments, "none of the 1 program headers"},
        {"empty segment only",
         [=](Bytes& b) {
             // Both sizes are cleared. Clearing only the memory size would leave the file size
             // above it, which is the BadSegment case further down.
             setSeg(kPFilesz, 0)(b);
             setSeg(kPMemsz, 0)(b);
         },
         Kind::NoSegments, "nonzero memory size"},
        // Segments.
        {"segment at 0", setSeg(kPVaddr, 0), Kind::SegmentOutOfRange,
         at(0) + " (accepted: 0x10000000-0x10ffffff)"},
        {"segment in the device page", setSeg(kPVaddr, iop::map::kDevicePageBase), Kind::SegmentOutOfRange,
         at(iop::map::kDevicePageBase)},
        {"segment one byte past the RAM end", setSeg(kPVaddr, ramEnd - memsz + 1), Kind::SegmentOutOfRange,
         at(ramEnd - memsz + 1)},
        {"segment wraps the address space", setSeg(kPVaddr, 0xFFFFF000), Kind::SegmentOutOfRange, at(0xFFFFF000)},
        {"overlapping segments", [=](Bytes& b) { addSegment(b, vaddr + memsz - 1, 0, 0x100); }, Kind::SegmentOverlap,
         fmt::format("segment 1 at 0x{:08x}+0x100 overlaps segment 0 at 0x{:08x}+0x{:x}", vaddr + memsz - 1, vaddr,
                     memsz)},
        {"file size above memory size", setSeg(kPFilesz, memsz + 1), Kind::BadSegment,
         fmt::format("segment 0 file size 0x{:x} exceeds its memory size 0x{:x}", memsz + 1, memsz)},
        {"segment offset past the end of file", [](Bytes& b) { put32(b, phdr(b, 0) + kPOffset, uint32_t(b.size())); },
         Kind::Truncated, "segment 0 bytes at file offset"},
        {"segment offset wraps", setSeg(kPOffset, 0xFFFFF000), Kind::Truncated,
         fmt::format("segment 0 bytes at file offset 0xfffff000+0x{:x} end past the end", filesz)},
        // Entry point.
        {"entry below the segment", [=](Bytes& b) { put32(b, kEntry, vaddr - 4); }, Kind::EntryOutOfRange,
         fmt::format("entry point 0x{:08x} lies in no loadable segment (accepted: 0x{:08x}-0x{:08x})", vaddr - 4, vaddr,
                     vaddr + memsz - 1)},
        {"entry one past the segment", [=](Bytes& b) { put32(b, kEntry, vaddr + memsz); }, Kind::EntryOutOfRange,
         fmt::format("entry point 0x{:08x}", vaddr + memsz)},
        {"entry in low RAM", [](Bytes& b) { put32(b, kEntry, 0); }, Kind::EntryOutOfRange, "entry point 0x00000000"},
        {"entry in a data segment", setSeg(kPFlags, 6 /* PF_R | PF_W */), Kind::EntryNotExecutable,
         fmt::format("entry point 0x{:08x} lies in segment 0 at 0x{:08x}+0x{:x}, which is not executable", vaddr, vaddr,
                     memsz)},
        {"entry in the second, data segment",
         [=](Bytes& b) {
             addSegment(b, vaddr + memsz, 0, 0x100);  // flags 0: not executable
             // Eight bytes into the added segment and past the end of the first, so the message
             // has to name segment 1 rather than segment 0.
             put32(b, kEntry, vaddr + memsz + 8);
         },
         Kind::EntryNotExecutable, fmt::format("entry point 0x{:08x} lies in segment 1 at", vaddr + memsz + 8)},
        // Section headers and symbol table.
        {"section headers past the end of file", [](Bytes& b) { put32(b, kShoff, uint32_t(b.size() - 8)); },
         Kind::Truncated, "section headers at file offset"},
        {"section header entry size", [](Bytes& b) { put16(b, kShentsize, 32); }, Kind::BadSectionHeaders,
         "section header entry size is 32, accepted: 40"},
        {"symbol entry size", [](Bytes& b) { put32(b, symtabHeader(b) + kShEntsize, 12); }, Kind::BadSymbolTable,
         "symbol table entry size is 12, accepted: 16"},
        {"symbol name outside the string table",
         [](Bytes& b) { put32(b, be32(b, symtabHeader(b) + kShOffset) + 5 * kSymSize, 0x7FFFFFFF); },
         Kind::BadSymbolTable, "symbol 5 name offset 0x7fffffff lies outside string table section"},
    };

    for (const Refusal& c : cases) {
        // A new copy for each case keeps one patch from leaking into the next.
        Bytes b = appElf();
        c.patch(b);
        const auto result = iop::loadElf(b);
        // Fatal, because the std::get below would throw on an accepted image. The later checks are
        // not fatal, so one wrong message does not hide the cases after it.
        ASSERT_TRUE(std::holds_alternative<LoadError>(result)) << c.name << ": accepted";
        const LoadError& e = std::get<LoadError>(result);
        EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.message;
        EXPECT_NE(e.message.find(c.fragment), std::string::npos)
            << c.name << ":\n  got:    " << e.message << "\n  wanted: ..." << c.fragment << "...";
        // A message has to stay on one line, whichever check produced it.
        EXPECT_EQ(e.message.find('\n'), std::string::npos) << c.name;
    }
}

TEST_F(ElfLoader, RefusesWhatIsNoRegularFileOrTooLargeBeforeReadingIt) {
    // The process id keeps test runs that share a temporary directory from using each other's
    // files.
    const std::string dir = ::testing::TempDir() + fmt::format("elf_loader_{}", getpid());
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo.elf", huge = dir + "/huge.elf", largest = dir + "/largest.elf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: no disk space, but the sizes are real.
    std::ofstream(huge).close();
    std::ofstream(largest).close();
    // The two sizes sit on either side of the limit: one byte above it is refused for its size,
    // exactly at it is still read.
    std::filesystem::resize_file(huge, iop::kMaxElfFileSize + 1);
    std::filesystem::resize_file(largest, iop::kMaxElfFileSize);

    // A loader blocked opening the FIFO (no writer) is set free by one after a while: the test then
    // fails instead of hanging.
    std::atomic<bool> done{false}, rescued{false};
    // No fatal assertion may stand between here and the join: it would return from the test and
    // destroy a joinable thread, which ends the whole process.
    std::thread rescue([&] {
        // Waits at most 500 * 10 ms = 5 s, and looks at done every 10 ms so that a normal run
        // finishes quickly.
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        rescued = true;
        // Opening the write end releases a reader blocked in open. With O_NONBLOCK the call fails
        // at once if no reader is there, so this thread cannot hang itself; the close then gives
        // the reader an end of file.
        const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
    });
    const auto fromFifo = iop::loadElfFile(fifo);
    // Set before the join, otherwise the join would wait out the full five seconds.
    done = true;
    rescue.join();
    EXPECT_FALSE(rescued) << "opening a FIFO with no writer waited for one";
    // /dev/zero has no end, so it must be refused by its type and not by reading it. The largest
    // file is sparse and reads as zeros, hence the magic 00 00 00 00: the refusal comes from the
    // content, which shows that its size was accepted.
    const struct {
        std::string path;
        Kind kind;
        std::string fragment;
    } cases[] = {
        {"/nonexistent/iv_bug.elf", Kind::Unreadable, "No such file or directory"},
        {IOP_FW_DIR, Kind::NotARegularFile, "is a directory, accepted: a regular file"},
        {"/dev/zero", Kind::NotARegularFile, "is a character device, accepted: a regular file"},
        {fifo, Kind::NotARegularFile, "is a FIFO, accepted: a regular file"},
        {huge, Kind::TooLarge, fmt::format("is {} bytes, accepted: at most {}", iop::kMaxElfFileSize + 1,
                                           iop::kMaxElfFileSize)},
        {largest, Kind::NotElf, "ELF magic is 00 00 00 00"},  // the largest size is read, and looked at
    };
    for (const auto& c : cases) {
        // The FIFO's result from above is reused, because opening it again here, with no rescue
        // thread running, could block for good.
        const auto result = c.path == fifo ? fromFifo : iop::loadElfFile(c.path);
        ASSERT_TRUE(std::holds_alternative<LoadError>(result)) << c.path;
        const LoadError& e = std::get<LoadError>(result);
        EXPECT_EQ(e.kind, c.kind) << c.path << ": " << e.message;
        EXPECT_NE(e.message.find(c.fragment), std::string::npos) << e.message;
        // Refusals about the file itself must name its path. The one about content need not:
        // loadElf works on bytes and is given no path.
        if (c.kind != Kind::NotElf) {
            EXPECT_NE(e.message.find(c.path), std::string::npos) << e.message;
        }
        EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
    }
    std::filesystem::remove_all(dir);
}

// Every prefix of the headers, and every header byte set to 0xff, is refused or loaded, never a crash
// (the sanitizer build catches reads out of bounds).
TEST_F(ElfLoader, SurvivesTruncationsAndCorruptHeaders) {
    const Bytes& full = appElf();
    for (size_t len = 0; len < 512; ++len) {
        // A separate vector of exactly len bytes, not a view into the full file, so that a read
        // past the prefix leaves its allocation and the sanitizer can see it.
        const Bytes prefix(full.begin(), full.begin() + len);
        const auto result = iop::loadElf(prefix);
        ASSERT_TRUE(std::holds_alternative<LoadError>(result)) << "prefix of " << len << " bytes accepted";
        EXPECT_FALSE(std::get<LoadError>(result).message.empty());
    }
    // End of the program header table, so the loop covers the ELF header and the table. With one
    // entry directly after the 52-byte header that is 52 + 32 = 84 bytes.
    const size_t headers = phdr(full, be16(full, kPhnum));
    for (size_t at = 0; at < headers; ++at) {
        Bytes b = full;
        // Only one byte is wrong at a time. In the top byte of an offset this gives a huge value:
        // 0x00000034 becomes 0xFF000034.
        b[at] = 0xFF;
        (void)iop::loadElf(b);
    }
}

TEST_F(ElfLoader, LoadIntoCopiesAndZeroFillsTheRest) {
    const auto result = iop::loadElf(appElf());
    ASSERT_TRUE(std::holds_alternative<Image>(result));
    const Image& image = std::get<Image>(result);
    const iop::Segment& seg = image.segments.at(0);
    // Without a zero-filled part the check for cleared memory below would search an empty range
    // and pass without testing anything.
    ASSERT_LT(seg.bytes.size(), seg.memsz) << "the application has no zero-initialised storage";

    // Filled with a nonzero value, so that memory the loader clears can be told from memory it did
    // not touch.
    Bytes ram(iop::map::kAppRamSize, 0xAA);
    iop::loadInto(image, ram, iop::map::kAppRamBase);
    // Turns the segment's address into an index into ram: 0x10010000 with a RAM base of 0x10000000
    // gives 0x10000.
    const size_t at = seg.vaddr - iop::map::kAppRamBase;
    EXPECT_TRUE(std::equal(seg.bytes.begin(), seg.bytes.end(), ram.begin() + at));
    const auto bss = ram.begin() + at + seg.bytes.size();
    const auto end = ram.begin() + at + seg.memsz;
    EXPECT_EQ(std::find_if(bss, end, [](uint8_t v) { return v != 0; }), end) << "zero-initialised storage not cleared";
    // The bytes just before and just after the segment must keep the fill value. This needs a
    // segment that touches neither end of RAM and has no neighbour, which holds for the
    // application's single segment.
    EXPECT_EQ(ram[at - 1], 0xAA);
    EXPECT_EQ(*end, 0xAA);
}

}  // namespace
