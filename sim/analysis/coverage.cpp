/*
 * Ties code addresses to source lines, functions and conditional branches, and turns execution
 * counts into an lcov report. CoverageMap::load builds the map from an ELF: sections and symbols
 * through libelf, lines and functions through libdw, branches by decoding instructions.
 * CoverageRecorder's block counts become a CoverageRecord, which CoverageCounts spreads over
 * halfwords for writeLcov. Map and counts share the index (address - base) / 2, and branch counts
 * follow the map's branch order, so counts belong with the map they were made for.
 */
#include "sim/analysis/coverage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fmt/format.h>
#include <gelf.h>

namespace iop {

bool isConditionalBranchThumb(uint16_t insn) {
    // 1101 cccc: b<cond>; cccc 1110 is undefined and 1111 is svc.
    return (insn & 0xF000) == 0xD000 && ((insn >> 8) & 0xF) < 0xE;
}

// Accepts an instruction that has a real condition and can write pc: 0x0A000000 (beq) passes,
// 0xEA000000 (b) is turned away by its condition field.
bool isConditionalBranchArm(uint32_t insn) {
    if ((insn >> 28) >= 0xE) return false;  // always, or the unconditional space
    const uint32_t rd = (insn >> 12) & 0xF;
    if ((insn & 0x0E000000) == 0x0A000000) return true;                               // b, bl
    // The mask leaves bit 5 out, so one comparison matches both bx and blx.
    if ((insn & 0x0FFFFFD0) == 0x012FFF10) return true;                               // bx, blx (register)
    if ((insn & 0x0E108000) == 0x08108000) return true;                               // ldm with pc
    // A register-offset form with bit 4 set is not a load, so it is excluded even when its rd
    // field is 15.
    if ((insn & 0x0C100000) == 0x04100000 && rd == 15) return (insn & 0x02000010) != 0x02000010;  // ldr pc
    // Data processing into pc: immediate form, or register form that is not a multiply or an
    // extra load/store (bits 7 and 4 both set) or a miscellaneous op; test/compare write no register.
    const uint32_t opcode = (insn >> 21) & 0xF;
    const bool dataProcessing = (insn & 0x0E000000) == 0x02000000 ||
                                ((insn & 0x0E000000) == 0 && (insn & 0x90) != 0x90);
    // Opcodes 8 to 11 are tst, teq, cmp and cmn; the miscellaneous instructions share these codes.
    // 0x01A0F00E (moveq pc, lr) has opcode 13 and counts as a branch.
    const bool compare = opcode >= 8 && opcode <= 11;
    return dataProcessing && rd == 15 && !compare;
}

namespace {

// Instructions are read high byte first whatever the host's byte order: bytes D0 FE give 0xD0FE.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Holds its own copy of the section's bytes, so decoding can run after the ELF handle is closed.
struct CodeSection {
    uint32_t addr = 0;
    std::vector<uint8_t> bytes;
};

// ARM mapping symbols: where code of each state and data start inside the sections.
struct Mapping {
    uint32_t addr;
    char kind;  // 'a' ARM, 't' Thumb, 'd' data
};

// What readCode takes from the ELF. The mappings end up sorted by address, which decodeBranches
// relies on; the functions stay in symbol table order.
struct ElfCode {
    std::vector<CodeSection> sections;
    std::vector<Mapping> mappings;
    std::vector<std::pair<uint32_t, std::string>> functions;  // function symbols: address, name
};

// The whole range must lie inside one executable segment. The sums are 64-bit, so a range ending
// at the top of the address space does not wrap.
bool inExecutableSegment(const Image& image, uint64_t addr, uint64_t size) {
    return std::any_of(image.segments.begin(), image.segments.end(), [&](const Segment& s) {
        return s.executable && addr >= s.vaddr && addr + size <= uint64_t(s.vaddr) + s.memsz;
    });
}

std::string executableSegments(const Image& image) {
    std::string out;
    for (const Segment& s : image.segments)
        if (s.executable)
            out += fmt::format("{}0x{:08x}-0x{:08x}", out.empty() ? "" : ", ", s.vaddr, s.vaddr + s.memsz - 1);
    return out;
}

// Gathers code sections, mapping symbols and function symbols in one walk over the sections.
// Returns an empty string on success, else the error text; out may then be partly filled.
std::string readCode(Elf* elf, const Image& image, ElfCode& out) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) return fmt::format("section header unreadable: {}", elf_errmsg(-1));
        if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_EXECINSTR) && sh.sh_size) {
            if (!inExecutableSegment(image, sh.sh_addr, sh.sh_size))
                return fmt::format("has code section {} at 0x{:08x}+0x{:x} outside its executable segments "
                                   "(accepted: inside {})",
                                   elf_ndxscn(scn), sh.sh_addr, sh.sh_size, executableSegments(image));
            // Raw data is the file's bytes without conversion, as be16 and be32 expect.
            Elf_Data* data = elf_rawdata(scn, nullptr);
            if (!data || data->d_size < sh.sh_size) return fmt::format("code section at 0x{:08x} unreadable", sh.sh_addr);
            const auto* p = static_cast<const uint8_t*>(data->d_buf);
            out.sections.push_back({uint32_t(sh.sh_addr), std::vector<uint8_t>(p, p + sh.sh_size)});
        }
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        const size_t count = data && sh.sh_entsize ? data->d_size / sh.sh_entsize : 0;
        // Entry 0 of a symbol table is the reserved null symbol.
        for (size_t i = 1; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym)) continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (!name) continue;
            const uint32_t addr = uint32_t(sym.st_value);
            // Mapping symbols are "$a", "$t" or "$d", alone or with a suffix such as "$t.12".
            // Function symbols have bit 0 cleared, since it marks Thumb code: 0x8001 becomes entry
            // 0x8000.
            if (name[0] == '$' && (name[1] == 'a' || name[1] == 't' || name[1] == 'd') &&
                (name[2] == '\0' || name[2] == '.'))
                out.mappings.push_back({addr, name[1]});
            else if (GELF_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size > 0)
                out.functions.push_back({addr & ~1u, name});
        }
    }
    // A stable sort keeps table order among symbols at one address; decodeBranches then lets the
    // last of them decide.
    std::stable_sort(out.mappings.begin(), out.mappings.end(),
                     [](const Mapping& a, const Mapping& b) { return a.addr < b.addr; });
    return {};
}

