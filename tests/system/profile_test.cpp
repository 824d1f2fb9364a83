// The guest profile: a program with a known call tree profiled exactly (each function's own and
// inclusive instructions, its calls, the call edges, the paths), a stripped ELF profiled by
// address, and iopsim --profile end to end, read back by Debian's callgrind_annotate.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "board_harness.h"
#include "sim/analysis/profile.h"
#include "sim/analysis/profile_format.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

struct Loaded {
    std::vector<uint8_t> bytes;
    Image image;
};

const Loaded& loaded(const std::string& path) {
    static std::map<std::string, Loaded> cache;
    auto [it, added] = cache.try_emplace(path);
    if (added) {
        LoadResult r = loadElfFile(path, &it->second.bytes);
        it->second.image = std::get<Image>(r);
    }
    return it->second;
}

const Profile::Function* findFunction(const Profile& p, const std::string& name) {
    for (const Profile::Function& f : p.functions)
        if (f.name == name) return &f;
    return nullptr;
}

uint64_t selfSum(const Profile& p) {
    uint64_t sum = 0;
    for (const Profile::Function& f : p.functions) sum += f.self[kInstructions];
    return sum;
}

// The calls from caller to callee: (calls, inclusive instructions summed per call).
std::pair<uint64_t, uint64_t> edge(const Profile& p, const std::string& caller, const std::string& callee) {
    std::pair<uint64_t, uint64_t> out{0, 0};
    for (const Profile::Call& c : p.calls)
        if (p.functions[c.caller].name == caller && p.functions[c.callee].name == callee) {
            out.first += c.calls;
            out.second += c.inclusive[kInstructions];
        }
    return out;
}

// Encodings from the ARM Architecture Reference Manual (ARMv5), as GNU as assembles them.
TEST(ProfileDecode, CallsReturnsAndBranchesOfBothStates) {
    const struct {
        uint16_t insn;
        ControlFlow flow;
        const char* what;
    } thumb[] = {
        {0xF000, ControlFlow::None, "bl prefix"},  {0xF800, ControlFlow::Call, "bl suffix"},
        {0xE800, ControlFlow::Call, "blx suffix"}, {0x4798, ControlFlow::Call, "blx r3"},
        {0x4770, ControlFlow::Indirect, "bx lr"},  {0xBD10, ControlFlow::Indirect, "pop {r4, pc}"},
        {0x46F7, ControlFlow::Indirect, "mov pc, lr"}, {0x4687, ControlFlow::Indirect, "mov pc, r0"},
        {0x4686, ControlFlow::None, "mov lr, r0"}, {0xE7FE, ControlFlow::Branch, "b ."},
        {0xD0FE, ControlFlow::Branch, "beq ."},    {0xDFAB, ControlFlow::None, "svc 0xab"},
        {0xB510, ControlFlow::None, "push {r4, lr}"},
    };
    for (const auto& c : thumb) EXPECT_EQ(classifyThumb(c.insn), c.flow) << c.what;
    const struct {
        uint32_t insn;
        ControlFlow flow;
        const char* what;
    } arm[] = {
        {0xEB000000, ControlFlow::Call, "bl"},          {0x1B000000, ControlFlow::Call, "blne"},
        {0xFA000000, ControlFlow::Call, "blx imm"},     {0xE12FFF33, ControlFlow::Call, "blx r3"},
        {0xEA000000, ControlFlow::Branch, "b"},         {0xE12FFF1E, ControlFlow::Indirect, "bx lr"},
        {0xD12FFF1E, ControlFlow::Indirect, "bxle lr"}, {0xE8BD8010, ControlFlow::Indirect, "pop {r4, pc}"},
        {0xE49DF004, ControlFlow::Indirect, "pop {pc} (ldr pc, [sp], #4)"},
        {0xE1A0F00E, ControlFlow::Indirect, "mov pc, lr"}, {0xE08FF103, ControlFlow::Indirect, "add pc, pc, r3, lsl #2"},
        {0xE92D4010, ControlFlow::None, "push {r4, lr}"}, {0xE15F000E, ControlFlow::None, "cmp pc, lr"},
        {0xE6000010, ControlFlow::None, "a trap word"},
    };
    for (const auto& c : arm) EXPECT_EQ(classifyArm(c.insn), c.flow) << c.what;
}

