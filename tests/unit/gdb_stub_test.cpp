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

    FakeTarget() {
        for (unsigned i = 0; i < kRegisterCount; ++i) regs[i] = 0x01020300 + i;
        for (unsigned i = 0; i < kSize; ++i) mem[i] = uint8_t(i);
    }

    uint32_t readRegister(unsigned n) override { return regs.at(n); }
    // Like a core that has no mode 0: a cpsr with an empty mode field is refused.
    bool writeRegister(unsigned n, uint32_t value) override {
        if (n == 16 && (value & 0x1f) == 0) return false;
        regs.at(n) = value;
        return true;
    }
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override {
        if (!inside(addr, out.size())) return false;
        std::copy_n(mem.begin() + (addr - kBase), out.size(), out.begin());
        return true;
    }
    bool writeMemory(uint32_t addr, std::span<const uint8_t> bytes) override {
        if (!inside(addr, bytes.size())) return false;
        std::copy(bytes.begin(), bytes.end(), mem.begin() + (addr - kBase));
        return true;
    }
    bool addBreakpoint(uint32_t addr) override { return breakpoints.insert(addr).second; }
    bool removeBreakpoint(uint32_t addr) override { return breakpoints.erase(addr) == 1; }
    bool addWatchpoint(uint32_t addr, uint32_t len) override { return watchpoints.insert({addr, len}).second; }
    bool removeWatchpoint(uint32_t addr, uint32_t len) override { return watchpoints.erase({addr, len}) == 1; }

    // The next scripted stop; with none left, runs until interrupted, or ends as by a timeout
    // (so a lost Ctrl-C fails the test instead of hanging it).
    StopEvent resume(bool step) override {
        steps.push_back(step);
        if (whileRunning) whileRunning();
        if (!script.empty()) {
            const StopEvent e = script.front();
            script.pop_front();
            return e;
        }
        std::unique_lock lock(m_);
        running_ = true;
        cv_.notify_all();
        const bool interrupted = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return interrupted_; });
        running_ = false;
        interrupted_ = false;
        return interrupted ? StopEvent{Kind::Interrupted, 0, 2, 0} : StopEvent{Kind::Ended, 0, 14, 0};
    }
    void interrupt() override {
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
    std::set<std::pair<uint32_t, uint32_t>> watchpoints;
    std::deque<StopEvent> script;
    std::vector<bool> steps;  // the step flag of every resume
    std::function<void()> whileRunning;

private:
    static bool inside(uint32_t addr, size_t len) {
        return addr >= kBase && uint64_t(addr) + len <= uint64_t(kBase) + kSize;
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;
    bool interrupted_ = false;
};

std::string framed(std::string_view data) {
    uint8_t sum = 0;
    for (char c : data) sum = uint8_t(sum + uint8_t(c));
    return fmt::format("${}#{:02x}", data, sum);
}

std::string hexOf(std::string_view text) {
    std::string out;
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
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        server_ = std::thread([this] {
            GdbStub stub(target, stubFd_);
            stub_ = &stub;
            end_ = stub.serve();
            stub_ = nullptr;
            close(stubFd_);
        });
    }
    ~Session() {
        hangUp();
        server_.join();
    }

    void raw(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // -1 on timeout or end of stream.
    int byte() {
        char c;
        return recv(fd_, &c, 1, 0) == 1 ? uint8_t(c) : -1;
    }
    // The next packet's data (checksum verified), acknowledged unless told otherwise.
    std::string packet(bool ack = true) {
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
            sum = uint8_t(sum + c);
        }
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
        fd_ = -1;
    }
    SessionEnd end() {
        hangUp();
        server_.join();
        server_ = std::thread([] {});
        return end_;
    }
    bool closedByStub() {
        char c;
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
    s.raw("$g" + framed("p0"));  // a '$' inside: the broken packet is dropped, the new one served
    EXPECT_EQ(s.byte(), '+');
    EXPECT_EQ(s.packet(false), "01020300");
    s.raw("-");  // the debugger did not get it: sent again
    EXPECT_EQ(s.packet(), "01020300");
}

TEST(GdbStubFraming, OverLongPacketIsRefusedAndTheSessionGoesOn) {
    Session s;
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
    const std::string escaped = std::string("}\x03}\x5d") + "ab";  // '#', '}' escaped, then "ab"
    struct Case {
        std::string request, reply;
    };
    const Case cases[] = {
        // Capabilities and state
        {"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386",
         "PacketSize=4000;qXfer:features:read+;swbreak+;vContSupported+;QStartNoAckMode+"},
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
        // Breakpoints and write watchpoints; other kinds are not offered
        {"Z0,1010,2", "OK"},
        {"Z0,1014,4", "OK"},
        {"z0,1014,4", "OK"},
        {"z0,1018,4", "E01"},
        {"Z2,1020,4", "OK"},
        {"z2,1020,4", "OK"},
        {"Z2,1020,0", "E01"},
        {"Z1,1010,2", ""},
        {"Z3,1010,4", ""},
        {"Z4,1010,4", ""},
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
    EXPECT_EQ(s.target.breakpoints, std::set<uint32_t>{0x1010});
    EXPECT_TRUE(s.target.watchpoints.empty());
    EXPECT_TRUE(s.target.steps.empty());
}

TEST(GdbStubCommands, TargetDescriptionNamesTheCoreRegistersInPacketOrder) {
    Session s;
    std::string xml;
    for (int chunk = 0; chunk < 100; ++chunk) {
        const std::string reply = s.ask(fmt::format("qXfer:features:read:target.xml:{:x},80", xml.size()));
        ASSERT_FALSE(reply.empty());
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
        ASSERT_LT(n, std::size(names));
        EXPECT_EQ((*it)[1], names[n]);
        EXPECT_EQ((*it)[2], std::to_string(n));
    }
    EXPECT_EQ(n, std::size(names));
}

// --- Running ---

TEST(GdbStubRunning, StopReplies) {
    const struct {
        StopEvent stop;
        std::string reply;
    } cases[] = {
        {{Kind::Breakpoint, 0, 5, 0}, "T05swbreak:;"},
        {{Kind::Watchpoint, 0, 5, 0x10014c01}, "T05watch:10014c01;"},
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
    for (const auto& c : cases) s.target.script.push_back(c.stop);
    for (const auto& c : cases) {
        EXPECT_EQ(s.ask("c"), c.reply);
        EXPECT_EQ(s.ask("?"), c.reply) << "'?' repeats the last stop";
    }
}

TEST(GdbStubRunning, ContinueAndStepForms) {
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
        s.target.script.push_back({Kind::Step, 0, 5, 0});
        EXPECT_EQ(s.ask(c.request), "T05") << c.request;
        EXPECT_EQ(s.target.steps, std::vector<bool>{c.step}) << c.request;
        EXPECT_EQ(s.target.regs[15], c.pc) << c.request;
    }
    for (const char* malformed : {"vCont;", "vCont;x", "vCont;s:2", "Czz", "cxyz"}) {
        EXPECT_EQ(s.ask(malformed), "E01") << malformed;
    }
    EXPECT_EQ(s.target.steps.size(), 1u) << "no malformed request ran the target";
}

TEST(GdbStubRunning, CtrlCInterruptsARun) {
    Session s;
    s.raw(framed("c"));
    EXPECT_EQ(s.byte(), '+');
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
    const std::string longText(GdbStub::kMaxPacket, 'x');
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
    while ((p = s.packet()).starts_with("O")) {
        EXPECT_LE(p.size(), GdbStub::kMaxPacket);
        received += p.substr(1);
    }
    EXPECT_EQ(received, hexOf(longText));
    EXPECT_EQ(p, "T05");
}

// --- How a session ends ---

TEST(GdbStubSession, Ends) {
    {
        Session s;
        s.raw(framed("k"));
        EXPECT_EQ(s.byte(), '+');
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
        EXPECT_EQ(s.end(), SessionEnd::Lost) << "gone while it ran: the run was interrupted";
    }
    {
        Session s;
        s.target.script.push_back({Kind::Exited, 1, 5, 0});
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
    for (int round = 0; round < 20; ++round) {
        for (const auto& c : cases) {
            Session s;
            s.raw(c.bytes);
            if (c.runs) {
                ASSERT_TRUE(s.target.waitUntilRunning());
            }
            EXPECT_EQ(s.end(), c.end) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace iop
