#include "sim/cpu/cpu.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "sim/cpu/guest_memory.h"

#include <fmt/format.h>

namespace iop {

namespace {
void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

// uc_emu_start's end address, unused: the engine runs with an empty set of exits, so only the
// hooks end a run. (With an end address Unicorn drops the translations at it as every run ends,
// looking up its page in the TLB: a TLB fill for every device access.)
constexpr uint64_t kNoEnd = 0;
// Unicorn's default of 1 GiB of translated code is touched whole by every flush (one comes with
// each debugger step followed by a continue); the firmware's code takes less than 1 MiB.
constexpr uint32_t kTranslationBufferBytes = 4u << 20;
}  // namespace

Cpu::Cpu(CpuClient& client) : client_(client) {
    check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_ARM | UC_MODE_BIG_ENDIAN), &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "selecting the ARM926 model");
    check(uc_ctl_set_tcg_buffer_size(uc_, kTranslationBufferBytes), "sizing the translation buffer");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&hookInvalid), this, 1, 0),
          "trap hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&hookInterrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&hookUnmapped), this, 1, 0),
          "unmapped-access hook");
    check(uc_ctl_tlb_mode(uc_, UC_TLB_VIRTUAL), "selecting the board's TLB");
    check(uc_ctl_exits_enable(uc_), "running without an end address");
    check(uc_ctl_get_page_size(uc_, &pageSize_), "reading the page size");
    check(uc_hook_add(uc_, &h, UC_HOOK_TLB_FILL, reinterpret_cast<void*>(&hookTlb), this, 1, 0), "TLB hook");
    // Unicorn 2.1.1 starts with its translation buffer's region count wrong: the first time the
    // buffer fills it reuses the buffer without dropping the blocks in it, and the next jump
    // between blocks writes through a stale one (SIGSEGV in tb_set_jmp_target). A flush before
    // the first block puts the count right, so a full buffer is flushed as it should be (a
    // guest that rewrites its code fills it in a fraction of a second).
    check(uc_ctl_flush_tb(uc_), "resetting the translation buffer");
    psr_ = std::make_unique<PsrWatch>(uc_, [this](uint32_t address, uint32_t& word) {
        const uint8_t* p = ramAt(address, 4);
        if (p) word = loadBe32(p);
        return p != nullptr;
    });
    watchControls();
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

void Cpu::mapRam(uint32_t base, uint8_t* host, uint32_t size) {
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, host), "mapping RAM");
    ram_.push_back({base, uint64_t(base) + size, host, std::make_unique<CodePages>(base, size, pageSize_)});
}

Cpu::Ram* Cpu::ramHolding(uint32_t address) {
    for (Ram& r : ram_)
        if (address >= r.base && address < r.end) return &r;
    return nullptr;
}

// RAM pages are admitted as CodePages says, so that every page's code is looked at before it is
// translated; any other page is refused.
bool Cpu::hookTlb(uc_engine*, uint64_t address, uc_mem_type type, uc_tlb_entry* entry, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    Ram* ram = cpu->ramHolding(uint32_t(address));
    if (!ram) {
        cpu->refusal_ = Refusal{uint32_t(address), type};
        return false;
    }
    const CodePages::Grant g = ram->pages->fill(uint32_t(address), type);
    if (g.flush) uc_ctl_flush_tlb(cpu->uc_);
    if (g.look) cpu->psr_->look(uint32_t(address), cpu->pageSize_);
    if (g.look) cpu->lookAtControls(uint32_t(address));
    entry->paddr = address;
    entry->perms = uc_prot(g.perms);
    return true;
}

void Cpu::codeWritten(uint32_t address, uint32_t size) {
    Ram* ram = ramHolding(address);
    if (!ram || size == 0) return;
    // Dropping translations costs Unicorn its look-up caches: only where there may be some, not
    // for the data a service call writes back on every call.
    const bool translated = ram->pages->translated(address, size);
    if (ram->pages->hostWrote(address, size)) uc_ctl_flush_tlb(uc_);
    if (translated) uc_ctl_remove_cache(uc_, address, uint64_t(address) + size);
}


// Unicorn never sees a device: the TLB refuses its page, and performAccess routes each access here.
void Cpu::mapDevice(const char* name, uint32_t base, uint32_t size, Device& device) {
    regions_.push_back({name, base, uint64_t(base) + size, &device});
}

