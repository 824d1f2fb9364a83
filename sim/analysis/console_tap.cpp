#include "sim/analysis/console_tap.h"
#include "sim/trace.h"

namespace iop {

void ConsoleTap::setMuted(bool muted) {
    muted_ = muted;
    trace_.setMuted(muted);
}

void ConsoleTap::write(std::string_view text) {
    if (muted_) return;
    lines_.write(text, [this](const std::string& line) {
        if (!trace_.enabled()) return;
        const std::string_view whole = std::string_view(line).substr(0, line.size() - 1);
        // The iteration the line itself names: nothing carried from earlier lines, so a board
        // restored from a checkpoint or a saved board traces its lines as the first run did.
        const std::optional<uint32_t> iteration = iterationOf(whole);
        nlohmann::ordered_json ev{{"ev", "console"}, {"text", whole}};
        ev["iter"] = iteration ? nlohmann::ordered_json(*iteration) : nlohmann::ordered_json();
        trace_.event(std::move(ev));
    });
    if (out_) out_(text);
}

}  // namespace iop
