// The iopsim program as a user runs it: exit statuses, what goes to standard output and what to
// standard error, fault reports, repeatable traces and --quiet.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include "board_harness.h"
#include "sim/analysis/console_checks.h"
#include "sim/command_line.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // the exit status, or -1 when the program did not exit normally
    std::string out, err;
    double seconds = 0;
};

// A scratch directory per test, removed afterwards.
class IopsimCli : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("iopsim_cli_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs iopsim with args, standard input empty and the two output streams captured apart. A run
    // that outlives the deadline is killed and reported, so a hang fails the test instead of the job.
    Outcome iopsim(const std::vector<std::string>& args) {
        const fs::path out = dir / "stdout", err = dir / "stderr";
        std::vector<std::string> argv = {IOPSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome o;
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = spawnChild(argv, {.out = out, .err = err});
        if (pid <= 0) {
            ADD_FAILURE() << "cannot start " << IOPSIM_PATH;
            return o;
        }
        o.status = waitChild(pid, std::chrono::seconds(120));
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }
};

// The console of one healthy pass: ten imported-keys iterations, then ten generated-keys ones.
std::string onePass() {
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += fmt::format("after gen cert err = 0\nShared key computation, imported keys, PASS, iter = {}\n", i);
    for (int i = 0; i < 10; ++i) text += fmt::format("Shared key computation PASS, generated keys, iter = {}\n", i);
    return text;
}

TEST_F(IopsimCli, ExitStatusSaysHowTheRunEnded) {
    const fs::path notElf = dir / "notes.elf";
    std::ofstream(notElf) << "this is no ELF file\n";
    const std::string app = applicationElf();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"one healthy pass", {app, "--passes", "1"}, kExitOk},
        {"the pass limit after failure lines and lit LEDs", {app, "--passes", "1", "--fault", "iv-ignored"},
         kExitFailuresReported},
        {"the pass limit after one failure line", {app, "--passes", "1", "--fault", "shared-bit@3=0"},
         kExitFailuresReported},
        {"several boards report the worst", {app, "--passes", "1", "--boards", "2", "--fault", "iv-ignored"},
         kExitFailuresReported},
        {"a failing crypto call stops the application in exit(-1)",
         {app, "--passes", "1", "--fault", "ZEPC_Encrypt@1=-5"}, kExitAppFailed},
        {"unknown option", {app, "--no-such-option"}, kExitUsage},
        {"bad --fault form", {app, "--fault", "ZEPC_Encrypt=5"}, kExitUsage},
        {"bad --fault service", {app, "--fault", "ZEPC_NoSuchCall@1=0"}, kExitUsage},
        {"bad --fault call number", {app, "--fault", "ZEPC_Encrypt@0=1"}, kExitUsage},
        {"bad --timer-start", {app, "--timer-start", "12abc"}, kExitUsage},
        {"--timer-start over 32 bits", {app, "--timer-start", "0x100000000"}, kExitUsage},
        {"missing ELF file", {(dir / "missing.elf").string()}, kExitElfRefused},
        {"file that is no ELF", {notElf.string()}, kExitElfRefused},
        {"guest bus fault", {targetElf("busfault_byte_prog")}, kExitGuestFault},
        {"instruction budget", {app, "--max-instructions", "1000"}, kExitBudget},
        {"wall-clock timeout", {targetElf("spin_prog"), "--timeout", "0.5"}, kExitTimeout},
        {"trace file not writable", {app, "--passes", "1", "--trace", (dir / "no-dir" / "t.jsonl").string()},
         kExitHostError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = iopsim(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.status != kExitOk) {
            EXPECT_FALSE(o.err.empty()) << "a failed run says why on standard error";
        }
        if (c.status == kExitUsage || c.status == kExitElfRefused || c.status == kExitHostError) {
            EXPECT_EQ(o.out, "") << "nothing ran, so the console is empty";
        }
    }
}

