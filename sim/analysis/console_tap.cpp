#include "sim/analysis/console_tap.h"
#include "sim/trace.h"

namespace iop {

void ConsoleTap::setMuted(bool muted) {
    muted_ = muted;
    trace_.setMuted(muted);
}

void ConsoleTap::write(std::string_view text) {
    if (muted_) return;
    lines_.write(text);
    if (out_) out_(text);
}

}  // namespace iop
