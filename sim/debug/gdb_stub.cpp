#include "sim/debug/gdb_stub.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace iop {

using namespace gdb;

namespace {

constexpr size_t kMaxEarlyInput = 0x10000;  // bytes kept from the debugger while the target runs

// Error replies carry errno numbers.
constexpr const char* kErrMalformed = "E01";
constexpr const char* kErrTooLong = "E07";    // E2BIG
constexpr const char* kErrMemory = "E14";     // EFAULT
constexpr const char* kErrValue = "E16";      // EINVAL: a register value the core cannot hold

// Stops that set finished_, so that a connection closing later counts as Closed and not as Lost.
bool isFinal(StopEvent::Kind k) {
    return k == StopEvent::Kind::Exited || k == StopEvent::Kind::Faulted || k == StopEvent::Kind::Ended;
}

}  // namespace

GdbStub::GdbStub(DebugTarget& target, int fd, MonitorTarget* monitor) : target_(target), monitor_(monitor), fd_(fd) {
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the debugger stub's wake-up pipe");
}

GdbStub::~GdbStub() {
    close(wake_[0]);
    close(wake_[1]);
}

// --- Framing ---

int GdbStub::nextByte() {
    // The cast keeps bytes of 0x80 and above positive; as a signed char, 0xff would read as -1 and
    // look like the end of the connection.
    if (inPos_ < in_.size()) return uint8_t(in_[inPos_++]);
    in_.clear();
    inPos_ = 0;
    char buf[4096];
    // Waiting for the debugger must not outlast the run: a timeout or a signal ends the wait.
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    // The socket stays at index 0 and the end descriptors follow from 1, which the loop over
    // revents below relies on.
    for (int end : target_.endFds()) fds.push_back({end, POLLIN, 0});
    for (;;) {
        // Draining reads only what has come already; otherwise wait for the debugger or the end fds.
        if (!draining_) {
            if (poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            // The end descriptors are looked at before the socket, so when both are ready the end
            // of the run wins over further packets.
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0) return kStopped;
        }
        // While draining, an empty socket makes recv fail at once, and the caller sees the same -1
        // as for a closed connection.
        const ssize_t n = recv(fd_, buf, sizeof buf, draining_ ? MSG_DONTWAIT : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        in_.assign(buf, size_t(n));
        break;
    }
    return uint8_t(in_[inPos_++]);
}

// Returns one packet whose checksum matched, without its '$' and '#'. Damaged packets are dropped
// here and the loop goes on to the next; data means something only when the result is Packet.
GdbStub::Read GdbStub::readPacket(std::string& data) {
    for (;;) {
        const int c = nextByte();
        if (c == kStopped) return Read::Stopped;
        if (c < 0) return Read::Eof;
        // The debugger asks for a repeat. lastSent_ holds the whole frame, checksum included, and
        // is empty until the first reply has gone out.
        if (c == '-') {
            if (!lastSent_.empty()) sendRaw(lastSent_);
            continue;
        }
        if (c != '$') continue;  // acks, a stray Ctrl-C while nothing runs, line noise
        // Starting from '$' makes the loop below run at least once, and each pass resets the
        // payload, the sum and the length flag.
        int d = '$';
        uint8_t sum = 0;
        bool tooLong = false;
        while (d == '$') {  // a '$' inside: the end of the previous packet was lost, start over there
            data.clear();
            sum = 0;
            tooLong = false;
            while ((d = nextByte()) >= 0 && d != '#' && d != '$') {
                // Bytes beyond kMaxPacket are dropped but still summed. The checksum of an
                // oversized packet can therefore match, and the debugger gets an error reply
                // instead of a request to send the same packet again.
                sum = uint8_t(sum + d);
                if (data.size() < kMaxPacket) data.push_back(char(d));
                else tooLong = true;
            }
        }
        if (d == kStopped) return Read::Stopped;
        if (d < 0) return Read::Eof;
        const int hi = nextByte();
        // When the first digit could not be read, its negative result is passed on rather than
        // reading again after the end.
        const int lo = hi < 0 ? hi : nextByte();
        if (lo == kStopped || hi == kStopped) return Read::Stopped;
        if (lo < 0) return Read::Eof;
        // For "$g#67" the payload 'g' is 0x67, and the digits give 6 << 4 | 7 = 0x67, so it is
        // accepted. The digit tests come first because hexValue's -1 must not reach the shift.
        // Without acknowledgements a bad packet is dropped silently.
        if (hexValue(char(hi)) < 0 || hexValue(char(lo)) < 0 || (hexValue(char(hi)) << 4 | hexValue(char(lo))) != sum) {
            if (!noAck_) sendRaw("-");
            continue;
        }
        if (!noAck_) sendRaw("+");
        if (tooLong) data.clear();
        return tooLong ? Read::TooLong : Read::Packet;
    }
}

void GdbStub::sendRaw(std::string_view bytes) {
    // A debugger that takes nothing must not hold the run past its end: a send waits for room
    // while the run may go on; once a timeout or a signal ends it, the debugger gets kSendGrace.
    std::vector<pollfd> fds{{fd_, POLLOUT, 0}};
    for (int end : target_.endFds()) fds.push_back({end, POLLIN, 0});
    while (!bytes.empty() && !sendFailed_) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = poll(fds.data(), nfds_t(endedWhileSending_ ? 1 : fds.size()),
                                   endedWhileSending_ ? int(kSendGrace.count()) : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0 || ready < 0) {
                sendFailed_ = true;
                return;
            }
            for (size_t i = 1; i < fds.size() && !endedWhileSending_; ++i)
                if (fds[i].revents != 0) endedWhileSending_ = true;
            continue;
        }
        if (n <= 0) {
            sendFailed_ = true;
            return;
        }
        bytes.remove_prefix(size_t(n));
    }
}

