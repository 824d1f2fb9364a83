// The GDB remote protocol stub against a fake target, over a socket pair: framing, acks and
// checksums, malformed and over-long packets, every command's reply, stop replies, Ctrl-C,
// console output while running, and how a session ends.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/debug/gdb_stub.h"

namespace iop {
namespace {

using Kind = StopEvent::Kind;

// 256 bytes of memory at 0x1000 holding their own offsets; registers 0x01020300 + n.
class FakeTarget : public DebugTarget {
public:
    static constexpr uint32_t kBase = 0x1000, kSize = 0x100;

    // Each register and each byte has a value of its own, so a reply taken from the wrong place
    // shows: register 16 reads 01020310, and address 0x10fe reads fe.
    FakeTarget() {
        for (unsigned i = 0; i < kRegisterCount; ++i) regs[i] = 0x01020300 + i;
        for (unsigned i = 0; i < kSize; ++i) mem[i] = uint8_t(i);
    }

    // at() throws for a number past the last register, so the stub has to turn down a request such
    // as 'p11' (17) before it gets here; an exception leaving the server thread would terminate
    // the whole test program.
    uint32_t readRegister(unsigned n) override { return regs.at(n); }
    // Like a core that has no mode 0: a cpsr with an empty mode field is refused.
    bool writeRegister(unsigned n, uint32_t value) override {
        // Checked before the store, so a refusal leaves the old value. 0xc0 has its low five bits
        // clear and is refused.
        if (n == 16 && (value & 0x1f) == 0) return false;
        regs.at(n) = value;
        return true;
    }
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override {
        // The whole range is checked before a byte is copied: two bytes at 0x10ff fail together,
        // not after the first.
        if (!inside(addr, out.size())) return false;
        std::copy_n(mem.begin() + (addr - kBase), out.size(), out.begin());
        return true;
    }
    bool writeMemory(uint32_t addr, std::span<const uint8_t> bytes) override {
        if (!inside(addr, bytes.size())) return false;
        std::copy(bytes.begin(), bytes.end(), mem.begin() + (addr - kBase));
        return true;
    }
    // True only when the set changed. A second add of the same address would report failure, so
    // the stub has to merge software and hardware breakpoints before it asks the target.
    bool addBreakpoint(uint32_t addr) override { return breakpoints.insert(addr).second; }
    bool removeBreakpoint(uint32_t addr) override { return breakpoints.erase(addr) == 1; }
    bool addWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) override {
        return watchpoints.insert({addr, len, kind}).second;
    }
    bool removeWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) override {
        // The address, length and kind must all match, so a read and an access watchpoint on the
        // same address are two entries and are removed one by one.
        return watchpoints.erase({addr, len, kind}) == 1;
    }

    // The next scripted stop; with none left, runs until interrupted, or ends as by a timeout
    // (so a lost Ctrl-C fails the test instead of hanging it).
    StopEvent resume(bool step) override {
        // Runs on the stub's thread. The step flag is recorded first, so even a run that ends at
        // once leaves its trace, and whileRunning is called before the script is looked at, so its
        // output comes ahead of the stop.
        steps.push_back(step);
        if (whileRunning) whileRunning();
        // A scripted stop returns without setting running_, so waitUntilRunning is of use only for
        // runs that have no script left.
        if (!script.empty()) {
            const StopEvent e = script.front();
            script.pop_front();
            return e;
        }
        std::unique_lock lock(m_);
        running_ = true;
        cv_.notify_all();
        // The predicate is checked before sleeping, so an interrupt that came ahead of this wait
        // ends the run at once instead of being lost. The flag is cleared below, or the next run
        // would stop on the old interrupt.
        const bool interrupted = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return interrupted_; });
        running_ = false;
        interrupted_ = false;
        return interrupted ? StopEvent{Kind::Interrupted, 0, 2, 0} : StopEvent{Kind::Ended, 0, 14, 0};
    }
    void interrupt() override {
        // The flag is set under the mutex the waiting run uses, so the change cannot slip between
        // its check and its sleep.
        std::lock_guard lock(m_);
        interrupted_ = true;
        cv_.notify_all();
    }
    bool waitUntilRunning() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return running_; });
    }

    std::array<uint32_t, kRegisterCount> regs{};
    std::array<uint8_t, kSize> mem{};
    std::set<uint32_t> breakpoints;
    std::set<std::tuple<uint32_t, uint32_t, WatchKind>> watchpoints;
    std::deque<StopEvent> script;
    std::vector<bool> steps;  // the step flag of every resume
    std::function<void()> whileRunning;

private:
    static bool inside(uint32_t addr, size_t len) {
        // The sum is taken in 64 bits. In 32, address 0xfffffff0 with length 0x20 would wrap to
        // 0x10 and count as inside. A length of 0 passes even at 0x1100, just past the end.
        return addr >= kBase && uint64_t(addr) + len <= uint64_t(kBase) + kSize;
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;
    bool interrupted_ = false;
};