// The conditional branches of one section, decoded state by state between its mapping symbols.
void decodeBranches(const CodeSection& s, const std::vector<Mapping>& mappings, std::vector<CondBranch>& out) {
    const uint32_t end = s.addr + uint32_t(s.bytes.size());
    // Bytes before the section's first mapping symbol count as data. The search below starts at
    // the section's address, so a state set in an earlier section does not carry over.
    char state = 'd';
    auto it = std::lower_bound(mappings.begin(), mappings.end(), s.addr,
                               [](const Mapping& m, uint32_t a) { return m.addr < a; });
    uint32_t pc = s.addr;
    while (pc < end) {
        while (it != mappings.end() && it->addr <= pc) state = (it++)->kind;
        // No instruction is decoded across the next mapping symbol or the section's end.
        const uint32_t stop = it != mappings.end() && it->addr < end ? it->addr : end;
        const uint8_t* p = s.bytes.data() + (pc - s.addr);
        if (state == 't' && pc + 2 <= stop) {
            const uint16_t insn = be16(p);
            if ((insn >> 11) == 0x1E && pc + 4 <= stop) {  // first half of bl/blx: a 32-bit pair
                pc += 4;
                continue;
            }
            // The second address is the fall-through, where execution goes on when the branch is
            // not taken.
            if (isConditionalBranchThumb(insn)) out.push_back({pc, pc + 2});
            pc += 2;
        } else if (state == 'a' && pc + 4 <= stop && (pc & 3) == 0) {
            if (isConditionalBranchArm(be32(p))) out.push_back({pc, pc + 4});
            pc += 4;
        } else {
            // Data, a cut-off tail or a misaligned ARM address skips to the next mapping symbol or
            // the end, so the loop advances in every case.
            pc = stop > pc ? stop : pc + 1;
        }
    }
}