// Frames a payload and keeps it for a repeat: "OK" sums to 0x4f + 0x4b = 0x9a and goes out as
// "$OK#9a". An empty payload becomes "$#00", the protocol's answer to a packet that is not
// supported.
void GdbStub::send(std::string_view data) {
    uint8_t sum = 0;
    for (char c : data) sum = uint8_t(sum + uint8_t(c));
    std::string framed;
    framed.reserve(data.size() + 4);
    framed.push_back('$');
    framed.append(data);
    framed.push_back('#');
    appendHex(framed, sum);
    sendRaw(framed);
    lastSent_ = std::move(framed);
}

void GdbStub::consoleOutput(std::string_view text) {
    if (!running_) return;  // 'O' packets are only allowed while the target runs
    sendText(text);
}

// --- The session ---

SessionEnd GdbStub::serve() {
    std::string packet;
    SessionEnd end = SessionEnd::Lost;
    for (;;) {
        if (sendFailed_) return endedWhileSending_ ? SessionEnd::Stopped : lastWords();
        switch (readPacket(packet)) {
        case Read::Eof: return finished_ ? SessionEnd::Closed : SessionEnd::Lost;
        case Read::Stopped: return SessionEnd::Stopped;
        case Read::TooLong: send(kErrTooLong); continue;
        case Read::Packet: break;
        }
        if (dispatch(packet, end)) return end;
    }
}

bool GdbStub::dispatch(const std::string& p, SessionEnd& end) {
    if (p.empty()) {
        send("");
        return false;
    }
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
    case '?': send(replyFor(last_)); return false;
    case 'g': {
        std::string out;
        for (unsigned i = 0; i < DebugTarget::kRegisterCount; ++i) appendBe32(out, target_.readRegister(i));
        send(out);
        return false;
    }
    case 'G': {
        std::array<uint32_t, DebugTarget::kRegisterCount> values{};
        if (args.size() != values.size() * 8) {
            send(kErrMalformed);
            return false;
        }
        for (unsigned i = 0; i < values.size(); ++i)
            if (!parseBe32(args.substr(i * 8, 8), values[i])) {
                send(kErrMalformed);
                return false;
            }
        // cpsr first: a refused one leaves every register as it was, and sp, lr and pc then land
        // in the mode and state the packet describes.
        if (!target_.writeRegister(16, values[16])) {
            send(kErrValue);
            return false;
        }
        for (unsigned i = 0; i < 16; ++i) target_.writeRegister(i, values[i]);
        send("OK");
        return false;
    }
    case 'p': {
        uint32_t n = 0;
        if (!parseHex32(args, n) || n >= DebugTarget::kRegisterCount) {
            send(kErrMalformed);
            return false;
        }
        std::string out;
        appendBe32(out, target_.readRegister(n));
        send(out);
        return false;
    }
    case 'P': {
        const size_t eq = args.find('=');
        uint32_t n = 0, v = 0;
        if (eq == std::string_view::npos || !parseHex32(args.substr(0, eq), n) ||
            n >= DebugTarget::kRegisterCount || !parseBe32(args.substr(eq + 1), v)) {
            send(kErrMalformed);
            return false;
        }
        send(target_.writeRegister(n, v) ? "OK" : kErrValue);
        return false;
    }
    case 'm': memoryRead(args); return false;
    case 'M': memoryWrite(args, false); return false;
    case 'X': memoryWrite(args, true); return false;
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: the signal is not delivered (no handlers here).
        std::string_view at = args;
        if (p[0] == 'C' || p[0] == 'S') {
            const size_t semi = args.find(';');
            uint32_t sig = 0;
            if (!parseHex32(args.substr(0, semi), sig)) {
                send(kErrMalformed);
                return false;
            }
            at = semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1);
        }
        if (!at.empty()) {
            uint32_t pc = 0;
            if (!parseHex32(at, pc)) {
                send(kErrMalformed);
                return false;
            }
            target_.writeRegister(15, pc);
        }
        return resume(p[0] == 's' || p[0] == 'S', end);
    }
    case 'b':
        // bs, bc: step or continue backwards, where the target keeps a history.
        if ((p == "bs" || p == "bc") && target_.canRunBackwards()) return resume(p == "bs", end, true);
        send("");
        return false;
    case 'v': {
        bool ended = false;
        vPacket(p, end, ended);
        return ended;
    }
    case 'Z':
    case 'z': breakpointPacket(p); return false;
    case 'H': send(isOurThread(args.substr(std::min<size_t>(1, args.size()))) ? "OK" : kErrMalformed); return false;
    case 'T': send(isOurThread(args) ? "OK" : kErrMalformed); return false;
    case 'q':
    case 'Q': query(p); return false;
    case 'k':
        end = SessionEnd::Killed;  // no reply: GDB does not wait for one
        return true;
    case 'D':
        clearDebugState();
        send("OK");
        end = SessionEnd::Detached;
        return true;
    default: send(""); return false;
    }
}