// A packet is '$', the data, '#' and the sum of the data bytes modulo 256 in two hex digits: "?"
// becomes "$?#3f". Nothing is escaped here, so binary data holding '$', '#' or '}' must be escaped
// by the caller.
std::string framed(std::string_view data) {
    uint8_t sum = 0;
    for (char c : data) sum = uint8_t(sum + uint8_t(c));
    return fmt::format("${}#{:02x}", data, sum);
}

std::string hexOf(std::string_view text) {
    std::string out;
    // The cast keeps a char above 0x7f from being formatted as a negative number. "OK" becomes
    // 4f4b.
    for (char c : text) out += fmt::format("{:02x}", uint8_t(c));
    return out;
}

// The stub serving one end of a socket pair on its own thread; the test is the debugger.
class Session {
public:
    Session() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        stubFd_ = fds[0];
        fd_ = fds[1];
        // Bounds each receive to five seconds, so a reply that never comes fails the test instead
        // of blocking it.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The stub lives on this thread's stack, and the thread alone closes the stub's end, after
        // serve returns; that close is what closedByStub sees.
        server_ = std::thread([this] {
            GdbStub stub(target, stubFd_);
            // Valid only while serve runs. whileRunning reads it from inside resume, which is on
            // this same thread.
            stub_ = &stub;
            end_ = stub.serve();
            stub_ = nullptr;
            close(stubFd_);
        });
    }
    ~Session() {
        // Hang up first: serve may still be waiting for a packet, and it is the closed connection
        // that lets the thread finish. Joining first could wait for ever.
        hangUp();
        server_.join();
    }

    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the process. The ASSERT leaves this function only; the calling test goes on.
    void raw(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // -1 on timeout or end of stream.
    int byte() {
        char c;
        // The unsigned cast keeps a received 0xff at 255, apart from the -1 that means nothing
        // came.
        return recv(fd_, &c, 1, 0) == 1 ? uint8_t(c) : -1;
    }
    // The next packet's data (checksum verified), acknowledged unless told otherwise.
    std::string packet(bool ack = true) {
        // Bytes ahead of the '$' are kept in skipped, so a test can prove that no acks were sent.
        // On failure the result is a marker text that matches no expected reply, and the caller's
        // comparison reports it.
        int c;
        while ((c = byte()) != '$') {
            if (c < 0) return "<no packet>";
            skipped.push_back(char(c));
        }
        std::string data;
        uint8_t sum = 0;
        while ((c = byte()) != '#') {
            if (c < 0) return "<cut packet>";
            data.push_back(char(c));
            // The sum covers the bytes as sent; the data is returned with its escapes still in
            // place.
            sum = uint8_t(sum + c);
        }
        // The declarators are initialized from left to right, so the high digit is read first; two
        // calls as arguments of one function would have no such order.
        const int hi = byte(), lo = byte();
        EXPECT_EQ(std::string({char(hi), char(lo)}), fmt::format("{:02x}", sum)) << "checksum of " << data;
        if (ack) (void)::send(fd_, "+", 1, MSG_NOSIGNAL);
        return data;
    }
    // One command and its reply, with the acks of both sides.
    std::string ask(std::string_view command) {
        raw(framed(command));
        const int ack = byte();
        EXPECT_EQ(ack, '+') << "ack for " << command;
        return packet();
    }
    void hangUp() {
        if (fd_ >= 0) close(fd_);
        // Marks the descriptor as closed, so that the destructor after end() does not close the
        // number again when something else may have it.
        fd_ = -1;
    }
    SessionEnd end() {
        hangUp();
        // end_ is written by the server thread; reading it after the join is what makes this free
        // of a race.
        server_.join();
        // The destructor joins once more, and joining a thread that has already been joined
        // throws, so an empty one takes its place.
        server_ = std::thread([] {});
        return end_;
    }
    bool closedByStub() {
        char c;
        // 0 is an orderly end of stream. A reset or a timeout gives -1 and so does not count as
        // closed.
        return recv(fd_, &c, 1, 0) == 0;
    }
    GdbStub* stub() { return stub_; }

    FakeTarget target;
    std::string skipped;  // bytes read before a packet's '$'

private:
    int fd_ = -1, stubFd_ = -1;
    std::thread server_;
    GdbStub* stub_ = nullptr;
    SessionEnd end_ = SessionEnd::Lost;
};

// --- Framing ---

TEST(GdbStubFraming, ChecksumsAcksAndResync) {
    Session s;
    s.raw("$?#00");  // wrong checksum: refused, nothing done
    EXPECT_EQ(s.byte(), '-');
    s.raw("$?#zz");
    EXPECT_EQ(s.byte(), '-');
    s.raw("+noise");  // stray acks and bytes between packets are skipped
    EXPECT_EQ(s.ask("?"), "T05");
    // The stub sees "$g$p0#a0". Only the second packet is complete, so a single '+' comes back,
    // followed by register 0.
    s.raw("$g" + framed("p0"));  // a '$' inside: the broken packet is dropped, the new one served
    EXPECT_EQ(s.byte(), '+');
    // Left without an ack, because the '-' that follows asks for this same reply again.
    EXPECT_EQ(s.packet(false), "01020300");
    s.raw("-");  // the debugger did not get it: sent again
    EXPECT_EQ(s.packet(), "01020300");
}