// Every refusal of the command line is one line that starts with "iopsim:", names the option and
// the value given, and says what is accepted.
TEST_F(IopsimCli, CommandLineRefusalsNameOptionValueAndWhatIsAccepted) {
    const std::string app = applicationElf();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {{app, "--passes", "abc"}, {"--passes abc", "accepted"}},
        {{app, "--passes", "-1"}, {"--passes -1", "accepted"}},
        {{app, "--passes", "1.5"}, {"--passes 1.5", "accepted"}},
        {{app, "--passes", "18446744073709551616"}, {"--passes 18446744073709551616", "accepted"}},
        {{app, "--passes", "9007199254740992"}, {"--passes 9007199254740992", "2^53 - 1"}},
        {{app, "--max-instructions", "-5"}, {"--max-instructions -5", "accepted"}},
        {{app, "--timeout", "-1"}, {"--timeout -1", "accepted"}},
        {{app, "--timeout", "nan"}, {"--timeout nan", "accepted"}},
        {{app, "--timeout", "inf"}, {"--timeout inf", "accepted"}},
        {{app, "--timeout", "1e10"}, {"--timeout 1e10", "accepted"}},
        {{app, "--timeout", "1e308"}, {"--timeout 1e308", "accepted"}},
        {{app, "--timeout", "0x10"}, {"--timeout 0x10", "accepted"}},
        {{app, "--timeout", "2592001"}, {"--timeout 2592001", "30 days"}},
        {{app, "--duration", "-3"}, {"--duration -3", "accepted"}},
        {{app, "--duration", "NaN"}, {"--duration NaN", "accepted"}},
        {{app, "--boards", "0"}, {"--boards 0", "1 to 1024"}},
        {{app, "--boards", "1025"}, {"--boards 1025", "1 to 1024"}},
        {{app, "--seed", "0x10000000000000000"}, {"--seed 0x10000000000000000", "64-bit"}},
        {{app, "--seed", "-7"}, {"--seed -7", "accepted"}},
        {{app, "--gdb", "65536"}, {"--gdb 65536", "65535"}},
        {{app, "--gdb", "1234", "--gdb-address", "localhost"}, {"--gdb-address localhost", "IPv4"}},
        {{app, "--gdb-address", "127.0.0.1"}, {"--gdb-address 127.0.0.1", "--gdb PORT"}},
        {{app, "--gdb", "0", "--boards", "2"}, {"--gdb", "--boards"}},
        {{app, "--console", "some"}, {"--console some", "full or failures"}},
        {{app, "--result-cache", "no"}, {"--result-cache no", "on or off"}},
        {{app, "--timer-start", "010x"}, {"--timer-start 010x", "accepted"}},
        {{app, "--passes", "1", "--passes", "2"}, {"--passes 2", "already given", "accepted once"}},
        // Fault settings are refused when repeated, not applied twice (two flips of a bit cancel).
        {{app, "--fault", "encrypt-bit@23=0", "--fault", "encrypt-bit@23=0x0"},
         {"--fault encrypt-bit@23=0x0", "bit 0 of call 23 given twice", "accepted: each setting once"}},
        {{app, "--fault", "iv-ignored", "--fault", "iv-ignored"}, {"--fault iv-ignored", "given twice"}},
        {{app, "--fault", "ZEPC_Encrypt@3=-1", "--fault", "ZEPC_Encrypt@3=-1"},
         {"--fault ZEPC_Encrypt@3=-1", "ZEPC_Encrypt call 3 given twice"}},
        {{app, "--fault", "ZEPC_Encrypt@3=-1", "--fault", "ZEPC_Encrypt@3=-2"},
         {"--fault ZEPC_Encrypt@3=-2", "already returns -1", "one value a call"}},
        {{app, "--passes"}, {"--passes", "missing", "accepted"}},
        {{app, "--passes", "--quiet"}, {"--passes", "missing", "accepted"}},
        {{app, "--quiet=yes"}, {"--quiet=yes", "no value"}},
        {{app, "--no-such-option"}, {"--no-such-option", "no such option", "--help"}},
        {{}, {"no ELF given", "iopsim [options] ELF"}},
        {{app, app}, {"one ELF is accepted"}},
    };
    for (const Case& c : cases) {
        const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
        SCOPED_TRACE(shown);
        const Outcome o = iopsim(c.args);
        EXPECT_EQ(o.status, kExitUsage);
        EXPECT_EQ(o.out, "");
        const std::vector<std::string> lines = linesOf(o.err);
        ASSERT_EQ(lines.size(), 1u) << o.err;
        EXPECT_EQ(lines[0].rfind("iopsim: ", 0), 0u) << lines[0];
        for (const std::string& m : c.mentions) EXPECT_NE(lines[0].find(m), std::string::npos) << m << ": " << lines[0];
    }
    // What is accepted runs: a value with =, a large but sane timeout, 0 for "none", hex seeds.
    const Outcome ok = iopsim({app, "--passes=1", "--timeout", "86400", "--duration", "0", "--max-instructions", "0",
                               "--seed", "0xeab53e865f8012b7", "--boards", "1", "--quiet"});
    EXPECT_EQ(ok.status, kExitOk) << ok.err;
    EXPECT_EQ(ok.out, onePass());
}

