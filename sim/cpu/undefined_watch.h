// The Thumb encodings ARMv5T leaves UNDEFINED that Unicorn runs (isUndefinedThumbOnArmv5), stopped
// as undefined instructions: a code hook on each such halfword, found as PsrWatch finds MRS (the
// CPU shows each page to look() before Unicorn translates any code of it, and again after any
// write to it), hands it to the CPU when it is about to run in Thumb state. Nothing else pays at
// run time; an ARM word whose first halfword looks like one (a backward B, say) costs a call.
#pragma once
#include <cstdint>
#include <functional>
#include <set>

#include <unicorn/unicorn.h>

namespace iop {

class UndefinedWatch {
public:
    // half(address, out): the halfword at address, false outside RAM.
    using ReadHalf = std::function<bool(uint32_t address, uint32_t& out)>;
    // The undefined halfword at pc is about to run in Thumb state.
    using Undefined = std::function<void(uint32_t pc)>;
    UndefinedWatch(uc_engine* uc, ReadHalf half, Undefined undefined);
    UndefinedWatch(const UndefinedWatch&) = delete;
    UndefinedWatch& operator=(const UndefinedWatch&) = delete;

    // The page [address, address + size) is about to run: watch its undefined halfwords.
    void look(uint32_t address, uint32_t size);
    // From now on the CPU calls check() before every instruction (a hook on all of RAM), so look()
    // adds no hooks: Unicorn walks every code hook at each hooked instruction, and a few hundred
    // of them would double the cost of that hook.
    void checkEveryInstruction() { checkedByCaller_ = true; }
    // Before the instruction at address: true (reported) when it is an undefined one about to run
    // in Thumb state.
    bool check(uint32_t address);

private:
    static void hook(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    bool thumb() const;

    uc_engine* uc_;
    ReadHalf half_;
    Undefined undefined_;
    std::set<uint32_t> hooked_;
    bool checkedByCaller_ = false;
};

}  // namespace iop