std::string attrString(Dwarf_Die* die, unsigned name) {
    Dwarf_Attribute attr;
    // The integrating lookup also follows the links to an abstract origin or a declaration, where
    // an out-of-line definition often has its name. A missing attribute gives an empty string.
    if (!dwarf_attr_integrate(die, name, &attr)) return {};
    const char* s = dwarf_formstring(&attr);
    return s ? s : "";
}

// A function as DWARF describes it. An empty declFile or a declLine of 0 means the declaration is
// unknown.
struct FunctionDie {
    std::string name;
    std::string declFile;
    int declLine = 0;
    uint32_t entry = 0;
};

// Out-of-line functions with code, inside namespaces and classes too.
void collectFunctions(Dwarf_Die* parent, std::vector<FunctionDie>& out) {
    Dwarf_Die child;
    // A nonzero result means no children or an error; either ends this branch of the walk.
    if (dwarf_child(parent, &child) != 0) return;
    do {
        const int tag = dwarf_tag(&child);
        if (tag == DW_TAG_subprogram) {
            Dwarf_Addr low = 0;
            // A function split into ranges has no low_pc; its entry is what a call reaches.
            if (dwarf_lowpc(&child, &low) == 0 || dwarf_entrypc(&child, &low) == 0) {
                FunctionDie f;
                f.name = attrString(&child, DW_AT_linkage_name);
                // Functions without a linkage name, such as C functions, fall back to their plain
                // name; those with neither are left out below.
                if (f.name.empty() && dwarf_diename(&child)) f.name = dwarf_diename(&child);
                if (const char* file = dwarf_decl_file(&child)) f.declFile = file;
                dwarf_decl_line(&child, &f.declLine);
                f.entry = uint32_t(low) & ~1u;
                if (!f.name.empty()) out.push_back(std::move(f));
            }
        } else if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
                   tag == DW_TAG_union_type) {
            // Only namespaces and types are entered, so functions nested inside another function's
            // entry are not collected.
            collectFunctions(&child, out);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

// Builds a map from given branches alone, with no source lines. An odd size is rounded down to
// whole halfwords.
CoverageMap::CoverageMap(uint32_t base, uint32_t size, std::vector<CondBranch> branches)
    : base_(base), size_(size & ~1u), lines_(size_ / 2), branches_(std::move(branches)) {
    indexBranches();
}

void CoverageMap::indexBranches() {
    // One entry more than there are halfwords, because a branch may end exactly at the end of the
    // range; -1 means no branch ends there.
    branchEnd_.assign(size_ / 2 + 1, -1);
    for (size_t i = 0; i < branches_.size(); ++i) {
        // With base 0x8000, a Thumb branch at 0x8010 falls through to 0x8012, offset 0x12, entry
        // 9. An address below base wraps to a large offset and normally fails the range test.
        const uint32_t offset = branches_[i].fallThrough - base_;
        if (offset <= size_) branchEnd_[offset / 2] = int32_t(i);
    }
}

// Returns the finished map or the error text. The libelf and libdw handles stay open until
// cleanup, which every exit before that point must call itself.
CoverageMapResult CoverageMap::load(std::span<const uint8_t> elfFile, const Image& image) {
    // libelf takes a writable image; it gets a private copy.
    std::vector<char> copy(elfFile.begin(), elfFile.end());
    // libelf requires this call before any other use of the library.
    elf_version(EV_CURRENT);
    Elf* elf = elf_memory(copy.data(), copy.size());
    Dwarf* dwarf = elf ? dwarf_begin_elf(elf, DWARF_C_READ, nullptr) : nullptr;
    // The DWARF handle works on top of the ELF handle, so it is closed first.
    auto cleanup = [&] {
        if (dwarf) dwarf_end(dwarf);
        if (elf) elf_end(elf);
    };
    if (!elf) {
        cleanup();
        return fmt::format("not readable as ELF: {}", elf_errmsg(-1));
    }
    if (!dwarf) {
        cleanup();
        return "has no DWARF debug information (accepted: an ELF built with -g)";
    }

    ElfCode code;
    if (std::string error = readCode(elf, image, code); !error.empty()) {
        cleanup();
        return error;
    }
    std::shared_ptr<CoverageMap> map(new CoverageMap());
    // Starting values that leave lo above hi when there is no code section, which the test below
    // detects.
    uint32_t lo = 0xFFFFFFFF, hi = 0;
    for (const CodeSection& s : code.sections) {
        lo = std::min(lo, s.addr & ~1u);
        hi = std::max(hi, s.addr + uint32_t(s.bytes.size()));
    }
    if (lo >= hi) {
        cleanup();
        return "has no code section";
    }
    map->base_ = lo;
    // Rounds up to whole halfwords, so 5 bytes become 6. The table spans from the lowest to the
    // highest section; gaps between them keep the default LineRef.
    map->size_ = (hi - lo + 1) & ~1u;
    map->lines_.assign(map->size_ / 2, LineRef{});

    std::unordered_map<std::string, uint32_t> fileIndex;
    // Gives each path one index in files_, added at its first use, so a LineRef holds a number
    // instead of a string.
    auto fileOf = [&](const std::string& path) {
        auto [it, added] = fileIndex.emplace(path, uint32_t(map->files_.size()));
        if (added) map->files_.push_back(path);
        return it->second;
    };

    size_t rows = 0;
    std::vector<FunctionDie> functionDies;
    Dwarf_Off offset = 0, next = 0;
    size_t headerSize = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        // A unit's top entry comes directly after its header.
        if (dwarf_offdie(dwarf, offset + headerSize, &cu)) {
            Dwarf_Lines* lines = nullptr;
            size_t count = 0;
            if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
                // A row covers the addresses up to the next row, so the last row only serves as an
                // end.
                for (size_t i = 0; i + 1 < count; ++i) {
                    Dwarf_Line* row = dwarf_onesrcline(lines, i);
                    Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
                    bool endSequence = false;
                    Dwarf_Addr from = 0, to = 0;
                    int line = 0;
                    // An end-of-sequence row marks where a run of code stops and covers nothing
                    // itself.
                    if (!row || !following || dwarf_lineendsequence(row, &endSequence) != 0 || endSequence) continue;
                    if (dwarf_lineaddr(row, &from) != 0 || dwarf_lineaddr(following, &to) != 0) continue;
                    if (dwarf_lineno(row, &line) != 0 || line <= 0) continue;
                    const char* src = dwarf_linesrc(row, nullptr, nullptr);
                    // Empty or descending rows are dropped, as are rows outside the code range,
                    // which would index outside lines_.
                    if (!src || from < lo || to > hi || to <= from) continue;
                    const LineRef ref{fileOf(src), uint32_t(line)};
                    // Rows at 0x8000 and 0x8004 give the first row's line to the halfwords at
                    // 0x8000 and 0x8002. Where rows overlap, the later one wins.
                    for (uint64_t a = from & ~1ull; a < to; a += 2) map->lines_[(a - lo) / 2] = ref;
                    ++rows;
                }
            }
            collectFunctions(&cu, functionDies);
        }
        offset = next;
    }
    // Paths, names and code bytes have all been copied by now, so nothing below needs the handles.
    cleanup();
    if (rows == 0) return "has no DWARF line table for its code (accepted: an ELF built with -g)";

    // Functions: DWARF's where it has them, else the symbol table's (assembly with line info).
    // Named as the symbol table names them (mangled, as gcc's own coverage data does; lcov reads
    // no commas in a name, which a demangled template name may hold).
    std::map<uint32_t, std::string> symbolAt;
    // emplace keeps the first name when several symbols share an address.
    for (const auto& [entry, name] : code.functions) symbolAt.emplace(entry, name);
    std::map<uint32_t, Function> byEntry;
    auto addFunction = [&](uint32_t entry, std::string name, const std::string& declFile, int declLine) {
        // The first function added at an entry stays, so the DWARF functions must be added before
        // the symbols.
        if (entry < lo || entry >= hi || byEntry.count(entry)) return;
        if (auto it = symbolAt.find(entry); it != symbolAt.end()) name = it->second;
        std::replace(name.begin(), name.end(), ',', ';');
        const LineRef at = map->lines_[(entry - lo) / 2];
        // A function whose entry has no source line cannot be placed in a file and is left out.
        if (at.file == kNone) return;
        // The declaration's line is used only if it is in the same file as the entry code. A
        // method declared in a header and defined elsewhere gets the line of its first
        // instruction.
        const bool declHere = !declFile.empty() && declLine > 0 && declFile == map->files_[at.file];
        byEntry[entry] = Function{name, at.file, declHere ? uint32_t(declLine) : at.line, entry};
    };
    for (const FunctionDie& f : functionDies) addFunction(f.entry, f.name, f.declFile, f.declLine);
    for (const auto& [entry, name] : code.functions) addFunction(entry, name, "", 0);
    for (auto& [entry, f] : byEntry) map->functions_.push_back(std::move(f));

    for (const CodeSection& s : code.sections) decodeBranches(s, code.mappings, map->branches_);
    // Branch indexes refer to this order, so indexBranches must run after the sort; sorting again
    // later would make its table and recorded counts point at other branches.
    std::sort(map->branches_.begin(), map->branches_.end(),
              [](const CondBranch& a, const CondBranch& b) { return a.address < b.address; });
    map->indexBranches();
    return std::shared_ptr<const CoverageMap>(std::move(map));
}

