// Runs a firmware ELF on the board in-process and collects what a test looks at: the console,
// the pieces the host received, the trace events, the lamp rows and the summary.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/run/board.h"
#include "sim/machine/elf_loader.h"
#include "sim/trace.h"

namespace iop::testing {

// An address or PC of a trace event ("0x0d800010") as a number.
inline uint32_t addressOf(const nlohmann::ordered_json& value) {
    return uint32_t(std::stoul(value.get<std::string>(), nullptr, 16));
}

inline std::string targetElf(const std::string& name) { return std::string(IOP_FW_DIR) + "/tests/target/" + name + ".elf"; }
inline std::string applicationElf() { return std::string(IOP_FW_DIR) + "/app/iv_bug.elf"; }

struct BoardRun {
    RunSummary summary;
    std::string console;
    std::vector<std::string> pieces;  // SYS_WRITE0 texts, in order
    std::vector<nlohmann::ordered_json> events;
    std::vector<std::string> status;

    // Events of one kind ("kernel", "host", "mmio", "led", ...), in order.
    std::vector<nlohmann::ordered_json> of(const std::string& kind) const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events)
            if (e["ev"] == kind) out.push_back(e);
        return out;
    }
};

// Called with each trace event as it happens, so a test can read guest memory at that moment.
using EventHook = std::function<void(Board&, const nlohmann::ordered_json&)>;

inline BoardRun runElf(const std::string& path, const std::function<void(BoardConfig&)>& tweak = {},
                       const EventHook& onEvent = {}) {
    BoardRun run;
    LoadResult loaded = loadElfFile(path);
    if (auto* err = std::get_if<LoadError>(&loaded)) {
        ADD_FAILURE() << path << ": " << err->message;
        return run;
    }
    const Image& image = std::get<Image>(loaded);
    Trace trace;
    trace.keepInMemory();
    Board* live = nullptr;
    if (onEvent)
        trace.setListener([&](const nlohmann::ordered_json& ev) {
            if (live) onEvent(*live, ev);
        });
    BoardConfig config;
    config.maxInstructions = 200'000'000;  // a runaway program ends the test, not the CI job
    config.timeoutSeconds = 120;
    config.console.write = [&](std::string_view text) { run.console.append(text); };
    config.console.readChar = [] { return -1; };
    config.status = [&](const std::string& line) { run.status.push_back(line); };
    if (tweak) tweak(config);
    Board board(image, std::move(config), trace);
    live = &board;
    run.summary = board.run();
    run.events = trace.events();
    for (const auto& e : run.events)
        if (e["ev"] == "host" && e["op"] == "SYS_WRITE0") run.pieces.push_back(e["text"]);
    return run;
}

inline BoardRun runTarget(const std::string& name, const std::function<void(BoardConfig&)>& tweak = {},
                          const EventHook& onEvent = {}) {
    return runElf(targetElf(name), tweak, onEvent);
}

}  // namespace iop::testing