TEST(GdbStubFraming, OverLongPacketIsRefusedAndTheSessionGoesOn) {
    Session s;
    // The header takes 8 characters, so the data is 8 bytes over the limit. Its checksum is right,
    // which earns the '+' before the E07; the same packet with a wrong checksum gets '-', so the
    // sum must cover the bytes past the limit too.
    const std::string huge = "M1000,1:" + std::string(GdbStub::kMaxPacket, '0');
    s.raw(framed(huge));
    EXPECT_EQ(s.byte(), '+');
    EXPECT_EQ(s.packet(), "E07");
    std::string bad = framed(huge);
    bad.back() ^= 1;
    s.raw(bad);
    EXPECT_EQ(s.byte(), '-');
    // Exactly the advertised size is accepted.
    const std::string largest = "X1000,0:" + std::string(GdbStub::kMaxPacket - 8, 'x');
    EXPECT_EQ(s.ask(largest), "E01");  // its length field disagrees with the data: refused, but read whole
    EXPECT_EQ(s.ask("?"), "T05");
}

TEST(GdbStubFraming, NoAckMode) {
    Session s;
    EXPECT_EQ(s.ask("QStartNoAckMode"), "OK");
    s.raw(framed("?") + "$?#00" + framed("p1"));  // the bad one is dropped without a '-'
    EXPECT_EQ(s.packet(false), "T05");
    EXPECT_EQ(s.packet(false), "01020301");
    EXPECT_EQ(s.skipped, "") << "no acks in either direction";
}

// --- Commands ---

TEST(GdbStubCommands, Replies) {
    Session s;
    std::string allRegisters;
    for (unsigned i = 0; i < DebugTarget::kRegisterCount; ++i) allRegisters += fmt::format("{:08x}", 0x01020300 + i);
    // An escaped byte is '}' followed by the byte XOR 0x20: '#' (0x23) is sent as 0x03 and '}'
    // (0x7d) as 0x5d. "ab" is a literal of its own because \x5dab would be read as one longer hex
    // escape. The target must end up with 23 7d 61 62.
    const std::string escaped = std::string("}\x03}\x5d") + "ab";  // '#', '}' escaped, then "ab"
    struct Case {
        std::string request, reply;
    };
    // The rows share one session and run in order, so later ones read what earlier ones wrote. The
    // 'G' with a zero cpsr gets E16 and p0 still reads 01020300, so no register was stored ahead
    // of the refusal. The accepted 'G' replaces digits 8 to 23, which are registers 1 and 2, hence
    // cafef00d from p2. Memory at 10fe,2 ends on the last byte, and 10ff,2 is one too far.
    const Case cases[] = {
        // Capabilities and state
        {"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386",
         "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+"},
        {"?", "T05"},
        {"vCont?", "vCont;c;C;s;S"},
        // Registers: big-endian, cpsr is number 16
        {"g", allRegisters},
        {"p0", "01020300"},
        {"pf", "0102030f"},
        {"p10", "01020310"},
        {"p11", "E01"},
        {"pzz", "E01"},
        {"P1=deadbeef", "OK"},
        {"p1", "deadbeef"},
        {"P1=dead", "E01"},
        {"P11=00000000", "E01"},
        {"P10=000000c0", "E16"},  // a value the core cannot hold: refused, nothing written
        {"p10", "01020310"},
        {"G" + std::string(16 * 8, '0') + "00000000", "E16"},
        {"p0", "01020300"},
        {"G" + allRegisters.substr(0, 8) + "deadbeefcafef00d" + allRegisters.substr(24), "OK"},
        {"p2", "cafef00d"},
        {"G" + allRegisters.substr(8), "E01"},
        {"G" + allRegisters.substr(0, allRegisters.size() - 1) + "x", "E01"},
        // Memory
        {"m1000,4", "00010203"},
        {"m10fe,2", "feff"},
        {"m10ff,2", "E14"},
        {"m2000,1", "E14"},
        {"m1000,ffffffff", "E14"},  // capped to one packet, never a 4 GiB buffer
        {"m1000", "E01"},
        {"m1000,", "E01"},
        {"mxyz,1", "E01"},
        {"m123456789,1", "E01"},
        {"M1004,2:abcd", "OK"},
        {"m1004,2", "abcd"},
        {"M1004,2:abc", "E01"},
        {"M1004,1:abcd", "E01"},
        {"M1004,1:zz", "E01"},
        {"M2000,1:00", "E14"},
        {"X1008,0:", "OK"},
        {"X1008,4:" + escaped, "OK"},
        {"m1008,4", "237d6162"},
        {"X1008,1:}", "E01"},
        {"X2000,1:a", "E14"},
        // Breakpoints (software and hardware) and watchpoints of the three kinds
        {"Z0,1010,2", "OK"},
        {"Z0,1014,4", "OK"},
        {"z0,1014,4", "OK"},
        {"z0,1018,4", "E01"},
        {"Z2,1020,4", "OK"},
        {"z2,1020,4", "OK"},
        {"Z2,1020,0", "E01"},
        {"Z3,1024,4", "OK"},
        {"Z4,1024,4", "OK"},
        {"z3,1024,4", "OK"},
        {"z4,1024,4", "OK"},
        {"z4,1024,4", "E01"},
        {"Z4,1024,0", "E01"},
        {"Z1,101c,2", "OK"},
        {"z1,101c,2", "OK"},
        {"z1,101c,2", "E01"},
        {"Z5,1010,4", ""},
        {"Z0,zz,2", "E01"},
        {"Z0", "E01"},
        // One thread
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"qC", "QC1"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"Hgp1.1", "OK"},
        {"Hg2", "E01"},
        {"T1", "OK"},
        {"T2", "E01"},
        {"qAttached", "0"},
        {"qSymbol::", "OK"},
        // Target description: errors
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"qXfer:features:read:target.xml:100000,10", "l"},
        // Unknown: the empty reply
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"!", ""},
        {"Jfoo", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(s.ask(c.request), c.reply) << "request " << c.request;
    EXPECT_EQ(s.target.regs[1], 0xdeadbeef);
    // Of all the addresses set above, 0x1010 alone was never taken out.
    EXPECT_EQ(s.target.breakpoints, std::set<uint32_t>{0x1010});
    EXPECT_TRUE(s.target.watchpoints.empty());
    EXPECT_TRUE(s.target.steps.empty());
}

