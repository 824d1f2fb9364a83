/*
 * Builds the summary of a fleet, writes it as one line of JSON, reads such a line back and merges
 * the summaries of several parts. parseSummaryJson checks types, ranges and statuses, then passes
 * the boards through addSummary, which keeps them in order of their numbers and refuses a number
 * that comes twice. missingBoards relies on that order to find gaps. Totals and the fleet's status
 * are worked out from the boards, and a reader does not take them from the file. Functions that
 * can fail return false and leave a message in the caller's error string.
 */
#include "sim/report/fleet_summary.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/io/number.h"
#include "sim/io/summary_line.h"

namespace iop {

namespace {

// parseSummaryJson accepts exactly this number and the kind below, and its messages spell both
// out, so they have to change together.
constexpr int kFormat = 1;
constexpr const char* kKind = "iopsim fleet summary";

// Lower case without padding, so 255 becomes 0xff; parseHex accepts lower-case digits only.
std::string hex(uint64_t v) { return fmt::format("0x{:x}", v); }

// Seeds are hex text, as in the trace: a JSON number above 2^53 loses its low bits in most readers.
bool parseHex(const nlohmann::json& j, uint64_t& out) {
    if (!j.is_string()) return false;
    const std::string s = j.get<std::string>();
    // 3 to 18 characters are the prefix and 1 to 16 digits, the most that 64 bits hold.
    // "0x10f0c0de" has 10.
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || s[1] != 'x') return false;
    if (s.find_first_not_of("0123456789abcdef", 2) != std::string::npos) return false;
    return parseUnsigned(std::string_view(s).substr(2), NumberForm::Hex, UINT64_MAX, out);
}

// Reads typed fields of a JSON object. Each method returns false after setting the error, so calls
// can be chained with || and the first failure is the one reported. The string it writes to
// belongs to the caller and must outlive the reader.
class Reader {
public:
    explicit Reader(std::string& error) : error_(error) {}

    // The range is tested in 64 bits before get<T>, which would narrow without a word: 4294967296
    // for a 32-bit field is refused instead of becoming 0. A number written as 3.0 is a float to
    // the parser and is refused as well.
    template <typename T>
    bool number(const nlohmann::json& obj, const char* field, T& out, const std::string& where = "") {
        const auto it = obj.find(field);
        if (it == obj.end()) return fail(where, field, "is missing");
        bool ok = false;
        // Must come first, since is_number_integer is also true of unsigned values, and those
        // above the int64_t maximum would not survive the signed branch.
        if (it->is_number_unsigned()) {
            ok = it->get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max());
        } else if (it->is_number_integer()) {
            const int64_t v = it->get<int64_t>();
            // For an unsigned T the minimum is 0, so -1 fails at the first test. For a signed T
            // the v < 0 test keeps a negative value from being cast to a huge uint64_t.
            ok = v >= int64_t(std::numeric_limits<T>::min()) && (v < 0 || uint64_t(v) <= uint64_t(std::numeric_limits<T>::max()));
        }
        if (!ok) return fail(where, field, "is not a whole number in range");
        out = it->get<T>();
        return true;
    }
    bool text(const nlohmann::json& obj, const char* field, std::string& out, const std::string& where = "") {
        const auto it = obj.find(field);
        if (it != obj.end() && it->is_string()) {
            out = it->get<std::string>();
            return true;
        }
        return fail(where, field, it == obj.end() ? "is missing" : "is not a string");
    }
    bool seed(const nlohmann::json& obj, const char* field, uint64_t& out, const std::string& where = "") {
        const auto it = obj.find(field);
        if (it != obj.end() && parseHex(*it, out)) return true;
        return fail(where, field, "is not a seed as hex text (\"0x10f0c0de\")");
    }
    // where follows the quoted field directly, so it brings its own leading space: " of board
    // entry 2" with "status" gives "status" of board entry 2 and then the reason. The result is
    // false so that callers can return it.
    bool fail(const std::string& where, const char* field, const char* why) {
        error_ = fmt::format("\"{}\"{} {}; accepted: a summary --summary-json wrote", field, where, why);
        return false;
    }

private:
    std::string& error_;
};

