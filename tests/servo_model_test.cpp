// The model of the pulse module: what each record does to the width, frame by frame.
#include <gtest/gtest.h>

#include "servo.h"
#include "servo_model.h"
#include "support.h"

namespace {

int frames_to_end(servo_model &m)
{
    int n = 0;
    // The cap of 1000000 ticks makes a ramp that never ends fail the count instead of hanging the
    // test.
    while (m.ramping() && n < 1000000) {
        m.tick();
        ++n;
    }
    return n;
}

TEST(ServoModel, RampsInWholeStepsAndReportsDoneOnce)
{
    const struct {
        hrtime_t from, to, inc;
        int frames;
    } cases[] = {
        {1000000, 1996093, 19921, 51}, // 50 full steps and a short last one
        {1996093, 1000000, 19921, 51},
        {1000000, 1100000, 50000, 2},  // lands exactly
        {1000000, 1000001, INT64_MAX, 1},
        {INT64_MIN, INT64_MAX, INT64_MAX, 3},
        {INT64_MAX, INT64_MIN, INT64_MAX, 3},
    };
    for (const auto &c : cases) {
        servo_model m;
        EXPECT_EQ(m.apply(record('T', c.from, c.to, c.inc)), servo_model::outcome::ramp_started);
        EXPECT_EQ(m.width(), c.from);
        EXPECT_EQ(m.frames_left(), static_cast<std::uint64_t>(c.frames));
        EXPECT_FALSE(m.take_done());
        EXPECT_EQ(frames_to_end(m), c.frames) << c.from << " -> " << c.to;
        EXPECT_EQ(m.width(), c.to);
        EXPECT_TRUE(m.take_done());
        EXPECT_FALSE(m.take_done());
    }
}

TEST(ServoModel, NonPositiveIncrementOrNoDistanceJumpsAndIsDone)
{
    for (hrtime_t inc : {hrtime_t{0}, hrtime_t{-19921}, hrtime_t{INT64_MIN}}) {
        servo_model m;
        EXPECT_EQ(m.apply(record('T', 1000000, 1996093, inc)),
                  servo_model::outcome::ramp_done_at_once);
        EXPECT_EQ(m.width(), 1996093);
        EXPECT_FALSE(m.ramping());
        EXPECT_TRUE(m.take_done());
    }
    // Equal from and to with a positive increment also finishes at once and reports done.
    servo_model m;
    EXPECT_EQ(m.apply(record('T', 1500000, 1500000, 7)), servo_model::outcome::ramp_done_at_once);
    EXPECT_TRUE(m.take_done());
}

TEST(ServoModel, NewerRecordReplacesRampAndUnknownChangesNothing)
{
    servo_model m;
    m.apply(record('T', 1000000, 2000000, 1000));
    m.tick();
    EXPECT_EQ(m.apply(record('Q', 5, 6, 7)), servo_model::outcome::unknown);
    EXPECT_TRUE(m.ramping());
    // One tick of the ramp: 1000000 + 1000.
    EXPECT_EQ(m.width(), 1001000);
    // 'N' takes only data1 as the width and ignores the other fields. It ends the ramp without
    // reporting done.
    EXPECT_EQ(m.apply(record('N', 1500000, 99, 99)), servo_model::outcome::set);
    EXPECT_FALSE(m.ramping());
    EXPECT_EQ(m.width(), 1500000);
    EXPECT_FALSE(m.take_done()) << "a replaced ramp never reports done";
}

} // namespace