void GdbStub::query(const std::string& p) {
    static const std::string xml = targetXml();
    const std::string_view q(p);
    if (q.starts_with("qSupported")) {
        send(fmt::format("PacketSize={:x};qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+{}",
                         kMaxPacket, target_.canRunBackwards() ? ";ReverseStep+;ReverseContinue+" : ""));
    } else if (q == "QStartNoAckMode") {
        send("OK");
        noAck_ = true;
    } else if (q.starts_with("qXfer:features:read:")) {
        const std::string_view rest = q.substr(std::string_view("qXfer:features:read:").size());
        const size_t colon = rest.find(':');
        uint32_t offset = 0, len = 0;
        if (colon == std::string_view::npos || !parseAddrLen(rest.substr(colon + 1), offset, len, 0, nullptr)) {
            send(kErrMalformed);
            return;
        }
        if (rest.substr(0, colon) != "target.xml") {
            send("E00");
            return;
        }
        if (offset >= xml.size()) {
            send("l");
            return;
        }
        const size_t n = std::min<size_t>({len, xml.size() - offset, kMaxPacket / 2 - 1});
        std::string out(1, offset + n >= xml.size() ? 'l' : 'm');
        for (char c : std::string_view(xml).substr(offset, n)) {
            if (needsEscape(c)) {
                out.push_back('}');
                out.push_back(char(c ^ 0x20));
            } else {
                out.push_back(c);
            }
        }
        send(out);
    } else if (q == "qfThreadInfo") {
        send("m1");
    } else if (q == "qsThreadInfo") {
        send("l");
    } else if (q == "qC") {
        send("QC1");
    } else if (q.starts_with("qAttached")) {
        send("0");  // the board was started for the debugger: quitting kills it
    } else if (q.starts_with("qSymbol")) {
        send("OK");
    } else if (q.starts_with("qRcmd,")) {
        monitorPacket(q.substr(6));
    } else {
        send("");
    }
}

// Handles the packets that start with 'v'. ended is set only where resume() ran, and takes its
// result: true when the connection was lost during the run.
void GdbStub::vPacket(const std::string& p, SessionEnd& end, bool& ended) {
    const std::string_view v(p);
    if (v == "vCont?") {
        send("vCont;c;C;s;S");
        return;
    }
    if (!v.starts_with("vCont;")) {
        send("");
        return;
    }
    // The leftmost action naming our thread applies.
    std::string_view actions = v.substr(6);
    // In "vCont;s:1;c" the first action names thread 1, so the core steps and the 'c' meant for
    // other threads is not reached. Only the action's first letter counts; a signal number after C
    // or S is ignored.
    while (!actions.empty()) {
        const size_t semi = actions.find(';');
        std::string_view action = actions.substr(0, semi);
        actions = semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
        const size_t colon = action.find(':');
        const std::string_view tid = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
        action = action.substr(0, colon);
        if (action.empty()) break;
        if (!isOurThread(tid)) continue;
        switch (action[0]) {
        case 'c':
        case 'C': ended = resume(false, end); return;
        case 's':
        case 'S': ended = resume(true, end); return;
        case 't': send("T00"); return;
        default: send(kErrMalformed); return;
        }
    }
    send(kErrMalformed);
}

