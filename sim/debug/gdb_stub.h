// The GDB remote serial protocol for one debugger on one connection, over a DebugTarget: a
// big-endian ARM core of 17 registers (r0-r15, cpsr), its memory, breakpoints kept by the target
// (software and hardware alike), write, read and access watchpoints, continue, single step,
// Ctrl-C, and the board's monitor commands. One thread, one target, no threads in it.
// This is the session (framing, acknowledgements, the packets' meaning); what the packets hold
// is read and written by gdb_packets.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "sim/debug/debug_target.h"
#include "sim/debug/gdb_packets.h"
#include "sim/debug/monitor.h"

namespace iop {

enum class SessionEnd {
    Killed,    // 'k': the debugger ended the run
    Detached,  // 'D': the program may run on without the debugger
    Closed,    // the connection closed after the program had stopped for good
    Lost,      // the connection closed or failed while the program could still run
    Stopped,   // the run was ended from outside (timeout, signal) while the debugger held it
};

class GdbStub {
public:
    // Largest packet data accepted (between '$' and '#'), as advertised in PacketSize.
    static constexpr size_t kMaxPacket = 0x4000;

    // fd: a connected stream socket; the caller owns it and closes it after serve(). monitor:
    // what `monitor` commands work on (none: GDB is told there are none).
    GdbStub(DebugTarget& target, int fd, MonitorTarget* monitor = nullptr);
    ~GdbStub();
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    // Answers the debugger until it kills, detaches or goes away. On detach no breakpoint or
    // watchpoint of the debugger's is left in the target.
    SessionEnd serve();

    // The target's console while it runs (called from inside DebugTarget::resume): 'O' packets.
    void consoleOutput(std::string_view text);

    // The program stopped for good (exited, faulted or ended).
    bool finished() const { return finished_; }

private:
    enum class Read { Packet, TooLong, Eof, Stopped };
    static constexpr int kStopped = -2;  // nextByte: the target's end descriptors fired
    // What a debugger that takes nothing gets to take a reply once the run must end.
    static constexpr std::chrono::milliseconds kSendGrace{1000};
    Read readPacket(std::string& data);
    int nextByte();
    void send(std::string_view data);
    void sendRaw(std::string_view bytes);
    // True when the session ended (end says how).
    bool dispatch(const std::string& packet, SessionEnd& end);
    bool resume(bool step, SessionEnd& end, bool backwards = false);
    void watchWhileRunning(std::string& early, bool& lost);
    void query(const std::string& packet);
    void vPacket(const std::string& packet, SessionEnd& end, bool& ended);
    void memoryRead(std::string_view args);
    void memoryWrite(std::string_view args, bool binary);
    void breakpointPacket(std::string_view packet);
    void monitorPacket(std::string_view hex);
    void sendText(std::string_view text);
    std::string replyFor(const StopEvent& stop);
    void clearDebugState();
    SessionEnd lastWords();

    DebugTarget& target_;
    MonitorTarget* monitor_;
    int fd_;
    int wake_[2] = {-1, -1};
    std::string in_;
    size_t inPos_ = 0;
    std::string lastSent_;
    bool noAck_ = false;
    bool running_ = false;
    bool sendFailed_ = false;
    bool endedWhileSending_ = false;  // the run had to end while a send waited for room
    bool draining_ = false;  // the connection is gone: read only what already arrived
    bool finished_ = false;
    StopEvent last_;
    std::set<uint32_t> breakpoints_;    // Z0
    std::set<uint32_t> hwBreakpoints_;  // Z1: the same to the target, told apart in the stop reply
    std::set<std::tuple<uint32_t, uint32_t, WatchKind>> watchpoints_;
};

}  // namespace iop
