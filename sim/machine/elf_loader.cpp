/*
 * Turns the bytes of a 32-bit big-endian ARM executable into an Image: its entry point, its
 * loadable segments in address order and its named symbols. loadElfFile reads a file and passes
 * the bytes to loadElf, which stops at the first condition that fails and returns a LoadError. Raw
 * bytes are checked before libelf sees them, header fields before the tables they locate, and
 * symbols last, so later steps rely on bounds settled earlier. loadInto then writes an accepted
 * Image into RAM, while loadErrorText words a refusal and needs the file's bytes again to do so.
 */
#include "sim/machine/elf_loader.h"

#include "sim/cpu/memory_map.h"
#include "sim/io/file_kind.h"
#include "sim/io/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <libelf.h>

namespace iop {

namespace {

using Kind = LoadError::Kind;

// The result converts to LoadResult and to the optional that readSymbols returns, so both can
// return a refusal directly.
LoadError refuse(Kind kind, std::string message) { return LoadError{kind, std::move(message)}; }

// Ends the libelf descriptor on every return path of loadElf, most of which are early refusals.
// Copying is deleted because two owners would both call elf_end.
struct ElfHandle {
    Elf* elf = nullptr;
    ElfHandle() = default;
    ElfHandle(const ElfHandle&) = delete;
    ElfHandle& operator=(const ElfHandle&) = delete;
    ~ElfHandle() {
        if (elf != nullptr) elf_end(elf);
    }
};

// Gives start and length, not an end: extent(0x8000, 0x20) is "0x00008000+0x20". Used for memory
// addresses and for file offsets alike.
std::string extent(uint32_t addr, uint64_t len) { return fmt::format("0x{:08x}+0x{:x}", addr, len); }

// The leading space lets messages append the name straight after the number, as in "2 (64-bit)";
// an unknown value adds nothing and the number stands alone. The three functions that follow work
// the same way.
const char* className(unsigned c) {
    switch (c) {
    case ELFCLASS32: return " (32-bit)";
    case ELFCLASS64: return " (64-bit)";
    default: return "";
    }
}

const char* byteOrderName(unsigned d) {
    switch (d) {
    case ELFDATA2LSB: return " (little-endian)";
    case ELFDATA2MSB: return " (big-endian)";
    default: return "";
    }
}

const char* typeName(unsigned t) {
    switch (t) {
    case ET_NONE: return " (none)";
    case ET_REL: return " (relocatable)";
    case ET_EXEC: return " (executable)";
    case ET_DYN: return " (shared object)";
    case ET_CORE: return " (core)";
    default: return "";
    }
}

const char* machineName(unsigned m) {
    switch (m) {
    case EM_386: return " (x86)";
    case EM_X86_64: return " (x86-64)";
    case EM_ARM: return " (ARM)";
    case EM_AARCH64: return " (AArch64)";
    case EM_PPC: return " (PowerPC)";
    default: return "";
    }
}

// e_flags bits of the ARM ELF ABI.
constexpr uint32_t kEfArmEabiMask = 0xFF000000;
// The EABI version is the top byte of e_flags, so flags 0x05000200 masked give 0x05000000, version
// 5.
constexpr uint32_t kEfArmEabi5 = 0x05000000;
constexpr uint32_t kEfArmBe8 = 0x00800000;
constexpr uint32_t kEfArmAbiFloatHard = 0x00000400;

// The sums are 64-bit so that a range near the top of the address space cannot wrap: 0xFFFFFFF0
// plus 0x20 is 0x100000010, not 0x10. A range may end exactly at the end of RAM.
bool inAppRam(uint32_t addr, uint64_t len) {
    return addr >= map::kAppRamBase && uint64_t(addr) + len <= uint64_t(map::kAppRamBase) + map::kAppRamSize;
}

// ARM mapping symbols ($a, $t, $d and their suffixed forms) mark code and data inside a section;
// they name nothing a report would want.
bool isMappingSymbol(const char* name) { return name[0] == '$'; }

// Appends the symbols of each SHT_SYMTAB section to out and returns nullopt on success. A stripped
// file has no such section and yields no symbols, which is not an error. After a refusal out may
// be partly filled; loadElf drops it with the Image.
std::optional<LoadError> readSymbols(Elf* elf, std::vector<Symbol>& out) {
    Elf_Scn* scn = nullptr;
    // A null section starts the walk at section 1, past the reserved section 0.
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        const size_t index = elf_ndxscn(scn);
        const Elf32_Shdr* sh = elf32_getshdr(scn);
        if (sh == nullptr)
            return refuse(Kind::BadSymbolTable, fmt::format("section header {} is unreadable: {}", index, elf_errmsg(-1)));
        if (sh->sh_type != SHT_SYMTAB) continue;
        // The entries are indexed as an Elf32_Sym array below, which holds only if the file uses
        // that same entry size.
        if (sh->sh_entsize != sizeof(Elf32_Sym))
            return refuse(Kind::BadSymbolTable, fmt::format("symbol table entry size is {}, accepted: {}", sh->sh_entsize,
                                                            sizeof(Elf32_Sym)));
        // libelf hands the entries over in host byte order, so the fields can be read directly
        // although the file is big-endian. An empty table may come without a buffer; only a
        // nonempty one without a buffer is refused.
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr || (data->d_size > 0 && data->d_buf == nullptr))
            return refuse(Kind::BadSymbolTable, fmt::format("symbol table section {} at file offset {} is unreadable: {}",
                                                            index, extent(sh->sh_offset, sh->sh_size), elf_errmsg(-1)));
        const size_t count = data->d_size / sizeof(Elf32_Sym);
        const auto* syms = static_cast<const Elf32_Sym*>(data->d_buf);
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (size_t i = 1; i < count; ++i) {
            const Elf32_Sym& s = syms[i];
            // For a symbol table, sh_link is the section index of its string table.
            const char* name = elf_strptr(elf, sh->sh_link, s.st_name);
            if (name == nullptr)
                return refuse(Kind::BadSymbolTable,
                              fmt::format("symbol {} name offset 0x{:x} lies outside string table section {}", i,
                                          s.st_name, sh->sh_link));
            if (name[0] == '\0' || isMappingSymbol(name)) continue;
            // Starts as Other, so named symbols that are neither functions nor objects, such as
            // assembler labels, are kept and can still be found by name.
            Symbol sym{name, s.st_value, s.st_size, Symbol::Type::Other, false};
            switch (ELF32_ST_TYPE(s.st_info)) {
            case STT_FUNC:
                sym.type = Symbol::Type::Function;
                // Bit 0 of an ARM function symbol marks Thumb code and is no part of the address:
                // 0x8001 becomes thumb with value 0x8000. Left in, it would make Image::containing
                // miss the function's first byte.
                sym.thumb = (s.st_value & 1) != 0;
                sym.value = s.st_value & ~uint32_t(1);
                break;
            case STT_OBJECT: sym.type = Symbol::Type::Object; break;
            default: break;
            }
            out.push_back(std::move(sym));
        }
    }
    // Image::containing depends on this ascending order. The stable sort keeps symbols at one
    // address in table order, so which alias is found first does not vary.
    std::stable_sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
    return std::nullopt;
}

}  // namespace