TEST(GdbStubCommands, TargetDescriptionNamesTheCoreRegistersInPacketOrder) {
    Session s;
    std::string xml;
    // The limit of 100 chunks keeps a stub that never answers 'l' from looping for ever.
    for (int chunk = 0; chunk < 100; ++chunk) {
        // The offset is the count of decoded bytes so far, not of bytes received; counting the
        // escapes would skip part of the document.
        const std::string reply = s.ask(fmt::format("qXfer:features:read:target.xml:{:x},80", xml.size()));
        ASSERT_FALSE(reply.empty());
        // Index 0 is the 'm' or 'l' marker. A '}' is dropped and the byte after it XORed with
        // 0x20.
        for (size_t i = 1; i < reply.size(); ++i) xml += reply[i] == '}' ? char(reply[++i] ^ 0x20) : reply[i];
        if (reply[0] == 'l') break;
        ASSERT_EQ(reply[0], 'm');
    }
    EXPECT_NE(xml.find("<architecture>arm</architecture>"), std::string::npos);
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.core\">"), std::string::npos);
    const char* names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8",
                           "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};
    const std::regex reg("<reg name=\"(\\w+)\" bitsize=\"32\" regnum=\"(\\d+)\"");
    unsigned n = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), reg); it != std::sregex_iterator(); ++it, ++n) {
        // Stops before names is read past its end if the description lists too many registers; the
        // count after the loop catches too few.
        ASSERT_LT(n, std::size(names));
        EXPECT_EQ((*it)[1], names[n]);
        EXPECT_EQ((*it)[2], std::to_string(n));
    }
    EXPECT_EQ(n, std::size(names));
}

// --- Running ---

TEST(GdbStubRunning, StopReplies) {
    // Signals arrive in the host's numbering and leave in GDB's: 7 becomes 0a, while 11 stays 0b.
    // An exit reports the low byte of its code and not the signal, so -1 gives ff. 'T' is a stop,
    // 'W' an exit and 'X' an end by a signal.
    const struct {
        StopEvent stop;
        std::string reply;
    } cases[] = {
        {{Kind::Breakpoint, 0, 5, 0}, "T05swbreak:;"},
        {{Kind::Watchpoint, 0, 5, 0x10014c01}, "T05watch:10014c01;"},
        {{Kind::Watchpoint, 0, 5, 0x0d800010, WatchKind::Read}, "T05rwatch:0d800010;"},
        {{Kind::Watchpoint, 0, 5, 0x10014c00, WatchKind::Access}, "T05awatch:10014c00;"},
        {{Kind::Held, 0, 24, 0}, "T18"},  // the budget: SIGXCPU, the board kept where it stopped
        {{Kind::Held, 0, 14, 0}, "T0e"},  // the timeout: SIGALRM
        {{Kind::Step, 0, 5, 0}, "T05"},
        {{Kind::Interrupted, 0, 2, 0}, "T02"},
        {{Kind::Faulted, 0, 7, 0}, "T0a"},  // SIGBUS is 10 to GDB
        {{Kind::Faulted, 0, 11, 0}, "T0b"},
        {{Kind::Faulted, 0, 4, 0}, "T04"},
        {{Kind::Exited, 0, 5, 0}, "W00"},
        {{Kind::Exited, 1, 5, 0}, "W01"},
        {{Kind::Exited, -1, 5, 0}, "Wff"},
        {{Kind::Ended, 0, 24, 0}, "X18"},
        {{Kind::Ended, 0, 14, 0}, "X0e"},
        {{Kind::Ended, 0, 9, 0}, "X09"},
    };
    Session s;
    // The script has no lock. It is filled before the packet that starts the run is sent, and the
    // server thread looks at it only inside resume.
    for (const auto& c : cases) s.target.script.push_back(c.stop);
    for (const auto& c : cases) {
        EXPECT_EQ(s.ask("c"), c.reply);
        EXPECT_EQ(s.ask("?"), c.reply) << "'?' repeats the last stop";
    }
}