// --result-cache reaches the board's service settings; on by default.
TEST(IopsimCommandLine, ResultCacheSettingReachesTheService) {
    const std::string app = applicationElf();
    for (const auto& [args, on] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{app}, true}, {{"--result-cache", "off", app}, false}, {{"--result-cache=on", app}, true}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        const ParsedCommandLine parsed = parseCommandLine(args);
        ASSERT_TRUE(parsed.options) << parsed.err;
        EXPECT_EQ(parsed.options->config.crypto.resultCache, on);
    }
}

// Passes are counted at doKeyGenTest: an ELF without its symbol cannot honour a pass limit or a soak.
TEST_F(IopsimCli, StrippedElfRefusesPassLimitAndSoak) {
    const fs::path stripped = dir / "stripped.elf";
    const std::string strip = fmt::format("arm-none-eabi-objcopy --strip-all {} {}", applicationElf(), stripped.string());
    ASSERT_EQ(std::system(strip.c_str()), 0) << strip;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--passes", "5"}, std::vector<std::string>{"--duration", "1"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> full = args;
        full.push_back(stripped.string());
        const Outcome o = iopsim(full);
        EXPECT_EQ(o.status, kExitUsage);
        EXPECT_EQ(o.out, "");
        const std::vector<std::string> lines = linesOf(o.err);
        ASSERT_EQ(lines.size(), 1u) << o.err;
        EXPECT_NE(lines[0].find(args[0] + " " + args[1]), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("doKeyGenTest"), std::string::npos) << lines[0];
    }
    // A bound that does not count passes still runs it.
    const Outcome o = iopsim({"--max-instructions", "300000", stripped.string()});
    EXPECT_EQ(o.status, kExitBudget) << o.err;
    EXPECT_EQ(o.out.rfind("after gen cert err = 0\n", 0), 0u) << o.out;
}