// Names can repeat, as with static functions of several source files; the symbol with the lowest
// address is returned. The pointer refers into symbols and lasts only as long as that vector is
// unchanged.
const Symbol* Image::find(std::string_view name) const {
    for (const Symbol& s : symbols)
        if (s.name == name) return &s;
    return nullptr;
}

// Needs symbols sorted by value. A function at 0x8000 of size 0x10 covers 0x8000 to 0x800F, and
// one of size 0 matches no address. The scan goes on past objects and labels, so a label inside a
// function does not hide it; where functions overlap, the first in order wins.
const Symbol* Image::containing(uint32_t addr) const {
    for (const Symbol& s : symbols) {
        // Every symbol from here on starts above addr, so none can contain it.
        if (s.value > addr) break;
        if (s.type == Symbol::Type::Function && addr < uint64_t(s.value) + s.size) return &s;
    }
    return nullptr;
}

// A file with several faults is reported for the first one in this order: a 64-bit little-endian
// file is refused for its class, not its byte order.
LoadResult loadElf(std::span<const uint8_t> file) {
    // The identification is checked on the raw bytes: libelf would take a file of another class or
    // byte order without complaint, and a short one without saying what is short.
    if (file.size() < EI_NIDENT)
        return refuse(Kind::Truncated, fmt::format("file is {} bytes, shorter than the {}-byte ELF identification",
                                                   file.size(), EI_NIDENT));
    if (std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return refuse(Kind::NotElf, fmt::format("ELF magic is {:02x} {:02x} {:02x} {:02x}, accepted: 7f 45 4c 46", file[0],
                                                file[1], file[2], file[3]));
    if (file[EI_CLASS] != ELFCLASS32)
        return refuse(Kind::WrongClass, fmt::format("ELF class is {}{}, accepted: 1 (32-bit)", file[EI_CLASS],
                                                    className(file[EI_CLASS])));
    if (file[EI_DATA] != ELFDATA2MSB)
        return refuse(Kind::WrongByteOrder, fmt::format("ELF byte order is {}{}, accepted: 2 (big-endian)", file[EI_DATA],
                                                        byteOrderName(file[EI_DATA])));
    if (file[EI_VERSION] != EV_CURRENT)
        return refuse(Kind::WrongVersion,
                      fmt::format("ELF identification version is {}, accepted: 1 (current)", file[EI_VERSION]));
    // A file with a good identification can still end inside the header, as one of 20 bytes does.
    if (file.size() < sizeof(Elf32_Ehdr))
        return refuse(Kind::Truncated, fmt::format("file is {} bytes, shorter than the {}-byte ELF header", file.size(),
                                                   sizeof(Elf32_Ehdr)));

    // libelf requires this call before any descriptor is made.
    elf_version(EV_CURRENT);
    // libelf takes a writable image; it gets a private copy so the caller's bytes stay untouched.
    std::vector<char> copy(file.begin(), file.end());
    // Declared after copy so that it is destroyed first: the descriptor refers to that buffer
    // until elf_end.
    ElfHandle handle;
    handle.elf = elf_memory(copy.data(), copy.size());
    if (handle.elf == nullptr) return refuse(Kind::Malformed, fmt::format("libelf refuses the file: {}", elf_errmsg(-1)));
    // libelf returns the header in host byte order, so the fields below compare directly with
    // constants.
    const Elf32_Ehdr* eh = elf32_getehdr(handle.elf);
    if (eh == nullptr)
        return refuse(Kind::Malformed, fmt::format("libelf refuses the ELF header: {}", elf_errmsg(-1)));

    if (eh->e_machine != EM_ARM)
        return refuse(Kind::WrongMachine, fmt::format("ELF machine is {}{}, accepted: {} (ARM)", eh->e_machine,
                                                      machineName(eh->e_machine), EM_ARM));
    if (eh->e_type != ET_EXEC)
        return refuse(Kind::NotExecutable, fmt::format("ELF type is {}{}, accepted: {} (executable)", eh->e_type,
                                                       typeName(eh->e_type), ET_EXEC));
    // The ARM926 runs BE32: code and data big-endian. A BE8 image (ARMv6 and later) holds
    // little-endian code and would run as byte-swapped garbage.
    if (eh->e_flags & kEfArmBe8)
        return refuse(Kind::Be8, fmt::format("ELF flags 0x{:08x} have EF_ARM_BE8 (0x{:08x}) set: byte-swapped BE8 code, "
                                             "accepted: BE32 code (linked without --be8)",
                                             eh->e_flags, kEfArmBe8));
    if ((eh->e_flags & kEfArmEabiMask) != kEfArmEabi5)
        return refuse(Kind::WrongEabi, fmt::format("ELF flags 0x{:08x} give EABI version {}, accepted: 5",
                                                   eh->e_flags, eh->e_flags >> 24));
    if (eh->e_flags & kEfArmAbiFloatHard)
        return refuse(Kind::HardFloat,
                      fmt::format("ELF flags 0x{:08x} have EF_ARM_ABI_FLOAT_HARD (0x{:08x}) set: the hard-float "
                                  "calling convention, accepted: soft-float (the board has no floating-point unit)",
                                  eh->e_flags, kEfArmAbiFloatHard));
    if (eh->e_phnum == 0)
        return refuse(Kind::NoSegments, "program header count is 0, accepted: at least 1");
    // With this value the real count is kept in section 0, so e_phnum could not bound the loop
    // below.
    if (eh->e_phnum == PN_XNUM)
        return refuse(Kind::BadProgramHeaders,
                      fmt::format("program header count is 0x{:x} (extended numbering), accepted: 1-{}", PN_XNUM, PN_XNUM - 1));
    if (eh->e_phentsize != sizeof(Elf32_Phdr))
        return refuse(Kind::BadProgramHeaders, fmt::format("program header entry size is {}, accepted: {}",
                                                           eh->e_phentsize, sizeof(Elf32_Phdr)));
    // Widened so that a large e_phoff cannot wrap: three 32-byte headers at offset 52 end at 148.
    const uint64_t phBytes = uint64_t(eh->e_phnum) * sizeof(Elf32_Phdr);
    if (uint64_t(eh->e_phoff) + phBytes > file.size())
        return refuse(Kind::Truncated, fmt::format("program headers at file offset {} end past the end of the {}-byte file",
                                                   extent(eh->e_phoff, phBytes), file.size()));
    const Elf32_Phdr* ph = elf32_getphdr(handle.elf);
    if (ph == nullptr)
        return refuse(Kind::Malformed, fmt::format("libelf refuses the program headers: {}", elf_errmsg(-1)));

    Image image;
    image.entry = eh->e_entry;
    std::vector<size_t> phIndex;  // program header number of each kept segment, for messages
    for (size_t i = 0; i < eh->e_phnum; ++i) {
        const Elf32_Phdr& p = ph[i];
        if (p.p_type != PT_LOAD) continue;
        // loadInto zero-fills from the file bytes up to the memory size, a range that would run
        // backwards if the file part were larger.
        if (p.p_filesz > p.p_memsz)
            return refuse(Kind::BadSegment, fmt::format("segment {} file size 0x{:x} exceeds its memory size 0x{:x} "
                                                        "(accepted: at most the memory size)",
                                                        i, p.p_filesz, p.p_memsz));
        // Comes before the empty-segment skip, so even an empty PT_LOAD must have its offset
        // within the file.
        if (uint64_t(p.p_offset) + p.p_filesz > file.size())
            return refuse(Kind::Truncated, fmt::format("segment {} bytes at file offset {} end past the end of the "
                                                       "{}-byte file",
                                                       i, extent(p.p_offset, p.p_filesz), file.size()));
        if (p.p_memsz == 0) continue;
        // Placement goes by the virtual address; the physical address is not consulted.
        if (!inAppRam(p.p_vaddr, p.p_memsz))
            return refuse(Kind::SegmentOutOfRange,
                          fmt::format("segment {} at {} lies outside application RAM (accepted: 0x{:08x}-0x{:08x})", i,
                                      extent(p.p_vaddr, p.p_memsz), map::kAppRamBase,
                                      map::kAppRamBase + map::kAppRamSize - 1));
        // Only the file part is stored; memsz keeps the full size for loadInto.
        const auto* bytes = file.data() + p.p_offset;
        image.segments.push_back(
            Segment{p.p_vaddr, p.p_memsz, (p.p_flags & PF_X) != 0, std::vector<uint8_t>(bytes, bytes + p.p_filesz)});
        phIndex.push_back(i);
    }
    if (image.segments.empty())
        return refuse(Kind::NoSegments, fmt::format("none of the {} program headers is a PT_LOAD segment of nonzero "
                                                    "memory size, accepted: at least one",
                                                    eh->e_phnum));

    // Indices are sorted rather than segments, so that the same order can be applied to phIndex
    // and messages keep the file's own header numbers.
    std::vector<size_t> order(image.segments.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return image.segments[a].vaddr < image.segments[b].vaddr; });
    // In start order, checking neighbours is enough: if each ends before the next begins, no two
    // overlap. Touching is allowed: 0x1000+0x100 followed by 0x1100 passes.
    for (size_t k = 1; k < order.size(); ++k) {
        const Segment& lo = image.segments[order[k - 1]];
        const Segment& hi = image.segments[order[k]];
        if (uint64_t(lo.vaddr) + lo.memsz > hi.vaddr)
            return refuse(Kind::SegmentOverlap,
                          fmt::format("segment {} at {} overlaps segment {} at {} (accepted: disjoint segments)",
                                      phIndex[order[k]], extent(hi.vaddr, hi.memsz), phIndex[order[k - 1]],
                                      extent(lo.vaddr, lo.memsz)));
    }
    // Segments and header numbers are reordered together, since position k in one must stay
    // position k in the other for the entry message below.
    std::vector<Segment> sorted;
    std::vector<size_t> sortedIndex;
    sorted.reserve(order.size());
    for (size_t i : order) {
        sorted.push_back(std::move(image.segments[i]));
        sortedIndex.push_back(phIndex[i]);
    }
    image.segments = std::move(sorted);
    phIndex = std::move(sortedIndex);

    // The entry is compared as stored in the header, without masking bit 0.
    const auto entrySegment = std::find_if(image.segments.begin(), image.segments.end(), [&](const Segment& s) {
        return image.entry >= s.vaddr && image.entry < uint64_t(s.vaddr) + s.memsz;
    });
    if (entrySegment == image.segments.end()) {
        std::string accepted;
        for (const Segment& s : image.segments)
            accepted += fmt::format("{}0x{:08x}-0x{:08x}", accepted.empty() ? "" : ", ", s.vaddr, s.vaddr + s.memsz - 1);
        return refuse(Kind::EntryOutOfRange, fmt::format("entry point 0x{:08x} lies in no loadable segment (accepted: {})",
                                                         image.entry, accepted));
    }
    if (!entrySegment->executable)
        return refuse(Kind::EntryNotExecutable,
                      fmt::format("entry point 0x{:08x} lies in segment {} at {}, which is not executable (flags "
                                  "without PF_X), accepted: an executable segment",
                                  image.entry, phIndex[size_t(entrySegment - image.segments.begin())],
                                  extent(entrySegment->vaddr, entrySegment->memsz)));

    // libelf quietly drops a section header table that runs past the end of the file, so its range
    // is checked here. A count of 0 with a table present means the count is in section 0.
    size_t shnum = eh->e_shnum;
    // With no table at all (e_shoff 0) the count stays 0, the section checks pass and the Image
    // simply has no symbols.
    if (shnum == 0 && eh->e_shoff != 0 && elf_getshdrnum(handle.elf, &shnum) != 0)
        return refuse(Kind::BadSectionHeaders, fmt::format("section header count is unreadable: {}", elf_errmsg(-1)));
    if (shnum > 0 && eh->e_shentsize != sizeof(Elf32_Shdr))
        return refuse(Kind::BadSectionHeaders, fmt::format("section header entry size is {}, accepted: {}",
                                                           eh->e_shentsize, sizeof(Elf32_Shdr)));
    const uint64_t shBytes = uint64_t(shnum) * sizeof(Elf32_Shdr);
    if (shnum > 0 && uint64_t(eh->e_shoff) + shBytes > file.size())
        return refuse(Kind::Truncated, fmt::format("section headers at file offset {} end past the end of the {}-byte file",
                                                   extent(eh->e_shoff, shBytes), file.size()));
    // Reached only once the segments and entry are accepted, yet a damaged symbol table still
    // refuses the whole file.
    if (auto error = readSymbols(handle.elf, image.symbols)) return *error;
    return image;
}