CoverageCounts::CoverageCounts(const CoverageMap& map)
    : base(map.base()), halfwords(map.size() / 2, 0), branches(map.branches().size(), {0, 0}) {}

void CoverageCounts::add(const CoverageRecord& record) {
    for (const CoverageRecord::Block& b : record.blocks) {
        const uint32_t offset = b.address - base;
        // The end is rounded up to include a partly covered halfword: offset 4 with size 6 adds to
        // halfwords 2, 3 and 4. The 64-bit sum cannot wrap, and blocks running past the table are
        // cut off.
        for (uint64_t h = offset / 2; h < (uint64_t(offset) + b.size + 1) / 2 && h < halfwords.size(); ++h)
            halfwords[h] += b.count;
    }
    for (const CoverageRecord::Branch& b : record.branches) {
        // A record with more branches than this map has loses the excess instead of writing out of
        // range.
        if (b.index >= branches.size()) continue;
        branches[b.index][0] += b.outcomes[0];
        branches[b.index][1] += b.outcomes[1];
    }
}

void CoverageCounts::add(const CoverageCounts& other) {
    // Only the part both tables have is added. Entries are matched by index, not address, so both
    // sides need the same map.
    for (size_t i = 0; i < halfwords.size() && i < other.halfwords.size(); ++i) halfwords[i] += other.halfwords[i];
    for (size_t i = 0; i < branches.size() && i < other.branches.size(); ++i) {
        branches[i][0] += other.branches[i][0];
        branches[i][1] += other.branches[i][1];
    }
}

