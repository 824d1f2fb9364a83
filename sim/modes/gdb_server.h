// One board under a debugger: the board is made, one GDB connects over TCP before the first
// instruction, the stub serves it, and the board is brought to its end as the session ended.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/run/board.h"
#include "sim/modes/fleet.h"
#include "sim/debug/gdb_stub.h"

namespace iop {

struct DebugOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port, named on standard error
    bool quiet = false;
    std::string tracePath;
    double durationSeconds = 0;  // --duration: the board stops at its next pass after it (0: none)
    std::string profileFormat = "callgrind";  // monitor profile FILE writes it so
};

struct DebugOutcome {
    BoardOutcome board;
    SessionEnd end = SessionEnd::Lost;
    std::string stopNote;  // replaces the board's own stop text in the summary when set
    int status = kExitOk;  // the process status
};

bool isIpv4Address(const std::string& text);

// Console to out (byte for byte, as without a debugger) and to the debugger; lamp rows, the port
// being listened on and session notes to err.
DebugOutcome runUnderDebugger(const Image& image, BoardConfig config, const DebugOptions& options, std::FILE* out,
                              std::FILE* err);

}  // namespace iop
