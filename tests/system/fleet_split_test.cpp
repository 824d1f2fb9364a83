// A soak split over machines: --first-board K runs boards K to K+N-1 exactly as one run of the
// whole fleet runs them, --summary-json writes each part's summary and --merge-summaries adds the
// parts up to the whole's; progress reaches a log that is no terminal.
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_harness.h"
#include "sim/modes/fleet.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

// What one finished run left behind. The status starts at -1, so an Outcome that no run has filled
// in cannot pass for a clean exit with 0.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Gives each test a directory of its own for traces, summaries and captured output. Runs within
// one test share it on purpose: a later run reads the summary files an earlier one wrote, so file
// names must differ between runs whose results are compared.
class FleetSplit : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name and the process id keep tests that run at the same time in separate
        // processes out of each other's files.
        dir = fs::path(::testing::TempDir()) / fmt::format("fleet_split_{}_{}", info->name(), getpid());
        // A directory left by an earlier process with the same id would feed old files to the
        // fs::exists checks, so it is cleared before it is made anew.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs iopsim to its end and reads back its two output streams. Every run of a test captures
    // to the same "stdout" and "stderr" files, and the Outcome holds copies of the text, so an
    // earlier result can still be compared after a later run.
    Outcome iopsim(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {IOPSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = spawnChild(argv, {.out = dir / "stdout", .err = dir / "stderr"});
        Outcome o;
        // The files are read only after the wait: until the child has ended they may hold just
        // part of its output.
        o.status = waitChild(pid, std::chrono::seconds(120));
        o.out = slurp(dir / "stdout");
        o.err = slurp(dir / "stderr");
        return o;
    }

    // Reads a summary file by its name in the test's directory. Text that is not valid JSON, an
    // empty file included, makes parse throw, which fails the test at that point.
    nlohmann::json summary(const std::string& name) { return nlohmann::json::parse(slurp(dir / name)); }
};

// The lines of one board's console, its prefix taken off.
std::string consoleOf(const std::string& out, unsigned board) {
    // The closing bracket and the space belong to the prefix: "[b1] " does not match a line of
    // board 12, which starts with "[b12] ".
    const std::string prefix = fmt::format("[b{}] ", board);
    std::string lines;
    // A board that printed nothing gives "", which the tests use to show that a number does not
    // occur in the output.
    for (const std::string& line : linesOf(out))
        if (line.starts_with(prefix)) lines += line.substr(prefix.size()) + "\n";
    return lines;
}

// The summary lines, the process's memory aside.
std::string summaryLines(const std::string& err) {
    // Peak memory differs from process to process, so only the figure is replaced; the words
    // around it are still compared.
    static const std::regex memory("peak memory [0-9.]+ MiB");
    std::string lines;
    // Progress lines start with "passes " instead of "iopsim: " and depend on timing, so they drop
    // out here.
    for (const std::string& line : linesOf(err))
        if (line.starts_with("iopsim: ")) lines += std::regex_replace(line, memory, "peak memory M") + "\n";
    return lines;
}

