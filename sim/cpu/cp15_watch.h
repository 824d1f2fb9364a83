// MRC and MCR of the system control coprocessor as the ARM926EJ-S runs them (system_control.h): a
// code hook on each MRC of c0 or c1 notes where it writes, one on the instruction after it puts the
// result right (and so does finish() when the run stops between the two); a code hook on each MCR
// of c1 hands the value written to the CPU before it runs (Unicorn ends its block after such a
// write, so what the CPU changes there applies from the next instruction on). The instructions are
// found as PsrWatch finds MRS: the CPU shows each page to look() before Unicorn translates any code
// of it, and again after any write to it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include <unicorn/unicorn.h>

#include "sim/cpu/system_control.h"

namespace iop {

class Cp15Watch {
public:
    // word(address, out): the ARM instruction at address, false outside RAM.
    using ReadWord = std::function<bool(uint32_t address, uint32_t& out)>;
    // An MCR of c1 at pc is about to write value (the callee may stop the CPU before it).
    using ControlWriting = std::function<void(uint32_t pc, uint32_t value)>;
    Cp15Watch(uc_engine* uc, ReadWord word, ControlWriting writing);
    Cp15Watch(const Cp15Watch&) = delete;
    Cp15Watch& operator=(const Cp15Watch&) = delete;

    // The page [address, address + size) is about to run: watch its c0 and c1 transfers.
    void look(uint32_t address, uint32_t size);
    // The run stopped: what the instruction just run left is put right.
    void finish();

private:
    struct Pending {
        uint32_t next;  // the instruction after the MRC
        Cp15Transfer transfer;
    };
    static void hook(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void at(uint32_t address);
    void settle();
    void addHook(uint32_t address);

    uc_engine* uc_;
    ReadWord word_;
    ControlWriting writing_;
    std::set<uint32_t> watched_;  // the transfers found
    std::set<uint32_t> hooked_;   // addresses with a hook (each of those, and the word after an MRC)
    std::set<uint32_t> unrun_;    // MRCs watched, not run yet
    std::optional<Pending> pending_;
};

}  // namespace iop