// A board's status must be one a board ends with, and agree with what the board saw: a merge
// that trusted it would pass a part that says 256 (exit 0 to a shell) or 0 after failure lines.
std::string checkBoardStatus(const FleetSummary::Board& b) {
    // 0 to 12 but those only a whole run gives (2 bad command line, 3 ELF refused, 9 and 11 a
    // campaign's), and the signals a run stops on (SIGHUP, SIGINT, SIGTERM).
    constexpr int kBoardStatuses[] = {0, 1, 4, 5, 6, 7, 8, 10, 12, 128 + 1, 128 + 2, 128 + 15};
    // The message lists the same statuses in words, so it has to follow any change to the table.
    if (std::find(std::begin(kBoardStatuses), std::end(kBoardStatuses), b.status) == std::end(kBoardStatuses))
        return fmt::format("is {}, no status a board ends with (0, 1, 4 to 8, 10, 12, 129, 130, 143)", b.status);
    // Checked in one direction only: status 0 with 3 failure lines is refused, while status 8 with
    // no failure lines and no LEDs passes.
    if (b.status == kExitOk && (b.failureLines != 0 || b.leds != 0))
        return fmt::format("is 0, but the board saw {} failure lines and LEDs 0x{:02x} (a board that saw either "
                           "ends with 8 or worse)",
                           b.failureLines, b.leds);
    return "";
}

}  // namespace

// The highest number counts as the worst: boards ending with 0, 8 and 130 give 130. No boards give
// kExitOk.
int FleetSummary::status() const {
    int worst = kExitOk;
    for (const Board& b : boards) worst = std::max(worst, b.status);
    return worst;
}

// stops and statuses are matched to outcomes by position and indexed without a check, so both need
// at least as many entries. The ELF, seed, timer and fault settings are left for the caller to
// fill in, and boards stay in the order of outcomes.
FleetSummary fleetSummary(const std::vector<BoardOutcome>& outcomes, const std::vector<std::string>& stops,
                          const std::vector<int>& statuses) {
    FleetSummary s;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const BoardOutcome& o = outcomes[i];
        FleetSummary::Board b;
        b.index = o.index;
        b.seed = o.seed;
        b.passes = o.summary.passes;
        b.failureLines = o.failures;
        b.instructions = o.summary.instructions;
        b.stop = stops[i];
        b.status = statuses[i];
        b.leds = o.summary.leds;
        b.liveObjects = o.summary.liveObjects;
        // A set-up error takes precedence over a fault from the run.
        if (!o.error.empty()) b.fault = o.error;
        else if (o.summary.fault) b.fault = o.summary.fault->message;
        s.boards.push_back(std::move(b));
    }
    // One figure for the whole process, so it covers all the boards that ran in it together.
    s.peakMemoryBytes = peakResidentBytes();
    return s;
}

