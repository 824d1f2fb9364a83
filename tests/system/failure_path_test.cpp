// The failure path as iopsim runs it: boards that fail every iteration soak for as long as asked,
// every way a failing soak or a campaign can be stopped keeps the summary, the trace's stop event
// and the campaign's rows done so far, and nothing that did not happen ends with status 0 (a fault
// setting that never applied, a board to save at a pass never reached).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "board_harness.h"
#include "sim/modes/campaign.h"
#include "sim/modes/fleet.h"
#include "sim/io/stop_request.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFailing = "iv-ignored";  // every generated-keys iteration fails, lighting the LEDs

class FailurePath : public ::testing::Test {
protected:
    fs::path dir;
    std::string out, err;
    double seconds = 0;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("failure_path_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs iopsim with standard error a file (not a terminal); signal, when given, is sent once
    // standard error holds the text `when` (or `ready` says so), or after `after` seconds without it.
    std::function<bool()> ready;
    int iopsim(std::vector<std::string> args, int signal = 0, const std::string& when = "", double after = 0) {
        args.insert(args.begin(), IOPSIM_PATH);
        const auto start = Clock::now();
        pid_t pid = spawnChild(args, {.out = dir / "out", .err = dir / "err"});
        if (signal) {
            while (std::chrono::duration<double>(Clock::now() - start).count() < after) {
                if (!when.empty() && slurp(dir / "err").find(when) != std::string::npos) break;
                if (ready && ready()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(pid, signal);
        }
        const int status = waitChild(pid, std::chrono::seconds(240));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        out = slurp(dir / "out");
        err = slurp(dir / "err");
        return status;
    }

    // The trace's events, each line parsed; a cut line fails the test.
    static std::vector<nlohmann::json> events(const fs::path& path) {
        std::vector<nlohmann::json> out;
        std::istringstream in(slurp(path));
        for (std::string line; std::getline(in, line);) {
            try {
                out.push_back(nlohmann::json::parse(line));
            } catch (const std::exception& e) {
                ADD_FAILURE() << path << ": a line that is no JSON: " << line.substr(0, 200);
            }
        }
        return out;
    }
};

TEST_F(FailurePath, BoardsThatFailEveryIterationRunToTheirEnd) {
    // Each failing pass makes 20 device accesses and prints 20 failure lines; the board used to
    // crash after about 550 such passes.
    const fs::path trace = dir / "trace";
    ASSERT_EQ(iopsim({"--boards", "2", "--passes", "600", "--fault", kFailing, "--console", "failures", "--trace",
                      trace.string(), applicationElf()}),
              kExitFailuresReported)
        << err;
    for (const int board : {0, 1}) {
        SCOPED_TRACE(board);
        EXPECT_NE(err.find(fmt::format("iopsim: board {}: stopped: pass limit; passes 600; failure lines 12000; ", board)),
                  std::string::npos)
            << err;
        const std::vector<nlohmann::json> ev = events(fmt::format("{}.{}", trace.string(), board));
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back()["ev"], "stop");
        EXPECT_EQ(ev.back()["passes"], 600);
        size_t mmio = 0;
        for (const auto& e : ev) mmio += e["ev"] == "mmio";
        EXPECT_EQ(mmio, 600u * 20);
    }
    EXPECT_NE(err.find("iopsim: 2 boards: passes 1200; failure lines 24000; stopped: pass limit x2; "), std::string::npos)
        << err;
    EXPECT_NE(err.find("status 8: the application reported failures"), std::string::npos) << err;
}

// A failing soak of two boards stopped every way there is: each board's summary line names the
// stop, the combined line the status, and each trace ends with its stop event, whole.
TEST_F(FailurePath, EveryStopOfAFailingSoakKeepsTheSummaryAndTheTraceStop) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signal;
        int status;
        const char* stop;       // as the summary names it
        const char* reason;     // as the trace's stop event names it
    };
    const Case cases[] = {
        {"SIGINT", {}, SIGINT, 128 + SIGINT, "stopped: signal SIGINT", "signal"},
        {"SIGTERM", {}, SIGTERM, 128 + SIGTERM, "stopped: signal SIGTERM", "signal"},
        {"timeout", {"--timeout", "1"}, 0, kExitTimeout, "stopped: timeout", "timeout"},
        {"budget", {"--max-instructions", "3000001"}, 0, kExitBudget, "stopped: instruction budget",
         "instruction budget"},
        {"duration", {"--duration", "1"}, 0, kExitFailuresReported, "stopped: soak duration", "soak duration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path trace = dir / fmt::format("{}.trace", c.name);
        std::vector<std::string> args = {"--boards", "2", "--fault", kFailing, "--console", "failures", "--trace",
                                         trace.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(applicationElf());
        // A signal once the LEDs are lit: the boards are on the failure path.
        EXPECT_EQ(iopsim(args, c.signal, "LED ", 30), c.status) << err;
        for (const int board : {0, 1}) {
            EXPECT_NE(err.find(fmt::format("iopsim: board {}: {}; passes ", board, c.stop)), std::string::npos) << err;
            const std::vector<nlohmann::json> ev = events(fmt::format("{}.{}", trace.string(), board));
            ASSERT_FALSE(ev.empty());
            EXPECT_EQ(ev.back()["ev"], "stop") << ev.back().dump();
            EXPECT_EQ(ev.back()["reason"], c.reason) << ev.back().dump();
            if (c.signal) {
                EXPECT_EQ(ev.back()["signal"], c.signal);
            }
            if (c.status == kExitBudget) {
                EXPECT_EQ(ev.back()["instructions"], 3000001);
            }
        }
        EXPECT_NE(err.find(fmt::format("iopsim: 2 boards: passes ")), std::string::npos) << err;
        EXPECT_NE(err.find(fmt::format("status {}: {}", c.status, exitStatusMeaning(c.status))), std::string::npos)
            << err;
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n') << "the console ends with a whole line";
    }
}

// The soak's end is kept whether or not standard error is a terminal (here it is a file, with a
// progress line every 5 s): each board stops at its first pass start after the duration.
TEST_F(FailurePath, ASoakEndsOnTimeWithoutATerminal) {
    ASSERT_EQ(iopsim({"--duration", "1.5", "--fault", kFailing, "--console", "failures", applicationElf()}),
              kExitFailuresReported)
        << err;
    EXPECT_NE(err.find("stopped: soak duration"), std::string::npos) << err;
    EXPECT_GE(seconds, 1.5);
    // A sanity bound, not a speed goal: the soak stopped at its duration, not at the next progress
    // line 5 s in.
    EXPECT_LT(seconds, 4.5);
}

// A campaign stopped by a signal: the rows of the boards that ran to their end are written, the
// others say they were interrupted, no board starts after the signal, and the status is 128 + N.
TEST_F(FailurePath, AnInterruptedCampaignKeepsItsRowsAndSaysSo) {
    const fs::path json = dir / "rows.jsonl";
    // 30 passes a board, two boards at a time: the signal comes once board 3's trace has its stop
    // (however slow the build), long before the last of 788 boards.
    const fs::path trace = dir / "t";
    ready = [&] { return slurp(fs::path(trace.string() + ".3")).find("\"ev\":\"stop\"") != std::string::npos; };
    const int status = iopsim({"--campaign", "--passes", "30", "--threads", "2", "--campaign-json", json.string(),
                               "--trace", trace.string(), applicationElf()},
                              SIGTERM, "", 120);
    EXPECT_EQ(status, 128 + SIGTERM) << err;
    EXPECT_NE(err.find("status 143: ended by SIGTERM"), std::string::npos) << err;
    EXPECT_EQ(err.find("every fault the checks should catch was caught"), std::string::npos) << err;
    std::istringstream rows(slurp(json));
    size_t done = 0, interrupted = 0;
    for (std::string line; std::getline(rows, line);) {
        const nlohmann::json row = nlohmann::json::parse(line);
        if (row["outcome"] == "not-run") {
            EXPECT_EQ(row["error"], "interrupted by SIGTERM") << line;
            ++interrupted;
        } else {
            EXPECT_NE(row["stop"], "signal") << "a row that counts ran to its end: " << line;
            ++done;
        }
    }
    EXPECT_GT(done, 0u) << out;
    EXPECT_GT(interrupted, 0u) << out;
    EXPECT_EQ(done + interrupted, 788u);
    EXPECT_NE(out.find(fmt::format("not run {}\n", interrupted)), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("Interrupted by SIGTERM: {} of 788 boards did not run to their end\n", interrupted)),
              std::string::npos)
        << out;
}

// A signal while the healthy reference board runs ends the campaign before any faulty board, with
// 128 + N; a board of the campaign stopped by its timeout or its budget is a row that says so.
TEST_F(FailurePath, ACampaignStoppedAtItsReferenceOrBoardByBoard) {
    const Image app = std::get<Image>(loadElfFile(applicationElf()));
    StopRequest request;
    request.raise(SIGINT);
    BoardConfig base;
    base.stopRequest = &request;
    CampaignOptions options;
    options.set = std::vector<CampaignFault>{{{"iv-ignored"}, 1}};
    const CampaignResult stopped = runCampaign(app, base, options, nullptr);
    EXPECT_EQ(stopped.signal, SIGINT);
    EXPECT_TRUE(stopped.rows.empty());
    EXPECT_EQ(campaignStatus(stopped), 128 + SIGINT);
    EXPECT_NE(stopped.error.find("interrupted by SIGINT while the healthy reference board ran"), std::string::npos)
        << stopped.error;

    // campaign_hang_prog's pass hangs when its cache flush fails: the budget or the timeout ends it.
    const fs::path set = dir / "hang.set";
    std::ofstream(set) << "ZEP_FlushDCache@1=-2\nZEP_FlushDCache@3=-2\n";
    const std::string hang = targetElf("campaign_hang_prog");
    const fs::path json = dir / "rows.jsonl";
    for (const bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "timeout" : "budget");
        std::vector<std::string> args = {"--campaign", set.string(), "--passes", "3", "--campaign-json", json.string(),
                                         "--trace", (dir / "t").string()};
        if (timeout) args.insert(args.end(), {"--timeout", "0.5", "--max-instructions", "100000000000"});
        args.push_back(hang);
        EXPECT_EQ(iopsim(args), kExitOk) << err;
        const std::string stop = timeout ? "timeout" : "instruction budget";
        std::istringstream rows(slurp(json));
        size_t n = 0;
        for (std::string line; std::getline(rows, line); ++n) {
            const nlohmann::json row = nlohmann::json::parse(line);
            EXPECT_EQ(row["outcome"], "board-stop") << line;
            EXPECT_EQ(row["stop"], stop) << line;
            EXPECT_EQ(row["passes"], n == 0 ? 0 : 2) << line;
            const std::vector<nlohmann::json> ev = events(fmt::format("{}.{}", (dir / "t").string(), n));
            ASSERT_FALSE(ev.empty());
            EXPECT_EQ(ev.back()["reason"], stop);
        }
        EXPECT_EQ(n, 2u);
        EXPECT_NE(out.find("Summary: 2 faults; board-stop 2\n"), std::string::npos) << out;
    }
}

