#include "sim/analysis/console_tap.h"
#include "sim/trace.h"

#include "sim/analysis/console_checks.h"

namespace iop {

void ConsoleTap::setMuted(bool muted) {
    muted_ = muted;
    trace_.setMuted(muted);
}

void ConsoleTap::write(std::string_view text) {
    if (muted_) return;
    for (char c : text) {
        line_.push_back(c);
        if (c != '\n') continue;
        if (isFailureLine(line_)) ++failures_;
        line_.clear();
    }
    if (out_) out_(text);
}

}  // namespace iop
