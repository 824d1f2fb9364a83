// What the board's parts (its debugger view, its history) ask of the board that holds them: its
// run loop, the stop before an instruction, its whole state. The board is the one implementation;
// neither part sees the board's fields.
#pragma once
#include <cstdint>

#include "sim/run/run_control.h"

namespace iop {

struct BoardState;

class RunLoop {
public:
    // Runs the CPU until something stops it (step: one instruction).
    virtual void execute(bool step) = 0;
    // The run stops before the instruction at pc, which runs (and is counted) on resume: when it
    // begins the block counted last, that block is taken back (true).
    virtual bool uncountBlockAt(uint32_t pc) = 0;
    // uncountBlockAt, and the CPU stopped (from one of its hooks).
    virtual void stopBefore(uint32_t pc) = 0;
    virtual void requestStop(StopReason reason) = 0;
    // Everything of the board but its RAM and Unicorn's CPU context.
    virtual BoardState state() const = 0;
    virtual void setState(const BoardState& s) = 0;

protected:
    ~RunLoop() = default;
};

}  // namespace iop
