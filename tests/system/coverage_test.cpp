// Guest code coverage: the branch decoder, the recorder fed block by block, and iopsim --coverage
// end to end, read back through lcov and genhtml: the application's healthy path is hit and its
// error rule is not, until a failing call makes it run; boards add up.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "board_harness.h"
#include "support/child_process.h"
#include "sim/analysis/coverage.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

TEST(CoverageDecode, ConditionalBranchesOfBothStates) {
    struct ThumbCase {
        uint16_t insn;
        bool branch;
        const char* what;
    };
    const ThumbCase thumb[] = {
        {0xD0FE, true, "beq"},      {0xD31D, true, "bcc"},        {0xDDFF, true, "ble"},
        {0xDE00, false, "udf"},     {0xDFAB, false, "svc 0xab"},  {0xE7FE, false, "b"},
        {0x4770, false, "bx lr"},   {0xF000, false, "bl prefix"}, {0xBDF0, false, "pop {.., pc}"},
    };
    for (const ThumbCase& c : thumb) EXPECT_EQ(isConditionalBranchThumb(c.insn), c.branch) << c.what;

    struct ArmCase {
        uint32_t insn;
        bool branch;
        const char* what;
    };
    const ArmCase arm[] = {
        {0x0A000001, true, "beq"},           {0x1B000010, true, "blne"},
        {0xEA000001, false, "b"},            {0xEB000001, false, "bl"},
        {0x012FFF1E, true, "bxeq lr"},       {0xE12FFF1E, false, "bx lr"},
        {0x112FFF33, true, "blxne r3"},      {0x08BD8010, true, "ldmeqfd sp!, {r4, pc}"},
        {0x08BD0010, false, "ldmeqfd sp!, {r4}"}, {0x0595F000, true, "ldreq pc, [r5]"},
        {0x0595E000, false, "ldreq lr, [r5]"},    {0x11A0F00E, true, "movne pc, lr"},
        {0x1282F004, true, "addne pc, r2, #4"},   {0x0150000F, false, "cmpeq r0, pc"},
        {0x00000090, false, "muleq r0, r0, r0"},  {0xF57FF01F, false, "unconditional space"},
    };
    for (const ArmCase& c : arm) EXPECT_EQ(isConditionalBranchArm(c.insn), c.branch) << c.what;
}

// A code range of 0x100 bytes at 0x1000 with one conditional branch at 0x1010 (falls through to
// 0x1012) and one at 0x1040 (to 0x1044, ARM).
class Recorder : public ::testing::Test {
protected:
    std::shared_ptr<const CoverageMap> map =
        std::make_shared<CoverageMap>(0x1000, 0x100, std::vector<CondBranch>{{0x1010, 0x1012}, {0x1040, 0x1044}});
    CoverageRecorder rec{map};
    uint64_t hits(uint32_t addr, const CoverageCounts& c) { return c.halfwords[(addr - 0x1000) / 2]; }
};

TEST_F(Recorder, BlocksCountTheirInstructionsAndTheNextBlockTellsTheBranchOutcome) {
    rec.block(0x1000, 0x12);  // ends in the branch at 0x1010
    rec.block(0x1012, 0x10);  // fell through: not taken
    rec.block(0x1000, 0x12);
    rec.block(0x1080, 0x04);  // elsewhere: taken
    rec.block(0x1000, 0x12);
    rec.block(0x1080, 0x04);
    rec.block(0x1030, 0x14);  // ends in the ARM branch at 0x1040
    rec.block(0x1044, 0x04);
    rec.block(0x5000, 0x10);  // outside the code: ignored
    const CoverageCounts c = rec.counts();
    EXPECT_EQ(hits(0x1000, c), 3u);
    EXPECT_EQ(hits(0x1010, c), 3u);
    EXPECT_EQ(hits(0x1012, c), 1u);
    EXPECT_EQ(hits(0x1022, c), 0u);
    EXPECT_EQ(hits(0x1082, c), 2u);
    EXPECT_EQ(hits(0x1084, c), 0u);
    EXPECT_EQ(c.branches[0], (std::array<uint64_t, 2>{2, 1}));
    EXPECT_EQ(c.branches[1], (std::array<uint64_t, 2>{0, 1}));
}

TEST_F(Recorder, ABlockTakenBackAndABlockSeenWithAnotherSize) {
    rec.block(0x1000, 0x12);
    rec.block(0x1080, 0x04);  // a debugger stopped before it ran
    rec.undoLast();
    rec.block(0x1012, 0x02);  // resumed: the branch fell through after all
    rec.block(0x1014, 0x02);  // single steps see shorter blocks at the same addresses
    rec.block(0x1014, 0x0C);
    CoverageCounts c = rec.counts();
    EXPECT_EQ(hits(0x1080, c), 0u);
    EXPECT_EQ(c.branches[0], (std::array<uint64_t, 2>{0, 1}));
    EXPECT_EQ(hits(0x1014, c), 2u);
    EXPECT_EQ(hits(0x101E, c), 1u);

    // Counts of another run add up.
    CoverageRecorder other{map};
    other.block(0x1000, 0x12);
    other.block(0x1090, 0x02);
    c.add(other.counts());
    EXPECT_EQ(hits(0x1000, c), 2u);
    EXPECT_EQ(c.branches[0], (std::array<uint64_t, 2>{1, 1}));
}