// Board numbers count from 0 over the whole fleet, so a part of two boards from 8 holds boards 8
// and 9. Traces, console prefixes and summary lines carry the fleet's number; only the position in
// perBoard is local to the part.
TEST_F(FleetSplit, BoardNineOfSixteenIsBoardOneOfARunFromEight) {
    const std::string elf = applicationElf();
    const Outcome whole = iopsim({"--boards", "16", "--passes", "1", "--trace", (dir / "all").string(),
                                  "--summary-json", (dir / "all.json").string(), elf});
    const Outcome part = iopsim({"--boards", "2", "--first-board", "8", "--passes", "1", "--trace",
                                 (dir / "part").string(), "--summary-json", (dir / "part.json").string(), elf});
    // Both runs must have succeeded before their files are compared, as two runs that failed alike
    // could also agree.
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(part.status, 0) << part.err;
    // The trace holds the seed and every key the board's service made from it.
    EXPECT_EQ(slurp(dir / "part.9"), slurp(dir / "all.9"));
    EXPECT_EQ(slurp(dir / "part.8"), slurp(dir / "all.8"));
    // Without this, the equalities above would also hold if every board ran the same seed and the
    // board number were ignored.
    EXPECT_NE(slurp(dir / "all.9"), slurp(dir / "all.8")) << "boards of one fleet differ";
    EXPECT_FALSE(fs::exists(dir / "part.0")) << "the part numbers its boards as the fleet does";
    EXPECT_EQ(consoleOf(part.out, 9), consoleOf(whole.out, 9));
    // Two empty consoles would satisfy the comparison above, so the text has to be there as well.
    EXPECT_FALSE(consoleOf(part.out, 9).empty());
    // Board 9 is the part's second board; a prefix made from its position in the part would show
    // up here as "[b1] ".
    EXPECT_EQ(consoleOf(part.out, 1), "");
    // perBoard is indexed by position: entry 1 of the part (8, 9) and entry 9 of the whole (0 to
    // 15) are the same board.
    EXPECT_EQ(summary("part.json")["perBoard"][1], summary("all.json")["perBoard"][9]);
    // No --seed is given, so 0x10f0c0de is the fleet's seed here. The board's own seed comes from
    // that and its fleet-wide number 9, not from its position 1.
    EXPECT_EQ(summary("part.json")["perBoard"][1]["seed"], fmt::format("0x{:x}", boardSeed(0x10f0c0de, 9)));
    EXPECT_NE(part.err.find(fmt::format("iopsim: board 9: stopped: pass limit; passes 1;")), std::string::npos)
        << part.err;

    // A part of one board is still named by its number.
    const Outcome alone = iopsim({"--first-board", "9", "--passes", "1", "--trace", (dir / "alone").string(), elf});
    EXPECT_EQ(slurp(dir / "alone.9"), slurp(dir / "all.9"));
    EXPECT_EQ(consoleOf(alone.out, 9), consoleOf(whole.out, 9));
    // The combined line counts the boards this run had, so it says 1 although the board is number
    // 9.
    EXPECT_NE(alone.err.find("iopsim: 1 board: passes 1;"), std::string::npos) << alone.err;
}