std::string summaryJson(const FleetSummary& s) {
    // ordered_json writes fields in the order given here; plain json would sort them by name.
    nlohmann::ordered_json boards = nlohmann::ordered_json::array();
    uint64_t passes = 0, failures = 0;
    for (const FleetSummary::Board& b : s.boards) {
        nlohmann::ordered_json j{{"board", b.index},          {"seed", hex(b.seed)},
                                 {"stop", b.stop},            {"status", b.status},
                                 {"passes", b.passes},        {"failureLines", b.failureLines},
                                 {"instructions", b.instructions}, {"leds", b.leds},
                                 {"liveObjects", b.liveObjects}};
        // Left out when empty, and the parser treats it as optional to match.
        if (!b.fault.empty()) j["fault"] = b.fault;
        boards.push_back(std::move(j));
        passes += b.passes;
        failures += b.failureLines;
    }
    const nlohmann::ordered_json j{{"summary", kKind},
                                   {"format", kFormat},
                                   {"elf", s.elf},
                                   {"elfSha256", s.elfSha256},
                                   {"seed", hex(s.seed)},
                                   {"timerStart", s.timerStart},
                                   {"faults", s.faults},
                                   // The totals, for a reader; adding summaries recomputes them from the boards.
                                   {"boards", s.boards.size()},
                                   {"passes", passes},
                                   {"failureLines", failures},
                                   {"status", s.status()},
                                   {"peakMemoryBytes", s.peakMemoryBytes},
                                   {"perBoard", std::move(boards)}};
    // Text that is not valid UTF-8, such as bytes in a file path, is written with replacement
    // characters; the default handler would throw. Indent -1 keeps the object on one line, ended
    // by the newline.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool parseSummaryJson(const std::string& text, FleetSummary& out, std::string& error) {
    nlohmann::json j;
    try {
        // Only this call is guarded. The reads further down test a value's type before get, which
        // would otherwise throw past this handler.
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        error = fmt::format("not JSON (at byte {}); accepted: a summary --summary-json wrote", e.byte);
        return false;
    }
    Reader r(error);
    if (!j.is_object()) return r.fail("", "summary", "is missing (the file holds no JSON object)");
    std::string kind;
    int format = 0;
    // Kind and format are checked before the other fields, so a foreign file is refused for what
    // it is and not for some missing field.
    if (!r.text(j, "summary", kind)) return false;
    if (kind != kKind) return r.fail("", "summary", "is not \"iopsim fleet summary\"");
    if (!r.number(j, "format", format)) return false;
    if (format != kFormat) return r.fail("", "format", "is not 1");
    FleetSummary s;
    if (!r.text(j, "elf", s.elf) || !r.text(j, "elfSha256", s.elfSha256) || !r.seed(j, "seed", s.seed) ||
        !r.number(j, "timerStart", s.timerStart) || !r.number(j, "peakMemoryBytes", s.peakMemoryBytes))
        return false;
    // All the elements are tested for being strings because the conversion below throws on any
    // other type.
    const auto faults = j.find("faults");
    if (faults == j.end() || !faults->is_array() ||
        !std::all_of(faults->begin(), faults->end(), [](const nlohmann::json& f) { return f.is_string(); }))
        return r.fail("", "faults", "is not a list of fault settings");
    s.faults = faults->get<std::vector<std::string>>();
    const auto boards = j.find("perBoard");
    // An empty list is refused too: addSummary takes a summary without boards as one not yet
    // begun.
    if (boards == j.end() || !boards->is_array() || boards->empty())
        return r.fail("", "perBoard", "is not a list of boards");
    for (size_t i = 0; i < boards->size(); ++i) {
        const nlohmann::json& jb = (*boards)[i];
        // Counts entries from 1 and does not use the board's own number, which may be the field
        // that is wrong.
        const std::string where = fmt::format(" of board entry {}", i + 1);
        if (!jb.is_object()) return r.fail(where, "board", "is missing (the entry is no object)");
        FleetSummary::Board b;
        if (!r.number(jb, "board", b.index, where) || !r.seed(jb, "seed", b.seed, where) ||
            !r.text(jb, "stop", b.stop, where) || !r.number(jb, "status", b.status, where) ||
            !r.number(jb, "passes", b.passes, where) || !r.number(jb, "failureLines", b.failureLines, where) ||
            !r.number(jb, "instructions", b.instructions, where) || !r.number(jb, "leds", b.leds, where) ||
            !r.number(jb, "liveObjects", b.liveObjects, where))
            return false;
        if (jb.contains("fault") && !r.text(jb, "fault", b.fault, where)) return false;
        // Comes after failureLines and leds have been read, as the check compares the status with
        // both.
        if (const std::string why = checkBoardStatus(b); !why.empty()) return r.fail(where, "status", why.c_str());
        s.boards.push_back(std::move(b));
    }
    // Boards in order of their numbers, each once.
    FleetSummary sorted;
    // Adding to an empty summary sorts the boards, so entries 2, 0, 1 come out as 0, 1, 2, and a
    // repeated number is an error. out is assigned only after this succeeds, so a failed parse
    // leaves it as it was.
    if (!addSummary(sorted, s, error)) return false;
    out = std::move(sorted);
    return true;
}