// The other members are filled from map_, so it must be declared before them. branchEnd_ points
// into the map's own table, which the shared pointer keeps alive.
CoverageRecorder::CoverageRecorder(std::shared_ptr<const CoverageMap> map)
    : map_(std::move(map)),
      base_(map_->base()),
      span_(map_->size()),
      branchEnd_(map_->branchEndingAt().data()),
      slots_(map_->size() / 2),
      branches_(map_->branches().size(), {0, 0}) {}

void CoverageRecorder::resize(Slot& slot, uint32_t address, uint32_t size) {
    // A slot holds one block size per start address. When the size changes, the old count is set
    // aside with its old size, since adding it to the new one would credit the wrong halfwords.
    if (slot.count != 0) spilled_.push_back({address, slot.size, slot.count});
    slot = Slot{size, 0};
}

// Lists only what ran. An address may appear several times with different sizes, once from its
// slot and again from spilled_; CoverageCounts::add sums them.
CoverageRecord CoverageRecorder::record() const {
    CoverageRecord r;
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].count) r.blocks.push_back({base_ + uint32_t(i * 2), slots_[i].size, slots_[i].count});
    for (const Spilled& s : spilled_) r.blocks.push_back({s.address, s.size, s.count});
    for (size_t i = 0; i < branches_.size(); ++i)
        if (branches_[i][0] || branches_[i][1]) r.branches.push_back({uint32_t(i), branches_[i]});
    return r;
}

