#include "sim/analysis/console_tap.h"

namespace iop {

void ConsoleTap::write(std::string_view text) {
    if (muted_) return;
    lines_.write(text);
    if (out_) out_(text);
}

}  // namespace iop