uc_err Cpu::run(uint32_t pc, bool thumb, uint64_t count) {
    refusal_.reset();
    stopping_ = false;
    const uc_err err = uc_emu_start(uc_, pc | (thumb ? 1u : 0u), kNoEnd, 0, count);
    psr_->finish();
    cp15_->finish();
    if (err != UC_ERR_EXCEPTION || !refusal_) return err;
    serveRefusal(*refusal_);
    refusal_.reset();
    return UC_ERR_OK;
}

// The TLB refused a page outside RAM: the CPU stopped exactly at the instruction, before it ran.
// A fetch is the client's to report; a load or store is performed here, so the device answers it
// (or refuses it, a bus fault) and an unmapped address is reported, both at this PC.
void Cpu::serveRefusal(const Refusal& refusal) {
    const uint32_t at = this->pc();
    if (refusal.type == UC_MEM_FETCH) {
        client_.onFetchRefused(at);
        return;
    }
    std::string why;
    const AccessOutcome outcome = performAccess(at, thumb(), why);
    if (outcome != AccessOutcome::Done) client_.onAccessNotMade(outcome, at, why);
}

void Cpu::stop() {
    stopping_ = true;
    uc_emu_stop(uc_);
}

uint32_t Cpu::reg(int ucRegister) const {
    uint32_t v = 0;
    uc_reg_read(uc_, ucRegister, &v);
    return v;
}

void Cpu::setReg(int ucRegister, uint32_t value) { uc_reg_write(uc_, ucRegister, &value); }

std::array<uint32_t, 17> Cpu::registers() const {
    std::array<uint32_t, 17> values{};
    std::array<int, 17> ids;
    std::array<void*, 17> to;
    for (size_t i = 0; i < 17; ++i) {
        ids[i] = kRegisterIds[i];
        to[i] = &values[i];
    }
    uc_reg_read_batch(uc_, ids.data(), to.data(), 17);
    return values;
}

bool Cpu::hookInvalid(uc_engine*, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    return cpu->client_.onUndefined(cpu->pc());
}

void Cpu::hookInterrupt(uc_engine*, uint32_t number, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    // Unicorn 2.1 passes an undefined instruction that the invalid-instruction hook handled on to
    // this hook as QEMU's exception 1: it has been served already.
    constexpr uint32_t kUndefinedInstruction = 1;
    constexpr uint32_t kSupervisorCall = 2;
    if (number == kUndefinedInstruction) return;
    if (number == kSupervisorCall)
        cpu->client_.onSupervisorCall(cpu->pc());
    else
        cpu->client_.onException(number, cpu->pc());
}

void Cpu::addBlockHook(BlockHook fn, void* user) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(fn), user, 1, 0), "block hook");
}

uc_hook Cpu::addCodeHook(uint32_t address, CodeHook fn, void* user) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(fn), user, address, address),
          fmt::format("code hook at 0x{:08x}", address).c_str());
    return h;
}

bool Cpu::hookCode(uint64_t begin, uint64_t end, CodeHook fn, void* user, uc_hook& hook) {
    return uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(fn), user, begin, end) == UC_ERR_OK;
}

bool Cpu::hookEveryInstruction(uint64_t begin, uint64_t end, CodeHook fn, void* user) {
    if (every_) return false;
    every_ = fn;
    everyUser_ = user;
    undefined_->checkEveryInstruction();
    uc_hook hook;
    return uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&hookEvery), this, begin, end) == UC_ERR_OK;
}

void Cpu::hookEvery(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    if (cpu->undefined_->check(uint32_t(address))) return;
    cpu->every_(uc, address, size, cpu->everyUser_);
}

bool Cpu::hookMemory(int types, uint64_t begin, uint64_t end, MemoryHook fn, void* user, uc_hook& hook) {
    return uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(fn), user, begin, end) == UC_ERR_OK;
}

void Cpu::removeHook(uc_hook hook) { uc_hook_del(uc_, hook); }

void Cpu::dropTranslations(uint64_t begin, uint64_t end) { uc_ctl_remove_cache(uc_, begin, end); }

Cpu::Context Cpu::saveContext() {
    uc_context* context = nullptr;
    if (uc_context_alloc(uc_, &context) != UC_ERR_OK) throw std::bad_alloc();
    Context c(context);
    uc_context_save(uc_, context);
    return c;
}

void Cpu::restoreContext(const Context& context) { uc_context_restore(uc_, context.get()); }

bool Cpu::hookUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED;
    const Access kind = type == UC_MEM_WRITE_UNMAPPED ? Access::Store : Access::Load;
    cpu->client_.onUnmapped(kind, fetch, uint32_t(address), unsigned(size), cpu->pc());
    return false;
}

