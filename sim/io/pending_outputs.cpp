/*
 * Keeps a fixed table of files still to be written. Removal can run inside a signal handler
 * because it works with atomics, unlink and write alone, taking no lock and allocating nothing.
 */
#include "sim/io/pending_outputs.h"

#include <atomic>
#include <climits>
#include <cstring>

#include <unistd.h>

namespace iop {

namespace {

struct Slot {
    std::atomic<bool> pending{false};
    char option[32];
    char path[PATH_MAX];
};

constexpr int kSlots = 8;
Slot slots[kSlots];
std::atomic<int> used{0};

void say(const char* text) { [[maybe_unused]] const ssize_t n = write(2, text, std::strlen(text)); }

}  // namespace

int addPendingOutput(const char* option, const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    // The count goes on past kSlots once the table is full, which is why removal clamps it.
    const int i = used.fetch_add(1);
    if (i >= kSlots) return -1;
    std::strncpy(slots[i].option, option, sizeof slots[i].option - 1);
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    // Set last, so that a removal breaking in sees the slot only once its option and path are
    // filled.
    slots[i].pending.store(true);
    return i;
}

void pendingOutputWritten(int slot) noexcept {
    if (slot >= 0 && slot < kSlots) slots[slot].pending.store(false);
}

void removePendingOutputs() noexcept {
    const int n = used.load() < kSlots ? used.load() : kSlots;
    for (int i = 0; i < n; ++i) {
        // The exchange lets one caller claim the slot, so a file is removed and reported once.
        if (!slots[i].pending.exchange(false)) continue;
        const bool removed = unlink(slots[i].path) == 0;
        say("iopsim: ");
        say(slots[i].option);
        say(" ");
        say(slots[i].path);
        say(removed ? ": removed, the run ended before it was written\n"
                    : ": left empty, the run ended before it was written\n");
    }
}

}  // namespace iop
