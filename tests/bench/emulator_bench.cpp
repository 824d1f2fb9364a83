// The emulator's raw speed: guest instructions per second for software-only work (software AES
// and the formatting engine, no kernel traps), on the board and, where it is installed, under
// qemu-armeb (user mode, semihosting) running the very same ELF. Prints both and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/run/board.h"
#include "sim/run/elf_loader.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
    const std::string elf = std::string(IOP_FW_DIR) + "/tests/target/emulator_speed_bare.elf";
    iop::LoadResult loaded = iop::loadElfFile(elf);
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) {
        std::fprintf(stderr, "%s: %s\n", elf.c_str(), err->message.c_str());
        return 1;
    }
    const iop::Image& image = std::get<iop::Image>(loaded);

    double best = 1e9;
    uint64_t instructions = 0;
    std::string console;
    for (int run = 0; run < 3; ++run) {
        iop::Trace trace;
        iop::BoardConfig config;
        console.clear();
        config.console.write = [&](std::string_view t) { console.append(t); };
        config.console.readChar = [] { return -1; };
        const auto t0 = std::chrono::steady_clock::now();
        iop::Board board(image, config, trace);
        const iop::RunSummary s = board.run();
        best = std::min(best, seconds(t0));
        instructions = s.instructions;
    }
    const double boardRate = double(instructions) / best;
    std::printf("board: %llu guest instructions in %.3f s: %.1f M instructions/s (%s)\n",
                (unsigned long long)instructions, best, boardRate / 1e6,
                console.empty() ? "no output" : console.substr(0, console.size() - 1).c_str());

    const char* qemu = "qemu-armeb";
    if (std::system("command -v qemu-armeb >/dev/null 2>&1") != 0) {
        std::printf("qemu-armeb: not installed (Debian's qemu-user); no comparison\n");
        return 0;
    }
    double qemuBest = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string cmd = std::string(qemu) + " -cpu arm926 " + elf + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("qemu-armeb: failed to run %s\n", elf.c_str());
            return 1;
        }
        qemuBest = std::min(qemuBest, seconds(t0));
    }
    const double qemuRate = double(instructions) / qemuBest;
    std::printf("qemu-armeb: the same %llu instructions in %.3f s: %.1f M instructions/s\n",
                (unsigned long long)instructions, qemuBest, qemuRate / 1e6);
    std::printf("ratio board / qemu-armeb (speed): %.2f\n", boardRate / qemuRate);
    return 0;
}
