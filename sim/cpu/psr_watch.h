// MRS as Unicorn runs it, made to read only the bits an ARMv5TE core has: Unicorn's CPSR carries E
// and A, and its MSR writes reserved bits into an SPSR, all of which MRS would read. (Nothing else
// in Unicorn's core takes those bits: an exception return to such an SPSR runs on as the chip,
// data still big-endian.) A code hook on each MRS notes where it writes; one on the instruction
// after it takes the bits out of the result, and so does finish() when the run stops between the
// two. The instructions are found wherever the code comes from: the CPU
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

    // The page [address, address + size) is about to run: watch its MRS instructions.
    void look(uint32_t address, uint32_t size);
    // The run stopped: a result of the instruction just run is put right.
    void finish();

private:
    struct Pending {
        uint32_t next;  // the instruction after it, where the result is put right
        unsigned reg;   // the MRS's destination
    };
    static void hook(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void at(uint32_t address);
    void settle();
    void addHook(uint32_t address);

    uc_engine* uc_;
    ReadWord word_;
    std::set<uint32_t> watched_;      // the MRS instructions found
    std::set<uint32_t> hooked_;       // addresses with a hook (each of those and the word after it)
    std::set<uint32_t> unrun_;        // watched, not run yet
    std::optional<Pending> pending_;
};

}  // namespace iop
