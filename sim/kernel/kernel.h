// The kernel behind the trap words: a dispatch table indexed by service number. The board
// provides the services the application calls (thread priority, data-cache maintenance, the
// crypto service); every other number gets kNoService and a trace event, and the run goes on.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/cpu/guest_memory.h"
#include "sim/kernel/fault_settings.h"
#include "sim/kernel/services.h"

namespace iop {

class Trace;

class FaultLayer;

// Results of the board's own kernel services (the crypto service has its own, see crypto_service.h).
enum KernelResult : int32_t {
    kKernelOk = 0,
    kNoService = -1,   // the board does not provide this service, or the number is not in the table
    kBadAddress = -2,  // a buffer argument does not lie wholly in RAM
};

struct KernelCall {
    uint32_t number = 0;
    uint32_t pc = 0;
    unsigned argc = 0;
    std::array<uint32_t, 8> args{};
};

class Kernel;
using ServiceHandler = int32_t (*)(Kernel& kernel, const KernelCall& call, nlohmann::ordered_json* ev);

class Kernel {
public:
    Kernel(GuestMemory& memory, Trace& trace, FaultLayer& crypto);

    int32_t call(const KernelCall& call);
    void addOverride(const ReturnOverride& o) { overrides_[{o.service, o.call}] = o.value; }

    GuestMemory& memory() { return memory_; }
    FaultLayer& crypto() { return crypto_; }
    Trace& trace() { return trace_; }
    uint64_t callCount(uint32_t service) const { return service < counts_.size() ? counts_[service] : 0; }
    // Calls so far per service (the configured faults count them), for checkpoints.
    using Counts = std::array<uint64_t, kServices.size()>;
    const Counts& counts() const { return counts_; }
    void setCounts(const Counts& counts) { counts_ = counts; }

private:
    GuestMemory& memory_;
    Trace& trace_;
    FaultLayer& crypto_;
    std::array<ServiceHandler, kServices.size()> table_{};
    Counts counts_{};
    std::map<std::pair<uint32_t, uint64_t>, int32_t> overrides_;
};

// Fills the table entries of the crypto service's operations (zepc_gate.cpp).
void registerZepcServices(std::array<ServiceHandler, kServices.size()>& table);

}  // namespace iop