// Merges b into a, where an a without boards takes over b's settings. The ELF is compared by hash
// and not by path, and a keeps its own path. When a board clashes, earlier boards of b are already
// in a, so a caller should drop a after a false return.
bool addSummary(FleetSummary& a, const FleetSummary& b, std::string& error) {
    if (a.boards.empty()) {
        a = b;
        // The boards are cleared and go through the insertion below, which sorts them and finds
        // numbers repeated within b itself.
        a.boards.clear();
    } else {
        // The first difference, so a summary of another fleet is named for what makes it one.
        if (a.elfSha256 != b.elfSha256) {
            error = fmt::format("another ELF (elfSha256 {}, the others {})", b.elfSha256, a.elfSha256);
            return false;
        }
        if (a.seed != b.seed) {
            error = fmt::format("another fleet: seed {}, the others {}", hex(b.seed), hex(a.seed));
            return false;
        }
        if (a.timerStart != b.timerStart) {
            error = fmt::format("other settings: timerStart {}, the others {}", b.timerStart, a.timerStart);
            return false;
        }
        if (a.faults != b.faults) {
            error = fmt::format("other settings: faults [{}], the others [{}]", fmt::join(b.faults, " "),
                                fmt::join(a.faults, " "));
            return false;
        }
        // The larger figure and not the sum: it tells the most that any one part needed.
        a.peakMemoryBytes = std::max(a.peakMemoryBytes, b.peakMemoryBytes);
    }
    for (const FleetSummary::Board& board : b.boards) {
        // Finds the first board whose number is not below the new one. With 0, 1, 4 present, 2
        // goes in before 4, while another 4 is found at once and refused.
        const auto at = std::lower_bound(a.boards.begin(), a.boards.end(), board.index,
                                         [](const FleetSummary::Board& x, unsigned i) { return x.index < i; });
        if (at != a.boards.end() && at->index == board.index) {
            error = fmt::format("board {} is in it twice (the boards of the parts must not overlap)", board.index);
            return false;
        }
        a.boards.insert(at, board);
    }
    return true;
}

// Needs the boards in ascending order. expected is the lowest number not yet accounted for: boards
// 0, 3, 4 of a fleet of 7 give "boards 1 to 2, boards 5 to 6", and 0, 2 of 3 give "board 1". The
// text is empty when nothing is missing.
std::string missingBoards(const FleetSummary& s, unsigned fleetSize) {
    std::vector<std::string> ranges;
    unsigned expected = 0;
    auto gapTo = [&](uint64_t next) {
        if (next > expected)
            ranges.push_back(next - 1 == expected ? fmt::format("board {}", expected)
                                                  : fmt::format("boards {} to {}", expected, next - 1));
    };
    for (const FleetSummary::Board& b : s.boards) {
        gapTo(b.index);
        expected = b.index + 1;
    }
    // Closes the gap after the last board; with no boards at all it covers the whole fleet.
    gapTo(fleetSize);
    return fmt::format("{}", fmt::join(ranges, ", "));
}

void printFleetSummary(const FleetSummary& s, std::FILE* err) {
    // A single board with a number above 0 belongs to a larger fleet, so it is shown with its
    // number and seed too; board 0 alone prints as a plain run.
    const bool several = s.boards.size() > 1 || (!s.boards.empty() && s.boards.front().index > 0);
    FleetLine fleet;
    for (const FleetSummary::Board& b : s.boards) {
        const std::string prefix = several ? fmt::format("iopsim: board {}: ", b.index) : "iopsim: ";
        // Added before the test below, so boards that did not start are part of the final line as
        // well.
        fleet.add(b.stop, b.passes, b.failureLines);
        // Compared with the exact stop text given to fleetSummary. Such a board has no run to
        // report, so its fault text stands in place of the figures.
        if (b.stop == "not started") {
            std::fprintf(err, "%s%s\n", prefix.c_str(), b.fault.c_str());
            continue;
        }
        const std::string line = boardLine({b.stop, b.passes, std::nullopt, b.failureLines, b.instructions, b.leds,
                                            b.liveObjects, several ? std::optional(b.seed) : std::nullopt});
        std::fprintf(err, "%s%s\n", prefix.c_str(), line.c_str());
    }
    std::fprintf(err, "iopsim: %s\n", fleet.text(s.peakMemoryBytes, s.status()).c_str());
}

}  // namespace iop