uint8_t* Cpu::ramAt(uint32_t address, unsigned width) const {
    for (const Ram& r : ram_)
        if (address >= r.base && uint64_t(address) + width <= r.end) return r.host + (address - r.base);
    return nullptr;
}

// One access of performAccess: RAM directly, a device through its model, anything else outside
// the map. False when it faulted (reported to the client).
bool Cpu::transfer(Transfer& t, uint32_t pc) {
    const Access kind = t.store ? Access::Store : Access::Load;
    if (uint8_t* p = ramAt(t.address, t.width)) {
        if (t.store) {
            for (unsigned i = 0; i < t.width; ++i) p[i] = uint8_t(t.value >> (8 * (t.width - 1 - i)));
            // Code may live there (a store-multiple that ran on out of RAM wrote it before faulting).
            codeWritten(t.address, t.width);
        } else {
            t.value = 0;
            for (unsigned i = 0; i < t.width; ++i) t.value = t.value << 8 | p[i];
        }
        return true;
    }
    for (const Region& r : regions_) {
        if (t.address < r.base || uint64_t(t.address) + t.width > r.end) continue;
        std::string error;
        const uint32_t offset = t.address - r.base;
        const bool ok = t.store ? r.device->store(offset, t.width, t.value, error)
                                : r.device->load(offset, t.width, t.value, error);
        if (!ok) {
            client_.onBusFault(error, t.address, pc);
            return false;
        }
        client_.onDeviceAccess(r.name, kind, t.address, t.width, t.value, pc);
        return true;
    }
    client_.onUnmapped(kind, false, t.address, t.width, pc);
    return false;
}

Cpu::AccessOutcome Cpu::performAccess(uint32_t pc, bool thumb, std::string& why) {
    const uint8_t* code = ramAt(pc, thumb ? 2 : 4);
    if (!code) {
        why = fmt::format("the instruction at 0x{:08x} lies outside RAM", pc);
        return AccessOutcome::Refused;
    }
    const uint32_t insn = thumb ? uint32_t(code[0]) << 8 | code[1] : loadBe32(code);
    const std::array<uint32_t, 17> all = registers();
    std::array<uint32_t, 16> r;
    std::copy(all.begin(), all.begin() + 16, r.begin());
    r[15] = pc;
    LoadStore ls;
    switch (decodeLoadStore(insn, thumb, pc, r, all[16], ls, why)) {
    case DecodeResult::Refused: return AccessOutcome::Refused;
    case DecodeResult::ConditionFailed: ls.count = 0; break;
    case DecodeResult::Transfers: break;
    }
    return perform(pc, thumb, ls, r, {});
}

bool Cpu::runThumbBlPrefix(uint32_t pc) {
    const uint8_t* code = ramAt(pc, 2);
    if (!code || !thumb()) return false;
    const uint32_t half = uint32_t(code[0]) << 8 | code[1];
    if (!isThumbBlPrefix(half)) return false;
    setReg(UC_ARM_REG_LR, thumbBlPrefixLr(half, pc));
    setReg(UC_ARM_REG_PC, (pc + 2) | 1u);
    return true;
}

Cpu::AccessOutcome Cpu::perform(uint32_t pc, bool thumb, LoadStore& ls, std::array<uint32_t, 16>& r,
                                const std::array<uint8_t, 16>& rotate) {
    for (unsigned i = 0; i < ls.count; ++i)
        if (client_.stopBeforeAccess(ls.transfers[i].address, ls.transfers[i].width, ls.transfers[i].store))
            return AccessOutcome::Stopped;
    // The devices' events, and a fault's, are the instruction's at pc.
    struct Performing {
        Performing(uint32_t& at, uint32_t pc) : at_(at) { at_ = pc; }
        ~Performing() { at_ = kNoAddress; }
        uint32_t& at_;
    } performing(performing_, pc);
    for (unsigned i = 0; i < ls.count; ++i) {
        Transfer& t = ls.transfers[i];
        if (!transfer(t, pc)) return AccessOutcome::Faulted;
        if (!t.store) t.value = rotateLoaded(t.value, rotate[i]);
    }
    const std::array<uint32_t, 16> before = r;
    const NextPc next = applyLoadStore(ls, thumb, r);
    for (int i = 0; i < 15; ++i)
        if (r[i] != before[i]) setReg(kRegisterIds[i], r[i]);
    setReg(UC_ARM_REG_PC, next.pc | (next.thumb ? 1u : 0u));
    return AccessOutcome::Done;
}

