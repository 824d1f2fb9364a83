/*
 * Drives a 32-bit counter from a hand-moved time source and checks what reads, peeks and refused
 * accesses do to it. A read gives the start value plus the source's ticks, or one more than the
 * last read if the source has not passed that. The last read is therefore state that the next one
 * depends on, and the order of reads matters within a test. A peek works out the same value
 * without moving that state, and a refused access does not move it either.
 */
#include "sim/devices/timer.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace iop {
namespace {

// A timer whose time source is a variable the test moves by hand.
struct TimerFixture {
    uint64_t ticks = 0;
    Timer timer;

    // The source reads ticks through this, so a fixture must not be copied or moved: the copy's
    // timer would still follow the first one's ticks.
    explicit TimerFixture(uint32_t start) : timer(start, [this] { return ticks; }) {}

    // Each call moves the counter, so two in a row differ even while ticks stands still. A load
    // that is refused fails the test and gives 0.
    uint32_t read() {
        uint32_t value = 0;
        std::string error;
        EXPECT_TRUE(timer.load(0, 4, value, error)) << error;
        return value;
    }
    uint32_t peek() const {
        uint32_t value = 0;
        std::string error;
        EXPECT_TRUE(timer.peek(0, 4, value, error)) << error;
        return value;
    }
};

TEST(Timer, ReadsStartPlusTicksOfTheTimeSource) {
    struct Step {
        uint64_t ticks;
        uint32_t want;
    };
    // One timer takes all the steps, so the ticks must rise. The last result, 0x1234 + 5, is
    // smaller than the one before it and still right: the rule against going back cannot be a
    // plain comparison of 32-bit values.
    const Step steps[] = {
        {0, 0x00001234},
        {1, 0x00001235},
        {100, 0x00001298},
        {3792, 0x00002104},
        {(uint64_t(1) << 32) + 5, 0x00001239},  // the counter keeps only 32 bits
    };
    TimerFixture t(0x1234);
    for (const Step& s : steps) {
        t.ticks = s.ticks;
        EXPECT_EQ(t.read(), s.want) << "at tick " << s.ticks;
    }
}

TEST(Timer, NeverStandsStillBetweenReads) {
    TimerFixture t(0x100);
    EXPECT_EQ(t.read(), 0x100u);
    for (uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(t.read(), 0x100 + i);  // frozen source
    // The last read gave 0x105 and the source now stands at 0x103, so the next read is one past
    // the last.
    t.ticks = 3;  // behind what was already read: the counter does not go back
    EXPECT_EQ(t.read(), 0x106u);
    t.ticks = 50;  // ahead again: the source is followed
    EXPECT_EQ(t.read(), 0x132u);
    EXPECT_EQ(t.read(), 0x133u);
}

// A debugger's look sees what the guest's next read gives, and however often it looks, that read
// still gives it: the floor moves with reads only.
TEST(Timer, APeekShowsTheNextReadAndMovesNothing) {
    TimerFixture t(0x100);
    EXPECT_EQ(t.peek(), 0x100u) << "before any read: the source's time";
    EXPECT_EQ(t.read(), 0x100u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(t.peek(), 0x101u) << "frozen source: one past the last read";
    EXPECT_EQ(t.read(), 0x101u);
    // The source is now at 0x100 + 50 = 0x132, past the last read, so a peek follows the source as
    // a read does.
    t.ticks = 50;
    EXPECT_EQ(t.peek(), 0x132u);
    EXPECT_EQ(t.peek(), 0x132u);
    EXPECT_EQ(t.read(), 0x132u);
    EXPECT_EQ(t.read(), 0x133u);
}

TEST(Timer, WrapsFromAllOnesToZero) {
    // The wrap is reached in two ways: here the source carries the sum past 32 bits, and below it
    // stands still while the step of one per read does so.
    TimerFixture advancing(0xFFFFFFFE);
    std::vector<uint32_t> got;
    for (uint64_t i = 0; i < 4; ++i) {
        advancing.ticks = i;
        got.push_back(advancing.read());
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));

    TimerFixture frozen(0xFFFFFFFF);
    EXPECT_EQ(frozen.read(), 0xFFFFFFFFu);
    EXPECT_EQ(frozen.read(), 0u);
    EXPECT_EQ(frozen.read(), 1u);
}

TEST(Timer, RefusesStoresAndAllButAlignedWordLoads) {
    TimerFixture t(0x10);
    for (unsigned width : {1u, 2u, 4u})
        for (uint32_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(testing::Message() << width << " bytes at +" << offset);
            char address[16];
            // Messages give the full address in lower-case hex and not the bare offset: the byte
            // at +3 is 0x0d800013.
            std::snprintf(address, sizeof address, "0x%08x", 0x0D800010 + offset);
            const std::string widthText = std::to_string(width * 8) + "-bit";

            std::string error;
            EXPECT_FALSE(t.timer.store(offset, width, 0, error));
            EXPECT_NE(error.find("read-only"), std::string::npos) << error;
            EXPECT_NE(error.find(address), std::string::npos) << error;
            EXPECT_NE(error.find(widthText), std::string::npos) << error;
            // The aligned word is the one load that is allowed. Its store is refused like the
            // others and has been checked by now.
            if (width == 4 && offset == 0) continue;

            error.clear();
            // A marker value shows that a refused load leaves the caller's variable as it was.
            uint32_t value = 0xAAAAAAAA;
            EXPECT_FALSE(t.timer.load(offset, width, value, error));
            EXPECT_EQ(value, 0xAAAAAAAAu);
            EXPECT_NE(error.find("aligned 32-bit loads"), std::string::npos) << error;
            EXPECT_NE(error.find(address), std::string::npos) << error;
            EXPECT_NE(error.find(widthText), std::string::npos) << error;

            std::string peekError;
            EXPECT_FALSE(t.timer.peek(offset, width, value, peekError));
            EXPECT_EQ(peekError, error) << "a look is refused as the load is";
        }
    // The first read still gives the start value. Had one refused load counted as a read, this
    // would be 0x11.
    EXPECT_EQ(t.read(), 0x10u);  // nothing refused moved the counter
}

TEST(Timer, SameSourceGivesTheSameReadsAndRefusedAccessesCostNothing) {
    const uint64_t script[] = {0, 0, 7, 7, 7, 8, 20, 20, 1000, 1000};
    // Each run builds its own timer, so the runs share only the script. With withRefused, a store
    // and a halfword load come before each read.
    auto run = [&](bool withRefused) {
        TimerFixture t(0xFFFFFC00);
        std::vector<uint32_t> reads;
        for (uint64_t ticks : script) {
            t.ticks = ticks;
            if (withRefused) {
                std::string error;
                uint32_t ignored;
                t.timer.store(0, 4, 0, error);
                t.timer.load(0, 2, ignored, error);
            }
            reads.push_back(t.read());
        }
        return reads;
    };
    const std::vector<uint32_t> first = run(false);
    EXPECT_EQ(first, run(false));
    EXPECT_EQ(first, run(true));
    // At tick 8 the source says 0xFFFFFC08, but three reads at tick 7 have already reached
    // 0xFFFFFC09, so the read gives 0xFFFFFC0A. At tick 20 the source is ahead again and gives
    // 0xFFFFFC14.
    EXPECT_EQ(first, (std::vector<uint32_t>{0xFFFFFC00, 0xFFFFFC01, 0xFFFFFC07, 0xFFFFFC08, 0xFFFFFC09,
                                            0xFFFFFC0A, 0xFFFFFC14, 0xFFFFFC15, 0xFFFFFFE8, 0xFFFFFFE9}));
}

}  // namespace
}  // namespace iop