RunSummary profiled(const std::string& elf, const Image& image, const std::function<void(BoardConfig&)>& tweak = {}) {
    std::string warning;
    auto map = ProfileMap::build(image, loaded(elf).bytes, warning);
    Trace trace;
    BoardConfig config;
    config.profile = map;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    if (tweak) tweak(config);
    Board board(image, std::move(config), trace);
    return board.run();
}

// Counts by hand from profile_tree_prog's instructions (see its header).
TEST(Profile, KnownCallTreeIsCountedExactly) {
    const std::string elf = targetElf("profile_tree_prog");
    const RunSummary s = profiled(elf, loaded(elf).image);
    ASSERT_EQ(s.reason, StopReason::Exit);
    ASSERT_TRUE(s.profile);
    const Profile& p = *s.profile;
    const struct {
        const char* name;
        uint64_t self, inclusive, calls;
    } expected[] = {
        {"fact", 14, 14, 3},       // 6 + 6 + 2, recursion counted once in its inclusive
        {"first", 3, 5, 1},        {"second", 4, 6, 1},
        {"leaf", 4, 4, 2},         // from first and from second
        {"thumbFn", 2, 2, 1},      // blx through a table, Thumb
        {"tailer", 2, 4, 1},       {"tailee", 2, 2, 1},  // the tail call belongs to tailer
        {"splitCaller", 6, 8, 1},   // the bl split over two pages
        {"branchCaller", 5, 7, 1},  // the bl's halves apart, a branch between them
        {"thumbLeaf", 4, 4, 2},
        {"jumper", 3, 6, 1},       {"deep", 3, 3, 1},  // deep returns past jumper, to main
        {"_start", 14, s.instructions, 0},
        {"ZEP_SetThreadPriority", 2, 2, 1},
        {"[kernel] ZEP_SetThreadPriority", 0, 0, 1},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const Profile::Function* f = findFunction(p, e.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->self[kInstructions], e.self);
        EXPECT_EQ(f->inclusive[kInstructions], e.inclusive);
        EXPECT_EQ(f->calls, e.calls);
    }
    const Profile::Function* main = findFunction(p, "main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->self[kInstructions], 16u);
    EXPECT_EQ(main->inclusive[kInstructions], s.instructions - 14 - 2);  // all but _start's and its call's

    EXPECT_EQ(edge(p, "first", "leaf"), std::make_pair(uint64_t(1), uint64_t(2)));
    EXPECT_EQ(edge(p, "second", "leaf"), std::make_pair(uint64_t(1), uint64_t(2)));
    EXPECT_EQ(edge(p, "fact", "fact"), std::make_pair(uint64_t(2), uint64_t(8 + 2)));
    EXPECT_EQ(edge(p, "tailer", "tailee"), std::make_pair(uint64_t(1), uint64_t(2)));
    EXPECT_EQ(edge(p, "jumper", "deep"), std::make_pair(uint64_t(1), uint64_t(3)));
    EXPECT_EQ(edge(p, "ZEP_SetThreadPriority", "[kernel] ZEP_SetThreadPriority"),
              std::make_pair(uint64_t(1), uint64_t(0)));
    EXPECT_EQ(findFunction(p, "[kernel] ZEP_SetThreadPriority")->self[kHostCalls], 1u);

    // Self counts and the paths' counts add up to the run's instructions exactly.
    EXPECT_EQ(selfSum(p), s.instructions);
    EXPECT_EQ(p.total[kInstructions], s.instructions);
    uint64_t paths = 0;
    std::map<std::string, uint64_t> stacks;
    for (const auto& [stack, n] : p.stacks) {
        paths += n;
        stacks[stack] = n;
    }
    EXPECT_EQ(paths, s.instructions);
    EXPECT_EQ(stacks["_start;main;fact;fact;fact"], 2u);
    EXPECT_EQ(stacks["_start;main;jumper;deep"], 3u);
    EXPECT_EQ(stacks["_start;main;splitCaller;thumbLeaf"], 2u);
    EXPECT_EQ(stacks["_start;main;branchCaller;thumbLeaf"], 2u);
}

// Nothing of the run changes with a profile attached: its instructions and its stop.
TEST(Profile, LeavesTheRunAsItIs) {
    const std::string elf = targetElf("profile_tree_prog");
    BoardRun plain = runTarget("profile_tree_prog");
    const RunSummary s = profiled(elf, loaded(elf).image);
    EXPECT_EQ(s.instructions, plain.summary.instructions);
    EXPECT_EQ(s.reason, plain.summary.reason);
}

// Without symbols, code is named by the address it was called at, and still adds up; a budget cut
// inside a block counts only what ran of it.
TEST(Profile, StrippedElfByAddressAndBudgetCut) {
    const std::string elf = targetElf("profile_tree_prog");
    Image stripped = loaded(elf).image;
    stripped.symbols.clear();
    std::string warning;
    EXPECT_TRUE(ProfileMap::build(stripped, {}, warning)->functions().empty());
    EXPECT_NE(warning, "");
    for (const uint64_t budget : {uint64_t(23), uint64_t(40), uint64_t(1000)}) {
        SCOPED_TRACE(budget);
        const RunSummary s = profiled(elf, stripped, [&](BoardConfig& c) { c.maxInstructions = budget; });
        ASSERT_EQ(s.reason, StopReason::Budget);
        ASSERT_TRUE(s.profile);
        EXPECT_EQ(selfSum(*s.profile), budget);
        for (const Profile::Function& f : s.profile->functions) EXPECT_EQ(f.name[0] == '?' || f.name[0] == '[', true) << f.name;
    }
}

int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class ProfileCli : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) /
              fmt::format("profile_{}_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // iopsim's status, its standard error in err.
    int iopsim(const std::string& args, std::string& err) {
        const int status = shell(fmt::format("{} {} >/dev/null 2>{}", IOPSIM_PATH, args, (dir / "err").string()));
        err = slurp(dir / "err");
        return status;
    }
};

