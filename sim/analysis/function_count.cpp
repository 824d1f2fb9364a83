#include "sim/analysis/function_count.h"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace iop {

FunctionCount::FunctionCount(CountSpec spec, Cpu& cpu, InstructionCount& count)
    : spec_(std::move(spec)), cpu_(cpu), count_(count), result_{spec_.label, 0, 0} {
    // START:END may lie anywhere in a block (blocks begin where branches land, not where a person
    // points): each is an instruction hook of its own, which costs nothing elsewhere.
    if (spec_.end) {
        for (const uint32_t at : std::set<uint32_t>{spec_.start, *spec_.end}) {
            uc_hook h;
            if (!cpu_.hookCode(at, at, &hookMark, this, h))
                throw std::runtime_error(fmt::format("--count: cannot watch 0x{:08x}", at));
        }
    }
}

// A function per call: entered by a call and left by its return, both of which begin blocks.
void FunctionCount::onBlock(uint32_t address, uint32_t, uint64_t before) {
    if (spec_.end) return;  // START:END: mark
    if (!open_.empty() && address == open_.back().first) {
        result_.instructions += before - open_.back().second;
        ++result_.calls;
        open_.pop_back();
    }
    if (address == spec_.start) open_.push_back({cpu_.reg(UC_ARM_REG_LR) & ~1u, before});
}

void FunctionCount::hookMark(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<FunctionCount*>(user)->mark(uint32_t(address));
}

// About to execute the instruction at START or END: what ran before it is the block's
// instructions up to it, on top of what ran before the block.
void FunctionCount::mark(uint32_t at) {
    const uint64_t before = count_.instructions() - count_.lastBlockInstructions() +
                            (at - count_.lastBlock()) / (count_.thumbBlock(count_.lastBlock()) ? 2 : 4);
    if (!open_.empty() && at == open_.back().first) {
        result_.instructions += before - open_.back().second;
        ++result_.calls;
        open_.pop_back();
    }
    if (at == spec_.start && open_.empty()) open_.push_back({*spec_.end, before});
}

}  // namespace iop
