// The observers attached to a board's blocks: coverage, the count per function and the profile,
// each only when asked for. The board's block limit sends every block its full path while one is
// attached.
#pragma once
#include <memory>
#include <vector>

#include "sim/analysis/coverage.h"
#include "sim/analysis/function_count.h"
#include "sim/analysis/profile.h"
#include "sim/machine/block_observer.h"

namespace iop {

class Observers {
public:
    bool none() const { return attached_.empty(); }
    void block(uint32_t address, uint32_t size, uint64_t before) {
        for (BlockObserver* o : attached_) o->onBlock(address, size, before);
    }
    void undo() {
        for (BlockObserver* o : attached_) o->onUndo();
    }
    void hostCall(uint32_t pc, HostCallKind kind, uint32_t number) {
        for (BlockObserver* o : attached_) o->onHostCall(pc, kind, number);
    }
    void deviceAccess(uint32_t pc) {
        for (BlockObserver* o : attached_) o->onDeviceAccess(pc);
    }

    void setCount(std::unique_ptr<FunctionCount> count) { attach(count_ = std::move(count)); }
    void setCoverage(std::unique_ptr<CoverageRecorder> coverage) { attach(coverage_ = std::move(coverage)); }
    void setProfile(std::unique_ptr<Profiler> profile) { attach(profile_ = std::move(profile)); }
    FunctionCount* count() const { return count_.get(); }
    Profiler* profile() const { return profile_.get(); }
    CoverageRecorder* coverage() const { return coverage_.get(); }

private:
    template <class T>
    void attach(const std::unique_ptr<T>& o) {
        if (o) attached_.push_back(o.get());
    }

    std::unique_ptr<FunctionCount> count_;
    std::unique_ptr<CoverageRecorder> coverage_;
    std::unique_ptr<Profiler> profile_;
    std::vector<BlockObserver*> attached_;
};

}  // namespace iop
