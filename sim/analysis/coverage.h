// Guest code coverage: the blocks a run executed, mapped through the ELF's DWARF line table (read
// with libdw) to source lines, functions and conditional-branch outcomes, written as an lcov
// tracefile. The map is built once per ELF and shared read-only; each board keeps its own
// recorder, and the counts of many boards or runs add up into one tracefile.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sim/machine/elf_loader.h"

namespace iop {

// Whether one instruction is a conditional branch (a conditional write of the PC): Thumb-1 as on
// ARMv5T (b<cond>), or ARM (b/bl, bx/blx, ldr, ldm or a data-processing op into the PC, under a
// condition other than "always").
bool isConditionalBranchThumb(uint16_t insn);
bool isConditionalBranchArm(uint32_t insn);

// A conditional branch of the firmware: the block it ends continues either at fallThrough (not
// taken) or elsewhere (taken).
struct CondBranch {
    uint32_t address = 0;
    uint32_t fallThrough = 0;
};

class CoverageMap;
using CoverageMapResult = std::variant<std::shared_ptr<const CoverageMap>, std::string>;

class CoverageMap {
public:
    struct LineRef {
        uint32_t file = kNone;  // index into files()
        uint32_t line = 0;
    };
    struct Function {
        std::string name;  // the symbol table's (mangled) name where there is one
        uint32_t file = 0;
        uint32_t line = 0;
        uint32_t entry = 0;
    };
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    // The code sections, line table, functions and conditional branches of elfFile, the ELF the
    // loader made image of; a one-line reason when the file has no DWARF line table, or a code
    // section that does not lie in one of image's executable segments (the loader checks program
    // headers only; the map is as large as the sections' span).
    static CoverageMapResult load(std::span<const uint8_t> elfFile, const Image& image);
    // For tests: a map of the given code range with no source information.
    CoverageMap(uint32_t base, uint32_t size, std::vector<CondBranch> branches);

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }  // bytes of [base, base + size), a multiple of 2
    const std::vector<std::string>& files() const { return files_; }
    const std::vector<Function>& functions() const { return functions_; }
    const std::vector<CondBranch>& branches() const { return branches_; }
    // Per halfword of the code range: the source line its instruction belongs to.
    const std::vector<LineRef>& lines() const { return lines_; }
    // Per halfword offset of the code range (and one past its end): the index of the conditional
    // branch whose instruction ends there, or -1.
    const std::vector<int32_t>& branchEndingAt() const { return branchEnd_; }

private:
    CoverageMap() = default;
    void indexBranches();

    uint32_t base_ = 0;
    uint32_t size_ = 0;
    std::vector<std::string> files_;
    std::vector<LineRef> lines_;
    std::vector<Function> functions_;
    std::vector<CondBranch> branches_;
    std::vector<int32_t> branchEnd_;
};

// What one board executed, kept in its summary after the board is gone: only what ran, so a
// campaign of hundreds of boards holds little.
struct CoverageRecord {
    struct Block {
        uint32_t address, size;
        uint64_t count;
    };
    struct Branch {
        uint32_t index;  // into the map's branches()
        std::array<uint64_t, 2> outcomes;  // taken, not taken
    };
    std::vector<Block> blocks;
    std::vector<Branch> branches;
};

// Execution counts of one or more runs against one map.
struct CoverageCounts {
    uint32_t base;
    std::vector<uint64_t> halfwords;                // per halfword of the code range: times executed
    std::vector<std::array<uint64_t, 2>> branches;  // per branch of the map: taken, not taken

    explicit CoverageCounts(const CoverageMap& map);
    void add(const CoverageCounts& other);
    void add(const CoverageRecord& record);
};

// One board's record of executed blocks, fed from its block hook.
class CoverageRecorder {
public:
    explicit CoverageRecorder(std::shared_ptr<const CoverageMap> map);

    // A block about to execute. The block after one that ends in a conditional branch tells
    // which way the branch went.
    void block(uint32_t address, uint32_t size) {
        last_ = Undo{nullptr, nullptr, pending_};
        if (pending_ >= 0) {
            std::array<uint64_t, 2>& outcome = branches_[size_t(pending_)];
            last_.outcome = &outcome[address == map_->branches()[size_t(pending_)].fallThrough ? 1 : 0];
            ++*last_.outcome;
            pending_ = -1;
        }
        const uint32_t offset = address - base_;
        if (offset >= span_ || size > span_ - offset || size == 0) return;  // outside the ELF's code
        Slot& slot = slots_[offset >> 1];
        if (slot.size != size) resize(slot, address, size);
        ++slot.count;
        last_.slot = &slot;
        pending_ = branchEnd_[(offset + size) >> 1];
    }
    // The last block did not run after all (a debugger stopped before it): take it back.
    void undoLast() {
        if (last_.slot) --last_.slot->count;
        if (last_.outcome) --*last_.outcome;
        pending_ = last_.pending;
        last_ = Undo{nullptr, nullptr, pending_};
    }

    CoverageRecord record() const;
    CoverageCounts counts() const;

private:
    struct Slot {
        uint32_t size = 0;
        uint64_t count = 0;
    };
    struct Undo {
        Slot* slot;
        uint64_t* outcome;
        int32_t pending;
    };
    struct Spilled {
        uint32_t address, size;
        uint64_t count;
    };
    void resize(Slot& slot, uint32_t address, uint32_t size);

    std::shared_ptr<const CoverageMap> map_;
    uint32_t base_;
    uint32_t span_;
    const int32_t* branchEnd_;
    std::vector<Slot> slots_;  // per halfword: the block starting there, its size and count
    std::vector<Spilled> spilled_;  // a block start seen with another size before (single steps)
    std::vector<std::array<uint64_t, 2>> branches_;
    int32_t pending_ = -1;
    Undo last_{nullptr, nullptr, -1};
};

// Writes the counts as an lcov tracefile, one record per source file with TN (testName), SF, FN,
// FNDA, FNF, FNH, BRDA, BRF, BRH, DA, LF, LH. A line's count is the most any of its instructions
// ran; a branch whose instruction never ran shows "-".
void writeLcov(const CoverageMap& map, const CoverageCounts& counts, const std::string& testName, std::FILE* out);

}  // namespace iop