TEST(GdbStubRunning, ContinueAndStepForms) {
    // Among several vCont actions the first that applies to thread 1 counts: "s:1;c" steps,
    // "s:2;c" continues. A request with an address must set pc before the run, while the others
    // leave it at 0.
    const struct {
        std::string request;
        bool step;
        uint32_t pc;  // 0: left alone
    } cases[] = {
        {"c", false, 0},
        {"s", true, 0},
        {"c1020", false, 0x1020},
        {"s1024", true, 0x1024},
        {"C05", false, 0},
        {"S0b;1030", true, 0x1030},
        {"vCont;c", false, 0},
        {"vCont;s", true, 0},
        {"vCont;c:-1", false, 0},
        {"vCont;s:1;c", true, 0},
        {"vCont;s:p1.1;c:p1.-1", true, 0},
        {"vCont;s:2;c", false, 0},  // the step names another thread: ours continues
        {"vCont;S05:1", true, 0},
    };
    Session s;
    for (const auto& c : cases) {
        s.target.regs[15] = 0;
        s.target.steps.clear();
        // One stop for one request; without it the run would wait ten seconds for an interrupt and
        // end as by a timeout.
        s.target.script.push_back({Kind::Step, 0, 5, 0});
        EXPECT_EQ(s.ask(c.request), "T05") << c.request;
        EXPECT_EQ(s.target.steps, std::vector<bool>{c.step}) << c.request;
        EXPECT_EQ(s.target.regs[15], c.pc) << c.request;
    }
    // "vCont;s:2" belongs here because no action in it covers thread 1, so there is nothing to do
    // for the one thread the target has.
    for (const char* malformed : {"vCont;", "vCont;x", "vCont;s:2", "Czz", "cxyz"}) {
        EXPECT_EQ(s.ask(malformed), "E01") << malformed;
    }
    // The one entry is from the last row of the table, since steps is cleared at the start of each
    // row.
    EXPECT_EQ(s.target.steps.size(), 1u) << "no malformed request ran the target";
}

TEST(GdbStubRunning, CtrlCInterruptsARun) {
    Session s;
    s.raw(framed("c"));
    EXPECT_EQ(s.byte(), '+');
    // Waiting makes sure that the Ctrl-C meets a run in progress and not an idle stub.
    ASSERT_TRUE(s.target.waitUntilRunning());
    s.raw("\x03");
    EXPECT_EQ(s.packet(), "T02");
    // A Ctrl-C right behind the packet, in the same read.
    s.raw(framed("vCont;c") + "\x03");
    EXPECT_EQ(s.byte(), '+');
    EXPECT_EQ(s.packet(), "T02");
    EXPECT_EQ(s.ask("p0"), "01020300");
    s.raw("\x03");  // nothing runs: nothing to answer
    EXPECT_EQ(s.ask("?"), "T02");
}

TEST(GdbStubRunning, ConsoleOutputWhileRunningGoesOutAsOPackets) {
    Session s;
    // Hex doubles the text to 2 * kMaxPacket digits, and each packet also spends a byte on its
    // 'O', so at least three packets are needed.
    const std::string longText(GdbStub::kMaxPacket, 'x');
    // Called on the server thread from inside resume, when stub() is set. It must be in place
    // before the 's' is sent.
    s.target.whileRunning = [&] {
        s.stub()->consoleOutput("after gen cert ");
        s.stub()->consoleOutput(longText);
    };
    s.target.script.push_back({Kind::Step, 0, 5, 0});
    s.raw(framed("s"));
    EXPECT_EQ(s.byte(), '+');
    EXPECT_EQ(s.packet(), "O" + hexOf("after gen cert "));
    std::string received;
    std::string p;
    // The first packet without an 'O' ends the loop and stays in p: it is the stop reply, which
    // has to follow all of the output.
    while ((p = s.packet()).starts_with("O")) {
        EXPECT_LE(p.size(), GdbStub::kMaxPacket);
        received += p.substr(1);
    }
    EXPECT_EQ(received, hexOf(longText));
    EXPECT_EQ(p, "T05");
}

