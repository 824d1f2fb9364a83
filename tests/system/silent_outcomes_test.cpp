// Outcomes that used to pass in silence, each with its named status now: --save-at on a resumed
// run (written when its pass comes, refused before the first instruction when the saved run had
// passed it, named when never reached); a campaign whose settings never apply (status 12, as a
// single run's).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "board_harness.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SilentOutcomes : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("silent_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    int iopsim(std::vector<std::string> args, std::string& err) {
        args.insert(args.begin(), IOPSIM_PATH);
        args.push_back(applicationElf());
        pid_t pid = spawnChild(args, {.err = dir / "err"});
        const int status = waitChild(pid, 120s);
        err = slurp(dir / "err");
        return status;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(SilentOutcomes, SaveAtOnAResumedRunIsWrittenRefusedOrNamed) {
    std::string err;
    ASSERT_EQ(iopsim({"--passes", "3", "--save-at", "1", path("a.sav")}, err), kExitOk) << err;
    const struct {
        const char* pass;
        const char* passes;
        int status;
        const char* line;  // "" where the board is written
    } cases[] = {
        {"2", "3", kExitOk, ""},
        {"5", "2", kExitHostError, "b.sav: never reached, no board written: the run stopped after 2 complete passes"},
        {"0", "3", kExitUsage, "a.sav was saved after 1 complete passes, and a resumed run counts its passes from the "
                               "start of the saved run; accepted: 1 or more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        fs::remove(path("b.sav"));
        const int status =
            iopsim({"--passes", c.passes, "--resume", path("a.sav"), "--save-at", c.pass, path("b.sav")}, err);
        EXPECT_EQ(status, c.status) << err;
        EXPECT_EQ(fs::exists(path("b.sav")), *c.line == '\0') << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    // The board saved on the resumed run resumes as any saved board does.
    ASSERT_EQ(iopsim({"--passes", "3", "--resume", path("a.sav"), "--save-at", "2", path("b.sav")}, err), kExitOk);
    EXPECT_EQ(iopsim({"--passes", "3", "--resume", path("b.sav")}, err), kExitOk) << err;
    EXPECT_NE(err.find("passes 3 (from the start of the saved run; 2 before the resume)"), std::string::npos) << err;
}

TEST_F(SilentOutcomes, ACampaignOfSettingsThatNeverApplyEndsWithTwelve) {
    std::ofstream(path("set")) << "ZEPC_Encrypt@999=-1\n";
    std::string err;
    EXPECT_EQ(iopsim({"--campaign", path("set")}, err), kExitFaultNotApplied) << err;
    EXPECT_NE(err.find("status 12: a fault setting never applied"), std::string::npos) << err;
    // One that applies and is caught, beside it, does not make the campaign a clean pass.
    std::ofstream(path("set")) << "ZEPC_Encrypt@999=-1\nZEPC_Encrypt@1=-1\n";
    EXPECT_EQ(iopsim({"--campaign", path("set")}, err), kExitFaultNotApplied) << err;
}

}  // namespace
}  // namespace iop::testing