// --help reads as a manual: the options with what they take, none of a parser's type names.
// The running guide shows it whole, so the two cannot drift apart.
TEST_F(IopsimCli, HelpIsAManualAndTheReadmeShowsIt) {
    const Outcome help = iopsim({"--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_EQ(help.err, "");
    for (const char* option : {"--passes N", "--timeout SECONDS", "--duration SECONDS", "--seed N", "--fault SPEC",
                               "--console MODE", "--trace FILE", "--count WHAT", "--profile FILE", "--boards N",
                               "--gdb PORT", "--version", "Exit status"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    for (const char* jargon : {"UINT", "TEXT", " INT", "INT:", "[1 - 1024]", "FLOAT", "REQUIRED", "Positionals"})
        EXPECT_EQ(help.out.find(jargon), std::string::npos) << jargon << " in:\n" << help.out;
    for (const std::string& line : linesOf(help.out)) EXPECT_LE(line.size(), 100u) << line;

    // -h: the common options in a terminal's 80 columns, each one --help explains too.
    const Outcome brief = iopsim({"-h"});
    EXPECT_EQ(brief.status, kExitOk);
    EXPECT_LT(linesOf(brief.out).size(), linesOf(help.out).size() / 2) << brief.out;
    for (const std::string& line : linesOf(brief.out)) EXPECT_LE(line.size(), 80u) << line;
    for (const char* option : {"--passes N", "--timeout SECONDS", "--fault SPEC", "--campaign [SET]", "--trace FILE",
                               "--junit FILE", "--gdb PORT", "-q, --quiet", "--help"}) {
        EXPECT_NE(brief.out.find(option), std::string::npos) << option << " missing from -h";
        EXPECT_NE(help.out.find(option), std::string::npos) << option << " missing from --help";
    }

    const std::string guide = slurp(fs::path(IOP_SOURCE_DIR) / "docs/running.md");
    EXPECT_NE(guide.find("```\n" + help.out + "```\n"), std::string::npos)
        << "docs/running.md's --help block differs from iopsim --help";
}

TEST_F(IopsimCli, VersionNamesIopsimUnicornAndOpenSsl) {
    const Outcome o = iopsim({"--version"});
    EXPECT_EQ(o.status, kExitOk);
    const std::vector<std::string> lines = linesOf(o.out);
    ASSERT_EQ(lines.size(), 3u) << o.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(iopsim \d+\.\d+\.\d+)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Unicorn 2\.\d+\.\d+)"))) << lines[1];
    EXPECT_EQ(lines[2].rfind("OpenSSL 3.", 0), 0u) << lines[2];
}

// The failure verdict is named in the summary, and --console failures keeps only the lines that
// matter, each after its pass and iteration, while counting the same.
TEST_F(IopsimCli, FailuresAreNamedInTheSummaryAndKeptByTheFailuresConsole) {
    const std::string app = applicationElf();
    const Outcome full = iopsim({app, "--passes", "1", "--fault", "iv-ignored"});
    const Outcome kept = iopsim({app, "--passes", "1", "--fault", "iv-ignored", "--console", "failures"});
    EXPECT_EQ(full.status, kExitFailuresReported);
    EXPECT_EQ(kept.status, kExitFailuresReported);
    EXPECT_NE(full.err.find("failure lines 20;"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("status 8: the application reported failures"), std::string::npos) << full.err;
    const std::regex memory("peak memory [0-9.]+ MiB");
    EXPECT_EQ(std::regex_replace(kept.err, memory, "peak memory M"), std::regex_replace(full.err, memory, "peak memory M"))
        << "the counts and the summary do not depend on what the console keeps";
    std::string expected;
    for (const std::string& line : linesOf(full.out))
        if (line.find("FAIL") != std::string::npos || line == "PPC fail") expected += line + "\n";
    EXPECT_EQ(linesOf(expected).size(), 20u);
    // A "PPC fail" prints no iteration of its own: it is the one its generated-keys line then names.
    std::string prefixed;
    for (int iter = 0; iter < 10; ++iter)
        prefixed += fmt::format("pass 1, iter {0}: PPC fail\npass 1, iter {0}: Shared key computation FAIL, generated "
                                "keys, iter = {0}\n",
                                iter);
    EXPECT_EQ(kept.out, prefixed);
    std::string unprefixed;
    for (const std::string& line : linesOf(kept.out)) unprefixed += line.substr(line.find(": ") + 2) + "\n";
    EXPECT_EQ(unprefixed, expected);

    // The error rule's line and exit's line are kept too, with the failing certificate's result (the
    // third certificate: iteration 1's first).
    const Outcome stopped =
        iopsim({app, "--fault", "ZEPC_GenerateCertificateWithRandoms@3=-1017", "--console", "failures"});
    EXPECT_EQ(stopped.status, kExitAppFailed);
    EXPECT_EQ(stopped.out,
              "pass 1, iter 1: after gen cert err = -1017\npass 1: FAIL: error in ZEPC call\npass 1: exit(-1) called\n");
    // In a later pass the iterations count from 0 again: shared key 43 is pass 2's third (imported
    // keys iteration 1), encryptions 83 and 95 are pass 2's first test encryptions of iterations 0 and 3.
    const Outcome later = iopsim({app, "--passes", "2", "--fault", "shared-bit@43=0", "--fault", "encrypt-bit@83=0",
                                  "--fault", "encrypt-bit@95=0", "--console", "failures", "-q"});
    EXPECT_EQ(later.out,
              "pass 2, iter 1: Shared key computation, imported keys FAIL, iter = 1\n"
              "pass 2, iter 0: PPC fail\n"
              "pass 2, iter 0: Shared key computation FAIL, generated keys, iter = 0\n"
              "pass 2, iter 3: PPC fail\n"
              "pass 2, iter 3: Shared key computation FAIL, generated keys, iter = 3\n");
    const Outcome healthy = iopsim({app, "--passes", "1", "--console", "failures"});
    EXPECT_EQ(healthy.status, kExitOk);
    EXPECT_EQ(healthy.out, "");
    EXPECT_NE(healthy.err.find("status 0: no failure seen"), std::string::npos) << healthy.err;
}

// A trace that cannot be written ends the run with status 7 and one line naming the file and the
// error; so does one that cannot be opened.
TEST_F(IopsimCli, TraceWriteErrorsEndTheRunWithStatusSeven) {
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"/dev/full", "writing failed: No space left on device"},
        {"/proc/version", "writing failed: Input/output error"},
        {(dir / "no-dir" / "t.jsonl").string(), "cannot be opened for writing: No such file or directory"},
    };
    for (const Case& c : cases) {
        if (!fs::exists(fs::path(c.path).parent_path())) continue;
        SCOPED_TRACE(c.path);
        for (const bool quiet : {false, true}) {
            std::vector<std::string> args = {applicationElf(), "--passes", "1", "--trace", c.path};
            if (quiet) args.push_back("--quiet");
            const Outcome o = iopsim(args);
            EXPECT_EQ(o.status, kExitHostError) << o.err;
            const std::string line = fmt::format("iopsim: --trace {}: {}\n", c.path, c.error);
            EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
            if (quiet) {
                EXPECT_EQ(o.err, line + fmt::format("iopsim: status {}: {}\n", kExitHostError,
                                                    exitStatusMeaning(kExitHostError)));
            }
        }
    }
    // The run ends at the error instead of running on.
    const Outcome o = iopsim({applicationElf(), "--trace", "/dev/full"});
    EXPECT_EQ(o.status, kExitHostError);
    EXPECT_NE(o.err.find("stopped: host error; passes 0"), std::string::npos) << o.err;

    // Runs so short that the error shows only as the trace is closed, after the board is gone (a
    // fleet's board, and a board that waited for a debugger until its timeout).
    for (const std::vector<std::string>& stop :
         {std::vector<std::string>{"--max-instructions", "100"}, {"--gdb", "0", "--timeout", "0.2"}}) {
        SCOPED_TRACE(stop[0]);
        std::vector<std::string> args = {applicationElf(), "--trace", "/dev/full"};
        args.insert(args.end(), stop.begin(), stop.end());
        const Outcome closing = iopsim(args);
        EXPECT_EQ(closing.status, kExitHostError) << closing.err;
        EXPECT_NE(closing.err.find("iopsim: --trace /dev/full: writing failed: No space left on device\n"),
                  std::string::npos)
            << closing.err;
    }
}

// The summary names the semihosting exit reason (ARM's ADP_Stopped_* codes) and, for an
// application exit, gives its subcode as the status.
TEST_F(IopsimCli, SemihostingExitNamesItsReason) {
    struct Case {
        const char* prog;
        const char* stop;
        int status;
    };
    const Case cases[] = {
        {"exit_reason_prog", "stopped: semihosting exit ADP_Stopped_RunTimeErrorUnknown (0x20023);", kExitAppFailed},
        {"exit_extended_prog", "stopped: semihosting exit ADP_Stopped_ApplicationExit (0x20026) with status 3;",
         kExitAppFailed},
        {"emulator_speed_bare", "stopped: semihosting exit ADP_Stopped_ApplicationExit (0x20026) with status 0;",
         kExitOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prog);
        const Outcome o = iopsim({targetElf(c.prog)});
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.stop), std::string::npos) << o.err;
    }
}

