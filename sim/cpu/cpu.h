// The CPU: Unicorn's big-endian ARM926 wired to the board. RAM is mapped directly; trap words,
// semihosting calls and executed blocks are handed to the client. No per-instruction or memory
// hook sits on the hot path; the block hook goes straight to the client's function.
//
// Devices, the word-write range and exact faulting instructions: Unicorn keeps no exact PC for
// MMIO or unmapped accesses, but it does restore one when its software TLB refuses a page. So the
// TLB admits RAM pages only: an access to any other page stops the CPU at the very instruction,
// its registers as they were before it. run() then performs that one load or store itself:
// decoded, its accesses made through the devices at that exact PC, its registers written and PC
// moved on, or a bus fault or unmapped access reported there with nothing changed; the client
// hears of each device access, and of an access not made. Unicorn translates nothing again for
// it, so a device access costs the same the millionth time as the first. RAM accesses never leave
// the TLB's fast path.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "sim/cpu/armv5.h"
#include "sim/cpu/code_pages.h"
#include "sim/cpu/cp15_watch.h"
#include "sim/cpu/device.h"
#include "sim/cpu/load_store.h"
#include "sim/cpu/psr_watch.h"
#include "sim/cpu/unaligned.h"
#include "sim/cpu/undefined_watch.h"

namespace iop {

// Unicorn's ids of r0-r15 and CPSR, in the debugger's order.
inline constexpr int kRegisterIds[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                  UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                  UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                  UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,
                                  UC_ARM_REG_CPSR};

// An address no instruction has: nothing pending, no block yet.
inline constexpr uint32_t kNoAddress = 0xFFFFFFFF;

enum class Access { Load, Store };

// What became of a load or store the CPU performs itself.
enum class AccessOutcome {
    Done,     // performed: registers written, PC on the next instruction (or where a load into PC went)
    Faulted,  // a bus fault or an access outside the map, reported to the client; nothing written
    Stopped,  // the client stopped it before its first access (stopBeforeAccess); nothing done
    Refused,  // no load or store the CPU performs (why says what it is); nothing done
};

class CpuClient {
public:
    virtual ~CpuClient() = default;
    // An undefined instruction at pc (ARM or Thumb). Return true when it was handled and the
    // registers (PC included) are set for the re-entry; false makes it a guest fault.
    virtual bool onUndefined(uint32_t pc) = 0;
    // A supervisor call; pcAfter is the address after the svc instruction.
    virtual void onSupervisorCall(uint32_t pcAfter) = 0;
    // Any other CPU exception (data abort, prefetch abort, breakpoint ...).
    virtual void onException(uint32_t number, uint32_t pc) = 0;
    // Every access to a device region, after the device answered; pc is the instruction's.
    virtual void onDeviceAccess(const char* region, Access kind, uint32_t address, unsigned width,
                                uint32_t value, uint32_t pc) = 0;
    virtual void onBusFault(const std::string& message, uint32_t address, uint32_t pc) = 0;
    virtual void onUnmapped(Access kind, bool fetch, uint32_t address, unsigned width, uint32_t pc) = 0;
    // A load or store the CPU is about to make itself: true stops the CPU before the instruction,
    // which then has made no access at all (a debugger's watchpoint).
    virtual bool stopBeforeAccess(uint32_t address, unsigned width, bool store) = 0;
    // The instruction at pc fetched from a page outside RAM; it did not run.
    virtual void onFetchRefused(uint32_t pc) = 0;
    // The load or store at pc outside RAM was not made (outcome Faulted, Stopped or Refused, the
    // last with why): its registers are as they were before it.
    virtual void onAccessNotMade(AccessOutcome outcome, uint32_t pc, const std::string& why) = 0;

    // The instruction at pc does what the board does not model (what says it in a line); the CPU
    // stopped before it.
    virtual void onUnmodelled(const std::string& what, uint32_t pc) = 0;
};

class Cpu {
public:
    explicit Cpu(CpuClient& client);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void mapRam(uint32_t base, uint8_t* host, uint32_t size);
    void mapDevice(const char* region, uint32_t base, uint32_t size, Device& device);
    // fn(user, address, size) at the start of every executed block. Registered with Unicorn as it
    // is, without a call through the client: it runs for every block, the board's hottest path.
    using BlockHook = void (*)(uc_engine*, uint64_t address, uint32_t size, void* user);
    void addBlockHook(BlockHook fn, void* user);
    // fn(user, address, size) before the instruction at address runs, each time; a stop in it
    // stops the CPU before that instruction, with PC on it. Unicorn translates the call into the
    // code at that address alone, so it costs nothing anywhere else.
    using CodeHook = BlockHook;
    uc_hook addCodeHook(uint32_t address, CodeHook fn, void* user);
    // The same for every instruction in [begin, end] (begin 1, end 0: everywhere); false when
    // Unicorn refuses it. Blocks translated before lack the hook: drop them (dropTranslations).
    bool hookCode(uint64_t begin, uint64_t end, CodeHook fn, void* user, uc_hook& hook);
    // fn before every instruction in [begin, end], for the life of the CPU (one such hook): the
    // undefined Thumb encodings are then found in the same call, without hooks of their own.
    bool hookEveryInstruction(uint64_t begin, uint64_t end, CodeHook fn, void* user);
    // fn(uc, type, address, size, value, user) for the accesses of types (UC_HOOK_MEM_READ,
    // UC_HOOK_MEM_WRITE) whose first byte lies in [begin, end]; false when Unicorn refuses it.
    using MemoryHook = void (*)(uc_engine*, int type, uint64_t address, int size, int64_t value, void* user);
    bool hookMemory(int types, uint64_t begin, uint64_t end, MemoryHook fn, void* user, uc_hook& hook);
    void removeHook(uc_hook hook);
    // What Unicorn translated from [begin, end) is dropped, so that hooks added or removed there apply.
    void dropTranslations(uint64_t begin, uint64_t end);

