// iopsim --service: the application's checks and the fault campaign against a crypto service
// built apart from the board, the board's own service loaded the same way, the refusals of
// libraries that are no service of this interface, and the contract breaches named at the end.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_harness.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

// What one run of the program left behind. The status stays -1 when the child could not be
// started, so that such a run does not look like a successful one.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the real iopsim program as a child process and collects its exit status and output. Each
// test has its own directory for output, traces and made-up libraries.
class ServiceLibrary : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("service_library_{}_{}", info->name(), getpid());
        // Process ids are used again in time, so a directory left by a run that was killed is
        // cleared before use.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs iopsim with these arguments and waits for it to end. Each call overwrites the stdout
    // and stderr files of the one before, so both are read into the Outcome before returning.
    Outcome iopsim(const std::vector<std::string>& args) {
        const fs::path out = dir / "stdout", err = dir / "stderr";
        std::vector<std::string> argv = {IOPSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome o;
        pid_t pid = spawnChild(argv, {.out = out, .err = err});
        if (pid <= 0) {
            // ADD_FAILURE rather than an ASSERT, because the fatal macros return without a value
            // and cannot be used in a function that returns an Outcome.
            ADD_FAILURE() << "cannot start " << IOPSIM_PATH;
            return o;
        }
        // Waits at most 240 seconds. The output files are read only after this, when the child no
        // longer writes to them.
        o.status = waitChild(pid, std::chrono::seconds(240));
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

// Sets an environment variable for the children started while it lives.
struct Environment {
    // Replaces any value already set. The name is kept as a pointer, so it must outlive this
    // object; the tests pass string literals. The destructor removes the variable and does not
    // bring back an earlier value.
    Environment(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Environment() { unsetenv(name_); }
    const char* name_;
};

TEST_F(ServiceLibrary, TheChecksCatchTheExampleServicesDefect) {
    const Outcome example = iopsim({"--passes", "1", "--service", IOP_SERVICE_EXAMPLE, applicationElf()});
    EXPECT_EQ(example.status, kExitFailuresReported) << example.err;
    // Both lines are searched as one string, so they must follow each other directly and in this
    // order.
    EXPECT_NE(example.out.find("PPC fail\nShared key computation FAIL, generated keys, iter = 0\n"), std::string::npos);
    EXPECT_NE(example.err.find("LEDs 0xff"), std::string::npos) << example.err;
    // Its defect is the IV one: the console is that of the board's own service with the IV ignored.
    const Outcome ivIgnored = iopsim({"--passes", "1", "--fault", "iv-ignored", applicationElf()});
    // The two consoles must be equal in full, which shows that the example has this defect and no
    // other that the checks would print.
    EXPECT_EQ(example.out, ivIgnored.out);

    const Outcome fixed = iopsim({"--passes", "1", "--service", IOP_SERVICE_EXAMPLE_FIXED, applicationElf()});
    EXPECT_EQ(fixed.status, kExitOk) << fixed.err;
}

// Console and trace byte for byte, faults of every kind included, per board of a fleet: the loader,
// the contract checks and the fault layer change nothing a run shows. The example library built
// apart from the board gives the same bytes too (its certificates included).
TEST_F(ServiceLibrary, ALoadedServiceRunsAsTheBoardsOwn) {
    // From a run without faults to faults that ignore the IV, flip single bits or make a call
    // return an error, and last two boards at once. Every entry starts with --passes and its
    // value.
    const std::vector<std::vector<std::string>> settings = {
        {"--passes", "2"},
        {"--passes", "1", "--fault", "iv-ignored", "--fault", "encrypt-bit@24=3", "--fault", "shared-bit@3=0",
         "--fault", "shared-bit@22=100", "--fault", "ZEPC_DeleteObject@2=-1003"},
        {"--passes", "1", "--fault", "ZEPC_GenerateCertificateWithRandoms@3=-1017"},
        {"--passes", "1", "--boards", "2", "--fault", "shared-bit@1=3"},
    };
    for (const std::vector<std::string>& s : settings) {
        // The first entry has only two elements, so the size is checked before the third is read.
        const bool fleet = s.size() > 2 && s[2] == "--boards";
        SCOPED_TRACE(fmt::format("{}", fmt::join(s, " ")));
        // Runs iopsim with the current settings, on the board's own service when service is null.
        // All runs write their traces to the same path, so the traces are returned as text before
        // the next run replaces them.
        auto run = [&](const char* service) {
            std::vector<std::string> args = s;
            args.insert(args.end(), {"--trace", path("trace"), applicationElf()});
            if (service) args.insert(args.end(), {"--service", service});
            const Outcome o = iopsim(args);
            std::vector<std::string> traces;
            // A fleet writes one trace per board, with the board's number added to the name.
            for (const std::string& t : fleet ? std::vector<std::string>{"trace.0", "trace.1"} : std::vector<std::string>{"trace"})
                traces.push_back(slurp(dir / t));
            return std::make_pair(o, traces);
        };
        const auto [own, ownTraces] = run(nullptr);
        // A missing trace could otherwise pass as equal to another missing one.
        ASSERT_FALSE(ownTraces[0].empty());
        for (const char* service : {IOP_SERVICE_BUILTIN, IOP_SERVICE_EXAMPLE_FIXED}) {
            SCOPED_TRACE(service);
            const auto [loaded, loadedTraces] = run(service);
            // Compared with the board's own run and not with success, since the settings with
            // faults may end in another status.
            EXPECT_EQ(loaded.status, own.status);
            // Boards of a fleet interleave their lines as they run.
            if (!fleet) {
                EXPECT_EQ(loaded.out, own.out);
            }
            for (size_t i = 0; i < ownTraces.size(); ++i) EXPECT_TRUE(loadedTraces[i] == ownTraces[i]) << "trace " << i;
        }
    }
}

TEST_F(ServiceLibrary, TheCampaignRunsOnAnyServiceAndRefusesOneThatFailsByItself) {
    // The set has one fault per line, and what follows a # is a remark. The stream closes at the
    // end of the statement, so the file is complete before the first campaign reads it.
    std::ofstream(dir / "set") << "ZEPC_Encrypt@23=-1003\niv-ignored\nencrypt-bit@24=3\nshared-bit@3=0\n"
                                  "shared-bit@21=0   # a gap\nZEPC_GenerateCertificateWithRandoms@3=-1017\n";
    // Returns the run's outcome together with the JSON rows it wrote, read at once because the
    // next campaign uses the same file name.
    auto campaign = [&](const char* service) {
        std::vector<std::string> args = {"--campaign", path("set"), "--threads", "3", "--campaign-json", path("rows")};
        if (service) args.insert(args.end(), {"--service", service});
        args.push_back(applicationElf());
        Outcome o = iopsim(args);
        return std::make_pair(o, slurp(dir / "rows"));
    };
    const auto [own, ownRows] = campaign(nullptr);
    EXPECT_EQ(own.status, 9) << own.err;  // the shared-key gap
    const auto [fixed, fixedRows] = campaign(IOP_SERVICE_EXAMPLE_FIXED);
    // A correct service from outside must give the same verdict on each fault, the undetected one
    // included, so status, table and rows are all compared.
    EXPECT_EQ(fixed.status, own.status);
    EXPECT_EQ(fixed.out, own.out);
    EXPECT_EQ(fixedRows, ownRows);

    fs::remove(dir / "rows");
    // This service already fails with no fault set. A campaign on it could not tell a fault that
    // was caught from the service's own failure, so it must end after the reference board.
    const auto [broken, brokenRows] = campaign(IOP_SERVICE_EXAMPLE);
    EXPECT_EQ(broken.status, kExitFailuresReported);
    EXPECT_EQ(broken.out, "") << "no board of the set ran";
    const std::vector<std::string> lines = linesOf(broken.err);
    // Exactly one line is expected, and the test stops here if there is none, before lines[0] is
    // read.
    ASSERT_EQ(lines.size(), 1u) << broken.err;
    EXPECT_EQ(lines[0],
              "iopsim: --campaign: the reference board, with no fault set, reported failures (line 21: PPC fail; "
              "LEDs 0xff): the service fails the application's checks by itself; accepted: a service that passes them");
    // Set only now, so that the three campaigns above run without it. It lasts to the end of the
    // test.
    const Environment slip("ZEPC_TEST_SLIP", "past-end");
    const auto [breaking, breakingRows] = campaign(IOP_SERVICE_SLIPS);
    // A service that breaks its contract ends with a status of its own, apart from that of one
    // that fails the application's checks.
    EXPECT_EQ(breaking.status, kExitServiceBroken);
    EXPECT_EQ(breaking.out, "");
    EXPECT_EQ(breaking.err,
              "iopsim: --campaign: the reference board, with no fault set, saw the service break its contract "
              "(first: ZEPC_ExportSecretKey call 1: wrote past the end of its 20-byte output buffer); accepted: a "
              "service that keeps it\n");
}

TEST_F(ServiceLibrary, LibrariesThatAreNoServiceOfThisInterfaceAreRefusedInOneLine) {
    // The text is longer than an ELF header on purpose. The loader then gets as far as looking at
    // the header and reports it as invalid, which is the message expected below.
    std::ofstream(dir / "notes.so") << "this is no library, only a few lines of text that are longer than an ELF "
                                       "header would be\n";
    fs::create_directories(dir / "lib.so");
    // A library that loads and works. The cases that use it are therefore refused for the options
    // given with it and not for the file.
    fs::copy_file(IOP_SERVICE_BUILTIN, dir / "copy.so");
    const std::string app = applicationElf();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    };
    // Each line is the full text expected on stderr, without the leading program name and the
    // newline at the end. The paths are put in when the test runs, since they depend on the build
    // and the test directory.
    const Case cases[] = {
        {"missing", {"--service", path("missing.so")},
         "--service " + path("missing.so") + ": cannot be read: No such file or directory"},
        {"a directory", {"--service", path("lib.so")},
         "--service " + path("lib.so") + ": not a regular file; accepted: a shared library file"},
        {"a device", {"--service", "/dev/null"}, "--service /dev/null: not a regular file; accepted: a shared library file"},
        {"not a library", {"--service", path("notes.so")},
         "--service " + path("notes.so") + ": not a shared library that loads: invalid ELF header"},
        {"another version", {"--service", IOP_SERVICE_VERSION2},
         fmt::format("--service {}: interface version 2; accepted: version 1 (include/iopsim/zepc_service.h)",
                     IOP_SERVICE_VERSION2)},
        {"entry points missing", {"--service", IOP_SERVICE_PARTIAL},
         fmt::format("--service {}: missing entry points iopsim_zepc_destroy, iopsim_zepc_encrypt; accepted: a "
                     "library with all 15 of interface version 1",
                     IOP_SERVICE_PARTIAL)},
        {"a library with none", {"--service", IOPSIM_PATH},
         fmt::format("--service {}: not a shared library that loads: cannot dynamically load position-independent "
                     "executable",
                     IOPSIM_PATH)},
        {"checkpoints", {"--service", path("copy.so"), "--save-at", "1", path("b.sav")},
         "--service " + path("copy.so") +
             ": a loaded service's objects cannot be checkpointed; accepted without --save-at, --resume and --reverse"},
        {"the result cache", {"--service", path("copy.so"), "--result-cache", "off", "--passes", "1"},
         "--result-cache off: the cache is the board's own service's; accepted without --service"},
        {"running backwards", {"--gdb", "0", "--reverse", "--service", path("copy.so")},
         "--service " + path("copy.so") +
             ": a loaded service's objects cannot be checkpointed; accepted without --save-at, --resume and --reverse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(app);
        const Outcome o = iopsim(args);
        EXPECT_EQ(o.status, kExitUsage);
        // The board must not have started: a refusal leaves stdout empty.
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "iopsim: " + c.line + "\n");
    }
    // Cut short, as by a copy interrupted: refused before the loader maps pages the file lacks.
    std::ifstream whole(IOP_SERVICE_EXAMPLE, std::ios::binary);
    // Keeps the first 8192 bytes, enough for a valid ELF header whose program headers point past
    // the end of the file. Mapping such a file and touching a page beyond its end would kill the
    // process with a signal instead of giving a message.
    std::string head(8192, '\0');
    whole.read(head.data(), std::streamsize(head.size()));
    std::ofstream(dir / "short.so", std::ios::binary) << head;
    const Outcome cut = iopsim({"--service", path("short.so"), app});
    EXPECT_EQ(cut.status, kExitUsage) << cut.err;
    EXPECT_TRUE(cut.err.starts_with("iopsim: --service " + path("short.so") + ": cut short: its program header "))
        << cut.err;
    // Only the start and the end of the message are compared. The part between depends on how the
    // example library was laid out when it was built.
    EXPECT_TRUE(cut.err.ends_with(", the file has 8192; accepted: a whole library file\n")) << cut.err;
    // A name without a slash is the file of that name here, never one the loader would search for.
    const Outcome bare = iopsim({"--service", "libcrypto.so.3", app});
    EXPECT_EQ(bare.err, "iopsim: --service libcrypto.so.3: cannot be read: No such file or directory\n");
}

TEST_F(ServiceLibrary, ABreachOfTheContractIsNamedInSummaryAndTrace) {
    struct Case {
        const char* slip;
        std::string summary;  // the summary's line about it
        bool onACall;         // named on the call's kernel event, else on an event at the end
    };
    // The first slip shows during calls, so the summary gives the first of 20 breaches with its
    // call. The second can only be seen when the objects are counted at the end: 32 reported where
    // the application holds 2.
    const Case cases[] = {
        {"past-end",
         "iopsim: service contract broken 20 times; first: ZEPC_ExportSecretKey call 1: wrote past the end of its "
         "20-byte output buffer",
         true},
        {"keeps-deleted",
         "iopsim: service contract broken 1 time; first: reports 32 live objects at the end where the application "
         "holds 2",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slip);
        // Lives for one turn of the loop, so the next case starts with the variable removed and
        // then sets its own.
        const Environment slip("ZEPC_TEST_SLIP", c.slip);
        const Outcome o = iopsim({"--passes", "1", "--trace", path("trace"), "--service", IOP_SERVICE_SLIPS, applicationElf()});
        EXPECT_EQ(o.status, kExitServiceBroken);
        const std::vector<std::string> lines = linesOf(o.err);
        // Looks for a whole line, so a longer line that merely contains this text does not count.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.summary), lines.end()) << o.err;
        EXPECT_NE(o.err.find("status 10: the crypto service broke its contract"), std::string::npos) << o.err;
        std::vector<nlohmann::json> events;
        for (const std::string& l : linesOf(slurp(dir / "trace"))) events.push_back(nlohmann::json::parse(l));
        // The second case reads the last event but one, so there must be at least two.
        ASSERT_GE(events.size(), 2u);
        // Skips the 7 characters of "first: " and keeps the rest, for example
        // "ZEPC_ExportSecretKey call 1: wrote past the end of its 20-byte output buffer". The next
        // line then cuts off the call, leaving "wrote past the end of its 20-byte output buffer".
        // The breach found at the end has no call in front, so only the uncut text is used for it.
        const std::string first = c.summary.substr(c.summary.find("first: ") + 7);
        const std::string named = first.substr(first.find(": ") + 2);  // without the call
        if (c.onACall) {
            // Finds the earliest event that carries a violation, which has to be the one the
            // summary calls the first.
            const auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.contains("violation"); });
            ASSERT_NE(it, events.end());
            EXPECT_EQ((*it)["name"], "ZEPC_ExportSecretKey");
            EXPECT_EQ((*it)["violation"], named);
        } else {
            // A breach found at the end has no call to belong to, so it gets an event of its own,
            // placed just before the stop event that closes the trace.
            const nlohmann::json& end = events[events.size() - 2];
            EXPECT_EQ(end["ev"], "violation");
            EXPECT_EQ(end["text"], first);
            EXPECT_EQ(events.back()["ev"], "stop");
        }
    }
    const Environment none("ZEPC_TEST_SLIP", "no-instance");
    const Outcome o = iopsim({"--passes", "1", "--service", IOP_SERVICE_SLIPS, applicationElf()});
    // The library itself loads here, and only creating the instance fails. The status therefore
    // differs from the usage error given for libraries that are refused.
    EXPECT_EQ(o.status, kExitHostError);
    // at(0) throws when stderr is empty, so the test then fails instead of reading past the end of
    // the vector.
    EXPECT_EQ(linesOf(o.err).at(0),
              fmt::format("iopsim: --service {}: iopsim_zepc_create gave no instance for the board", IOP_SERVICE_SLIPS));
}

}  // namespace
}  // namespace iop::testing