void GdbStub::memoryRead(std::string_view args) {
    uint32_t addr = 0, len = 0;
    if (!parseAddrLen(args, addr, len, 0, nullptr)) {
        send(kErrMalformed);
        return;
    }
    // A shorter answer than asked for is allowed; a longer one would not fit a packet.
    len = std::min<uint32_t>(len, kMaxPacket / 2);
    std::vector<uint8_t> bytes(len);
    if (!target_.readMemory(addr, bytes)) {
        send(kErrMemory);
        return;
    }
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) appendHex(out, b);
    send(out);
}

// 'M' carries hex digits and 'X' raw bytes with escapes. Both are decoded in full and checked
// against the stated length before the target is touched.
void GdbStub::memoryWrite(std::string_view args, bool binary) {
    uint32_t addr = 0, len = 0;
    std::string_view data;
    if (!parseAddrLen(args, addr, len, ':', &data)) {
        send(kErrMalformed);
        return;
    }
    std::vector<uint8_t> bytes;
    if (binary) {
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] != '}') {
                bytes.push_back(uint8_t(data[i]));
            } else if (++i < data.size()) {
                bytes.push_back(uint8_t(data[i] ^ 0x20));
            } else {
                send(kErrMalformed);
                return;
            }
        }
    } else if (!decodeHex(data, bytes)) {
        send(kErrMalformed);
        return;
    }
    if (bytes.size() != len) {
        send(kErrMalformed);
        return;
    }
    // GDB sends an 'X' of length zero to find out whether binary writes work, so that gets OK
    // without a call to the target.
    if (len != 0 && !target_.writeMemory(addr, bytes)) {
        send(kErrMemory);
        return;
    }
    send("OK");
}

void GdbStub::breakpointPacket(std::string_view p) {
    const bool insert = p[0] == 'Z';
    const size_t comma = p.find(',');
    uint32_t type = 0, addr = 0, kind = 0;
    std::string_view rest = p.substr(comma == std::string_view::npos ? p.size() : comma + 1);
    rest = rest.substr(0, rest.find(';'));  // conditions and commands: not advertised, ignored
    if (comma == std::string_view::npos || !parseHex32(p.substr(1, comma - 1), type) ||
        !parseAddrLen(rest, addr, kind, 0, nullptr)) {
        send(kErrMalformed);
        return;
    }
    bool ok = false;
    if (type == 0 || type == 1) {
        // kind 2 (Thumb), 3 (32-bit Thumb) or 4 (ARM): the target breaks on the address alone. A
        // software and a hardware breakpoint on one address are one to the target.
        std::set<uint32_t>& mine = type == 0 ? breakpoints_ : hwBreakpoints_;
        const std::set<uint32_t>& other = type == 0 ? hwBreakpoints_ : breakpoints_;
        if (insert) {
            ok = other.count(addr) || target_.addBreakpoint(addr);
            if (ok) mine.insert(addr);
        } else {
            // One GDB did not set here is the target's to refuse, unless the other kind holds it.
            ok = mine.count(addr) ? other.count(addr) || target_.removeBreakpoint(addr)
                                  : !other.count(addr) && target_.removeBreakpoint(addr);
            if (ok) mine.erase(addr);
        }
    } else if (type >= 2 && type <= 4) {
        const WatchKind watch = type == 2 ? WatchKind::Write : type == 3 ? WatchKind::Read : WatchKind::Access;
        ok = kind != 0 &&
             (insert ? target_.addWatchpoint(addr, kind, watch) : target_.removeWatchpoint(addr, kind, watch));
        if (ok && insert) watchpoints_.insert({addr, kind, watch});
        if (ok && !insert) watchpoints_.erase({addr, kind, watch});
    } else {
        send("");  // other kinds of breakpoint
        return;
    }
    send(ok ? "OK" : "E01");
}

void GdbStub::clearDebugState() {
    for (uint32_t addr : breakpoints_) target_.removeBreakpoint(addr);
    for (uint32_t addr : hwBreakpoints_)
        if (!breakpoints_.count(addr)) target_.removeBreakpoint(addr);
    for (const auto& [addr, len, kind] : watchpoints_) target_.removeWatchpoint(addr, len, kind);
    breakpoints_.clear();
    hwBreakpoints_.clear();
    watchpoints_.clear();
}