    // Unicorn's whole CPU context, for checkpoints.
    struct ContextFree {
        void operator()(uc_context* c) const { uc_context_free(c); }
    };
    using Context = std::unique_ptr<uc_context, ContextFree>;
    Context saveContext();
    void restoreContext(const Context& context);

    // Runs from pc in the given state until a hook stops the CPU or an error ends the run;
    // count 1 executes a single instruction. A run the TLB stopped at an access outside RAM ends
    // with that access performed (or the client told why not): UC_ERR_OK.
    uc_err run(uint32_t pc, bool thumb, uint64_t count = 0);
    void stop();

    using AccessOutcome = iop::AccessOutcome;
    // The instruction the CPU is performing a load or store of itself (kNoAddress: none): the
    // events its accesses make are dated there.
    uint32_t performing() const { return performing_; }
    // Whether the instruction at pc (size bytes; called before it runs, or when Unicorn raised an
    // abort for it) makes an access at an address that is not a multiple of its size, which the
    // ARM926 makes otherwise than Unicorn (unaligned.h). If so, with perform, the CPU makes it as
    // the chip does (outcome Done, Faulted or Stopped as for performAccess); otherwise, or when the
    // architecture defines no result, outcome is Refused and why describes it, nothing done. While
    // the firmware has c1's A bit set every such access is refused as the chip's alignment fault.
    bool unalignedAccess(uint32_t pc, unsigned size, bool perform, AccessOutcome& outcome, std::string& why);

    // Runs the Thumb BL/BLX prefix at pc on its own, as ARMv5T defines it (LR set, PC on the
    // next halfword), when Unicorn took it and the halfword after it as one undefined instruction.
    // False when there is no prefix at pc.
    bool runThumbBlPrefix(uint32_t pc);

    uint32_t reg(int ucRegister) const;
    void setReg(int ucRegister, uint32_t value);
    // r0-r15 and the CPSR (as Unicorn has it), in one call.
    std::array<uint32_t, 17> registers() const;
    uint32_t pc() const { return reg(UC_ARM_REG_PC); }
    bool thumb() const { return (reg(UC_ARM_REG_CPSR) >> 5) & 1; }

    // The size of Unicorn's pages (1 KiB for the ARM926's architecture).
    uint32_t pageSize() const { return pageSize_; }
    // The host changed guest RAM behind Unicorn's back: what it translated from there is dropped,
    // and the code there is looked at again before it runs.
    void codeWritten(uint32_t address, uint32_t size);

private:
    // The page access that stopped a run with UC_ERR_EXCEPTION.
    struct Refusal {
        uint32_t page;
        uc_mem_type type;  // UC_MEM_READ, UC_MEM_WRITE or UC_MEM_FETCH
    };
    // Performs the load or store at pc, the instruction a refused data access stopped at, through
    // RAM and the devices; each device access is reported at pc.
    AccessOutcome performAccess(uint32_t pc, bool thumb, std::string& why);
    void serveRefusal(const Refusal& refusal);

    struct Region {
        const char* name;
        uint32_t base;
        uint64_t end;
        Device* device;
    };
    struct Ram {
        uint32_t base;
        uint64_t end;
        uint8_t* host;
        std::unique_ptr<CodePages> pages;
    };
    static bool hookInvalid(uc_engine* uc, void* user);
    static void hookInterrupt(uc_engine* uc, uint32_t number, void* user);
    static bool hookUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                             void* user);
    static bool hookTlb(uc_engine* uc, uint64_t address, uc_mem_type type, uc_tlb_entry* entry, void* user);
    // Alignment checking (c1's A bit): a code hook on every instruction in RAM while it is on.
    static void hookAlignment(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookEvery(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void watchControls();
    void lookAtControls(uint32_t page);
    bool alignmentChecked() const { return !alignmentHooks_.empty(); }
    void controlWriting(uint32_t pc, uint32_t value);
    uint8_t* ramAt(uint32_t address, unsigned width) const;
    Ram* ramHolding(uint32_t address);
    bool transfer(Transfer& t, uint32_t pc);
    // unalignedAccess for an instruction that may make one, off the hot path.
    [[gnu::noinline]] bool decodeUnaligned(uint32_t pc, uint32_t insn, bool thumb, bool perform, AccessOutcome& outcome,
                                           std::string& why);
    // Makes the accesses of ls (each load's word rotated right by rotate's bits) and writes the
    // registers r, as they were before the instruction, changed by it.
    AccessOutcome perform(uint32_t pc, bool thumb, LoadStore& ls, std::array<uint32_t, 16>& r,
                          const std::array<uint8_t, 16>& rotate);

    CpuClient& client_;
    uc_engine* uc_ = nullptr;
    std::vector<Region> regions_;
    std::vector<Ram> ram_;
    std::optional<Refusal> refusal_;
    uint32_t performing_ = kNoAddress;
    uint32_t pageSize_ = 0;
    std::unique_ptr<PsrWatch> psr_;
    std::unique_ptr<Cp15Watch> cp15_;
    std::unique_ptr<UndefinedWatch> undefined_;
    std::vector<uc_hook> alignmentHooks_;  // one a RAM range while c1's A bit is set
    bool stopping_ = false;                // stop() was called in this run
    CodeHook every_ = nullptr;             // hookEveryInstruction's fn and its user
    void* everyUser_ = nullptr;
};

}  // namespace iop
