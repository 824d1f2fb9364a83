#include "sim/kernel/kernel.h"
#include "sim/trace.h"

#include "sim/kernel/fault_layer.h"

#include <fmt/format.h>

namespace iop {

namespace {

// The board runs one thread: the priority is only recorded, in the trace.
int32_t serveSetThreadPriority(Kernel&, const KernelCall& c, nlohmann::ordered_json* ev) {
    if (ev) (*ev)["decoded"] = {{"thread", c.args[0]}, {"priority", c.args[1]}};
    return kKernelOk;
}

// The board has no data cache: flushing and invalidating only check that the range is RAM.
int32_t cacheMaintenance(Kernel& k, const KernelCall& c, nlohmann::ordered_json* ev) {
    if (ev) (*ev)["decoded"] = {{"start", traceAddress(c.args[0])}, {"length", c.args[1]}};
    if (k.memory().span(c.args[0], c.args[1]).data() == nullptr) return kBadAddress;
    return kKernelOk;
}

}  // namespace

Kernel::Kernel(GuestMemory& memory, Trace& trace, FaultLayer& crypto)
    : memory_(memory), trace_(trace), crypto_(crypto) {
    table_[ZEP_SetThreadPriority] = &serveSetThreadPriority;
    table_[ZEP_FlushDCache] = &cacheMaintenance;
    table_[ZEP_InvalidateDCache] = &cacheMaintenance;
    registerZepcServices(table_);
}

int32_t Kernel::call(const KernelCall& c) {
    const ServiceInfo* info = findService(c.number);
    nlohmann::ordered_json event;
    nlohmann::ordered_json* ev = trace_.enabled() ? &event : nullptr;
    if (ev) {
        event["ev"] = "kernel";
        event["n"] = c.number;
        event["name"] = info ? std::string(info->name) : fmt::format("service 0x{:02x}", c.number);
        event["pc"] = traceAddress(c.pc);
        event["args"] = std::vector<uint32_t>(c.args.begin(), c.args.begin() + c.argc);
    }

    int32_t result = kNoService;
    if (info) {
        const uint64_t nth = ++counts_[c.number];
        auto o = overrides_.find({c.number, nth});
        if (o != overrides_.end()) {
            result = o->second;
            if (ev) event["fault"] = fmt::format("call {} returns {} instead of running", nth, result);
        } else if (table_[c.number]) {
            crypto_.beginCall(info->name, nth);
            result = table_[c.number](*this, c, ev);
            if (ev && !crypto_.faultNote().empty()) {
                std::string note = crypto_.faultNote();
                note.resize(note.size() - 2);  // the last "; "
                event["fault"] = note;
            }
            // The service broke its contract in this call: named on the call's own event.
            if (ev && !crypto_.instance().callNote().empty()) event["violation"] = crypto_.instance().callNote();
        }
    }
    if (ev) {
        event["result"] = result;
        trace_.event(std::move(event));
    }
    return result;
}

}  // namespace iop
