// The emulator's raw speed: guest instructions per second for software-only work (software AES
// and the formatting engine, no kernel traps), interleaved and best of several, four ways: the
// board; a bare Unicorn harness (the same engine, RAM and big-endian mode, no block hook, no MMIO,
// only the interrupt hook that ends the run at SYS_EXIT); the same harness with a block hook that
// only counts instructions (what keeping virtual time costs at the least); and qemu-armeb (user
// mode, semihosting), where it is installed. Two ELFs: the short one, and one doing ten times the
// work (about 520 M instructions), where qemu-armeb's start-up no longer flatters its rate.
// Prints each rate and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "sim/cpu/cpu.h"
#include "sim/trace.h"
#include "sim/cpu/memory_map.h"
#include "sim/run/board.h"
#include "sim/machine/elf_loader.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double timeBoard(const iop::Image& image, uint64_t& instructions, std::string& console) {
    iop::Trace trace;
    iop::BoardConfig config;
    console.clear();
    config.console.write = [&](std::string_view t) { console.append(t); };
    config.console.readChar = [] { return -1; };
    const auto t0 = std::chrono::steady_clock::now();
    iop::Board board(image, config, trace);
    const iop::RunSummary s = board.run();
    const double t = seconds(t0);
    instructions = s.instructions;
    return t;
}

// Ends the bare run at the program's semihosting call (SYS_EXIT is its only one).
void bareInterrupt(uc_engine* uc, uint32_t, void*) { uc_emu_stop(uc); }

// The least a hook keeping virtual time does: add the block's instructions. The programs run in
// Thumb state but for the few ARM instructions of their start-up, so 2 bytes an instruction.
void countingHook(uc_engine*, uint64_t, uint32_t size, void* user) { *static_cast<uint64_t*>(user) += size / 2; }

// The same program on Unicorn alone, with the counting hook when counted is given; negative when
// the harness could not run it.
double timeBare(const iop::Image& image, uint64_t* counted) {
    const auto t0 = std::chrono::steady_clock::now();
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_ARM | UC_MODE_BIG_ENDIAN), &uc) != UC_ERR_OK) return -1;
    std::vector<uint8_t> ram(iop::map::kAppRamSize);
    uc_hook h;
    bool ok = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926) == UC_ERR_OK &&
              uc_mem_map_ptr(uc, iop::map::kAppRamBase, ram.size(), UC_PROT_ALL, ram.data()) == UC_ERR_OK &&
              uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&bareInterrupt), nullptr, 1, 0) == UC_ERR_OK;
    if (counted) {
        *counted = 0;
        ok = ok && uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&countingHook), counted, 1, 0) ==
                       UC_ERR_OK;
    }
    for (const iop::Segment& s : image.segments)
        std::memcpy(ram.data() + (s.vaddr - iop::map::kAppRamBase), s.bytes.data(), s.bytes.size());
    uint32_t cpsr = 0;
    uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
    cpsr |= iop::kCpsrBigEndianData;
    ok = ok && uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr) == UC_ERR_OK &&
         uc_emu_start(uc, image.entry, 0xFFFFFFFC, 0, 0) == UC_ERR_OK;
    uc_close(uc);
    return ok ? seconds(t0) : -1;
}

double timeQemu(const std::string& elf) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "qemu-armeb -cpu arm926 " + elf + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds(t0);
}

// One ELF four ways, interleaved, so that a burst of other work on a shared machine slows all alike.
bool measure(const std::string& elf, bool haveQemu, int runs) {
    iop::LoadResult loaded = iop::loadElfFile(elf);
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) {
        std::fprintf(stderr, "%s: %s\n", elf.c_str(), err->message.c_str());
        return false;
    }
    const iop::Image& image = std::get<iop::Image>(loaded);
    double board = 1e9, bare = 1e9, counting = 1e9, qemu = 1e9;
    uint64_t instructions = 0, counted = 0;
    std::string console;
    for (int run = 0; run < runs; ++run) {
        board = std::min(board, timeBoard(image, instructions, console));
        const double b = timeBare(image, nullptr);
        const double c = timeBare(image, &counted);
        if (b < 0 || c < 0) {
            std::fprintf(stderr, "emulator_bench: the bare Unicorn harness could not run %s\n", elf.c_str());
            return false;
        }
        bare = std::min(bare, b);
        counting = std::min(counting, c);
        if (haveQemu) {
            const double q = timeQemu(elf);
            if (q < 0) {
                std::fprintf(stderr, "emulator_bench: qemu-armeb failed to run %s\n", elf.c_str());
                return false;
            }
            qemu = std::min(qemu, q);
        }
    }
    const double n = double(instructions);
    std::printf("emulator_bench: %s, best of %d interleaved runs (%s)\n", elf.c_str(), runs,
                console.empty() ? "no output" : console.substr(0, console.size() - 1).c_str());
    std::printf("board:                %llu guest instructions in %.3f s: %7.1f M instructions/s\n",
                (unsigned long long)instructions, board, n / board / 1e6);
    std::printf("bare Unicorn harness: the same instructions in %.3f s:     %7.1f M instructions/s\n", bare,
                n / bare / 1e6);
    std::printf("bare, counting hook:  the same instructions in %.3f s:     %7.1f M instructions/s (its count, 2 bytes an instruction: %llu)\n",
                counting, n / counting / 1e6, (unsigned long long)counted);
    std::printf("ratio board / bare Unicorn (speed):  %.2f\n", bare / board);
    std::printf("ratio bare with counting hook / bare (speed):  %.2f\n", bare / counting);
    if (!haveQemu) {
        std::printf("qemu-armeb: not installed (Debian's qemu-user); no comparison\n");
        return true;
    }
    std::printf("qemu-armeb:           the same instructions in %.3f s:     %7.1f M instructions/s\n", qemu,
                n / qemu / 1e6);
    std::printf("ratio board / qemu-armeb (speed):    %.2f\n", qemu / board);
    return true;
}

}  // namespace

int main() {
    const bool haveQemu = std::system("command -v qemu-armeb >/dev/null 2>&1") == 0;
    const std::string dir = std::string(IOP_FW_DIR) + "/tests/target/";
    return measure(dir + "emulator_speed_bare.elf", haveQemu, 5) &&
                   measure(dir + "emulator_speed_long_bare.elf", haveQemu, 5)
               ? 0
               : 1;
}
