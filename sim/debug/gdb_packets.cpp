/*
 * Turns the hex text of debugger packets into numbers and back, and turns a StopEvent into the
 * reply text. Nothing here keeps state or touches the target, so GdbStub does the framing,
 * checksums and register access around these calls. Parsers report malformed text by returning
 * false, and the stub answers that with an error packet.
 */
#include "sim/debug/gdb_packets.h"

#include <array>

#include <fmt/format.h>

#include "sim/io/number.h"

namespace iop {

namespace gdb {

namespace {

// Indexed by the register number that readRegister takes, so the order must match DebugTarget's
// numbering.
constexpr const char* kRegisterNames[DebugTarget::kRegisterCount] = {
    "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};

}  // namespace

bool parseHex32(std::string_view text, uint32_t& out) {
    uint64_t v = 0;
    // The length cap also refuses zero-padded numbers beyond eight digits; out stays untouched on
    // failure.
    if (text.size() > 8 || !parseUnsigned(text, NumberForm::Hex, UINT32_MAX, v)) return false;
    out = uint32_t(v);
    return true;
}

void appendBe32(std::string& out, uint32_t v) {
    // shift must be signed: it ends the loop by reaching -8.
    for (int shift = 24; shift >= 0; shift -= 8) appendHex(out, uint8_t(v >> shift));
}

bool parseBe32(std::string_view text, uint32_t& out) {
    std::array<uint8_t, 4> b{};
    if (!fromHex(text, b, HexDigits::EitherCase)) return false;
    out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}

// A nonzero sep makes the separator mandatory and needs a non-null rest. With ':' the text
// "1000,4:ab" gives addr 0x1000, len 4 and rest "ab". On failure addr and rest may already be
// overwritten.
bool parseAddrLen(std::string_view args, uint32_t& addr, uint32_t& len, char sep, std::string_view* rest) {
    const size_t comma = args.find(',');
    if (comma == std::string_view::npos) return false;
    size_t end = args.size();
    if (sep) {
        end = args.find(sep, comma + 1);
        if (end == std::string_view::npos) return false;
        *rest = args.substr(end + 1);
    }
    return parseHex32(args.substr(0, comma), addr) && parseHex32(args.substr(comma + 1, end - comma - 1), len);
}

bool needsEscape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

std::string targetXml() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n  <feature name=\"org.gnu.gdb.arm.core\">\n";
    // regnum equals the position in the 'g' reply, so cpsr is 16.
    for (unsigned i = 0; i < DebugTarget::kRegisterCount; ++i) {
        const char* type = i == 13 ? " type=\"data_ptr\"" : i == 15 ? " type=\"code_ptr\"" : "";
        xml += fmt::format("    <reg name=\"{}\" bitsize=\"32\" regnum=\"{}\"{}/>\n", kRegisterNames[i], i, type);
    }
    xml += "  </feature>\n</target>\n";
    return xml;
}

bool isOurThread(std::string_view tid) {
    if (tid.empty() || tid == "-1" || tid == "0" || tid == "1") return true;
    if (tid[0] != 'p') return false;
    const size_t dot = tid.find('.');
    const std::string_view pid = tid.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1);
    // A process id without a dot covers all its threads: "p1" is checked as thread "-1".
    const std::string_view thread = dot == std::string_view::npos ? std::string_view("-1") : tid.substr(dot + 1);
    return (pid == "-1" || pid == "1" || pid == "0") && isOurThread(thread);
}

}  // namespace gdb

namespace {

const char* watchName(WatchKind k) {
    switch (k) {
    case WatchKind::Write: return "watch";
    case WatchKind::Read: return "rwatch";
    case WatchKind::Access: return "awatch";
    }
    return "watch";
}

}  // namespace

int gdbSignal(int linuxSignal) {
    // Index: the Linux number; value: GDB's (gdb/signals.def).
    static constexpr std::array<int, 32> kMap = {0,  1,  2,  3,  4,  5,  6,  10, 8,  9,  30, 11, 31, 13, 14, 15,
                                                 0,  20, 19, 17, 18, 21, 22, 16, 24, 25, 26, 27, 28, 23, 32, 12};
    // The range test must precede the lookup. A zero entry, such as index 16, also becomes 143.
    if (linuxSignal <= 0 || linuxSignal >= int(kMap.size()) || kMap[linuxSignal] == 0) return 143;  // GDB_SIGNAL_UNKNOWN
    return kMap[linuxSignal];
}

std::string stopReply(const StopEvent& stop) {
    switch (stop.kind) {
    case StopEvent::Kind::Breakpoint: return "T05swbreak:;";
    case StopEvent::Kind::Watchpoint: return fmt::format("T05{}:{:08x};", watchName(stop.watch), stop.address);
    case StopEvent::Kind::Step: return "T05";
    case StopEvent::Kind::Interrupted: return "T02";
    // Only the low byte of the status fits: 256 is reported as "W00".
    case StopEvent::Kind::Exited: return fmt::format("W{:02x}", uint8_t(stop.status));
    case StopEvent::Kind::Faulted: return fmt::format("T{:02x}", gdbSignal(stop.signal));
    case StopEvent::Kind::Ended: return fmt::format("X{:02x}", gdbSignal(stop.signal));
    case StopEvent::Kind::HistoryStart: return "T05replaylog:begin;";
    // A 'T' reply keeps the session open, unlike 'X' for Ended; signal 24 gives "T18".
    case StopEvent::Kind::Held: return fmt::format("T{:02x}", gdbSignal(stop.signal));
    }
    return "T05";
}

}  // namespace iop
