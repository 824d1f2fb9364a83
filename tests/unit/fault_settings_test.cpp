/*
 * Pins down how fault settings are parsed, refused, written back and compared with the calls a run
 * has made. Two of the tests walk a table: fresh settings take a row's preparatory specs, then the
 * spec under test, and the outcome is matched against the row's error text. The other two fill
 * settings from a list and look at their written form, or at which of them found no call to hit.
 * The call counts are made up by hand, so no service runs here.
 */
#include "sim/kernel/fault_settings.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/services.h"

namespace iop {
namespace {

// Each case: settings added first (all accepted), then one more, and what becomes of it.
struct AddCase {
    std::vector<std::string> before;
    std::string spec;
    // Compared as a prefix: a row may stop early and leave the rest of the message open, as the
    // one ending in "0x" does with the upper bound.
    std::string error;  // "" when accepted
};

TEST(FaultSettings, AddAcceptsEachFormOnceAndNamesWhatItRefuses) {
    // Limits are tried from both sides: bit 2047 passes and 2048 does not, 159 passes and 160 does
    // not, and 2147483648 is one above the signed 32-bit maximum. Flips may share a call while
    // their bits differ; a service call carries one return value, so a repeat and a conflict get
    // different messages.
    const AddCase cases[] = {
        {{}, "ZEPC_Encrypt@3=-5", ""},
        {{}, "0x59@1=-0x80000000", ""},  // a service by number, the least 32-bit value in hex
        {{}, "iv-ignored", ""},
        {{}, "encrypt-bit@1=2047", ""},
        {{}, "shared-bit@1=159", ""},
        {{"encrypt-bit@2=3"}, "encrypt-bit@2=4", ""},
        {{}, "bogus", "accepted forms: SERVICE@N=VALUE, iv-ignored, encrypt-bit@N=B, shared-bit@N=B"},
        {{}, "ZEPC_Encrypt@0=1", "call number '0': accepted: 1 or more (the first call is 1)"},
        {{}, "ZEPC_Encrypt@-1=1", "call number '-1': accepted: 1 or more (the first call is 1)"},
        {{}, "encrypt-bit@1=2048", "bit '2048': accepted: 0 to 2047"},
        {{}, "shared-bit@1=160", "bit '160': accepted: 0 to 159"},
        {{}, "NoSuch@1=0", "service 'NoSuch': accepted: a service name such as ZEPC_Encrypt, or a number 0 to 0x"},
        {{}, "ZEPC_Encrypt@1=2147483648", "value '2147483648': accepted: a signed 32-bit number"},
        {{}, "ZEPC_Encrypt@1=+1", "value '+1': accepted: a signed 32-bit number"},
        {{"ZEPC_Encrypt@3=-5"}, "ZEPC_Encrypt@3=-5", "ZEPC_Encrypt call 3 given twice; accepted: each setting once"},
        {{"ZEPC_Encrypt@3=-5"}, "ZEPC_Encrypt@3=-6",
         "ZEPC_Encrypt call 3 already returns -5 by an earlier setting; accepted: one value a call"},
        {{"iv-ignored"}, "iv-ignored", "given twice; accepted: each setting once"},
        {{"shared-bit@2=3"}, "shared-bit@2=3",
         "bit 3 of call 2 given twice (two flips of one bit cancel); accepted: each setting once"},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.spec);
        FaultSettings settings;
        std::string error;
        for (const std::string& b : c.before) ASSERT_TRUE(settings.add(b, error)) << error;
        const std::vector<std::string> was = settings.describe();
        const bool ok = settings.add(c.spec, error);
        EXPECT_EQ(ok, c.error.empty()) << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
            EXPECT_EQ(settings.describe(), was) << "a refused setting changes nothing";
        }
    }
}

TEST(FaultSettings, DescribeWritesEachSettingAsAddTakesIt) {
    FaultSettings settings;
    EXPECT_TRUE(settings.empty());
    std::string error;
    for (const char* s : {"shared-bit@3=0", "iv-ignored", "0x59@1=-0x80000000", "encrypt-bit@24=3", "ZEPC_Encrypt@2=0x10"})
        ASSERT_TRUE(settings.add(s, error)) << s << ": " << error;
    EXPECT_FALSE(settings.empty());
    // The written form is normalized: 0x59 becomes its service name, hex values become decimal
    // (0x10 is 16), and the kinds come out in a fixed order, with shared-bit last although it was
    // added first. Adding these strings to fresh settings must give the same list again.
    const std::vector<std::string> want = {"ZEPC_CreateObject@1=-2147483648", "ZEPC_Encrypt@2=16", "iv-ignored",
                                           "encrypt-bit@24=3", "shared-bit@3=0"};
    EXPECT_EQ(settings.describe(), want);
    FaultSettings again;
    for (const std::string& s : want) ASSERT_TRUE(again.add(s, error)) << s << ": " << error;
    EXPECT_EQ(again.describe(), want);
}

