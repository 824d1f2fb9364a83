// The application's console read the way its checks report: which check a line speaks for, the
// pass and iteration it belongs to (where the output gives the iteration), and for each check how
// many iterations reported and the first failure. Reports (JUnit) and --console failures use it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iop {

// The checks the application reports on, in the order a pass runs them; the error rule is the
// application's own check that every tested service call returns 0.
enum class Check { ImportedKeys, GeneratedKeys, KnownAnswer, ErrorRule };
inline constexpr std::array<Check, 4> kChecks = {Check::ImportedKeys, Check::GeneratedKeys, Check::KnownAnswer,
                                                 Check::ErrorRule};

// "imported keys", "generated keys", "known answer", "error rule".
const char* checkName(Check check);

struct CheckRecord {
    uint64_t reports = 0;   // lines that report on it, PASS and FAIL
    uint64_t failures = 0;  // of them, failures
    struct Failure {
        std::string line;
        uint64_t pass = 0;
        std::optional<uint32_t> iteration;
    };
    std::optional<Failure> first;
};

// Where a line belongs: the pass it was printed in and, where the output gives it, the iteration.
struct LinePlace {
    uint64_t pass = 0;
    std::optional<uint32_t> iteration;
};

class ConsoleChecks {
public:
    // One complete line (no '\n'), printed while the board was in pass (from 1; 0 before the first).
    LinePlace line(std::string_view text, uint64_t pass);
    const CheckRecord& operator[](Check check) const { return records_[size_t(check)]; }
    // Failure lines that belong to none of the checks (a program other than the application).
    const CheckRecord& other() const { return other_; }

private:
    std::array<CheckRecord, kChecks.size()> records_{};
    CheckRecord other_;
    // The last iteration each check reported, and the pass it was in: an iteration that prints no
    // number of its own (a "PPC fail", an error from a certificate) is the one after it.
    struct Last {
        uint64_t pass = 0;
        std::optional<uint32_t> iteration;
    };
    Last imported_, generated_;
    std::optional<Last> knownAnswerFailed_;  // a "PPC fail" whose iteration has not reported yet
};

// The N of a line ending "iter = N"; nothing for a line that names no iteration itself.
std::optional<uint32_t> iterationOf(std::string_view text);

// True for a console line that reports a failure ("... FAIL ...", "PPC fail").
bool isFailureLine(std::string_view line);

// True for a line --console failures keeps: a failure line, a non-zero error ("err = -1017") and
// exit's line ("exit(-1) called").
bool isNotableLine(std::string_view line);

// "pass 2, iter 3: " or "pass 2: ", the prefix --console failures gives each line it keeps.
std::string placePrefix(const LinePlace& place);

}  // namespace iop