namespace {
// Whether insn surely makes no word or halfword access off its boundary (false: decode it to
// know). The common forms need one register or none; bytes are never unaligned, nor is a Thumb
// literal load. A failing condition is left to the decoder.
template <class Reg>
bool surelyAligned(uint32_t insn, bool thumb, uint32_t pc, Reg reg) {
    if (thumb) {
        const unsigned rn = insn >> 3 & 7;
        switch (insn >> 12) {
        case 5: {  // register offset: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH
            constexpr uint8_t kWidth[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const unsigned width = kWidth[insn >> 9 & 7];
            return width == 1 || (reg(rn) + reg(insn >> 6 & 7)) % width == 0;
        }
        case 6: return reg(rn) % 4 == 0;  // LDR, STR with imm5 * 4
        case 8: return reg(rn) % 2 == 0;  // LDRH, STRH with imm5 * 2
        case 9: return reg(13) % 4 == 0;  // sp-relative
        case 11: return (insn & 0x0600) != 0x0400 || reg(13) % 4 == 0;  // PUSH, POP
        case 12: return reg(insn >> 8 & 7) % 4 == 0;                   // LDMIA, STMIA
        default: return true;
        }
    }
    if (insn >> 28 == 15) return true;
    const unsigned rn = insn >> 16 & 15;
    const bool pre = insn >> 24 & 1, up = insn >> 23 & 1, byte = insn >> 22 & 1;
    auto base = [&] { return rn == 15 ? pc + 8 : reg(rn); };
    auto at = [&](uint32_t offset) { return pre ? (up ? base() + offset : base() - offset) : base(); };
    switch (insn >> 25 & 7) {
    case 0: return (insn & 0x90) != 0x90;  // halfwords, doublewords, SWP (and multiplies): decoded
    case 2: return byte || at(insn & 0xFFF) % 4 == 0;  // LDR, STR with an immediate offset
    case 3:                                            // ... with a register offset, shifted left
        if (byte || insn >> 4 & 1) return true;
        return (insn >> 5 & 3) == 0 && at(reg(insn & 15) << (insn >> 7 & 31)) % 4 == 0;
    case 4: return rn != 15 && reg(rn) % 4 == 0;  // LDM, STM
    default: return true;
    }
}
}  // namespace

bool Cpu::unalignedAccess(uint32_t pc, unsigned size, bool perform, AccessOutcome& outcome, std::string& why) {
    const uint8_t* code = ramAt(pc, size);
    if (!code) return false;
    // A code hook's size: 2 for a Thumb instruction, 4 for an ARM one or a Thumb BL pair, which
    // reads as an ARM word of the unconditional space.
    const bool thumb = size == 2;
    const uint32_t insn = thumb ? uint32_t(code[0]) << 8 | code[1] : loadBe32(code);
    // Nearly every access is aligned: that is settled from a register or two, the decoder only
    // sees the rest.
    if (surelyAligned(insn, thumb, pc, [this](unsigned n) { return reg(kRegisterIds[n]); })) return false;
    return decodeUnaligned(pc, insn, thumb, perform, outcome, why);
}

bool Cpu::decodeUnaligned(uint32_t pc, uint32_t insn, bool thumb, bool perform, AccessOutcome& outcome,
                          std::string& why) {
    const std::array<uint32_t, 17> all = registers();
    std::array<uint32_t, 16> r;
    std::copy(all.begin(), all.begin() + 16, r.begin());
    r[15] = pc;
    LoadStore ls;
    std::string ignored;
    if (decodeLoadStore(insn, thumb, pc, r, all[16], ls, ignored) != DecodeResult::Transfers) return false;
    const Alignment a = alignmentOf(ls);
    if (a == Alignment::Aligned) return false;
    if (alignmentChecked()) {
        why = describeAlignmentFault(ls, fmt::format("0x{:0{}x}", insn, thumb ? 4 : 8));
        outcome = AccessOutcome::Refused;
        return true;
    }
    if (!perform || a == Alignment::Unpredictable) {
        why = std::string(perform ? "" : "alignment fault (--unaligned fault): ") +
              describeUnaligned(ls, fmt::format("0x{:0{}x}", insn, thumb ? 4 : 8),
                                [this](uint32_t address, unsigned width, uint32_t& out) {
                                    const uint8_t* p = ramAt(address, width);
                                    if (!p) return false;
                                    out = 0;
                                    for (unsigned i = 0; i < width; ++i) out = out << 8 | p[i];
                                    return true;
                                });
        outcome = AccessOutcome::Refused;
        return true;
    }
    ChipAccess chip = chipAccess(ls);
    outcome = this->perform(pc, thumb, chip.ls, r, chip.rotate);
    return true;
}

}  // namespace iop
