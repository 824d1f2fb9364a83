// Saved boards: a run resumed from a board written at a pass start ends as the uninterrupted run
// does (console and trace from that point, the summary's figures); a file for another ELF or other
// settings is refused, naming what differs.
#include <filesystem>
#include <fstream>

#include "board_harness.h"

#include "sim/run/faults.h"
#include "sim/run/fleet.h"
#include "sim/run/saved_board.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

uint64_t failureLines(const std::string& console) {
    uint64_t n = 0;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) n += isFailureLine(line) ? 1 : 0;
    return n;
}

class SavedBoards : public ::testing::Test {
protected:
    fs::path dir;
    std::string sha = fileSha256(applicationElf());

    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / fmt::format("saved_board_{}", getpid());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static void settings(BoardConfig& c) {
        c.passes = 4;
        std::string error;
        ASSERT_TRUE(applyFault("iv-ignored", c, error));
    }
};

TEST_F(SavedBoards, AResumedRunEndsAsTheUninterruptedOne) {
    const BoardRun whole = runElf(applicationElf(), settings);
    for (uint64_t pass : {0u, 1u, 3u}) {
        SCOPED_TRACE(fmt::format("saved after {} passes", pass));
        const std::string file = (dir / fmt::format("pass{}.board", pass)).string();
        const BoardRun saving = runElf(applicationElf(), [&](BoardConfig& c) {
            settings(c);
            c.savePass = pass;
            c.savePath = file;
            c.elfSha256 = sha;
        });
        EXPECT_EQ(saving.console, whole.console) << "saving changes nothing in the run";
        BoardConfig key;
        settings(key);
        std::string error;
        const auto saved = readSavedBoard(file, savedBoardKey(sha, key), error);
        ASSERT_TRUE(saved) << error;

        const BoardRun resumed = runElf(applicationElf(), [&](BoardConfig& c) {
            settings(c);
            c.resume = saved;
        });
        ASSERT_LE(resumed.console.size(), whole.console.size());
        EXPECT_TRUE(whole.console.ends_with(resumed.console));
        EXPECT_EQ(resumed.summary.reason, whole.summary.reason);
        EXPECT_EQ(resumed.summary.passes, whole.summary.passes);
        EXPECT_EQ(resumed.summary.instructions, whole.summary.instructions);
        EXPECT_EQ(resumed.summary.leds, whole.summary.leds);
        EXPECT_EQ(resumed.summary.liveObjects, whole.summary.liveObjects);
        EXPECT_EQ(resumed.summary.registers, whole.summary.registers);
        EXPECT_EQ(resumed.summary.earlierFailures + failureLines(resumed.console), failureLines(whole.console));
        // The trace: a start event that says where the run resumed, then the whole run's events from there.
        ASSERT_FALSE(resumed.events.empty());
        EXPECT_EQ(resumed.events[0]["ev"], "start");
        EXPECT_EQ(resumed.events[0]["resumed"]["passes"], pass);
        const std::vector<nlohmann::ordered_json> tail(resumed.events.begin() + 1, resumed.events.end());
        ASSERT_LE(tail.size(), whole.events.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.events.end() - std::ptrdiff_t(tail.size())));
        EXPECT_TRUE(std::any_of(saving.status.begin(), saving.status.end(), [&](const std::string& s) {
            return s == fmt::format("iopsim: board saved to {} after {} complete passes", file, pass);
        }));
    }
}

TEST_F(SavedBoards, AFileForAnotherRunIsRefusedNamingWhatDiffers) {
    const std::string file = (dir / "a.board").string();
    runElf(applicationElf(), [&](BoardConfig& c) {
        settings(c);
        c.savePass = 1;
        c.savePath = file;
        c.elfSha256 = sha;
    });
    struct Case {
        const char* name;
        std::function<void(SavedBoardKey&)> change;
        const char* named;
    };
    const Case cases[] = {
        {"same", [](SavedBoardKey&) {}, nullptr},
        {"another ELF", [](SavedBoardKey& k) { k.elfSha256 = fileSha256(targetElf("spin_prog")); }, "ELF SHA-256"},
        {"another seed", [](SavedBoardKey& k) { k.seed += 1; }, "--seed"},
        {"another timer start", [](SavedBoardKey& k) { k.timerStart = 5; }, "--timer-start"},
        {"no faults", [](SavedBoardKey& k) { k.faults.clear(); }, "--fault"},
        {"counting", [](SavedBoardKey& k) { k.count = "doKeyGenTest"; }, "--count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardConfig config;
        settings(config);
        SavedBoardKey key = savedBoardKey(sha, config);
        c.change(key);
        std::string error;
        const auto saved = readSavedBoard(file, key, error);
        if (!c.named) {
            EXPECT_TRUE(saved) << error;
            continue;
        }
        EXPECT_FALSE(saved);
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST_F(SavedBoards, DamagedOrForeignFilesAreRefused) {
    const std::string good = (dir / "good.board").string();
    runElf(applicationElf(), [&](BoardConfig& c) {
        settings(c);
        c.savePass = 1;
        c.savePath = good;
        c.elfSha256 = sha;
    });
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t header = bytes.find('\n', bytes.find('\n') + 1) + 1;
    std::string newer = bytes;
    newer.replace(newer.find("\"format\":1"), 10, "\"format\":9");
    const std::pair<const char*, std::string> cases[] = {
        {"not a saved board", "hello\n"},
        {"format 9", newer},
        {"damaged", bytes.substr(0, header / 2)},
        {"damaged RAM page", bytes.substr(0, header + 100)},
        {"ends inside", bytes.substr(0, header + 2)},
    };
    BoardConfig config;
    settings(config);
    for (const auto& [expected, content] : cases) {
        SCOPED_TRACE(expected);
        const std::string file = (dir / "bad.board").string();
        std::ofstream(file, std::ios::binary) << content;
        std::string error;
        EXPECT_FALSE(readSavedBoard(file, savedBoardKey(sha, config), error));
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}

TEST_F(SavedBoards, TheServicesOwnKeyIsNotWritten) {
    // Handle 4's key derives from the seed: the file holds the object table only, and a board
    // resumed from it encrypts with handle 4 as the original did (the console shows it).
    const std::string file = (dir / "k.board").string();
    runElf(applicationElf(), [&](BoardConfig& c) {
        settings(c);
        c.savePass = 0;
        c.savePath = file;
        c.elfSha256 = sha;
    });
    std::ifstream in(file);
    std::string magic, header;
    std::getline(in, magic);
    std::getline(in, header);
    const auto j = nlohmann::json::parse(header);
    std::vector<std::string> cryptoFields;
    for (const auto& [k, v] : j["state"]["crypto"].items()) cryptoFields.push_back(k);
    EXPECT_EQ(cryptoFields, (std::vector<std::string>{"chain", "encryptCalls", "objects", "sharedKeyCalls", "tableProducts"}));
    for (const auto& o : j["state"]["crypto"]["objects"]) EXPECT_FALSE(o["live"]);
}

}  // namespace
}  // namespace iop::testing
