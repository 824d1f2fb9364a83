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

// The rates with start-up taken off, each way alike: the long ELF's extra instructions over its
// extra time against the short one's, the two run back to back in each of the interleaved runs;
// best and median of the runs.
bool measureSteady(const std::string& shortElf, const std::string& longElf, bool haveQemu, int runs) {
    iop::LoadResult a = iop::loadElfFile(shortElf), b = iop::loadElfFile(longElf);
    if (!std::holds_alternative<iop::Image>(a) || !std::holds_alternative<iop::Image>(b)) return false;
    const iop::Image& shortImage = std::get<iop::Image>(a);
    const iop::Image& longImage = std::get<iop::Image>(b);
    const char* names[] = {"board", "bare Unicorn", "bare, counting hook", "qemu-armeb"};
    const int ways = haveQemu ? 4 : 3;
    std::vector<std::vector<double>> rates(ways);
    uint64_t nShort = 0, nLong = 0, counted = 0;
    std::string console;
    for (int run = 0; run < runs; ++run) {
        double t[4][2] = {};
        t[0][0] = timeBoard(shortImage, nShort, console);
        t[0][1] = timeBoard(longImage, nLong, console);
        t[1][0] = timeBare(shortImage, nullptr);
        t[1][1] = timeBare(longImage, nullptr);
        t[2][0] = timeBare(shortImage, &counted);
        t[2][1] = timeBare(longImage, &counted);
        if (haveQemu) {
            t[3][0] = timeQemu(shortElf);
            t[3][1] = timeQemu(longElf);
        }
        for (int w = 0; w < ways; ++w) {
            if (t[w][0] < 0 || t[w][1] < 0) return false;
            rates[w].push_back(double(nLong - nShort) / (t[w][1] - t[w][0]) / 1e6);
        }
    }
    std::printf("emulator_bench: steady rates, long ELF minus short (%llu instructions), each way run alike, "
                "%d interleaved runs: best, median\n", (unsigned long long)(nLong - nShort), runs);
    std::vector<double> best(ways), median(ways);
    for (int w = 0; w < ways; ++w) {
        std::sort(rates[w].begin(), rates[w].end());
        best[w] = rates[w].back();
        median[w] = rates[w][rates[w].size() / 2];
        std::printf("%-20s %7.1f  %7.1f  M instructions/s\n", names[w], best[w], median[w]);
    }
    std::printf("ratio board / bare Unicorn (speed):   best %.2f, median %.2f\n", best[0] / best[1], median[0] / median[1]);
    if (haveQemu) {
        std::printf("ratio board / qemu-armeb (speed):     best %.2f, median %.2f\n", best[0] / best[3], median[0] / median[3]);
        std::printf("ratio bare / qemu-armeb (speed):      best %.2f, median %.2f\n", best[1] / best[3], median[1] / median[3]);
    }
    return true;
}

}  // namespace

int main() {
    const bool haveQemu = std::system("command -v qemu-armeb >/dev/null 2>&1") == 0;
    const std::string dir = std::string(IOP_FW_DIR) + "/tests/target/";
    return measure(dir + "emulator_speed_bare.elf", haveQemu, 5) &&
                   measure(dir + "emulator_speed_long_bare.elf", haveQemu, 5) &&
                   measureSteady(dir + "emulator_speed_bare.elf", dir + "emulator_speed_long_bare.elf", haveQemu, 7)
               ? 0
               : 1;
}