uint64_t number(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    return std::stoull(digits);
}

// Two passes of the application, and three: callgrind_annotate reads the files, their totals are
// the runs' instructions, and doKeyGenTest's inclusive count holds the passes: one pass more adds
// one call as --count doKeyGenTest counts it. (A run stopped by --passes N ends as pass N + 1
// begins, whose first block the board counts: doKeyGenTest's inclusive holds it too.)
TEST_F(ProfileCli, CallgrindAnnotateReadsTwoPasses) {
    const std::string app = applicationElf();
    std::string err;
    std::smatch m;
    ASSERT_EQ(iopsim(fmt::format("--passes 2 --count doKeyGenTest {}", app), err), 0) << err;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("count doKeyGenTest: 2 calls, ([0-9]+) instructions"))) << err;
    const uint64_t twoCalls = std::stoull(m[1]);
    ASSERT_EQ(iopsim(fmt::format("--passes 1 --count _start:doKeyGenTest {}", app), err), 0) << err;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("count _start:doKeyGenTest: 1 calls, ([0-9]+) instructions")))
        << err;
    const uint64_t startUp = std::stoull(m[1]);

    uint64_t inclusive[2] = {0, 0};
    for (const unsigned passes : {2u, 3u}) {
        SCOPED_TRACE(passes);
        const fs::path file = dir / fmt::format("p{}.callgrind", passes);
        ASSERT_EQ(iopsim(fmt::format("--passes {} --profile {} {}", passes, file.string(), app), err), 0) << err;
        ASSERT_TRUE(std::regex_search(err, m, std::regex("instructions ([0-9]+);"))) << err;
        const uint64_t total = std::stoull(m[1]);
        const fs::path annotated = dir / "annotate.txt";
        ASSERT_EQ(shell(fmt::format("callgrind_annotate --inclusive=yes {} > {} 2>&1", file.string(),
                                    annotated.string())),
                  0)
            << slurp(annotated);
        const std::string text = slurp(annotated);
        ASSERT_TRUE(std::regex_search(text, m, std::regex("([0-9,]+) \\([ 0-9.]+%\\)[^\\n]*PROGRAM TOTALS"))) << text;
        EXPECT_EQ(number(m[1]), total);
        ASSERT_TRUE(std::regex_search(text, m, std::regex("\\n *([0-9,]+) \\([ 0-9.]+%\\)[^\\n]*:doKeyGenTest\\n")))
            << text;
        inclusive[passes - 2] = number(m[1]);
        EXPECT_LE(inclusive[passes - 2], total - startUp);
    }
    EXPECT_GE(inclusive[0], twoCalls);
    EXPECT_EQ(inclusive[1] - inclusive[0], twoCalls / 2);
}