// Runs a command through the shell; the exit status, or -1 when it did not exit.
int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One source file's record of a tracefile.
struct FileRecord {
    std::string path;                                   // SF
    std::map<int, uint64_t> lines;                      // DA
    std::map<std::string, uint64_t> functions;          // FNDA
    std::map<int, std::vector<std::string>> branches;   // BRDA outcomes per line, in order
};

std::map<std::string, FileRecord> parseTracefile(const std::string& text) {
    std::map<std::string, FileRecord> files;
    FileRecord* current = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SF:", 0) == 0) {
            current = &files[fs::path(line.substr(3)).filename().string()];
            current->path = line.substr(3);
        }
        if (!current) continue;
        int n = 0;
        unsigned long long count = 0;
        char name[512];
        if (std::sscanf(line.c_str(), "DA:%d,%llu", &n, &count) == 2) current->lines[n] = count;
        if (std::sscanf(line.c_str(), "FNDA:%llu,%511s", &count, name) == 2) current->functions[name] = count;
        if (line.rfind("BRDA:", 0) == 0) {
            int block = 0, branch = 0;
            char taken[32];
            if (std::sscanf(line.c_str(), "BRDA:%d,%d,%d,%31s", &n, &block, &branch, taken) == 4)
                current->branches[n].push_back(taken);
        }
    }
    return files;
}