// The connection closed or failed. A debugger that sends 'k' (or 'D') and closes at once may
// not have read the replies to what it sent before: its last packets are still honoured.
SessionEnd GdbStub::lastWords() {
    // From here nextByte() no longer waits, so the loop ends when the input already received runs
    // out.
    draining_ = true;
    std::string packet;
    for (;;) {
        switch (readPacket(packet)) {
        case Read::Eof: return finished_ ? SessionEnd::Closed : SessionEnd::Lost;
        case Read::TooLong: continue;
        case Read::Stopped: return SessionEnd::Stopped;
        case Read::Packet: break;
        }
        // Other packets are dropped unanswered; in particular none of them starts the target
        // again.
        if (packet == "k") return SessionEnd::Killed;
        if (packet == "D") {
            clearDebugState();
            return SessionEnd::Detached;
        }
    }
}

// --- Running ---

bool GdbStub::resume(bool step, SessionEnd& end, bool backwards) {
    std::string early;
    bool lost = false;
    // A Ctrl-C can come in the same read as the packet that started the run.
    in_.erase(0, inPos_);
    inPos_ = 0;
    const size_t pending = in_.size();
    std::erase(in_, char(kInterruptByte));
    if (in_.size() != pending) target_.interrupt();
    const bool wasHeld = last_.kind == StopEvent::Kind::Held;
    running_ = true;
    std::thread watcher([&] { watchWhileRunning(early, lost); });
    const StopEvent stop = backwards ? target_.resumeBackwards(step) : target_.resume(step);
    running_ = false;
    const char wake = 1;
    while (write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    watcher.join();
    in_ += early;

    last_ = stop;
    finished_ = finished_ || isFinal(stop.kind);
    if (lost || sendFailed_) {
        end = lastWords();
        return true;
    }
    // A limit still in force: the person is told why nothing ran, and the refusal is a SIGTRAP
    // stop. GDB passes a SIGALRM on without stopping by default: answered with SIGALRM again it
    // would resume for ever.
    if (!stop.note.empty()) sendText(stop.note + "\n");
    send(wasHeld && stop.kind == StopEvent::Kind::Held && !stop.note.empty() ? "T05" : replyFor(stop));
    return false;
}

// A breakpoint GDB set as a hardware one is reported as such.
std::string GdbStub::replyFor(const StopEvent& stop) {
    if (stop.kind == StopEvent::Kind::Breakpoint) {
        const uint32_t pc = target_.readRegister(15) & ~1u;
        if (hwBreakpoints_.count(pc) && !breakpoints_.count(pc)) return "T05hwbreak:;";
    }
    return stopReply(stop);
}

// Text for the person at GDB's prompt: 'O' packets, which GDB takes while it waits for a stop
// reply or a monitor command's answer.
void GdbStub::sendText(std::string_view text) {
    constexpr size_t kChunk = (kMaxPacket - 1) / 2;
    while (!text.empty()) {
        const std::string_view piece = text.substr(0, kChunk);
        std::string packet = "O";
        for (char c : piece) appendHex(packet, uint8_t(c));
        send(packet);
        text.remove_prefix(piece.size());
    }
}

// qRcmd,HEX: a monitor command line, its output as 'O' packets, then OK.
void GdbStub::monitorPacket(std::string_view hex) {
    std::vector<uint8_t> bytes;
    if (!decodeHex(hex, bytes)) {
        send(kErrMalformed);
        return;
    }
    if (!monitor_) {
        send("");
        return;
    }
    const MonitorReply r = runMonitor(*monitor_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    sendText(r.text);
    send("OK");
}

// While the target runs: Ctrl-C and a closed connection interrupt it; anything else is kept for
// later. Runs until woken through wake_.
void GdbStub::watchWhileRunning(std::string& early, bool& lost) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lost = true;
            target_.interrupt();
            return;
        }
        // The wake-up is checked before the socket, so input arriving just as the run ends stays
        // there for nextByte(). Reading the byte empties the pipe for the next run.
        if (fds[1].revents) {
            char b;
            while (read(wake_[0], &b, 1) < 0 && errno == EINTR) {
            }
            return;
        }
        if (!fds[0].revents) continue;
        char buf[512];
        const ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            lost = true;
            // poll skips a negative descriptor. A closed socket would otherwise be ready on every
            // turn and keep this loop spinning until the target stops.
            fds[0].fd = -1;
            target_.interrupt();
            continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
            // Ctrl-C is acted on even when early is full and other bytes are being dropped.
            if (uint8_t(buf[i]) == kInterruptByte) {
                target_.interrupt();
            } else if (early.size() < kMaxEarlyInput) {
                early.push_back(buf[i]);
            }
        }
    }
}

}  // namespace iop
