// Motion limits and each servo's own pulse range, through servod's pipes and
// the stand-in PWM class: what the trace shows is what the limits allow, 'D'
// comes once the end is out, and without limits nothing changes.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "fake_kernel.h"
#include "servo.h"
#include "support.h"

namespace {

using ServodMotion = Servod;

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// The records a client sends, one after the other, each waited for, and
// after an 'N' a frame more: where in a frame a record comes then never
// changes what goes out.
void play(t_Servo &client, int frame_ms)
{
    const auto set = [&](int position, const char *width) {
        client.set(position);
        ASSERT_TRUE(eventually([&] { return attr("duty_cycle") == width; })) << position;
        usleep(static_cast<useconds_t>(frame_ms) * 1000 + 1000);
    };
    const auto move = [&](int from, int to, int duration) {
        client.move(from, to, duration);
        ASSERT_EQ(client.wait_done(5000), 1) << from << " -> " << to;
    };
    move(0, 255, 2);
    set(128, "1500000");
    move(255, 0, 3);
    move(10, 10, 4); // at once
    move(0, 300, 1); // clamped at 2000 us on its way
    set(-20, "1000000"); // clamped at 1000 us
    move(64, 192, 0);
}

std::string servo(const std::string &name, int channel, const std::string &more = "")
{
    return "[" + name + "]\npwm = pwmchip0:" + std::to_string(channel) + "\ncommand = " + name + "c\nstatus = " +
           name + "s\ntrace = " + name + ".csv\ninitial-us = 1000\n" + more;
}

// Without a limit or a map, every width is what it was before the limits
// came: the widths servod traced then for these records, frame by frame.
TEST_F(ServodMotion, WithoutLimitsEveryWidthIsAsBefore)
{
    const std::vector<std::int64_t> before{
        1000000, 1099609, 1199218, 1298827, 1398436, 1498045, 1597654, 1697263, 1796872, 1896481, 1996090, 1996093,
        1500000, 1996093, 1929687, 1863281, 1796875, 1730469, 1664063, 1597657, 1531251, 1464845, 1398439, 1332033,
        1265627, 1199221, 1132815, 1066409, 1000003, 1000000, 1039062, 1000000, 1234375, 1468750, 1703125, 1937500,
        2000000, 1000000, 1250000, 1750000};
    sim_process servod(args({"--frame-ms", "5", "--trace", "trace.csv", "--initial-us", "1000"}), SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    {
        t_Servo client(0);
        play(client, 5);
    }
    EXPECT_EQ(trace_widths("trace.csv"), before) << slurp("trace.csv");
    EXPECT_EQ(servod.stop(), 0);
}

// ... and every frame, as two traces show: ramps written in one frame take
// their first step on one tick, whatever else each servo got in it. A ramp
// that replaces another in a frame its servo had its width for puts its
// start out at the next tick; one for a servo that had not takes its start
// at once and holds it there; both step from the tick after, together.
TEST_F(ServodMotion, WithoutLimitsRampsOfOneFrameStepOnOneTick)
{
    constexpr int frame_ms = 100; // the two records come within one frame, whatever the load
    std::ofstream("two.conf") << "frame-ms = " << frame_ms << "\n" << servo("a", 0) << servo("b", 1);
    sim_process servod({"--config", "two.conf", "--sysfs", "pwm"}, SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    t_Servo a(0, "ac", "as"), b(0, "bc", "bs");
    a.move(0, 255, 2);
    // While a ramps, every frame has its width already, whichever it is.
    ASSERT_TRUE(eventually([] { return trace_widths("a.csv").size() >= 2; })) << slurp("a.csv");
    a.move(128, 0, 2);
    b.move(64, 192, 1);
    ASSERT_EQ(a.wait_done(5000), 1);
    ASSERT_EQ(b.wait_done(5000), 1);
    const std::vector<std::int64_t> a_then{1500000, 1450000, 1400000, 1350000, 1300000, 1250000,
                                           1200000, 1150000, 1100000, 1050000, 1000000},
        b_widths{1000000, 1250000, 1350000, 1450000, 1550000, 1650000, 1750000};
    const std::vector<std::int64_t> aw = trace_widths("a.csv");
    ASSERT_GT(aw.size(), a_then.size() + 1) << slurp("a.csv");
    const std::size_t replaced = aw.size() - a_then.size(); // rows of the first ramp: 1000000 + 99609 a frame
    for (std::size_t i = 0; i < replaced; ++i)
        EXPECT_EQ(aw[i], 1000000 + 99609 * static_cast<std::int64_t>(i)) << slurp("a.csv");
    EXPECT_EQ(std::vector<std::int64_t>(aw.begin() + static_cast<std::ptrdiff_t>(replaced), aw.end()), a_then)
        << slurp("a.csv");
    EXPECT_EQ(trace_widths("b.csv"), b_widths) << slurp("b.csv");
    // One tick stamps all its rows alike: b's steps are a's.
    const auto at = read_trace("a.csv"), bt = read_trace("b.csv");
    ASSERT_EQ(bt.size(), b_widths.size());
    for (std::size_t i = 2; i < bt.size(); ++i)
        EXPECT_EQ(bt[i].t_ms, at[replaced + i - 1].t_ms) << "b's row " << i << slurp("a.csv") << slurp("b.csv");
    EXPECT_EQ(servod.stop(), 0);
}

// Under limits every change of width keeps to the speed and every change of
// speed to the acceleration (the trace has a row a frame while it moves);
// the move ends exactly at its end, and 'D' comes once that is out.
TEST_F(ServodMotion, LimitsHoldFrameByFrameAndDComesAtTheEnd)
{
    // 50000 us/s and 500000 us/s2 at 5 ms frames: 250000 ns a frame, 12500 ns a frame a frame.
    sim_process servod(args({"--frame-ms", "5", "--trace", "trace.csv", "--initial-us", "1000", "--max-speed",
                             "50000", "--max-accel", "500000"}),
                       SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    t_Servo client(0);
    while (client.wait_done(0) == 1) {
    }
    client.move(0, 255, 1); // an increment faster than the limit
    ASSERT_EQ(client.wait_done(10000), 1);
    EXPECT_EQ(attr("duty_cycle"), "1996093") << "'D' only once the end width is out";
    const std::vector<std::int64_t> w = trace_widths("trace.csv");
    ASSERT_GE(w.size(), 10u);
    EXPECT_EQ(w.back(), 1996093);
    std::int64_t speed = 0, fastest = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const std::int64_t v = w[i] - w[i - 1];
        EXPECT_LE(magnitude(v), 250000) << "row " << i;
        EXPECT_LE(magnitude(v - speed), 12500) << "row " << i;
        fastest = std::max(fastest, v);
        speed = v;
    }
    EXPECT_LE(speed, 12500) << "it stops from a speed it can stop from";
    EXPECT_GT(fastest, 100000) << "it does speed up";
    client.move(255, 255, 1); // where it is already
    EXPECT_EQ(client.wait_done(5000), 1);
    EXPECT_EQ(servod.stop(), 0);
}

// A reversed map and a range: the map first, then the clamp, whose report
// names both widths; a restart adopts the mapped width, and the first move
// under limits starts from it.
TEST_F(ServodMotion, MapThenClampAndARestartKeepsTheMappedWidth)
{
    const std::vector<std::string> mapped{"--frame-ms", "5", "--map-us", "2000:1000", "--min-us", "1100",
                                          "--max-us", "1900", "--trace", "trace.csv"};
    {
        sim_process servod(args(mapped), SERVOD_EXE);
        ASSERT_TRUE(servod.ready()) << servod.err();
        ASSERT_EQ(run(SETSERVO_EXE, {"0"}).status, 0);
        ASSERT_TRUE(shows("duty_cycle", "1900000")) << attr("duty_cycle");
        EXPECT_NE(servod.err().find("'N' asks for 1000000 ns (mapped 2000000 ns); 1900000 ns used"),
                  std::string::npos)
            << servod.err();
        ASSERT_EQ(run(SETSERVO_EXE, {"64"}).status, 0); // 1250000 on the wire
        ASSERT_TRUE(shows("duty_cycle", "1750000")) << attr("duty_cycle");
        EXPECT_EQ(servod.stop(), 0);
    }
    std::vector<std::string> limited = mapped;
    for (const char *more : {"--max-speed", "20000", "--max-accel", "400000"})
        limited.emplace_back(more);
    sim_process servod(args(limited), SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    EXPECT_NE(servod.out().find("kept the running width"), std::string::npos) << servod.out();
    EXPECT_EQ(attr("duty_cycle"), "1750000") << "a restart does not move a mapped servo";
    ASSERT_EQ(run(SETSERVO_EXE, {"128"}).status, 0);
    ASSERT_TRUE(shows("duty_cycle", "1500000")) << attr("duty_cycle");
    const std::vector<std::int64_t> w = trace_widths("trace.csv");
    ASSERT_GE(w.size(), 2u);
    EXPECT_LT(w.front(), 1750000);
    EXPECT_GE(w.front(), 1750000 - 10000) << "the move starts where the servo is, at 10000 ns a frame a frame: "
                                          << slurp("trace.csv");
    ASSERT_EQ(run(SETSERVO_EXE, {"300"}).status, 0);
    EXPECT_TRUE(shows("duty_cycle", "1100000")) << attr("duty_cycle");
    EXPECT_NE(servod.err().find("'N' asks for 2171875 ns (mapped 828125 ns); moves to 1100000 ns"),
              std::string::npos)
        << servod.err();
    EXPECT_EQ(servod.stop(), 0);
}

} // namespace