// Seeds are 64-bit: the trace writes them as hex text, which every JSON reader keeps exactly.
TEST_F(IopsimCli, TraceKeepsTheSeedExactly) {
    const fs::path trace = dir / "t.jsonl";
    const Outcome o = iopsim({applicationElf(), "--passes", "1", "--seed", "16912492722508534455", "--trace",
                              trace.string(), "--quiet"});
    EXPECT_EQ(o.status, kExitOk) << o.err;
    std::ifstream in(trace);
    std::string first;
    std::getline(in, first);
    const nlohmann::json start = nlohmann::json::parse(first);
    EXPECT_EQ(start["ev"], "start");
    EXPECT_EQ(start["seed"], "0xeab53e865f8012b7") << first;
    // Rerunning from the trace's seed gives the same trace.
    const fs::path again = dir / "again.jsonl";
    iopsim({applicationElf(), "--passes", "1", "--seed", start["seed"].get<std::string>(), "--trace", again.string(),
            "--quiet"});
    EXPECT_TRUE(slurp(trace) == slurp(again));
}

TEST_F(IopsimCli, StandardOutputIsTheApplicationsConsoleAlone) {
    const Outcome o = iopsim({applicationElf(), "--passes", "1"});
    EXPECT_EQ(o.status, kExitOk);
    EXPECT_EQ(o.out, onePass());
    EXPECT_NE(o.err.find("pass limit"), std::string::npos) << o.err;
}