// The application's source, line by line (1-based), to find the lines a check is about by text.
// The firmware is built from this very tree, and the tracefile's paths are relative to it.
std::vector<std::string> sourceLines(const std::string& path) {
    std::vector<std::string> lines{""};
    std::istringstream in(slurp(fs::path(IOP_SOURCE_DIR) / path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int lineWith(const std::vector<std::string>& source, const std::string& text, int from = 1) {
    for (int i = from; i < int(source.size()); ++i)
        if (source[i].find(text) != std::string::npos) return i;
    ADD_FAILURE() << "no line of iv_bug.cpp holds " << text;
    return 0;
}

class CoverageRun : public ::testing::Test {
protected:
    fs::path dir;
    std::vector<std::string> source;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("coverage_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // iopsim with --coverage NAME.info; the tracefile's text ("" when the run's status differs).
    // The first tracefile read gives the application's source.
    std::string covered(const std::string& name, const std::string& options, int status = 0,
                        const std::string& elf = applicationElf()) {
        const fs::path info = dir / (name + ".info");
        const int rc = shell(fmt::format("{} -q {} --coverage {} {} > /dev/null 2> {}", IOPSIM_PATH, options,
                                         info.string(), elf, (dir / (name + ".err")).string()));
        EXPECT_EQ(rc, status) << options << ": " << slurp(dir / (name + ".err"));
        if (rc != status) return "";
        std::string text = slurp(info);
        if (source.empty()) {
            const auto files = parseTracefile(text);
            if (auto it = files.find("iv_bug.cpp"); it != files.end()) source = sourceLines(it->second.path);
        }
        return text;
    }

    // The lines of the error rule's function, from its head to its closing brace.
    std::pair<int, int> errorRule() {
        const int head = lineWith(source, "void zepcCallFailed()");
        return {head, lineWith(source, "}", head)};
    }
};

TEST_F(CoverageRun, TwoHealthyPassesHitTheHealthyPathAndNotTheErrorRuleAndLcovReadsIt) {
    const std::string text = covered("healthy", "--passes 2");
    ASSERT_FALSE(text.empty());
    const fs::path info = dir / "healthy.info";

    // lcov and genhtml take it as it is.
    const fs::path summary = dir / "summary.txt";
    ASSERT_EQ(shell(fmt::format("lcov --rc lcov_branch_coverage=1 --summary {} > {} 2>&1", info.string(),
                                summary.string())),
              0)
        << slurp(summary);
    const std::string figures = slurp(summary);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(figures, m, std::regex(R"(lines\.+: ([0-9.]+)% \(([0-9]+) of ([0-9]+) lines\))")))
        << figures;
    EXPECT_GT(std::stoi(m[2]), 100);
    EXPECT_LT(std::stoi(m[2]), std::stoi(m[3]));  // the error paths and the unused runtime are not hit
    EXPECT_TRUE(std::regex_search(figures, std::regex(R"(functions\.+: [0-9.]+%)"))) << figures;
    EXPECT_TRUE(std::regex_search(figures, std::regex(R"(branches\.+: [0-9.]+%)"))) << figures;
    const fs::path html = dir / "html";
    ASSERT_EQ(shell(fmt::format("cd {} && genhtml -q --branch-coverage --demangle-cpp -o {} {} > {} 2>&1",
                                IOP_SOURCE_DIR, html.string(), info.string(), (dir / "genhtml.txt").string())),
              0)
        << slurp(dir / "genhtml.txt");
    EXPECT_TRUE(fs::exists(html / "index.html"));
    EXPECT_NE(slurp(html / "app" / "iv_bug.cpp.gcov.html").find("doKeyGenTest"), std::string::npos);

    auto files = parseTracefile(text);
    ASSERT_TRUE(files.count("iv_bug.cpp")) << text.substr(0, 400);
    const FileRecord& app = files["iv_bug.cpp"];
    EXPECT_GE(app.functions.at("doKeyGenTest"), 2u);
    EXPECT_EQ(app.functions.at("notifyPPC"), 0u);

    // Both checks of doKeyGenTest (inlined into it), line by line, up to the generated-keys failure
    // report, which a healthy pass never reaches. The imported-keys failure line is left out: its
    // printf call is the very instructions of the PASS line's (the compiler merged the two).
    const int begin = lineWith(source, "void importedKeysCheck()");
    const int end = lineWith(source, "}  // namespace", begin);
    const int failReport = lineWith(source, "printf(\"Shared key computation FAIL, generated keys");
    const int failTable = lineWith(source, "printf(\"%02x", failReport);
    const int importedFail = lineWith(source, "imported keys FAIL");
    int checked = 0;
    for (const auto& [line, hits] : app.lines) {
        if (line < begin || line > end || line == importedFail) continue;
        const bool failurePath = line >= failReport && line <= failTable;
        EXPECT_EQ(hits != 0, !failurePath) << "iv_bug.cpp:" << line << " " << source[line] << ": " << hits;
        ++checked;
    }
    EXPECT_GT(checked, 60);

    const auto [ruleBegin, ruleEnd] = errorRule();
    int ruleLines = 0;
    for (const auto& [line, hits] : app.lines)
        if (line >= ruleBegin && line <= ruleEnd) {
            EXPECT_EQ(hits, 0u) << "iv_bug.cpp:" << line << " " << source[line];
            ++ruleLines;
        }
    EXPECT_GT(ruleLines, 0);

    // The imported-keys comparison went the same way all 20 times; the loop's branch both ways.
    const std::vector<std::string>& compare = app.branches.at(lineWith(source, "memcmp(sharedKey1, sharedKey2, 20)"));
    ASSERT_EQ(compare.size(), 2u);
    EXPECT_TRUE((compare == std::vector<std::string>{"20", "0"} || compare == std::vector<std::string>{"0", "20"}))
        << compare[0] << " " << compare[1];
    EXPECT_EQ(files["exit.cpp"].functions.at("exit"), 0u);
}

TEST_F(CoverageRun, FaultsMakeTheErrorPathsRun) {
    // A failing call: the error rule and exit run, once.
    const std::string failing = covered("failing", "--passes 1 --fault ZEPC_GenerateCertificateWithRandoms@3=-1017", 1);
    ASSERT_FALSE(failing.empty());
    auto files = parseTracefile(failing);
    const auto [ruleBegin, ruleEnd] = errorRule();
    int ruleLines = 0;
    for (const auto& [line, hits] : files["iv_bug.cpp"].lines)
        if (line >= ruleBegin && line <= ruleEnd) {
            EXPECT_EQ(hits, 1u) << "iv_bug.cpp:" << line << " " << source[line];
            ++ruleLines;
        }
    EXPECT_GT(ruleLines, 0);
    EXPECT_EQ(files["exit.cpp"].functions.at("exit"), 1u);

    // A one-sided shared key in the second iteration: the comparison fails once of ten (status 8:
    // the application reported a failure).
    files = parseTracefile(covered("shared", "--passes 1 --fault shared-bit@3=0", 8));
    const std::vector<std::string>& compare =
        files["iv_bug.cpp"].branches.at(lineWith(source, "memcmp(sharedKey1, sharedKey2, 20)"));
    ASSERT_EQ(compare.size(), 2u);
    EXPECT_TRUE((compare == std::vector<std::string>{"9", "1"} || compare == std::vector<std::string>{"1", "9"}))
        << compare[0] << " " << compare[1];
}

TEST_F(CoverageRun, BoardsAddUpIntoOneTracefile) {
    // Every board of a healthy run takes the same path (only the keys differ), so two boards
    // give exactly twice every count of one.
    const auto one = parseTracefile(covered("one", "--passes 1"));
    const auto two = parseTracefile(covered("two", "--passes 1 --boards 2"));
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(one.size(), two.size());
    size_t compared = 0;
    for (const auto& [file, record] : one) {
        const FileRecord& doubled = two.at(file);
        ASSERT_EQ(record.lines.size(), doubled.lines.size()) << file;
        for (const auto& [line, hits] : record.lines) {
            EXPECT_EQ(doubled.lines.at(line), 2 * hits) << file << ":" << line;
            compared += hits != 0;
        }
        for (const auto& [name, hits] : record.functions) EXPECT_EQ(doubled.functions.at(name), 2 * hits) << name;
        for (const auto& [line, outcomes] : record.branches)
            for (size_t i = 0; i < outcomes.size(); ++i)
                if (outcomes[i] != "-") {
                    EXPECT_EQ(std::stoull(doubled.branches.at(line)[i]), 2 * std::stoull(outcomes[i]))
                        << file << ":" << line;
                }
    }
    EXPECT_GT(compared, 100u);
}

TEST_F(CoverageRun, ACampaignAddsUpItsBoards) {
    // Board 0 fails a call in its second iteration (one comparison made, then the error rule),
    // board 1 has a one-sided shared key in its second iteration (ten comparisons, one failing).
    std::ofstream(dir / "set.txt") << "ZEPC_GenerateCertificateWithRandoms@3=-1017\nshared-bit@3=0\n";
    const std::string text = covered("campaign", "--campaign " + (dir / "set.txt").string());
    ASSERT_FALSE(text.empty());
    auto files = parseTracefile(text);
    const auto [ruleBegin, ruleEnd] = errorRule();
    int ruleLines = 0;
    for (const auto& [line, hits] : files["iv_bug.cpp"].lines)
        if (line >= ruleBegin && line <= ruleEnd) {
            EXPECT_EQ(hits, 1u) << "iv_bug.cpp:" << line;
            ++ruleLines;
        }
    EXPECT_GT(ruleLines, 0);
    const std::vector<std::string>& compare =
        files["iv_bug.cpp"].branches.at(lineWith(source, "memcmp(sharedKey1, sharedKey2, 20)"));
    ASSERT_EQ(compare.size(), 2u);
    EXPECT_TRUE((compare == std::vector<std::string>{"10", "1"} || compare == std::vector<std::string>{"1", "10"}))
        << compare[0] << " " << compare[1];
}

TEST_F(CoverageRun, RefusesAnElfWithoutLineTableAndAFileItCannotWrite) {
    const fs::path stripped = dir / "stripped.elf";
    if (shell(fmt::format("arm-none-eabi-objcopy --strip-debug {} {}", applicationElf(), stripped.string())) != 0)
        GTEST_SKIP() << "arm-none-eabi-objcopy is not available";
    covered("stripped", "--passes 1", 2, stripped.string());
    const std::string err = slurp(dir / "stripped.err");
    EXPECT_NE(err.find("iopsim: --coverage"), std::string::npos) << err;
    EXPECT_NE(err.find("-g"), std::string::npos) << err;

    // The map spans the code sections, which the loader does not look at: one outside the
    // executable segments (at 0, or high above RAM) is refused, not mapped.
    std::ofstream(dir / "blob") << "hostile";
    for (const char* address : {"0", "0xf0000000"}) {
        SCOPED_TRACE(address);
        const fs::path hostile = dir / fmt::format("hostile-{}.elf", address);
        ASSERT_EQ(shell(fmt::format("arm-none-eabi-objcopy --add-section .hostile={} --set-section-flags "
                                    ".hostile=alloc,code,contents,readonly --change-section-address .hostile={} {} {} "
                                    "2> /dev/null",
                                    (dir / "blob").string(), address, applicationElf(), hostile.string())),
                  0);
        covered("hostile", "--passes 1", 2, hostile.string());
        const std::string hostileErr = slurp(dir / "hostile.err");
        EXPECT_NE(hostileErr.find(fmt::format(" at 0x{:08x}+0x7 outside its executable segments "
                                              "(accepted: inside 0x10010000-",
                                              std::stoul(address, nullptr, 0))),
                  std::string::npos)
            << hostileErr;
    }

    const fs::path unwritable = dir / "no-such-dir" / "x.info";
    const int rc = shell(fmt::format("{} --passes 1 --coverage {} {} > /dev/null 2> {}", IOPSIM_PATH,
                                     unwritable.string(), applicationElf(), (dir / "w.err").string()));
    EXPECT_EQ(rc, 7);
    EXPECT_NE(slurp(dir / "w.err").find("iopsim: --coverage " + unwritable.string() + ": cannot be written"),
              std::string::npos)
        << slurp(dir / "w.err");
}

}  // namespace
}  // namespace iop::testing