TEST_F(ProfileCli, FoldedAddsUpPerBoardAndCutRunsSaySo) {
    const std::string app = applicationElf();
    std::string err;
    // Two boards: a file each, each adding up to its board's instructions.
    const fs::path folded = dir / "p.folded";
    ASSERT_EQ(iopsim(fmt::format("--boards 2 --passes 1 --profile-format folded --profile {} {}", folded.string(), app),
                     err),
              0)
        << err;
    for (unsigned board = 0; board < 2; ++board) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex(fmt::format("board {}: [^\\n]*instructions ([0-9]+);", board))))
            << err;
        uint64_t sum = 0;
        for (const std::string& line : linesOf(slurp(fs::path(folded.string() + "." + std::to_string(board)))))
            sum += std::stoull(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(sum, std::stoull(m[1])) << board;
    }
    // A budget: the profile so far, marked in the file and on standard error.
    const fs::path cut = dir / "cut.callgrind";
    EXPECT_EQ(iopsim(fmt::format("--max-instructions 100000 --profile {} {}", cut.string(), app), err), 5);
    EXPECT_NE(err.find("--profile " + cut.string() + ": the run was cut short"), std::string::npos) << err;
    const std::string text = slurp(cut);
    EXPECT_NE(text.find("desc: Partial:"), std::string::npos);
    EXPECT_NE(text.find("summary: 100000 "), std::string::npos);
}

// A run resumed from a saved board is profiled from there: its first function roots the stack, the
// function it returns to roots the next, and one pass more adds that pass's instructions.
TEST_F(ProfileCli, ResumedRunIsProfiledFromTheSavedBoard) {
    const std::string app = applicationElf();
    const fs::path saved = dir / "one.sav";
    std::string err;
    ASSERT_EQ(iopsim(fmt::format("-q --passes 1 --save-at 1 {} {}", saved.string(), app), err), 0) << err;
    uint64_t sums[2] = {0, 0}, instructions[2] = {0, 0};
    for (const unsigned passes : {2u, 3u}) {
        const fs::path folded = dir / fmt::format("r{}.folded", passes);
        ASSERT_EQ(iopsim(fmt::format("--passes {} --resume {} --profile-format folded --profile {} {}", passes,
                                     saved.string(), folded.string(), app),
                         err),
                  0)
            << err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex("instructions ([0-9]+);"))) << err;
        instructions[passes - 2] = std::stoull(m[1]);
        const std::vector<std::string> lines = linesOf(slurp(folded));
        for (const std::string& line : lines) sums[passes - 2] += std::stoull(line.substr(line.rfind(' ') + 1));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.front().starts_with("doKeyGenTest")) << lines.front();
        if (passes == 3) {
            const std::string text = slurp(folded);
            EXPECT_NE(text.find("\nmain;doKeyGenTest;"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(sums[1] - sums[0], instructions[1] - instructions[0]);
}

TEST_F(ProfileCli, UnwritablePathIsRefusedBeforeTheRun) {
    std::string err;
    const fs::path trace = dir / "trace";
    EXPECT_EQ(iopsim(fmt::format("--trace {} --profile {}/no/such/dir/p {}", trace.string(), dir.string(),
                                 applicationElf()),
                     err),
              7);
    EXPECT_NE(err.find("--profile"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot be written"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(trace));  // no board started
    EXPECT_EQ(iopsim(fmt::format("--gdb 0 --reverse --profile p {}", applicationElf()), err), 2);
    EXPECT_NE(err.find("accepted without --reverse"), std::string::npos) << err;
}

}  // namespace
}  // namespace iop::testing