// Arguments a newcomer gets wrong, each refused naming what is missing or meant, not the error a
// parser meets later (an ELF read as a set, a set read as an ELF, a stripped ELF).
TEST_F(IopsimCli, MisleadingArgumentsAreNamedForWhatIsMissing) {
    const std::string app = applicationElf();
    const std::string set = (dir / "my.set").string(), notes = (dir / "notes.txt").string();
    std::ofstream(set) << "iv-ignored\n";
    std::ofstream(notes) << "some notes\n";
    // Another build of the application: the same program, another digest.
    const std::string other = (dir / "other.elf").string();
    fs::copy_file(app, other);
    std::ofstream(other, std::ios::app | std::ios::binary) << '\0';
    const std::string saved = (dir / "saved.board").string();
    ASSERT_EQ(iopsim({app, "--passes", "1", "--save-at", "0", saved, "-q"}).status, kExitOk);
    const std::string ours = (dir / "ours.json").string(), theirs = (dir / "theirs.json").string();
    ASSERT_EQ(iopsim({app, "--max-instructions", "1000", "--summary-json", ours, "-q"}).status, kExitBudget);
    ASSERT_EQ(iopsim({other, "--max-instructions", "1000", "--summary-json", theirs, "-q"}).status, kExitBudget);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"--save-at's file forgotten", {"--save-at", "3", app}, kExitUsage,
         "--save-at 3: FILE missing before the ELF " + app},
        {"--save-at's file forgotten at the end", {app, "--save-at", "3"}, kExitUsage, "--save-at 3: FILE missing"},
        {"--campaign's ELF forgotten", {"--campaign", set}, kExitUsage, "--campaign " + set + ": no ELF given"},
        {"--campaign given the ELF twice", {"--campaign", app, app}, kExitUsage,
         "--campaign " + app + ": an ELF where the set file was expected"},
        {"two --fault settings in one value", {app, "--fault", "iv-ignored shared-bit@3=0"}, kExitUsage,
         "one setting per --fault; accepted: --fault iv-ignored --fault shared-bit@3=0"},
        {"a misspelt option", {app, "--pases", "2"}, kExitUsage, "--pases: no such option; did you mean --passes?"},
        {"a misspelt service", {app, "--fault", "ZEPC_Encrpyt@1=0"}, kExitUsage, "(did you mean ZEPC_Encrypt?)"},
        {"a misspelt fault form", {app, "--fault", "shared-bits@1=0"}, kExitUsage, "(did you mean shared-bit?)"},
        {"--resume with a program of no passes", {targetElf("spin_prog"), "--resume", saved}, kExitUsage,
         "another ELF: the file's has SHA-256"},
        {"--resume with another build", {other, "--resume", saved}, kExitUsage, "another ELF: the file's has SHA-256"},
        {"--merge-summaries of two ELFs", {"--merge-summaries", ours, theirs}, kExitUsage, "another ELF (elfSha256"},
        {"the link map given as the ELF", {fs::path(app).replace_extension(".map").string()}, kExitElfRefused,
         "(the file is a GNU ld link map (the ELF is the .elf file beside it))"},
        {"a text file given as the ELF", {notes}, kExitElfRefused, "(the file is text)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = iopsim(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("doKeyGenTest"), std::string::npos) << "the stripped-ELF text hides the cause: " << o.err;
    }
}

