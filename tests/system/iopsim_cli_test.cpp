// The iopsim program as a user runs it: exit statuses, what goes to standard output and what to
// standard error, fault reports, repeatable traces and --quiet.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "board_harness.h"

extern char** environ;

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // the exit status, or -1 when the program did not exit normally
    std::string out, err;
    double seconds = 0;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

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
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv = {IOPSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        Outcome o;
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, IOPSIM_PATH, &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << IOPSIM_PATH << ": " << std::strerror(rc);
            return o;
        }
        int wstatus = 0;
        const auto deadline = start + std::chrono::seconds(120);
        while (waitpid(pid, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                ADD_FAILURE() << "iopsim did not stop within 120 s; killed";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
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

TEST_F(IopsimCli, StandardOutputIsTheApplicationsConsoleAlone) {
    const Outcome o = iopsim({applicationElf(), "--passes", "1"});
    EXPECT_EQ(o.status, kExitOk);
    EXPECT_EQ(o.out, onePass());
    EXPECT_NE(o.err.find("pass limit"), std::string::npos) << o.err;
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
        {"missing file", {missing}, {missing, "cannot open"}},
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

}  // namespace
}  // namespace iop::testing
