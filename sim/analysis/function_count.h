// Counting guest instructions for one function (callees included, per call) or between two
// addresses (from reaching start until reaching end, each time), as an observer of the blocks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/machine/block_observer.h"
#include "sim/machine/instruction_count.h"

namespace iop {

struct CountSpec {
    std::string label;
    uint32_t start = 0;
    std::optional<uint32_t> end;  // none: count the function at start until it returns
};

struct CountResult {
    std::string label;
    uint64_t calls = 0;
    uint64_t instructions = 0;
};

class FunctionCount final : public BlockObserver {
public:
    // START:END adds a code hook at each of the two addresses (throws when Unicorn refuses one).
    FunctionCount(CountSpec spec, Cpu& cpu, InstructionCount& count);

    void onBlock(uint32_t address, uint32_t size, uint64_t before) override;

    const CountResult& result() const { return result_; }
    // (where it ends, instructions at start) of each count under way, for checkpoints.
    const std::vector<std::pair<uint32_t, uint64_t>>& open() const { return open_; }
    void setState(const CountResult& result, std::vector<std::pair<uint32_t, uint64_t>> open) {
        result_ = result;
        open_ = std::move(open);
    }

private:
    static void hookMark(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void mark(uint32_t at);

    CountSpec spec_;
    Cpu& cpu_;
    InstructionCount& count_;
    CountResult result_;
    std::vector<std::pair<uint32_t, uint64_t>> open_;
};

}  // namespace iop