// A software and a hardware breakpoint are one to the target: it keeps the address while either
// is set, and the stop reply names the kind GDB set.
TEST(GdbStubRunning, SoftwareAndHardwareBreakpointsOnOneAddress) {
    Session s;
    // The scripted stops carry no address, so pc tells which breakpoint was hit.
    s.target.regs[15] = 0x1010;
    // With both kinds set, the stop is reported as software, whichever was set first. Removing one
    // kind must leave the target's breakpoint in place, and only the last removal takes it out.
    // The refused second 'z0' must not touch the hardware one.
    const struct {
        std::string request, reply;
        bool kept;  // the target holds a breakpoint at 0x1010 afterwards
        std::string stop;  // the reply to a stop there
    } cases[] = {
        {"Z1,1010,2", "OK", true, "T05hwbreak:;"},
        {"Z0,1010,2", "OK", true, "T05swbreak:;"},
        {"z1,1010,2", "OK", true, "T05swbreak:;"},
        {"Z1,1010,2", "OK", true, "T05swbreak:;"},
        {"z0,1010,2", "OK", true, "T05hwbreak:;"},
        {"z0,1010,2", "E01", true, "T05hwbreak:;"},  // not set as software: the hardware one stays
        {"z1,1010,2", "OK", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.ask(c.request), c.reply) << c.request;
        EXPECT_EQ(s.target.breakpoints.count(0x1010) == 1, c.kept) << c.request;
        if (c.stop.empty()) continue;
        s.target.script.push_back({Kind::Breakpoint, 0, 5, 0});
        EXPECT_EQ(s.ask("c"), c.stop) << "after " << c.request;
    }
    // These two stay set, so that the detach below has a hardware breakpoint and a watchpoint to
    // remove.
    EXPECT_EQ(s.ask("Z1,1014,4"), "OK");
    EXPECT_EQ(s.ask("Z3,1020,2"), "OK");
    s.raw(framed("D"));
    EXPECT_EQ(s.byte(), '+');
    EXPECT_EQ(s.packet(false), "OK");
    // end() joins the server thread, so the target can be looked at afterwards without a race.
    EXPECT_EQ(s.end(), SessionEnd::Detached);
    EXPECT_TRUE(s.target.breakpoints.empty()) << "detach takes the hardware ones out too";
    EXPECT_TRUE(s.target.watchpoints.empty());
}

// A stop held by a limit, and a resume the board refused: the refusal's note comes as console
// text, then a SIGTRAP stop (GDB would pass a SIGALRM on and resume again, for ever).
TEST(GdbStubRunning, AResumeOfAHeldBoardThatIsRefusedStopsWithItsNote) {
    Session s;
    s.target.script.push_back({Kind::Held, 0, 14, 0});
    EXPECT_EQ(s.ask("c"), "T0e");
    StopEvent held{Kind::Held, 0, 14, 0};
    // The note is what tells a refused resume from a new limit: the same Held stop without one is
    // reported by its signal, as T0e above and T18 below. The stub adds the newline.
    held.note = "the timeout has passed";
    s.target.script.push_back(held);
    s.raw(framed("C0e"));
    EXPECT_EQ(s.byte(), '+');
    EXPECT_EQ(s.packet(), "O" + hexOf("the timeout has passed\n"));
    EXPECT_EQ(s.packet(), "T05");
    EXPECT_EQ(s.ask("p0"), "01020300") << "the board is still there to look at";
    s.target.script.push_back({Kind::Held, 0, 24, 0});
    EXPECT_EQ(s.ask("c"), "T18") << "a new limit after a run is its own signal";
    s.target.script.push_back({Kind::Step, 0, 5, 0});
    EXPECT_EQ(s.ask("s"), "T05") << "and may run on";
}

// --- Monitor commands ---

class FakeMonitor : public MonitorTarget {
public:
    uint8_t leds() override { return 0xff; }
    uint64_t passes() override { return 3; }
    std::string summaryLine() override { return "passes 3; failure lines 0"; }
    std::vector<Object> objects() override { return {{4, "(0,0) AES-128 key of the board"}, {16, "(0,4) private key, loaded"}}; }
    bool addFault(const std::string& spec, std::string& error) override {
        if (spec == "bad") {
            error = "accepted forms: SERVICE@N=VALUE, ...";
            return false;
        }
        settings.push_back(spec);
        return true;
    }
    std::vector<std::string> faults() override { return settings; }
    bool saveBoard(const std::string& path, std::string& error) override {
        // The path is recorded and the error filled in even when the save succeeds, so the stub
        // must go by the returned value; one that looked at the text would report "save b.sav" as
        // failed. count() behaves the same way.
        saved = path;
        error = "cannot be written";
        return path != "/nowhere";
    }
    bool checkpoint(std::string& error) override {
        error = "needs --reverse";
        return false;
    }
    bool traceTo(const std::string& path, std::string&) override {
        trace = path;
        return true;
    }
    bool count(const std::string& function, std::string& error) override {
        error = "no function of that name";
        counting = function;
        return function == "ZEPC_Encrypt";
    }
    std::string countSoFar() override { return counting.empty() ? "" : "count " + counting + ": 2 calls"; }
    bool extendBudget(uint64_t n, std::string&) override {
        left += n;
        return true;
    }
    std::optional<uint64_t> budgetLeft() override { return left; }

    std::vector<std::string> settings;
    // trace starts as a word no test passes in, so a trace that was ended can be told from one
    // that was never touched.
    std::string saved, trace = "unset", counting;
    uint64_t left = 0;
};

