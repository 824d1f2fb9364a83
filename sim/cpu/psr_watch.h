// MRS and MSR to an SPSR as Unicorn runs them, made to leave only the bits an ARMv5TE core has:
// Unicorn's CPSR carries E and A, which MRS would read, and its MSR writes reserved bits into an
// SPSR, where MRS would read them; an SPSR the guest wrote without E would turn data accesses
// little-endian after an exception return to it. A code hook on each such instruction notes what it is about to
// do; one on the instruction after it takes the bits out of the result, and so does finish() when
// the run stops between the two. The instructions are found wherever the code comes from: the CPU
// shows each page to look() before Unicorn translates any code of it, and again after any write to
// it (CodePages), so code written at run time, copied or patched is served like code loaded.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include <unicorn/unicorn.h>

#include "sim/cpu/armv5.h"

namespace iop {

class PsrWatch {
public:
    // word(address, out): the ARM instruction at address, false outside RAM.
    using ReadWord = std::function<bool(uint32_t address, uint32_t& out)>;
    PsrWatch(uc_engine* uc, ReadWord word);
    PsrWatch(const PsrWatch&) = delete;
    PsrWatch& operator=(const PsrWatch&) = delete;

    // The page [address, address + size) is about to run: watch its MRS and MSR SPSR.
    void look(uint32_t address, uint32_t size);
    // The run stopped: a result of the instruction just run is put right.
    void finish();

private:
    struct Pending {
        uint32_t next;    // the instruction after it, where the result is put right
        bool spsr;        // MSR SPSR: the SPSR; otherwise MRS: the register
        unsigned reg;
    };
    static void hook(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void at(uint32_t address);
    void settle();
    void addHook(uint32_t address);

    uc_engine* uc_;
    ReadWord word_;
    std::set<uint32_t> watched_;      // the MRS and MSR SPSR instructions found
    std::set<uint32_t> hooked_;       // addresses with a hook (each of those and the word after it)
    std::set<uint32_t> unrun_;        // watched, not run yet
    std::optional<Pending> pending_;
};

}  // namespace iop
