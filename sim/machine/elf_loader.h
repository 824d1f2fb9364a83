// The board's ELF loader: checks an application image and hands back its segments and symbols.
// Only a 32-bit, big-endian (BE32) soft-float EABI 5 ARM executable whose every loadable segment
// lies in application RAM, entered in an executable segment, is accepted; anything else is refused
// with a one-line reason.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace iop {

struct Segment {
    uint32_t vaddr = 0;
    uint32_t memsz = 0;
    bool executable = false;     // PF_X
    std::vector<uint8_t> bytes;  // the file's filesz bytes; the rest of memsz is zero
};

struct Symbol {
    enum class Type { Function, Object, Other };

    std::string name;
    uint32_t value = 0;  // for a Thumb function, the address with bit 0 cleared
    uint32_t size = 0;
    Type type = Type::Other;
    bool thumb = false;
};

struct Image {
    uint32_t entry = 0;
    std::vector<Segment> segments;  // in ascending address order, none empty
    std::vector<Symbol> symbols;    // in ascending address order

    // The first symbol of that name, or nullptr.
    const Symbol* find(std::string_view name) const;
    // The function symbol whose [value, value + size) holds addr, or nullptr.
    const Symbol* containing(uint32_t addr) const;
};

struct LoadError {
    enum class Kind {
        Unreadable,
        NotARegularFile,  // a device, FIFO, directory or socket: refused before anything is read
        TooLarge,         // more than kMaxElfFileSize bytes: refused before anything is read
        Truncated,
        NotElf,
        WrongClass,
        WrongByteOrder,
        WrongVersion,
        WrongMachine,
        NotExecutable,
        Be8,            // byte-swapped code for ARMv6 and later (EF_ARM_BE8)
        WrongEabi,      // an EABI version other than the one arm-none-eabi links
        HardFloat,      // the hard-float calling convention

        BadProgramHeaders,
        NoSegments,
        BadSegment,
        SegmentOutOfRange,
        SegmentOverlap,
        EntryOutOfRange,
        EntryNotExecutable,
        BadSectionHeaders,
        BadSymbolTable,
        Malformed,  // refused by libelf itself; the message is libelf's
    };

    Kind kind;
    std::string message;  // one line: the field, the value found and the value accepted
};

using LoadResult = std::variant<Image, LoadError>;

// The largest ELF file taken: application RAM's worth of segments, with room for the symbols and
// debug information a build adds to them.
constexpr uint64_t kMaxElfFileSize = 64ull << 20;

// Never throws and never reads outside file, whatever its contents.
LoadResult loadElf(std::span<const uint8_t> file);
// Only a regular file of at most kMaxElfFileSize bytes is read; it is never waited for
// (readInputFile). bytes, when given, receives the file as it was read, so that whatever else looks
// at the ELF (its digest, its debug information) sees the very bytes that were checked.
LoadResult loadElfFile(const std::string& path, std::vector<uint8_t>* bytes = nullptr);
// The refusal as iopsim words it: the loader's message and, for a file that is no ELF at all (a
// short one too), what it looks like; bytes are what loadElfFile read.
std::string loadErrorText(const LoadError& error, std::span<const uint8_t> bytes);

// Copies each segment into appRam (which starts at guest address appRamBase) and zero-fills the
// rest of its memory size: start-up clears nothing, so zero-initialised storage is zeroed here.
// Every segment must lie inside appRam, as it does for an Image from loadElf with the board's RAM.
void loadInto(const Image& image, std::span<uint8_t> appRam, uint32_t appRamBase);

}  // namespace iop
