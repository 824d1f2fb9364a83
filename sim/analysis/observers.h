// The observers attached to a board's blocks: coverage and the count per function, each only
// when asked for. The board's block limit sends every block its full path while one is attached.
#pragma once
#include <memory>
#include <vector>

#include "sim/analysis/coverage.h"
#include "sim/analysis/function_count.h"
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

    void setCount(std::unique_ptr<FunctionCount> count) { attach(count_ = std::move(count)); }
    void setCoverage(std::unique_ptr<CoverageRecorder> coverage) { attach(coverage_ = std::move(coverage)); }
    FunctionCount* count() const { return count_.get(); }
    CoverageRecorder* coverage() const { return coverage_.get(); }

private:
    template <class T>
    void attach(const std::unique_ptr<T>& o) {
        if (o) attached_.push_back(o.get());
    }

    std::unique_ptr<FunctionCount> count_;
    std::unique_ptr<CoverageRecorder> coverage_;
    std::vector<BlockObserver*> attached_;
};

}  // namespace iop