// During a run a call made already cannot fail any more: such a setting would never apply.
TEST(FaultSettings, DuringARunACallMadeAlreadyIsRefused) {
    std::array<uint64_t, kServices.size()> perService{};
    perService[ZEPC_Encrypt] = 2;
    // Three separate counters: 2 calls of ZEPC_Encrypt, 5 encryptions, 1 shared-key computation.
    // Service call 3 is still to come while encryption 5 is past, so mixing up the counters would
    // show.
    const CallsMade made{perService, 5, 1};
    const AddCase cases[] = {
        {{}, "ZEPC_Encrypt@2=-1", "ZEPC_Encrypt call 2 was made already (the run has made 2); accepted: a call to come"},
        {{}, "ZEPC_Encrypt@3=-1", ""},
        {{}, "ZEPC_CreateObject@1=-1", ""},  // no call of it made yet
        {{}, "encrypt-bit@5=0", "encryption 5 was made already (the run has made 5); accepted: one to come"},
        {{}, "encrypt-bit@6=0", ""},
        {{}, "shared-bit@1=0", "shared-key computation 1 was made already (the run has made 1); accepted: one to come"},
        {{}, "shared-bit@2=0", ""},
        {{}, "iv-ignored", ""},
        {{"ZEPC_Encrypt@2=-1"}, "ZEPC_Encrypt@2=-1", "ZEPC_Encrypt call 2 given twice"},  // the repeat is named first
        {{}, "ZEPC_Encrypt@x=1", "call number 'x'"},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.spec);
        FaultSettings settings;
        std::string error;
        // Plain add knows no call counts, so it takes ZEPC_Encrypt@2 here even though that call is
        // past for addDuringRun.
        for (const std::string& b : c.before) ASSERT_TRUE(settings.add(b, error)) << error;
        const bool ok = settings.addDuringRun(c.spec, made, error);
        EXPECT_EQ(ok, c.error.empty()) << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        }
        EXPECT_EQ(settings.describe().size(), c.before.size() + (ok ? 1 : 0));
    }
}

TEST(FaultSettings, UnappliedNamesTheSettingsWhoseCallNeverCame) {
    FaultSettings settings;
    std::string error;
    for (const char* s : {"ZEPC_Encrypt@999=-1", "ZEPC_Encrypt@60=-1", "iv-ignored", "encrypt-bit@61=0",
                          "encrypt-bit@60=0", "shared-bit@3=0", "shared-bit@4=0"})
        ASSERT_TRUE(settings.add(s, error)) << s << ": " << error;
    std::array<uint64_t, kServices.size()> perService{};
    perService[ZEPC_Encrypt] = 60;
    // A setting is unapplied when its number exceeds its counter: 999 > 60, 61 > 60 and 4 > 3 are
    // reported, while the ones at exactly 60 and 3 were reached. One encryption is enough for
    // iv-ignored to count as applied.
    const std::vector<UnappliedFault> got = settings.unapplied({perService, 60, 3});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].setting, "ZEPC_Encrypt@999=-1");
    EXPECT_EQ(got[0].service, "ZEPC_Encrypt");
    EXPECT_EQ(got[0].calls, 60u);
    EXPECT_EQ(got[1].setting, "encrypt-bit@61=0");
    EXPECT_EQ(got[1].service, "ZEPC_Encrypt");
    EXPECT_EQ(got[2].setting, "shared-bit@4=0");
    EXPECT_EQ(got[2].service, "ZEPC_ComputeSharedKey");
    EXPECT_EQ(got[2].calls, 3u);

    FaultSettings iv;
    ASSERT_TRUE(iv.add("iv-ignored", error));
    // perService still says 60 calls of ZEPC_Encrypt; the encryption count of 0 is what decides
    // for iv-ignored.
    const std::vector<UnappliedFault> none = iv.unapplied({perService, 0, 0});
    ASSERT_EQ(none.size(), 1u) << "no encryption reached the service";
    EXPECT_EQ(none[0].setting, "iv-ignored");
}

}  // namespace
}  // namespace iop
