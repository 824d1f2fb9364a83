// Checkpoints and running backwards, on the test application:
//  - a checkpoint's cost: the time of one capture against the time the board ran since the one
//    before (captures taken at each ZEPC_Encrypt, interleaved with the runs between them), and the
//    RAM pages and bytes it copied;
//  - memory per checkpoint: page copies plus Unicorn's CPU context;
//  - running with --reverse: the board to pass N with the instruction-counting hook and its
//    checkpoints, against the same board without them (interleaved);
//  - a reverse-stepi at pass N (restore the nearest checkpoint, run forward to the instruction
//    before), the first one after running forward apart, against a forward stepi there, and a
//    reverse-continue to the previous pass's start.
//
// Usage: checkpoint_bench [pass N, default 100] [checkpoint interval, default 100000]. Each time
// is the best of five.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include <unicorn/unicorn.h>

#include "sim/run/board.h"
#include "sim/machine/elf_loader.h"
#include "sim/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "checkpoint_bench: %s\n", message.c_str());
    std::exit(1);
}

iop::BoardConfig quietConfig() {
    iop::BoardConfig c;
    c.console.write = [](std::string_view) {};
    c.console.readChar = [] { return -1; };
    return c;
}

uint32_t symbol(const iop::Image& image, const char* name) {
    const iop::Symbol* s = image.find(name);
    if (!s) die(std::string("no symbol ") + name);
    return s->value;
}

// Runs to the n-th further hit of the breakpoint at addr.
void runToHit(iop::Board& b, uint32_t addr, uint64_t n) {
    b.debugger().addBreakpoint(addr);
    for (uint64_t i = 0; i < n; ++i)
        if (b.debugger().resume(false).kind != iop::StopEvent::Kind::Breakpoint) die("the run ended before the breakpoint");
    b.debugger().removeBreakpoint(addr);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t pass = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    const uint64_t interval = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
    iop::LoadResult loaded = iop::loadElfFile(std::string(IOP_FW_DIR) + "/app/iv_bug.elf");
    if (auto* e = std::get_if<iop::LoadError>(&loaded)) die(e->message);
    const iop::Image& image = std::get<iop::Image>(loaded);
    const uint32_t encrypt = symbol(image, "ZEPC_Encrypt"), passEntry = symbol(image, "doKeyGenTest");

    // Capture cost, against the run between two captures.
    {
        double bestCapture = 1e9, bestRun = 1e9;
        size_t pages = 0, captures = 0, bytes = 0;
        for (int run = 0; run < kRuns; ++run) {
            iop::Trace trace;
            iop::BoardConfig c = quietConfig();
            c.checkpoints = true;
            iop::Board b(image, c, trace);
            b.checkpoint();  // the first copies the loaded image; not a capture of what changed
            const size_t first = b.checkpointBytes();
            b.debugger().addBreakpoint(encrypt);
            double capture = 0, between = 0;
            size_t n = 0, copied = 0;
            for (; n < 200; ++n) {
                auto t0 = Clock::now();
                if (b.debugger().resume(false).kind != iop::StopEvent::Kind::Breakpoint) break;
                between += secondsSince(t0);
                t0 = Clock::now();
                b.checkpoint();
                capture += secondsSince(t0);
                copied += b.lastCheckpointPages();
            }
            if (n == 0) die("no ZEPC_Encrypt call");
            bestCapture = std::min(bestCapture, capture / double(n));
            bestRun = std::min(bestRun, between / double(n));
            pages = copied / n;
            captures = n;
            bytes = (b.checkpointBytes() - first) / n;
        }
        uc_engine* uc = nullptr;
        uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_ARM | UC_MODE_BIG_ENDIAN), &uc);
        const size_t context = uc_context_size(uc);
        uc_close(uc);
        std::printf("checkpoint at each ZEPC_Encrypt (%zu captures): %.1f us a capture, %.1f us of running between "
                    "two (capture / run %.3f); %zu pages copied a capture\n",
                    captures, bestCapture * 1e6, bestRun * 1e6, bestCapture / bestRun, pages);
        std::printf("memory per checkpoint: %.1f KiB of page copies + %.1f KiB of CPU context\n", double(bytes) / 1024,
                    double(context) / 1024);
    }

    // To pass N with and without running backwards kept possible, interleaved.
    double bestPlain = 1e9, bestReverse = 1e9, bestFirst = 1e9, bestBack = 1e9, bestStep = 1e9, bestContinue = 1e9;
    size_t heldBytes = 0;
    uint64_t position = 0;
    for (int run = 0; run < kRuns; ++run) {
        {
            iop::Trace trace;
            iop::Board b(image, quietConfig(), trace);
            const auto t0 = Clock::now();
            runToHit(b, passEntry, pass + 1);
            bestPlain = std::min(bestPlain, secondsSince(t0));
        }
        iop::Trace trace;
        iop::BoardConfig c = quietConfig();
        c.reverseInterval = interval;
        iop::Board b(image, c, trace);
        auto t0 = Clock::now();
        runToHit(b, passEntry, pass + 1);
        bestReverse = std::min(bestReverse, secondsSince(t0));
        for (int i = 0; i < 200; ++i) b.debugger().resume(true);  // into the pass, off the checkpoint
        heldBytes = b.checkpointBytes();
        position = b.position();
        t0 = Clock::now();
        b.debugger().resume(true);
        bestStep = std::min(bestStep, secondsSince(t0));
        t0 = Clock::now();
        b.debugger().resumeBackwards(true);
        bestFirst = std::min(bestFirst, secondsSince(t0));
        t0 = Clock::now();
        b.debugger().resumeBackwards(true);
        b.debugger().resumeBackwards(true);
        bestBack = std::min(bestBack, secondsSince(t0) / 2);
        b.debugger().addBreakpoint(passEntry);
        b.debugger().resumeBackwards(false);  // this pass's start
        t0 = Clock::now();
        if (b.debugger().resumeBackwards(false).kind != iop::StopEvent::Kind::Breakpoint) die("no earlier pass start");
        bestContinue = std::min(bestContinue, secondsSince(t0));
    }
    std::printf("to pass %llu (%llu instructions): %.3f s plain, %.3f s with --reverse (checkpoint every %llu, "
                "%.1f MiB of page copies held): %.2fx\n",
                (unsigned long long)pass, (unsigned long long)position, bestPlain, bestReverse,
                (unsigned long long)interval, double(heldBytes) / (1024 * 1024), bestReverse / bestPlain);
    std::printf("at pass %llu: reverse-stepi %.2f ms (the first after running forward %.2f ms), stepi %.1f us; "
                "reverse-continue to the pass before's start %.1f ms\n",
                (unsigned long long)pass, bestBack * 1e3, bestFirst * 1e3, bestStep * 1e6, bestContinue * 1e3);
    return 0;
}
