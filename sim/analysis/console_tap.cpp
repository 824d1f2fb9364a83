#include "sim/analysis/console_tap.h"

#include "sim/analysis/console_checks.h"

namespace iop {

void ConsoleTap::write(std::string_view text) {
    if (muted_) return;
    for (char c : text) {
        line_.push_back(c);
        if (c != '\n') continue;
        if (isFailureLine(line_)) ++failures_;
        if (trace_.enabled()) {
            const std::string_view text = std::string_view(line_).substr(0, line_.size() - 1);
            // The iteration the line itself names: nothing carried from earlier lines, so a board
            // restored from a checkpoint or a saved board traces its lines as the first run did.
            const std::optional<uint32_t> iteration = iterationOf(text);
            nlohmann::ordered_json ev{{"ev", "console"}, {"text", text}};
            ev["iter"] = iteration ? nlohmann::ordered_json(*iteration) : nlohmann::ordered_json();
            trace_.event(std::move(ev));
        }
        line_.clear();
    }
    if (out_) out_(text);
}

}  // namespace iop