// Nothing that did not happen passes for a clean run: fault settings whose call never came are
// named, in the summary and the trace, and make a run that saw no failure end with 10; a board to
// save at a pass the run never reached, or to a path that cannot be written, ends with 7.
TEST_F(FailurePath, AFaultThatNeverAppliedOrABoardNeverSavedIsNamed) {
    const fs::path trace = dir / "trace";
    EXPECT_EQ(iopsim({"--passes", "1", "--fault", "ZEPC_Encrypt@999=-1", "--fault", "ZEP_CreateThread@1=5", "--fault",
                      "shared-bit@41=3", "--fault", "encrypt-bit@60=64", "--trace", trace.string(), applicationElf()}),
              kExitFaultNotApplied)
        << err;
    EXPECT_NE(err.find("iopsim: --fault ZEPC_Encrypt@999=-1 never applied: the run made 60 ZEPC_Encrypt calls\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("iopsim: --fault ZEP_CreateThread@1=5 never applied: the run made 0 ZEP_CreateThread calls\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("iopsim: --fault shared-bit@41=3 never applied: the run made 40 ZEPC_ComputeSharedKey calls "
                       "that reached the service\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("encrypt-bit@60=64 never applied"), std::string::npos) << "the 60th encryption is made\n" << err;
    EXPECT_NE(err.find("status 12: a fault setting never applied"), std::string::npos) << err;
    const std::vector<nlohmann::json> ev = events(trace);
    ASSERT_FALSE(ev.empty());
    const nlohmann::json& unapplied = ev.back()["unappliedFaults"];
    ASSERT_EQ(unapplied.size(), 3u) << ev.back().dump();
    EXPECT_EQ(unapplied[0], (nlohmann::json{{"setting", "ZEPC_Encrypt@999=-1"}, {"service", "ZEPC_Encrypt"}, {"calls", 60}}));
    // With a failure seen, that status stands; the lines are there all the same.
    EXPECT_EQ(iopsim({"--passes", "1", "--fault", kFailing, "--fault", "ZEPC_Encrypt@999=-1", applicationElf()}),
              kExitFailuresReported)
        << err;
    EXPECT_NE(err.find("--fault ZEPC_Encrypt@999=-1 never applied"), std::string::npos) << err;

    const fs::path saved = dir / "b.sav";
    EXPECT_EQ(iopsim({"--passes", "5", "--save-at", "7", saved.string(), applicationElf()}), kExitHostError) << err;
    EXPECT_NE(err.find(fmt::format("iopsim: --save-at 7 {}: never reached, no board written: the run stopped after 5 "
                                   "complete passes (pass limit)\n",
                                   saved.string())),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(iopsim({"--passes", "1", "--save-at", "0", (dir / "none" / "b.sav").string(), applicationElf()}),
              kExitHostError);
    EXPECT_EQ(err, fmt::format("iopsim: --save-at 0 {}: cannot be written: No such file or directory\n",
                               (dir / "none" / "b.sav").string()));
    EXPECT_EQ(out, "") << "refused before the first instruction";
}

// A failed write of the saved board ends the run at once, as a failed trace write does.
TEST(SavedBoardWrite, AFailedWriteEndsTheRunWithTheReason) {
    const BoardRun run = runElf(applicationElf(), [](BoardConfig& c) {
        c.passes = 3;
        c.savePass = 1;
        c.savePath = "/dev/full";
    });
    EXPECT_EQ(run.summary.reason, StopReason::HostError);
    EXPECT_EQ(run.summary.passes, 1u);
    EXPECT_EQ(run.summary.hostError.rfind("--save-at 1 /dev/full: cannot write the saved board to /dev/full: ", 0), 0u)
        << run.summary.hostError;
    EXPECT_EQ(boardStatus({0, 0, run.summary, "", "", 0, {}}), kExitHostError);
}

// A save point the run never reached is no error of the board's when the person ended the run.
TEST(SavedBoardWrite, AStopThePersonAskedForKeepsItsStatus) {
    StopRequest request;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        request.raise(SIGINT);
    });
    const BoardRun run = runElf(applicationElf(), [&](BoardConfig& c) {
        c.savePass = 100000;
        c.savePath = "/dev/null";
        c.stopRequest = &request;
    });
    raiser.join();
    EXPECT_EQ(run.summary.reason, StopReason::Signal);
    EXPECT_EQ(run.summary.hostError, "");
    EXPECT_EQ(boardStatus({0, 0, run.summary, "", "", 0, {}}), 128 + SIGINT);
}

// After --resume, passes count from the start of the saved run: a limit reached already is
// refused before the first instruction, and the summary says how it counts.
TEST_F(FailurePath, AResumedRunCountsItsPassesFromTheStartOfTheSavedRun) {
    const fs::path saved = dir / "b.sav";
    ASSERT_EQ(iopsim({"--passes", "4", "--save-at", "3", saved.string(), applicationElf()}), kExitOk) << err;
    for (const char* passes : {"2", "3"}) {
        EXPECT_EQ(iopsim({"--passes", passes, "--resume", saved.string(), applicationElf()}), kExitUsage) << err;
        EXPECT_EQ(err, fmt::format("iopsim: --passes {}: {} was saved after 3 complete passes, and a resumed run counts "
                                   "its passes from the start of the saved run; accepted: more than 3, or 0\n",
                                   passes, saved.string()));
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(iopsim({"--passes", "5", "--resume", saved.string(), applicationElf()}), kExitOk) << err;
    EXPECT_NE(err.find("stopped: pass limit; passes 5 (from the start of the saved run; 3 before the resume); "),
              std::string::npos)
        << err;
    // Passes are counted at doKeyGenTest: an ELF without it can neither save nor resume a board. A
    // board saved from another ELF is named for that first.
    const std::string spin = targetElf("spin_prog");
    EXPECT_EQ(iopsim({"--save-at", "1", saved.string(), spin}), kExitUsage) << err;
    EXPECT_NE(err.find("has no doKeyGenTest symbol"), std::string::npos) << err;
    EXPECT_EQ(iopsim({"--resume", saved.string(), spin}), kExitUsage) << err;
    EXPECT_NE(err.find("another ELF"), std::string::npos) << err;
}

// A run cut short where it was, by its budget or its timeout, says where as a guest fault does:
// the PC, its function and the registers on standard error, the PC and function in the trace's
// stop event. A program that spins in main stops there.
TEST_F(FailurePath, ABudgetOrTimeoutStopNamesWhereTheProgramWas) {
    const std::string spin = targetElf("spin_prog");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"instruction budget", {"--max-instructions", "100000"}, kExitBudget},
        {"timeout", {"--timeout", "0.3"}, kExitTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path trace = dir / "trace";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--trace", trace.string(), spin});
        EXPECT_EQ(iopsim(args), c.status) << err;
        const std::regex where(fmt::format(R"(iopsim: {}: stopped at pc (0x[0-9a-f]{{8}}) in main\n)", c.name));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, where)) << err;
        EXPECT_NE(err.find(fmt::format(" pc {}\ncpsr 0x", m[1].str())), std::string::npos) << "the registers\n" << err;
        const std::vector<nlohmann::json> ev = events(trace);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back()["ev"], "stop");
        EXPECT_EQ(addressOf(ev.back()["pc"]), std::stoul(m[1].str(), nullptr, 16)) << ev.back().dump();
        EXPECT_EQ(ev.back()["function"], "main") << ev.back().dump();
    }
    // Quiet: nothing but faults, errors and the status that says why the run failed.
    EXPECT_EQ(iopsim({"-q", "--max-instructions", "1000", spin}), kExitBudget);
    EXPECT_EQ(err, fmt::format("iopsim: status {}: {}\n", kExitBudget, exitStatusMeaning(kExitBudget)));
}

}  // namespace
}  // namespace iop::testing
