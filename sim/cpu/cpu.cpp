#include "sim/cpu/cpu.h"

#include <stdexcept>

#include <fmt/format.h>

namespace iop {

namespace {
// Unicorn hands 16- and 32-bit MMIO values to the callbacks byte-swapped in big-endian mode,
// both ways; this is the one place that undoes it.
uint32_t unswap(uint32_t value, unsigned width) {
    switch (width) {
    case 4: return __builtin_bswap32(value);
    case 2: return __builtin_bswap16(uint16_t(value));
    default: return value;
    }
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

// uc_emu_start's end address: one no code can reach, so only the hooks end a run.
constexpr uint64_t kNoEnd = 0xFFFFFFFC;
constexpr uint32_t kTranslationBufferBytes = 4u << 20;
}  // namespace

Cpu::Cpu(CpuClient& client) : client_(client) {
    check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_ARM | UC_MODE_BIG_ENDIAN), &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "selecting the ARM926 model");
    // Unicorn's default of 1 GiB of translated code is touched whole by every flush (one comes
    // with each debugger step followed by a continue); the firmware's code takes less than 1 MiB.
    check(uc_ctl_set_tcg_buffer_size(uc_, kTranslationBufferBytes), "sizing the translation buffer");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&hookInvalid), this, 1, 0),
          "trap hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&hookInterrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&hookUnmapped), this, 1, 0),
          "unmapped-access hook");
    check(uc_ctl_tlb_mode(uc_, UC_TLB_VIRTUAL), "selecting the board's TLB");
    uint32_t pageSize = 0;
    check(uc_ctl_get_page_size(uc_, &pageSize), "reading the page size");
    endPage_ = kNoEnd & ~uint64_t(pageSize - 1);
    check(uc_hook_add(uc_, &h, UC_HOOK_TLB_FILL, reinterpret_cast<void*>(&hookTlb), this, 1, 0), "TLB hook");
    // Unicorn 2.1.1 starts with its translation buffer's region count wrong: the first time the
    // buffer fills it reuses the buffer without dropping the blocks in it, and the next jump
    // between blocks writes through a stale one (SIGSEGV in tb_set_jmp_target). A flush before
    // the first block puts the count right, so a full buffer is flushed as it should be (a
    // guest that rewrites its code fills it in a fraction of a second).
    check(uc_ctl_flush_tb(uc_), "resetting the translation buffer");
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
    for (Region* r : regions_) delete r;
}

void Cpu::mapRam(uint32_t base, uint8_t* host, uint32_t size) {
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, host), "mapping RAM");
    ram_.push_back({base, uint64_t(base) + size});
}

bool Cpu::hookTlb(uc_engine*, uint64_t address, uc_mem_type type, uc_tlb_entry* entry, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    bool ram = false;
    for (const auto& [base, end] : cpu->ram_) ram |= address >= base && address < end;
    // Unicorn looks up the page of uc_emu_start's end address as every run starts, where a refusal
    // would end the run before it began: that page is admitted (an access of the guest's there
    // gets the unmapped-access report at its block's start).
    if (!ram && !cpu->allOpen_ && address != cpu->endPage_) {
        cpu->refusal_ = Refusal{uint32_t(address), type};
        return false;
    }
    entry->paddr = address;
    entry->perms = UC_PROT_ALL;
    return true;
}

std::optional<Cpu::Refusal> Cpu::takeRefusal() {
    std::optional<Refusal> r = refusal_;
    refusal_.reset();
    return r;
}

void Cpu::hookOpenEnd(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    // Unicorn 2.1 compiles a call to this function into the block; a block left over from an
    // earlier runOpen must not stop the run.
    auto* cpu = static_cast<Cpu*>(user);
    if (cpu->openPc_ && address == cpu->openEnd_) uc_emu_stop(uc);
}

uc_err Cpu::runOpen(uint32_t pc, bool thumb) {
    const uint32_t next = pc + (thumb ? 2 : 4);
    uc_hook end;
    check(uc_hook_add(uc_, &end, UC_HOOK_CODE, reinterpret_cast<void*>(&hookOpenEnd), this, next, next),
          "hook after an instruction");
    // The blocks holding pc were translated without that hook; admitting every page takes the
    // TLB's entries, and refusing them again afterwards does too.
    uc_ctl_remove_cache(uc_, pc, uint64_t(next) + 4);
    allOpen_ = true;
    openPc_ = pc;
    openEnd_ = next;
    uc_ctl_flush_tlb(uc_);
    const uc_err err = run(pc, thumb);
    allOpen_ = false;
    openPc_.reset();
    uc_ctl_flush_tlb(uc_);
    uc_hook_del(uc_, end);
    uc_ctl_remove_cache(uc_, pc, uint64_t(next) + 4);
    return err;
}

void Cpu::mapDevice(const char* name, uint32_t base, uint32_t size, Device& device) {
    Region* r = new Region{this, name, base, &device};
    regions_.push_back(r);
    check(uc_mmio_map(uc_, base, size, &mmioRead, r, &mmioWrite, r), "mapping a device");
}

uc_err Cpu::run(uint32_t pc, bool thumb, uint64_t count) {
    refusal_.reset();
    return uc_emu_start(uc_, pc | (thumb ? 1u : 0u), kNoEnd, 0, count);
}

void Cpu::stop() { uc_emu_stop(uc_); }

uint32_t Cpu::reg(int ucRegister) const {
    uint32_t v = 0;
    uc_reg_read(uc_, ucRegister, &v);
    return v;
}

void Cpu::setReg(int ucRegister, uint32_t value) { uc_reg_write(uc_, ucRegister, &value); }

uint64_t Cpu::mmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* r = static_cast<Region*>(user);
    Cpu& cpu = *r->cpu;
    const uint32_t address = r->base + uint32_t(offset);
    uint32_t value = 0;
    std::string error;
    if (!r->device->load(uint32_t(offset), size, value, error)) {
        cpu.client_.onBusFault(error, address, cpu.accessPc());
        cpu.stop();
        return 0;
    }
    cpu.client_.onDeviceAccess(r->name, Access::Load, address, size, value, cpu.accessPc());
    return unswap(value, size);
}

void Cpu::mmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t raw, void* user) {
    auto* r = static_cast<Region*>(user);
    Cpu& cpu = *r->cpu;
    const uint32_t address = r->base + uint32_t(offset);
    const uint32_t value = unswap(uint32_t(raw), size);
    std::string error;
    if (!r->device->store(uint32_t(offset), size, value, error)) {
        cpu.client_.onBusFault(error, address, cpu.accessPc());
        cpu.stop();
        return;
    }
    cpu.client_.onDeviceAccess(r->name, Access::Store, address, size, value, cpu.accessPc());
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

bool Cpu::hookUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED;
    const Access kind = type == UC_MEM_WRITE_UNMAPPED ? Access::Store : Access::Load;
    cpu->client_.onUnmapped(kind, fetch, uint32_t(address), unsigned(size), cpu->accessPc());
    return false;
}

}  // namespace iop
