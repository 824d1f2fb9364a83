#include "sim/machine/instruction_count.h"

namespace iop {

void InstructionCount::forgetModes() { modes_.fill(kNoMode); }

void InstructionCount::uncount() {
    instructions_ -= lastBlockInstructions_;
    lastBlock_ = previousBlock_;
    blockEnd_ = previousBlockEnd_;
    lastBlockInstructions_ = 0;
    uncounted_ = true;
}

// The block was counted whole as it started, but the instructions from pc on never ran.
void InstructionCount::takeBackFrom(uint32_t pc) {
    if (pc < lastBlock_ || pc >= blockEnd_) return;
    const uint32_t rest = (blockEnd_ - pc) / (thumbBlock(lastBlock_) ? 2 : 4);
    instructions_ -= rest;
    lastBlockInstructions_ -= rest;
    blockEnd_ = pc;
}

// Blocks are counted whole as they start, so the rest of the block is taken off; elsewhere (start,
// stop) it is the count itself. An event no one dated is the instruction's the CPU is performing
// a load or store of, if any.
uint64_t InstructionCount::eventInstructions() {
    const uint32_t at = eventPc_ != kNoAddress ? eventPc_ : cpu_.performing();
    if (at == kNoAddress || at < lastBlock_ || at >= blockEnd_) return instructions_;
    return instructions_ - lastBlockInstructions_ + (at - lastBlock_) / (thumbBlock(lastBlock_) ? 2 : 4);
}

InstructionCount::State InstructionCount::state() const {
    return {instructions_, lastBlock_, previousBlock_, lastBlockInstructions_, blockEnd_, previousBlockEnd_,
            uncounted_};
}

void InstructionCount::setState(const State& s) {
    instructions_ = s.instructions;
    lastBlock_ = s.lastBlock;
    previousBlock_ = s.previousBlock;
    lastBlockInstructions_ = s.lastBlockInstructions;
    blockEnd_ = s.blockEnd;
    previousBlockEnd_ = s.previousBlockEnd;
    uncounted_ = s.uncounted;
    setResumeInside(false);  // nothing of a debugger's stop carries over
}

}  // namespace iop
