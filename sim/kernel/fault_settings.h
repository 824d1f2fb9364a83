// The board's fault settings, in one value: repeatable defects of the kernel and its crypto
// service that show each check of the application catching what it exists for. The command line,
// the monitor's `fault`, the campaign and the run's summary all take, describe and check them here.
//
//   SERVICE@N=VALUE   the N-th call (from 1) of SERVICE (name or number) returns VALUE instead of running
//   iv-ignored        encryption ignores the IV it is given and continues from its own chaining value
//   encrypt-bit@N=B   bit B of the output of the N-th ZEPC_Encrypt call is flipped
//   shared-bit@N=B    bit B of the shared key of the N-th ZEPC_ComputeSharedKey call is flipped
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace iop {

// A configured fault: the given call (1-based) of a service returns a value instead of running.
struct ReturnOverride {
    uint32_t service;
    uint64_t call;
    int32_t value;
};

// A configured defect: bit `bit` of the result of the `call`-th call (from 1) of an operation is
// flipped. Bit 0 is the most significant bit of byte 0.
struct BitFlip {
    uint64_t call;
    uint32_t bit;
};

struct CryptoFaults {
    // Encryption chains from the layer's own chaining value (the previous encryption's last
    // ciphertext block, zero at first) instead of the IV it is given.
    bool ivIgnored = false;
    std::vector<BitFlip> encryptBitFlips;    // in the output of the N-th Encrypt call
    std::vector<BitFlip> sharedKeyBitFlips;  // in the 20-byte shared key of the N-th ComputeSharedKey call
};

// A fault setting that changed nothing in the run: the call it names was never made.
struct UnappliedFault {
    std::string setting;  // as --fault takes it
    std::string service;  // the service whose calls it counts
    uint64_t calls = 0;   // the calls of that service the run made (that reached it, for the crypto faults)
};

// The calls a run has made so far, as the settings count them.
struct CallsMade {
    std::span<const uint64_t> perService;  // the kernel's calls, by service number
    uint64_t encryptions = 0;              // encryptions that reached the crypto service
    uint64_t sharedKeys = 0;               // shared-key computations that reached it
};

class FaultSettings {
public:
    // Adds one setting as --fault takes it; false with the reason in error when it is malformed or
    // repeats one already here (the same setting, or another value for the same call).
    bool add(const std::string& spec, std::string& error);
    // The same during a run that has made `made`: a call made already cannot fail any more, so a
    // setting that names one is refused too (it would never apply).
    bool addDuringRun(const std::string& spec, const CallsMade& made, std::string& error);

    // Every setting, written as add takes it: the return values first, in the order given.
    std::vector<std::string> describe() const;
    // The settings whose call a run that made `made` never made.
    std::vector<UnappliedFault> unapplied(const CallsMade& made) const;
    bool empty() const;

    // What the kernel and the fault layer apply.
    const std::vector<ReturnOverride>& returnOverrides() const { return returnOverrides_; }
    const CryptoFaults& crypto() const { return crypto_; }

private:
    bool add(const std::string& spec, const CallsMade* made, std::string& error);

    std::vector<ReturnOverride> returnOverrides_;
    CryptoFaults crypto_;
};

}  // namespace iop