CoverageCounts CoverageRecorder::counts() const {
    CoverageCounts c(*map_);
    c.add(record());
    return c;
}

void writeLcov(const CoverageMap& map, const CoverageCounts& counts, const std::string& testName, std::FILE* out) {
    struct FileRecord {
        std::map<uint32_t, uint64_t> lines;  // line: most any of its instructions ran
        std::vector<std::pair<const CoverageMap::Function*, uint64_t>> functions;
        std::vector<std::pair<uint32_t, size_t>> branches;  // line, branch index
    };
    // One record per source file, under the same index as map.files().
    std::vector<FileRecord> files(map.files().size());
    const std::vector<CoverageMap::LineRef>& lines = map.lines();
    for (size_t h = 0; h < lines.size(); ++h) {
        if (lines[h].file == CoverageMap::kNone) continue;
        // A new entry starts at 0, so a line with code that did not run is still reported, with no
        // hits.
        uint64_t& hits = files[lines[h].file].lines[lines[h].line];
        // The maximum, not the sum: a line whose instructions ran 5 and 3 times counts 5, not 8.
        hits = std::max(hits, counts.halfwords[h]);
    }
    for (const CoverageMap::Function& f : map.functions())
        files[f.file].functions.push_back({&f, counts.halfwords[(f.entry - map.base()) / 2]});
    for (size_t i = 0; i < map.branches().size(); ++i) {
        const CoverageMap::LineRef at = lines[(map.branches()[i].address - map.base()) / 2];
        if (at.file != CoverageMap::kNone) files[at.file].branches.push_back({at.line, i});
    }

    std::vector<uint32_t> order(files.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting by path makes the report's order independent of the order in which the debug
    // information named the files.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return map.files()[a] < map.files()[b]; });
    for (uint32_t index : order) {
        FileRecord& r = files[index];
        if (r.lines.empty()) continue;
        std::string text = fmt::format("TN:{}\nSF:{}\n", testName, map.files()[index]);
        std::stable_sort(r.functions.begin(), r.functions.end(),
                         [](const auto& a, const auto& b) { return a.first->line < b.first->line; });
        size_t hitFunctions = 0;
        for (const auto& [f, hits] : r.functions) text += fmt::format("FN:{},{}\n", f->line, f->name);
        for (const auto& [f, hits] : r.functions) {
            text += fmt::format("FNDA:{},{}\n", hits, f->name);
            hitFunctions += hits != 0;
        }
        text += fmt::format("FNF:{}\nFNH:{}\n", r.functions.size(), hitFunctions);
        // Each branch instruction is a block of its line (numbered in address order) with two
        // outcomes, taken (0) and not taken (1).
        std::stable_sort(r.branches.begin(), r.branches.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t found = 0, hit = 0;
        uint32_t previousLine = 0, block = 0;
        for (const auto& [line, i] : r.branches) {
            block = line == previousLine ? block + 1 : 0;
            previousLine = line;
            const CondBranch& b = map.branches()[i];
            // lcov tells a branch that was not reached, written "-", from one that ran without
            // this outcome, written 0.
            const bool ran = counts.halfwords[(b.address - map.base()) / 2] != 0;
            for (unsigned outcome = 0; outcome < 2; ++outcome) {
                const uint64_t n = counts.branches[i][outcome];
                text += ran ? fmt::format("BRDA:{},{},{},{}\n", line, block, outcome, n)
                            : fmt::format("BRDA:{},{},{},-\n", line, block, outcome);
                ++found;
                hit += n != 0;
            }
        }
        text += fmt::format("BRF:{}\nBRH:{}\n", found, hit);
        size_t hitLines = 0;
        for (const auto& [line, hits] : r.lines) {
            text += fmt::format("DA:{},{}\n", line, hits);
            hitLines += hits != 0;
        }
        text += fmt::format("LF:{}\nLH:{}\nend_of_record\n", r.lines.size(), hitLines);
        // Each file's record is built in full and then written in one call.
        std::fwrite(text.data(), 1, text.size(), out);
    }
}

}  // namespace iop