// The fleet is cut into a.json (boards 0 to 2) and b.json (3 and 4); c.json later adds boards 5
// and 6. A merge returns the status of the boards it adds up, so a merge that worked still ends
// with the failure status here.
TEST_F(FleetSplit, SummariesOfThePartsAddUpToTheWhole) {
    const std::string elf = applicationElf();
    // Settings that all parts must share, since a merge refuses parts with other faults or another
    // ELF. They are appended after a run's own options, which leaves the ELF last on the command
    // line.
    const std::vector<std::string> common = {"--passes", "1", "--fault", "shared-bit@3=0", elf};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return iopsim(args);
    };
    const Outcome whole = run({"--boards", "5", "--summary-json", (dir / "whole.json").string()});
    ASSERT_EQ(whole.status, kExitFailuresReported);
    ASSERT_EQ(run({"--boards", "3", "--summary-json", (dir / "a.json").string()}).status, kExitFailuresReported);
    ASSERT_EQ(run({"--boards", "2", "--first-board", "3", "--summary-json", (dir / "b.json").string()}).status,
              kExitFailuresReported);

    // In either order, the merge prints what the whole run printed at its end, and says the same.
    const Outcome merged = iopsim({"--merge-summaries", (dir / "b.json").string(), (dir / "a.json").string(),
                                   "--summary-json", (dir / "merged.json").string()});
    EXPECT_EQ(merged.status, kExitFailuresReported);
    EXPECT_EQ(summaryLines(merged.err), summaryLines(whole.err));
    // A merge runs no board, so there is no console output to print.
    EXPECT_EQ(merged.out, "");
    const nlohmann::json w = summary("whole.json"), m = summary("merged.json");
    for (const char* field : {"perBoard", "boards", "passes", "failureLines", "status", "seed", "faults", "elfSha256"})
        EXPECT_EQ(m[field], w[field]) << field;
    // The fault costs each board one failure line: 3 from a.json and 2 from b.json.
    EXPECT_EQ(m["failureLines"], 5);
    // A merged summary merges again, as one part of a larger whole.
    const Outcome again = iopsim({"--merge-summaries", (dir / "merged.json").string(), "-q"});
    EXPECT_EQ(again.status, kExitFailuresReported);
    EXPECT_EQ(again.err, fmt::format("iopsim: status {}: {}\n", kExitFailuresReported,
                                     exitStatusMeaning(kExitFailuresReported)));

    // The merge ends with the worst board's status (the highest), wherever that board is.
    ASSERT_EQ(run({"--boards", "2", "--first-board", "5", "--max-instructions", "1000", "--summary-json",
                   (dir / "c.json").string()})
                  .status,
              kExitBudget);
    // The part stopped by its budget comes last in one order and first in the other, so a merge
    // that simply took the first or the last file's status would fail one of the two.
    for (const auto& order : {std::vector<std::string>{"a.json", "b.json", "c.json"},
                              std::vector<std::string>{"c.json", "b.json", "a.json"}}) {
        const Outcome worst = iopsim({"--merge-summaries", (dir / order[0]).string(), (dir / order[1]).string(),
                                      (dir / order[2]).string()});
        EXPECT_EQ(worst.status, kExitFailuresReported) << worst.err;
    }

    // A part missing fails the merge, named: between the parts, and after them once the fleet's
    // size is given.
    const struct {
        // File names and options mixed, in command-line order. With a, b and c the merge holds
        // boards 0 to 6: expecting 9 leaves 7 and 8 open, while expecting 6 allows only 0 to 5 and
        // makes board 6 one too many.
        std::vector<std::string> args;
        std::string line;
    } gaps[] = {
        {{"b.json"}, "no file holds boards 0 to 2"},
        {{"a.json", "c.json"}, "no file holds boards 3 to 4"},
        {{"a.json", "b.json", "c.json", "--expect-boards", "9"}, "no file holds boards 7 to 8"},
        {{"a.json", "b.json", "--expect-boards", "6"}, "no file holds board 5"},
        {{"a.json", "b.json", "c.json", "--expect-boards", "6"}, "board 6 is past --expect-boards 6"},
    };
    for (const auto& gap : gaps) {
        std::vector<std::string> args = {"--merge-summaries", "--summary-json", (dir / "gap.json").string()};
        // Only the names ending in .json are files in the test's directory; options and their
        // numbers are passed on as they are.
        for (const std::string& a : gap.args) args.push_back(a.ends_with(".json") ? (dir / a).string() : a);
        const Outcome o = iopsim(args);
        EXPECT_EQ(o.status, kExitUsage) << gap.line << "\n" << o.err;
        EXPECT_NE(o.err.find("iopsim: --merge-summaries: " + gap.line + "\n"), std::string::npos) << o.err;
        // A refused merge must leave no summary that could be taken for a complete one. All cases
        // use the same name, so a file written by one would fail the later ones too.
        EXPECT_FALSE(fs::exists(dir / "gap.json")) << gap.line;
    }
}