// The session with a monitor: its output (the 'O' packets before OK, decoded).
class MonitorSession {
public:
    MonitorSession() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        fd_ = fds[1];
        const int stubFd = fds[0];
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        server_ = std::thread([this, stubFd] {
            GdbStub stub(target, stubFd, &monitor);
            stub.serve();
            close(stubFd);
        });
        // With acks off, the rest of the session is packets alone. The read below takes the OK,
        // and the '+' before it is skipped on the way to the '$'.
        send(framed("QStartNoAckMode"));
        read();
    }
    ~MonitorSession() {
        // Closing comes first, since it is what makes serve return; only then can the join finish.
        close(fd_);
        server_.join();
    }
    // What `monitor LINE` prints, and the final reply ("OK").
    std::pair<std::string, std::string> run(std::string_view line) {
        send(framed("qRcmd," + hexOf(line)));
        std::string text, p;
        // "OK" begins with an 'O' as well and has to be told apart from console text. An empty
        // result, from an empty reply or a timeout, ends the loop too.
        while ((p = read()).size() > 1 && p[0] == 'O' && p != "OK")
            for (size_t i = 1; i + 1 < p.size(); i += 2) text.push_back(char(std::stoi(p.substr(i, 2), nullptr, 16)));
        return {text, p};
    }
    std::string ask(std::string_view request) {
        send(framed(request));
        return read();
    }

    FakeTarget target;
    FakeMonitor monitor;

private:
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // Leaves the checksum unchecked and returns an empty string on a timeout, which looks the same
    // as an empty reply.
    std::string read() {
        char c;
        while (recv(fd_, &c, 1, 0) == 1 && c != '$') {
        }
        std::string data;
        while (recv(fd_, &c, 1, 0) == 1 && c != '#') data.push_back(c);
        // The two checksum digits are taken off the stream so that the next read starts at a
        // packet boundary.
        recv(fd_, &c, 1, 0);
        recv(fd_, &c, 1, 0);
        return data;
    }
    int fd_ = -1;
    std::thread server_;
};

TEST(GdbStubMonitor, CommandsFromTheTable) {
    MonitorSession s;
    // The rows build on each other: "faults" is empty until a fault is added, "count" has nothing
    // to tell until a function is named, and "budget 1000" adds to a budget of 0. 9007199254740992
    // is 2^53, one above the largest number accepted. Refusals too are printed as console text and
    // end with OK.
    const struct {
        std::string line, output;
    } cases[] = {
        {"leds", "LEDs 0xff\n"},
        {"passes", "passes 3 complete\n"},
        {"  summary  ", "passes 3; failure lines 0\n"},
        {"objects", "handle 4: (0,0) AES-128 key of the board\nhandle 16: (0,4) private key, loaded\n"},
        {"faults", "no fault settings\n"},
        {"fault ZEPC_Encrypt@3=-1", "fault ZEPC_Encrypt@3=-1: applied from now on\n"},
        {"faults", "ZEPC_Encrypt@3=-1\n"},
        {"fault bad", "iopsim: monitor fault bad: accepted forms: SERVICE@N=VALUE, ...\n"},
        {"fault", "iopsim: monitor fault: accepted: fault SPEC, as --fault takes it\n"},
        {"save b.sav", "board saved in b.sav (iopsim --resume b.sav runs on from here)\n"},
        {"save /nowhere", "iopsim: monitor save /nowhere: cannot be written\n"},
        {"checkpoint", "iopsim: monitor checkpoint: needs --reverse\n"},
        {"trace t.jsonl", "tracing to t.jsonl from now on\n"},
        {"trace off", "trace off\n"},
        {"count", "no count (count FUNCTION starts one)\n"},
        {"count nothing", "iopsim: monitor count nothing: no function of that name\n"},
        {"count ZEPC_Encrypt", "counting ZEPC_Encrypt from now on\n"},
        {"count", "count ZEPC_Encrypt: 2 calls\n"},
        {"budget", "instructions left in the budget: 0\n"},
        {"budget 1000", "instructions left in the budget: 1000\n"},
        {"budget -5", "iopsim: monitor budget -5: '-5': accepted: a number of instructions from 1 to 2^53 - 1\n"},
        {"budget 9007199254740992",
         "iopsim: monitor budget 9007199254740992: '9007199254740992': accepted: a number of instructions from 1 to "
         "2^53 - 1\n"},
        {"budget 0", "iopsim: monitor budget 0: '0': accepted: a number of instructions from 1 to 2^53 - 1\n"},
        {"profile p.cg", "iopsim: monitor profile p.cg: no profile: accepted only with --profile FILE\n"},
        {"profile reset", "iopsim: monitor profile reset: no profile: accepted only with --profile FILE\n"},
        {"profile", "iopsim: monitor profile: accepted: profile FILE, or profile reset\n"},
        {"leds now", "iopsim: monitor leds: takes no argument (given 'now')\n"},
        {"lamps", "iopsim: monitor lamps: no such command; accepted: help, leds, passes, summary, objects, fault, "
                  "faults, save, checkpoint, trace, count, budget, profile\n"},
        {"", "iopsim: monitor '': no such command; accepted: help, leds, passes, summary, objects, fault, faults, "
             "save, checkpoint, trace, count, budget, profile\n"},
    };
    for (const auto& c : cases) {
        const auto [text, reply] = s.run(c.line);
        EXPECT_EQ(text, c.output) << c.line;
        EXPECT_EQ(reply, "OK") << c.line;
    }
    // The fake keeps the path of a refused save as well, so this is the later of the two.
    EXPECT_EQ(s.monitor.saved, "/nowhere");
    EXPECT_EQ(s.monitor.trace, "") << "trace off ends the trace";
    // Three digits do not make whole bytes: 6c is 'l', and the last 6 has no partner.
    EXPECT_EQ(s.ask("qRcmd,6c6"), "E01") << "odd hex";
}

