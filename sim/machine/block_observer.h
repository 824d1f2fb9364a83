// What watches the blocks the machine runs (coverage, counts per function). The block hook calls
// observers only while one is attached: a board without any runs every block on its fast path.
#pragma once
#include <cstdint>

namespace iop {

// A call the board serves on the host: a kernel service through the trap gate, or semihosting.
enum class HostCallKind { Kernel, Semihosting };

class BlockObserver {
public:
    virtual ~BlockObserver() = default;
    // A block about to run, counted: `before` is the instruction count before it.
    virtual void onBlock(uint32_t address, uint32_t size, uint64_t before) = 0;
    // The last block did not run after all (a debugger stopped before it): take it back.
    virtual void onUndo() {}
    // The instruction at pc made a host call (number: the service's, or the semihosting
    // operation's), or accessed a device.
    virtual void onHostCall(uint32_t /*pc*/, HostCallKind /*kind*/, uint32_t /*number*/) {}
    virtual void onDeviceAccess(uint32_t /*pc*/) {}
};

}  // namespace iop