// Starts from one good summary of boards 0 and 1 and merges it with a copy that has a single thing
// wrong, so that each refusal can be matched to its cause.
TEST_F(FleetSplit, SummariesOfAnotherFleetOrNoSummaryAreRefused) {
    const std::string elf = applicationElf();
    ASSERT_EQ(iopsim({"--boards", "2", "--passes", "1", "--summary-json", (dir / "a.json").string(), elf}).status, 0);
    const nlohmann::json a = summary("a.json");
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    // Writes a changed copy of the good summary. The edit runs before the boards are renumbered
    // from 0 and 1 to 2 and 3, so it must leave perBoard and each entry's "board" number in place.
    auto edited = [&](const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json j = a;
        edit(j);
        for (auto& b : j["perBoard"]) b["board"] = b["board"].get<unsigned>() + 2;  // no overlap
        return write(name, j.dump());
    };
    struct Case {
        std::string file;
        std::string error;
    };
    const std::string accepted = "accepted: a summary --summary-json wrote";
    // Messages count board entries from 1, so a change to perBoard[1] is reported as entry 2. The
    // first file is the good summary itself, given twice, which is the one case where the overlap
    // is wanted.
    const Case cases[] = {
        {(dir / "a.json").string(), "board 0 is in it twice (the boards of the parts must not overlap)"},
        {edited("seed.json", [](nlohmann::json& j) { j["seed"] = "0x5"; }),
         "another fleet: seed 0x5, the others 0x10f0c0de"},
        {edited("faults.json", [](nlohmann::json& j) { j["faults"] = {"iv-ignored"}; }),
         "other settings: faults [iv-ignored], the others []"},
        {edited("elf.json", [](nlohmann::json& j) { j["elfSha256"] = "00"; }),
         fmt::format("another ELF (elfSha256 00, the others {})", a["elfSha256"].get<std::string>())},
        {edited("field.json", [](nlohmann::json& j) { j["perBoard"][1].erase("passes"); }),
         "\"passes\" of board entry 2 is missing; " + accepted},
        {edited("seedtype.json", [](nlohmann::json& j) { j["perBoard"][0]["seed"] = 5; }),
         "\"seed\" of board entry 1 is not a seed as hex text (\"0x10f0c0de\"); " + accepted},
        {edited("range.json", [](nlohmann::json& j) { j["perBoard"][0]["leds"] = 256; }),
         "\"leds\" of board entry 1 is not a whole number in range; " + accepted},
        // A board's status is one a board ends with, and agrees with what the board saw.
        {edited("status256.json", [](nlohmann::json& j) { j["perBoard"][0]["status"] = 256; }),
         "\"status\" of board entry 1 is 256, no status a board ends with (0, 1, 4 to 8, 10, 12, 129, 130, 143); " +
             accepted},
        {edited("status-1.json", [](nlohmann::json& j) { j["perBoard"][1]["status"] = -1; }),
         "\"status\" of board entry 2 is -1, no status a board ends with (0, 1, 4 to 8, 10, 12, 129, 130, 143); " +
             accepted},
        {edited("status3.json", [](nlohmann::json& j) { j["perBoard"][0]["status"] = 3; }),
         "\"status\" of board entry 1 is 3, no status a board ends with (0, 1, 4 to 8, 10, 12, 129, 130, 143); " +
             accepted},
        {edited("clean.json", [](nlohmann::json& j) { j["perBoard"][0]["failureLines"] = 5; }),
         "\"status\" of board entry 1 is 0, but the board saw 5 failure lines and LEDs 0x00 (a board that saw "
         "either ends with 8 or worse); " +
             accepted},
        {write("trace.json", R"({"ev":"start"})"), "\"summary\" is missing; " + accepted},
        {write("text.json", "boards 2\n"), "not JSON (at byte 1); " + accepted},
    };
    for (const Case& c : cases) {
        // The good summary goes first, so its values are "the others" in the messages and the
        // second file is the one named.
        const Outcome o = iopsim({"--merge-summaries", (dir / "a.json").string(), c.file});
        EXPECT_EQ(o.status, kExitUsage) << c.file;
        // Comparing all of standard error also shows that the refusal is one line, with no summary
        // or status line after it.
        EXPECT_EQ(o.err, fmt::format("iopsim: --merge-summaries {}: {}\n", c.file, c.error));
    }
    const Outcome none = iopsim({"--merge-summaries", (dir / "none.json").string()});
    // An input that cannot be opened counts as a usage error, whereas an output that cannot be
    // written ends with kExitHostError.
    EXPECT_EQ(none.status, kExitUsage);
    EXPECT_EQ(none.err, fmt::format("iopsim: --merge-summaries {}: the file cannot be opened: No such file or directory\n",
                                    (dir / "none.json").string()));
}

