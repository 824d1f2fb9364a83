// Fault settings of the board: repeatable defects of the kernel and its crypto service that
// show each check of the application catching what it exists for.
//
//   SERVICE@N=VALUE   the N-th call (from 1) of SERVICE (name or number) returns VALUE instead of running
//   iv-ignored        encryption ignores the IV it is given and continues from its own chaining value
//   encrypt-bit@N=B   bit B of the output of the N-th ZEPC_Encrypt call is flipped
//   shared-bit@N=B    bit B of the shared key of the N-th ZEPC_ComputeSharedKey call is flipped
#pragma once
#include <string>
#include <vector>

#include "sim/run/board.h"

namespace iop {

inline constexpr const char* kFaultHelp =
    "inject a fault (repeatable): SERVICE@N=VALUE (the N-th call of SERVICE, by name or number, returns "
    "VALUE), iv-ignored, encrypt-bit@N=B (flip bit B of the N-th encryption's output), shared-bit@N=B "
    "(flip bit B of the N-th shared key)";

// Adds one fault setting to the configuration; false with the reason in error when it is malformed
// or repeats one the configuration has (the same setting, or another value for the same call).
bool applyFault(const std::string& spec, BoardConfig& config, std::string& error);

// The configuration's fault settings, written as applyFault takes them.
std::vector<std::string> describeFaults(const BoardConfig& config);

// The settings whose call the run never made, given the kernel's calls per service and the
// encryptions and shared-key computations that reached the crypto service.
std::vector<UnappliedFault> unappliedFaults(const BoardConfig& config, const Kernel::Counts& calls,
                                            uint64_t encryptions, uint64_t sharedKeys);

}  // namespace iop
