// The same source gives the same firmware, byte for byte, from another checkout path, build tree,
// generator and build type: saved boards and fleet summaries name the ELF's SHA-256, so a part run
// on one machine's build merges with a part run on another's. The firmware is built alone
// (IOP_FIRMWARE=ON with the cross toolchain file), twice, in seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

// Where a build's source and build tree lie, under the test's directory, and how it is made.
struct Build {
    const char* what;
    const char* source;   // a tree of links to the checkout's entries, or (linkWhole) one link to it
    bool linkWhole;
    const char* binary;
    const char* generator;
    const char* buildType;
};

const Build kBuilds[] = {
    {"a tree of links to the checkout, built inside it with Ninja, Debug", "one", false, "one/build/firmware",
     "Ninja", "Debug"},
    {"a link to the checkout at a longer path, built outside it with Make, Release", "a/much/longer/path/two", true,
     "elsewhere/fw", "Unix Makefiles", "Release"},
};

class FirmwareReproducible : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / fmt::format("firmware_reproducible_{}", getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The source path: the checkout's entries linked one by one (its build trees left out, so the
    // build can lie inside), or the whole checkout linked.
    fs::path sourceOf(const Build& b) {
        const fs::path source = dir / b.source;
        fs::create_directories(b.linkWhole ? source.parent_path() : source);
        if (b.linkWhole) {
            fs::create_directory_symlink(IOP_SOURCE_DIR, source);
            return source;
        }
        for (const fs::directory_entry& e : fs::directory_iterator(IOP_SOURCE_DIR))
            if (!fs::exists(e.path() / "CMakeCache.txt")) fs::create_symlink(e.path(), source / e.path().filename());
        return source;
    }

    // Configures and builds the firmware alone; the build's log when it fails, else "".
    std::string build(const Build& b) {
        const fs::path source = sourceOf(b), binary = dir / b.binary, log = dir / (binary.filename().string() + ".log");
        const std::vector<std::vector<std::string>> steps = {
            {IOP_CMAKE, "-G", b.generator, "-S", source.string(), "-B", binary.string(), "-DIOP_FIRMWARE=ON",
             "-DCMAKE_TOOLCHAIN_FILE=" + (source / "cmake/arm-none-eabi.cmake").string(),
             std::string("-DCMAKE_BUILD_TYPE=") + b.buildType},
            {IOP_CMAKE, "--build", binary.string(), "-j", "4"}};
        for (const auto& argv : steps) {
            pid_t pid = spawnChild(argv, {.out = log, .err = log});
            if (waitChild(pid, std::chrono::seconds(120)) != 0) return fmt::format("{}: {}", b.what, slurp(log));
        }
        return "";
    }
};

// Every ELF under a build tree, by its path there.
std::set<fs::path> elfsUnder(const fs::path& root) {
    std::set<fs::path> elfs;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".elf") elfs.insert(fs::relative(e.path(), root));
    return elfs;
}

TEST_F(FirmwareReproducible, TwoCheckoutsAndBuildTypesGiveTheSameElfsAndTheirFleetPartsMerge) {
    for (const Build& b : kBuilds) ASSERT_EQ(build(b), "");
    const fs::path one = dir / kBuilds[0].binary, two = dir / kBuilds[1].binary;
    const std::set<fs::path> elfs = elfsUnder(one);
    ASSERT_TRUE(elfs.count("app/iv_bug.elf"));
    EXPECT_EQ(elfsUnder(two), elfs);
    for (const fs::path& elf : elfs) {
        const std::string a = slurp(one / elf), b = slurp(two / elf);
        const auto [at, _] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        EXPECT_EQ(a, b) << elf << " differs from byte " << (at - a.begin()) << " (sizes " << a.size() << " and "
                        << b.size() << ")";
        // The usual slip: a path of the source or build tree in the debug data or a string.
        for (const Build& build : kBuilds)
            for (const fs::path& path : {dir / build.source, dir / build.binary})
                EXPECT_EQ(a.find(path.string()), std::string::npos) << elf << " names " << path;
    }

    // A fleet's parts from the two builds merge, as from two machines.
    const std::string elfOne = (one / "app/iv_bug.elf").string(), elfTwo = (two / "app/iv_bug.elf").string();
    const std::vector<std::vector<std::string>> runs = {
        {IOPSIM_PATH, "-q", "--passes", "1", "--summary-json", (dir / "part0.json").string(), elfOne},
        {IOPSIM_PATH, "-q", "--passes", "1", "--first-board", "1", "--summary-json", (dir / "part1.json").string(),
         elfTwo},
        {IOPSIM_PATH, "-q", "--merge-summaries", (dir / "part0.json").string(), (dir / "part1.json").string()}};
    for (const auto& argv : runs) {
        pid_t pid = spawnChild(argv, {.err = dir / "iopsim.err"});
        EXPECT_EQ(waitChild(pid, std::chrono::seconds(60)), 0) << argv.back() << ": " << slurp(dir / "iopsim.err");
    }
}

}  // namespace
}  // namespace iop::testing