// If bytes is given it receives the file's content even when loadElf refuses it, so that
// loadErrorText can say what the file is. When reading itself fails, bytes is left as it was.
LoadResult loadElfFile(const std::string& path, std::vector<uint8_t>* bytes) {
    InputFile file = readInputFile(path, kMaxElfFileSize);
    if (const auto* e = std::get_if<InputFileError>(&file)) {
        const Kind kind = e->kind == InputFileError::Kind::NotARegularFile ? Kind::NotARegularFile
                          : e->kind == InputFileError::Kind::TooLarge      ? Kind::TooLarge
                                                                           : Kind::Unreadable;
        return refuse(kind, fmt::format("ELF file '{}' {}", path, e->reason));
    }
    std::vector<uint8_t>& read = std::get<std::vector<uint8_t>>(file);
    LoadResult result = loadElf(read);
    // Moved only after loadElf is done with its span over this vector; the segments hold their own
    // copies.
    if (bytes) *bytes = std::move(read);
    return result;
}

// appRamBase is the address of appRam's first byte. Bytes of appRam between segments are not
// written, so they keep whatever they held.
void loadInto(const Image& image, std::span<uint8_t> appRam, uint32_t appRamBase) {
    for (const Segment& s : image.segments) {
        // A segment outside the given RAM is the caller's bug (loadElf never hands one out).
        if (s.vaddr < appRamBase || uint64_t(s.vaddr - appRamBase) + s.memsz > appRam.size()) std::abort();
        uint8_t* dest = appRam.data() + (s.vaddr - appRamBase);
        std::copy(s.bytes.begin(), s.bytes.end(), dest);
        // Clears the part the file does not supply, such as .bss: with 0x100 file bytes and a
        // memory size of 0x180, the last 0x80 bytes become zero.
        std::fill(dest + s.bytes.size(), dest + s.memsz, uint8_t(0));
    }
}

// Adds a guess at the file's real kind only when the bytes lack the ELF magic. Truncated counts
// too, because loadElf checks the length before the magic: a 10-byte text file is refused as
// Truncated. A genuine ELF cut short keeps its plain message.
std::string loadErrorText(const LoadError& error, std::span<const uint8_t> bytes) {
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    const bool elfMagic = bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0;
    const bool notElf = error.kind == LoadError::Kind::NotElf || error.kind == LoadError::Kind::Truncated;
    const std::string kind = notElf && !elfMagic ? describeFileKind(bytes) : "";
    return kind.empty() ? error.message : fmt::format("{} (the file is {})", error.message, kind);
}

}  // namespace iop
