// The board's own commands at the debugger's prompt (GDB's `monitor LINE`, the qRcmd packet):
// one table names them, runs them and prints their help. A command looks at the board or changes
// its settings; none runs an instruction, so none moves the board's virtual time.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace iop {

// What the commands need of a board. Refusals come back as one line in error (without the
// command's name, which the table puts in front).
class MonitorTarget {
public:
    virtual ~MonitorTarget() = default;

    virtual uint8_t leds() = 0;
    virtual uint64_t passes() = 0;
    // The end-of-run summary's line as it would read now ("passes 1; failure lines 0; ...").
    virtual std::string summaryLine() = 0;
    // The live crypto objects: handle and kind (never a key's bytes).
    struct Object {
        uint32_t handle;
        std::string kind;
    };
    virtual std::vector<Object> objects() = 0;
    // A fault setting as --fault takes it, from now on; the trace records it.
    virtual bool addFault(const std::string& spec, std::string& error) = 0;
    virtual std::vector<std::string> faults() = 0;
    // A saved board, as --save-at writes it, in path.
    virtual bool saveBoard(const std::string& path, std::string& error) = 0;
    // A checkpoint to run back to (with --reverse): where running backwards can stop.
    virtual bool checkpoint(std::string& error) = 0;
    // The trace from now on to path; an empty path ends it.
    virtual bool traceTo(const std::string& path, std::string& error) = 0;
    // Counts the function's instructions from now on; the count so far (empty: no count).
    virtual bool count(const std::string& function, std::string& error) = 0;
    virtual std::string countSoFar() = 0;
    // Gives the instruction budget n more instructions from now (the run may go on after it was
    // spent); the instructions left, or none when there is no budget.
    virtual bool extendBudget(uint64_t n, std::string& error) = 0;
    virtual std::optional<uint64_t> budgetLeft() = 0;
    // Writes the guest profile so far to path (as --profile does); resetProfile starts it again
    // from here. Refused on a board without --profile.
    virtual bool writeProfile(const std::string& /*path*/, std::string& error) {
        error = "no profile: accepted only with --profile FILE";
        return false;
    }
    virtual bool resetProfile(std::string& error) { return writeProfile("", error); }
};

struct MonitorReply {
    bool ok = true;
    std::string text;  // lines, each ending in '\n'
};

struct MonitorCommand {
    std::string_view name;
    std::string_view args;  // as help shows them ("FILE", "[N]"); empty: none
    std::string_view help;
    MonitorReply (*run)(MonitorTarget& target, std::string_view args);
};

// The table, in the order help lists it.
std::span<const MonitorCommand> monitorCommands();

// What `monitor help` prints: a line a command.
std::string monitorHelp();

// Runs one command line; an unknown command or bad arguments is a one-line refusal.
MonitorReply runMonitor(MonitorTarget& target, std::string_view line);

}  // namespace iop