TEST_F(IopsimCli, RefusalsPrintOneLineNamingTheProblem) {
    const fs::path notElf = dir / "notes.elf";
    std::ofstream(notElf) << "this is no ELF file\n";
    const std::string missing = (dir / "missing.elf").string();
    const std::string app = applicationElf();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> mentions;  // what the line must name
    };
    const Case cases[] = {
        {"missing file", {missing}, {missing, "cannot be opened"}},
        {"not an ELF", {notElf.string()}, {notElf.string(), "magic"}},
        {"bad --fault", {app, "--fault", "ZEPC_Encrypt=5"}, {"--fault", "ZEPC_Encrypt=5", "accepted"}},
        {"bad --timer-start", {app, "--timer-start", "12abc"}, {"--timer-start", "12abc", "accepted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = iopsim(c.args);
        const std::vector<std::string> lines = linesOf(o.err);
        ASSERT_EQ(lines.size(), 1u) << o.err;
        for (const std::string& m : c.mentions) EXPECT_NE(lines[0].find(m), std::string::npos) << m << ": " << lines[0];
    }
}

// A saved board and a campaign set are opened as the ELF is: a FIFO with no writer is not waited
// for, /dev/zero is not read, a directory is named as one.
TEST_F(IopsimCli, InputFilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> files[] = {
        {fifo, "a FIFO"}, {"/dev/zero", "a character device"}, {dir.string(), "a directory"}};
    struct Input {
        std::string option, what;
        std::vector<std::string> rest;  // what the option needs beside the file
    };
    const Input inputs[] = {{"--resume", "the file", {applicationElf()}},
                            {"--campaign", "the set file", {applicationElf()}},
                            {"--campaign-baseline", "the file", {"--campaign", applicationElf()}},
                            {"--merge-summaries", "the file", {}}};
    for (const auto& [option, what, rest] : inputs) {
        for (const auto& [path, kind] : files) {
            SCOPED_TRACE(option + " " + path);
            std::vector<std::string> args{option, path};
            args.insert(args.end(), rest.begin(), rest.end());
            const Outcome o = iopsim(args);
            EXPECT_EQ(o.status, kExitUsage);
            EXPECT_EQ(o.err, fmt::format("iopsim: {} {}: {} is {}, accepted: a regular file\n", option, path, what, kind));
        }
    }
}

// Console bytes that are not UTF-8 go into every JSON output escaped, nothing lost: the text with
// U+FFFD where they were, and the exact bytes in hex beside it.
TEST_F(IopsimCli, ConsoleBytesThatAreNoUtf8ReachEveryJsonOutputWhole) {
    const std::string elf = targetElf("console_bytes_prog");
    const std::string trace = (dir / "t.jsonl").string(), saved = (dir / "s.board").string();
    const Outcome run = iopsim({elf, "--passes", "3", "--trace", trace});
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(run.out, "\xff" "0\n\xff\xff\xff");
    std::vector<nlohmann::json> hosts;
    for (const std::string& line : linesOf(slurp(trace))) {
        const nlohmann::json ev = nlohmann::json::parse(line);
        if (ev["ev"] == "host") hosts.push_back(ev);
    }
    ASSERT_EQ(hosts.size(), 4u);
    EXPECT_EQ(hosts[0]["text"], "\ufffd" "0\n");
    EXPECT_EQ(hosts[0]["textHex"], "ff300a");
    EXPECT_EQ(hosts[1]["text"], "\ufffd");
    EXPECT_EQ(hosts[1]["textHex"], "ff");
    EXPECT_EQ(jsonText(hosts[1], "text"), "\xff");

    // Saved with the byte in the console's unfinished line, and resumed to the same end.
    const Outcome saving = iopsim({elf, "--passes", "3", "--save-at", "1", saved});
    ASSERT_EQ(saving.status, kExitOk) << saving.err;
    EXPECT_EQ(saving.out, run.out);
    const Outcome resumed = iopsim({elf, "--passes", "3", "--resume", saved});
    ASSERT_EQ(resumed.status, kExitOk) << resumed.err;
    EXPECT_EQ(resumed.out, "\xff\xff");
    // The stop, passes, instructions as the uninterrupted run's, its passes said to count from its start.
    std::string uninterrupted = linesOf(run.err).front();
    uninterrupted.insert(uninterrupted.find("; failure lines"), " (from the start of the saved run; 1 before the resume)");
    EXPECT_EQ(linesOf(resumed.err).front(), uninterrupted);

    // A campaign's first differing line holds the byte too.
    const fs::path set = dir / "c.set", rows = dir / "c.jsonl";
    std::ofstream(set) << "ZEP_SetThreadPriority@2=-1\n";  // call 1 is the start-up's
    const Outcome campaign = iopsim({"--campaign", set.string(), "--campaign-json", rows.string(), elf});
    ASSERT_EQ(campaign.status, kExitOk) << campaign.err;
    const std::vector<std::string> lines = linesOf(slurp(rows));
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json row = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(row["firstLine"]["text"], "\ufffd-1");
    EXPECT_EQ(row["firstLine"]["textHex"], "ff2d31");
}

TEST_F(IopsimCli, GuestFaultNamesPcFunctionAndRegistersEvenWhenQuiet) {
    const std::string elf = targetElf("busfault_byte_prog");
    const LoadResult loaded = loadElfFile(elf);
    ASSERT_TRUE(std::holds_alternative<Image>(loaded));
    const Symbol* main = std::get<Image>(loaded).find("main");
    ASSERT_NE(main, nullptr);

    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        std::vector<std::string> args = {elf};
        if (quiet) args.push_back("--quiet");
        const Outcome o = iopsim(args);
        EXPECT_EQ(o.status, kExitGuestFault);
        EXPECT_EQ(o.out, "");
        std::smatch m;
        const std::regex faultLine(R"((^|\n)iopsim: fault: [^\n]*0x0d8000e0[^\n]* at pc 0x([0-9a-f]{8}) in main\n)");
        ASSERT_TRUE(std::regex_search(o.err, m, faultLine)) << o.err;
        const uint32_t pc = uint32_t(std::stoul(m[2], nullptr, 16));
        EXPECT_GE(pc, main->value);
        EXPECT_LT(pc, main->value + main->size);
        // The registers follow, r0 to r15 and cpsr.
        for (const char* reg : {"r0", "r7", "r12", "sp", "lr", "cpsr"})
            EXPECT_TRUE(std::regex_search(o.err, std::regex(fmt::format(R"((^|\s){} 0x[0-9a-f]{{8}}(\s|$))", reg))))
                << reg << " missing in:\n" << o.err;
        EXPECT_TRUE(std::regex_search(o.err, std::regex(R"(lr 0x[0-9a-f]{8}\s+pc 0x[0-9a-f]{8}\n)"))) << o.err;
    }
}

TEST_F(IopsimCli, TimeoutEndsAProgramThatNeverStops) {
    const Outcome o = iopsim({targetElf("spin_prog"), "--timeout", "0.5"});
    EXPECT_EQ(o.status, kExitTimeout);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("timeout"), std::string::npos) << o.err;
    // A sanity bound, not a speed goal: the watchdog fired instead of the run going on.
    EXPECT_LT(o.seconds, 30.0);
}