TEST_F(FleetSplit, CommandLineTakesTheNewOptionsWhereTheyMeanSomething) {
    const std::string elf = applicationElf(), file = (dir / "f").string();
    // Each case is a command line refused for how its options combine or for a value out of range.
    // The first number is one past the highest accepted, yet still fits in 32 bits, so it is the
    // range check that refuses it. The test does not create the file "f": the messages are about
    // the options, not about a missing file.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--first-board", "4294966272", elf}, "--first-board 4294966272: accepted: a board number from 0 to 4294966271"},
        {{"--first-board", "3", "--campaign", elf},
         "--first-board 3: --campaign numbers its boards by its set and reports in its table (--campaign-json); "
         "accepted without --first-board and --summary-json"},
        {{"--campaign", "--summary-json", file, elf},
         "--summary-json " + file + ": --campaign numbers its boards by its set and reports in its table "
                                    "(--campaign-json); accepted without --first-board and --summary-json"},
        {{"--gdb", "0", "--junit", file, elf},
         "--junit " + file + ": a debugger session serves one board and is no test run; accepted without --gdb"},
        {{"--first-board", "2", "--save-at", "1", file, elf},
         "--first-board 2: --save-at and --resume take one board by its --seed; accepted: --seed with the board's "
         "seed (the summary names it) instead"},
        {{"--campaign-baseline", file, elf}, "--campaign-baseline " + file + ": accepted only with --campaign"},
        {{"--merge-summaries", "--boards", "2", file},
         "--boards 2: --merge-summaries adds up summary files; accepted with it: --summary-json FILE, --expect-boards N "
         "and -q"},
        {{"--merge-summaries"}, "--merge-summaries: no file given; accepted: --merge-summaries FILE..., files "
                                "--summary-json wrote"},
    };
    for (const auto& c : cases) {
        const Outcome o = iopsim(c.args);
        EXPECT_EQ(o.status, kExitUsage) << c.error;
        EXPECT_EQ(o.err, "iopsim: " + c.error + "\n");
    }
    // A report file that cannot be written fails before any board runs.
    const Outcome o = iopsim({"--junit", (dir / "no" / "r.xml").string(), elf});
    EXPECT_EQ(o.status, kExitHostError);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, fmt::format("iopsim: --junit {}: cannot be written: No such file or directory\n",
                                 (dir / "no" / "r.xml").string()));
}

// Standard error that is no terminal (a CI log) gets a plain line every 5 s of wall-clock time, with
// the boards still at it.
TEST_F(FleetSplit, ProgressReachesALogThatIsNoTerminal) {
    // The duration equals the progress interval, so the first line falls right at the end: 5 s
    // elapsed, 0 s remaining. Both boards still count as running, because a board stops only at
    // its first pass start after the duration.
    const Outcome o = iopsim({"--boards", "2", "--duration", "5", "--console", "failures", applicationElf()});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::regex line(R"(passes (\d+) \(\d+\.\d/s\), failures 0, boards running 2, elapsed 00:00:05, )"
                          R"(remaining 00:00:00)");
    std::vector<std::string> progress;
    for (const std::string& l : linesOf(o.err))
        if (l.starts_with("passes ")) progress.push_back(l);
    // An assertion that ends the test, since progress[0] below must not be read from an empty
    // vector.
    ASSERT_FALSE(progress.empty()) << o.err;
    // Only the first line is checked, as its times are the ones known beforehand; regex_match
    // requires the pattern to cover the whole line.
    EXPECT_TRUE(std::regex_match(progress[0], line)) << progress[0];
    // A carriage return is how a terminal's progress line is rewritten in place; in a log it would
    // run the updates together.
    EXPECT_EQ(o.err.find('\r'), std::string::npos) << "nothing of a terminal's line in a log";
}

}  // namespace
}  // namespace iop::testing
