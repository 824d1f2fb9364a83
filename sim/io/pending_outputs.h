// Output files opened before the run and written at its end (--junit, --summary-json, --coverage):
// a run that ends before writing them (a second signal, a run ended from outside, a service
// library that exits or crashes) removes them and says so, so that no empty file passes for a
// report.
#pragma once
#include <string>

namespace iop {

// Registers path (opened and empty) under option; returns its slot, or -1 when all are taken.
int addPendingOutput(const char* option, const std::string& path);
// The file at slot was written: it stays.
void pendingOutputWritten(int slot) noexcept;
// Removes every file not written yet, one line on standard error each; async-signal-safe.
void removePendingOutputs() noexcept;

}  // namespace iop
