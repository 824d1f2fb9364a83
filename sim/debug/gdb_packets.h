// What the GDB remote protocol's packets hold, read and written apart from any session: hex
// numbers and bytes, registers in the target's byte order (big-endian), "ADDR,LEN" arguments,
// thread ids, the target description and the stop replies.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/debug/debug_target.h"
#include "sim/io/hex.h"

namespace iop {

namespace gdb {

// Ctrl-C as the debugger sends it: one byte outside any packet.
inline constexpr uint8_t kInterruptByte = 0x03;

// The whole of text as a hex number of at most 8 digits. Bytes as hex: sim/io/hex.h.
bool parseHex32(std::string_view text, uint32_t& out);
// A register as GDB reads it: eight hex digits, big-endian.
void appendBe32(std::string& out, uint32_t v);
bool parseBe32(std::string_view text, uint32_t& out);
// "ADDR,LEN" (and whatever follows sep, when sep is given, in rest).
bool parseAddrLen(std::string_view args, uint32_t& addr, uint32_t& len, char sep, std::string_view* rest);
// The bytes a binary reply escapes with '}'.
bool needsEscape(char c);
// The target description: the ARM core's 17 registers (r0-r15, cpsr).
std::string targetXml();
// A thread id that names the target's one thread: none, "-1", "1", "p1.1", "p-1.-1", ...
bool isOurThread(std::string_view tid);

}  // namespace gdb

// GDB's own number for a Linux signal number (they differ for SIGBUS and a few others).
int gdbSignal(int linuxSignal);

// The stop reply for a stop: "T05swbreak:;", "T05watch:ADDR;", "T05rwatch:ADDR;", "T02", "T18",
// "W01", "X09", ...
std::string stopReply(const StopEvent& stop);

}  // namespace iop