TEST_F(IopsimCli, SameOptionsGiveTheSameTraceAndConsole) {
    const std::string app = applicationElf();
    const fs::path first = dir / "first.jsonl", second = dir / "second.jsonl";
    const Outcome a = iopsim({app, "--passes", "1", "--trace", first.string()});
    const Outcome b = iopsim({app, "--passes", "1", "--trace", second.string()});
    EXPECT_EQ(a.status, kExitOk) << a.err;
    EXPECT_EQ(b.status, kExitOk) << b.err;
    const std::string trace = slurp(first);
    EXPECT_GT(linesOf(trace).size(), 100u) << "the trace is nearly empty";
    EXPECT_TRUE(trace == slurp(second)) << "two runs with the same options gave different traces";
    EXPECT_EQ(a.out, b.out);
}

// The trace opens with the settings that make the run, so another seed or fault shows there.
// The trace's docs show one jq query that lists the console lines: run as written, it gives each
// line of the console whole, after its pass and the iteration the line names.
TEST_F(IopsimCli, TheDocumentedJqQueryListsTheConsoleLines) {
    std::string query;
    for (const fs::path doc : {"README.md", "docs/trace.md"}) {
        if (!fs::exists(fs::path(IOP_SOURCE_DIR) / doc)) continue;
        for (const std::string& line : linesOf(slurp(fs::path(IOP_SOURCE_DIR) / doc)))
            if (line.starts_with("jq -r 'select(.ev == \"console\")"))
                query = line.substr(7, line.rfind('\'') - 7);
    }
    ASSERT_FALSE(query.empty()) << "no jq -r 'select(.ev == \"console\") ...' line in the docs";
    const fs::path trace = dir / "trace.jsonl", listed = dir / "listed";
    const Outcome run = iopsim({applicationElf(), "--passes", "1", "--trace", trace.string(), "-q"});
    ASSERT_EQ(run.status, kExitOk) << run.err;
    pid_t jq = spawnChild({"jq", "-r", query, trace.string()}, {.out = listed, .searchPath = true});
    ASSERT_EQ(waitChild(jq, std::chrono::seconds(60)), 0) << "jq (scripts/install-deps.sh installs it)";
    std::string want;
    for (const std::string& line : linesOf(onePass())) {
        const std::optional<uint32_t> iteration = iterationOf(line);
        want += fmt::format("1\t{}\t{}\n", iteration ? std::to_string(*iteration) : "", line);
    }
    EXPECT_EQ(slurp(listed), want);
}

TEST_F(IopsimCli, AnotherSeedGivesAnotherTrace) {
    const std::string app = applicationElf();
    const fs::path standard = dir / "standard.jsonl", seeded = dir / "seeded.jsonl";
    const Outcome a = iopsim({app, "--passes", "1", "--trace", standard.string()});
    const Outcome b = iopsim({app, "--passes", "1", "--seed", "7", "--trace", seeded.string()});
    EXPECT_EQ(a.status, kExitOk) << a.err;
    EXPECT_EQ(b.status, kExitOk) << b.err;
    EXPECT_EQ(b.out, onePass()) << "the application passes whatever the seed";
    EXPECT_FALSE(slurp(standard) == slurp(seeded)) << "--seed left no mark in the trace";
}

TEST_F(IopsimCli, QuietCleanRunPrintsNothingOnStandardError) {
    const Outcome o = iopsim({applicationElf(), "--passes", "1", "--quiet"});
    EXPECT_EQ(o.status, kExitOk);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, onePass());
}

// -q in every mode: nothing for a clean run, and for one that fails the line that names its status
// (with the faults and errors before it), so a quiet CI log still says why it failed.
TEST_F(IopsimCli, QuietSaysOnlyWhyARunFailed) {
    const std::string app = applicationElf();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string lastLine;  // "" for none at all
    };
    const Case cases[] = {
        {"a clean run that counts", {app, "--passes", "1", "--count", "doKeyGenTest", "-q"}, kExitOk, ""},
        {"failure lines", {app, "--passes", "1", "--fault", "iv-ignored", "-q"}, kExitFailuresReported,
         fmt::format("iopsim: status {}: {}", kExitFailuresReported, exitStatusMeaning(kExitFailuresReported))},
        {"a fleet's failure lines", {app, "--passes", "1", "--boards", "2", "--fault", "iv-ignored", "-q"},
         kExitFailuresReported,
         fmt::format("iopsim: status {}: {}", kExitFailuresReported, exitStatusMeaning(kExitFailuresReported))},
        {"an instruction budget", {app, "--max-instructions", "1000", "-q"}, kExitBudget,
         fmt::format("iopsim: status {}: {}", kExitBudget, exitStatusMeaning(kExitBudget))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = iopsim(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.lastLine.empty()) {
            EXPECT_EQ(o.err, "");
            continue;
        }
        const std::vector<std::string> lines = linesOf(o.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine) << o.err;
        EXPECT_EQ(o.err.find("peak memory"), std::string::npos) << "no summary under -q: " << o.err;
    }
}

}  // namespace
}  // namespace iop::testing
