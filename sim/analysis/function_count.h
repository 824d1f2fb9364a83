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

    // What checkpoints and saved boards keep of it: the result so far and, for each count under
    // way, where it ends and the instructions at its start.
    struct State {
        CountResult result;
        std::vector<std::pair<uint32_t, uint64_t>> open;
    };
    State state() const { return {result_, open_}; }
    void setState(const State& s) {
        result_ = s.result;
        open_ = s.open;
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
