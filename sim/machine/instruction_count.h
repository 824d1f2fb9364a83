// The board's virtual time: the guest instructions executed, counted block by block. A block is
// counted whole as it starts; where it did not run to its end (a fault, a stop before one of its
// instructions) the rest is taken back, and an event inside it is dated at its own instruction.
#pragma once
#include <array>
#include <cstdint>
#include <utility>

#include "sim/cpu/cpu.h"

namespace iop {

class InstructionCount {
public:
    explicit InstructionCount(Cpu& cpu) : cpu_(cpu) {}
    InstructionCount(const InstructionCount&) = delete;
    InstructionCount& operator=(const InstructionCount&) = delete;

    uint64_t instructions() const { return instructions_; }
    // The block now running (its first address, its end, the instructions counted for it).
    uint32_t lastBlock() const { return lastBlock_; }
    uint32_t blockEnd() const { return blockEnd_; }
    uint32_t lastBlockInstructions() const { return lastBlockInstructions_; }
    // True before the first block, and after a stop before a block took that block back.
    bool uncounted() const { return uncounted_; }

    // The instruction set of a block, from the CPU state as it starts. Reading CPSR costs as much
    // as the rest of the block hook, so the state is read once for each block address and kept (a
    // debugger writing CPSR clears what was kept, forgetModes): code that enters one address in
    // both states is not counted exactly, and no code of a real program does.
    bool thumbBlock(uint32_t address) {
        uint32_t& e = modes_[(address >> 1) & (modes_.size() - 1)];
        if ((e & ~1u) != address) e = address | (cpu_.thumb() ? 1u : 0u);
        return e & 1u;
    }
    void forgetModes();

    // A block starts: its n instructions are counted, then it is followed as the current block
    // (the block before it is kept, for a stop that takes this one back).
    void count(uint32_t n) {
        uncounted_ = false;
        lastBlockInstructions_ = n;
        instructions_ += n;
    }
    void follow(uint32_t address, uint32_t size) {
        previousBlock_ = lastBlock_;
        lastBlock_ = address;
        previousBlockEnd_ = blockEnd_;
        blockEnd_ = address + size;
    }

    // The block hook's fast path: counts and follows a block whose state is known, as long as
    // the count after it stays below the limit; false, with nothing done, otherwise. The limit is
    // the one comparison that stands for the budget and for whatever else makes a block need the
    // full path (setLimit); the rest of a block a debugger stopped inside never takes it.
    bool countPlain(uint32_t address, uint32_t size) {
        const uint32_t mode = modes_[(address >> 1) & (modes_.size() - 1)];
        const uint32_t n = size >> (2 - (mode & 1u));
        if ((mode & ~1u) != address || instructions_ + n >= fastLimit_) return false;
        count(n);
        follow(address, size);
        return true;
    }
    // Blocks whose count would reach limit take the full path (0: every block does).
    void setLimit(uint64_t limit) {
        limit_ = limit;
        fastLimit_ = resumeInside_ ? 0 : limit_;
    }

    // A block a debugger stopped inside runs on as a block of its own: it is not counted again,
    // only what lies past the counted block's end. startRun notes, as the CPU is started, whether
    // the run begins inside the counted block.
    void startRun() { setResumeInside(!uncounted_); }
    bool resumingInside() const { return resumeInside_; }
    bool inside(uint32_t address) const { return address > lastBlock_ && address < blockEnd_; }
    // The instructions of a block ending at end that lie past the counted block's end.
    uint32_t pastEnd(uint32_t end, unsigned width) const { return end > blockEnd_ ? (end - blockEnd_) / width : 0; }
    void extend(uint32_t end, uint32_t extra) {
        setResumeInside(false);
        uncounted_ = false;
        instructions_ += extra;
        lastBlockInstructions_ += extra;
        blockEnd_ = std::max(blockEnd_, end);
    }
    void endResume() { setResumeInside(false); }

    // A stop before the block's first instruction: the block did not run, so it is counted again
    // (once) when the run resumes there. Takes back what counting it did.
    void uncount();
    // A fault at pc: the instructions from pc on never ran.
    void takeBackFrom(uint32_t pc);

    // Events made while the date returned lives are dated at pc's instruction (a trap, a host
    // call, a fault); the date before is put back as it ends. A device access is dated by the CPU
    // that performs it (Cpu::performing).
    class EventDate {
    public:
        EventDate(InstructionCount& count, uint32_t pc) : count_(count), outer_(std::exchange(count.eventPc_, pc)) {}
        ~EventDate() { count_.eventPc_ = outer_; }
        EventDate(const EventDate&) = delete;
        EventDate& operator=(const EventDate&) = delete;

    private:
        InstructionCount& count_;
        uint32_t outer_;
    };
    [[nodiscard]] EventDate datedAt(uint32_t pc) { return EventDate(*this, pc); }
    // An event's instruction count: what ran before the instruction that made it.
    uint64_t eventInstructions();

    // What checkpoints and saved boards keep of it.
    struct State {
        uint64_t instructions = 0;
        uint32_t lastBlock = 0, previousBlock = 0, lastBlockInstructions = 0, blockEnd = 0, previousBlockEnd = 0;
        bool uncounted = true;
    };
    State state() const;
    void setState(const State& s);

private:
    void setResumeInside(bool inside) {
        resumeInside_ = inside;
        fastLimit_ = inside ? 0 : limit_;
    }

    // What the fast path reads and writes for every block, together at the start.
    alignas(64) uint64_t instructions_ = 0;
    uint64_t fastLimit_ = UINT64_MAX;
    uint32_t lastBlock_ = kNoAddress;
    uint32_t blockEnd_ = 0;
    uint32_t previousBlock_ = kNoAddress;
    uint32_t previousBlockEnd_ = 0;
    uint32_t lastBlockInstructions_ = 0;
    bool uncounted_ = true;
    bool resumeInside_ = false;
    uint64_t limit_ = UINT64_MAX;
    Cpu& cpu_;
    uint32_t eventPc_ = kNoAddress;
    // The state each block address ran in, by address: the address, bit 0 set for Thumb. Block
    // addresses are even, so kNoMode matches none.
    static constexpr uint32_t kNoMode = 0xFFFFFFFF;
    std::array<uint32_t, 4096> modes_ = [] {
        std::array<uint32_t, 4096> m{};
        m.fill(kNoMode);
        return m;
    }();
};

}  // namespace iop