// `monitor help` is the table: a line a command, its arguments and what it does.
TEST(GdbStubMonitor, HelpListsTheTable) {
    MonitorSession s;
    const auto [text, reply] = s.run("help");
    EXPECT_EQ(text, monitorHelp());
    std::vector<std::string> lines;
    // A line counts only if it ends in a newline, so a last line without one would make the count
    // below too small.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    ASSERT_EQ(lines.size(), monitorCommands().size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const MonitorCommand& c = monitorCommands()[i];
        EXPECT_TRUE(lines[i].starts_with(std::string(c.name))) << lines[i];
        // For a command with empty args this asks for no more than a space somewhere in the line.
        EXPECT_NE(lines[i].find(std::string(c.args) + " "), std::string::npos) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("  " + std::string(c.help))) << lines[i];
    }
}

TEST(GdbStubMonitor, WithoutAMonitorGdbIsToldThereIsNone) {
    Session s;
    // The empty reply is how the protocol says that a request is not supported.
    EXPECT_EQ(s.ask("qRcmd," + hexOf("help")), "");
}

// --- How a session ends ---

TEST(GdbStubSession, Ends) {
    {
        Session s;
        s.raw(framed("k"));
        EXPECT_EQ(s.byte(), '+');
        // Asked before end(), which closes this side itself and leaves no socket to read from.
        EXPECT_TRUE(s.closedByStub());
        EXPECT_EQ(s.end(), SessionEnd::Killed);
    }
    {
        Session s;
        EXPECT_EQ(s.ask("Z0,1010,2"), "OK");
        EXPECT_EQ(s.ask("Z2,1020,4"), "OK");
        // The reply is not acknowledged: an ack the stub never reads would make its close a
        // reset, and the end of stream below an error.
        s.raw(framed("D"));
        EXPECT_EQ(s.byte(), '+');
        EXPECT_EQ(s.packet(false), "OK");
        EXPECT_TRUE(s.closedByStub());
        EXPECT_EQ(s.end(), SessionEnd::Detached);
        EXPECT_TRUE(s.target.breakpoints.empty()) << "the program runs on without the debugger's breakpoints";
        EXPECT_TRUE(s.target.watchpoints.empty());
    }
    {
        Session s;
        EXPECT_EQ(s.ask("?"), "T05");
        EXPECT_EQ(s.end(), SessionEnd::Lost) << "gone while the program was stopped, not finished";
    }
    {
        Session s;
        s.raw(framed("c"));
        EXPECT_EQ(s.byte(), '+');
        ASSERT_TRUE(s.target.waitUntilRunning());
        // Closing the socket is the only signal here. A stub that did not watch it during a run
        // would sit in resume for the full ten seconds.
        EXPECT_EQ(s.end(), SessionEnd::Lost) << "gone while it ran: the run was interrupted";
    }
    {
        Session s;
        s.target.script.push_back({Kind::Exited, 1, 5, 0});
        // The program has finished, so the hang-up that follows is Closed and not Lost.
        EXPECT_EQ(s.ask("c"), "W01");
        EXPECT_EQ(s.end(), SessionEnd::Closed);
    }
}

TEST(GdbStubSession, LastPacketsBeforeTheConnectionClosesAreHonoured) {
    // A debugger that sends its last packets and closes without reading the replies: the replies
    // cannot be sent, yet a 'k' or 'D' among them decides how the session ends.
    const struct {
        std::string bytes;
        bool runs;  // the bytes start a run that nothing interrupts: closed while it runs
        SessionEnd end;
    } cases[] = {
        {framed("k"), false, SessionEnd::Killed},
        {framed("?") + framed("k"), false, SessionEnd::Killed},
        {framed("?") + framed("p0") + framed("m1000,80") + framed("k"), false, SessionEnd::Killed},
        {framed("?") + framed("D"), false, SessionEnd::Detached},
        {framed("?") + framed("p0"), false, SessionEnd::Lost},
        {framed("c") + "\x03" + framed("k"), false, SessionEnd::Killed},
        {framed("c") + framed("k"), true, SessionEnd::Killed},
        {framed("c") + "\x03", false, SessionEnd::Lost},
    };
    // Whether the close overtakes the stub's reads and replies depends on thread timing, so the
    // cases are repeated to meet more than one order of events.
    for (int round = 0; round < 20; ++round) {
        for (const auto& c : cases) {
            Session s;
            s.raw(c.bytes);
            // Only the run that nothing interrupts can be waited for. With a 0x03 behind the 'c'
            // the run may be over before the wait starts, and waitUntilRunning would then time
            // out.
            if (c.runs) {
                ASSERT_TRUE(s.target.waitUntilRunning());
            }
            EXPECT_EQ(s.end(), c.end) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace iop
