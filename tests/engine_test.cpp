// The engine's frame rules, one wake-up at a time: its pipes are real, its
// clock and its outputs are the test's.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine.h"
#include "support.h"

namespace {

constexpr std::int64_t ms = 1000000;
constexpr int frame_ms = 20;

// Time stands still but for the engine's waits, which end at once: at the
// deadline, or now where input is waiting.
class fake_clock : public engine_clock {
public:
    std::int64_t t = 1000000 * ms;
    std::int64_t last_timeout = 0; // of the last poll (-1: no limit)

    std::int64_t now() const override { return t; }
    void sleep_until(std::int64_t when) override { t = std::max(t, when); }
    int look(pollfd *fds, nfds_t n) override { return ::poll(fds, n, 0); }
    int poll(pollfd *fds, nfds_t n, std::int64_t timeout_ns) override
    {
        last_timeout = timeout_ns;
        const int ready = look(fds, n);
        if (ready != 0 || timeout_ns < 0)
            return ready;
        t += timeout_ns;
        return look(fds, n);
    }
};

// Every width put out, when; a file's size at each, to see what was
// written before it.
class fake_output : public servo_output {
public:
    struct put {
        std::int64_t at;
        hrtime_t width;
    };
    std::vector<put> puts;
    std::vector<off_t> watched_sizes;
    const char *watched = nullptr;
    std::int64_t settle = 0;

    void record(const my_msg_struct &, servo_model::outcome, const servo_state &, bool, std::int64_t) override {}
    drive_result drive(hrtime_t width, bool, hrtime_t &produced, std::int64_t now) override
    {
        struct stat st {};
        if (watched != nullptr && stat(watched, &st) == 0)
            watched_sizes.push_back(st.st_size);
        puts.push_back({now, width});
        produced = width;
        return drive_result::ok;
    }
    std::int64_t settle_ns() const override { return settle; }
};

using timeline = std::vector<std::pair<std::int64_t, hrtime_t>>; // ms from t0, width

// Two servos, cmd0/st0 and cmd1/st1, the first traced to trace0.csv.
class engine_frames : public in_private_dir {
protected:
    fake_clock clock;
    fake_output outs[2];
    stop_signals stops;
    int log = open("log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    line_output out{log, "engine_test"}, err{log, "engine_test"};
    std::unique_ptr<rt_engine> engine;
    int commands[2] = {-1, -1}, statuses[2] = {-1, -1};
    std::int64_t t0 = clock.t;

    void SetUp() override
    {
        engine_config cfg;
        cfg.frame_ms = frame_ms;
        std::vector<servo_setup> setups(2);
        for (int i = 0; i < 2; ++i) {
            setups[i].command = "cmd" + std::to_string(i);
            setups[i].status = "st" + std::to_string(i);
        }
        setups[0].trace = "trace0.csv";
        engine = std::make_unique<rt_engine>(cfg, setups, stops, out, err, clock);
        ASSERT_TRUE(engine->prepare({}) && engine->publish());
        servo_output *const outputs[] = {&outs[0], &outs[1]};
        engine->begin(outputs);
        for (int i = 0; i < 2; ++i) {
            commands[i] = open(setups[i].command.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            statuses[i] = open(setups[i].status.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(commands[i], 0);
            ASSERT_GE(statuses[i], 0);
        }
    }
    void TearDown() override
    {
        for (int fd : {commands[0], commands[1], statuses[0], statuses[1], log})
            if (fd >= 0)
                close(fd);
    }

    // Time goes on to t0 + at_ms, where the records are sent.
    void send(double at_ms, int servo, const my_msg_struct &r)
    {
        clock.t = std::max(clock.t, t0 + static_cast<std::int64_t>(at_ms * ms));
        ASSERT_EQ(write(commands[servo], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    }
    // One wake-up; the clock shows when it was.
    std::int64_t step()
    {
        EXPECT_EQ(engine->serve_once(), std::nullopt);
        return (clock.t - t0) / ms;
    }
    std::string dones(int servo)
    {
        char buf[16];
        const ssize_t n = read(statuses[servo], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    timeline widths(int servo) const
    {
        timeline w;
        for (const fake_output::put &p : outs[servo].puts)
            w.emplace_back((p.at - t0) / ms, p.width);
        return w;
    }
};

TEST_F(engine_frames, AtMostOneWidthAServoAFrameWhileOthersActAtOnce)
{
    send(0, 0, record('N', 1000000));
    EXPECT_EQ(step(), 0); // an idle clock: it acts at once, and starts a frame
    send(5, 0, record('N', 1500000));
    send(5, 1, record('N', 1200000));
    EXPECT_EQ(step(), 5);
    EXPECT_EQ(step(), 20);
    EXPECT_EQ(widths(0), (timeline{{0, 1000000}, {20, 1500000}})); // its second width waits for the tick
    EXPECT_EQ(widths(1), (timeline{{5, 1200000}}));                 // not yet driven in the frame: at once
}

TEST_F(engine_frames, DoneOneSettleTimeAfterTheEndsWriteThenNoMoreWakeUps)
{
    outs[0].settle = 5 * ms;
    send(0, 0, record('T', 1000000, 1060000, 20000));
    for (int frame = 0; frame < 4; ++frame)
        EXPECT_EQ(step(), frame * frame_ms);
    EXPECT_EQ(widths(0), (timeline{{0, 1000000}, {20, 1020000}, {40, 1040000}, {60, 1060000}}));
    EXPECT_EQ(dones(0), ""); // the end is written, not yet surely out
    EXPECT_EQ(step(), 65);
    EXPECT_EQ(dones(0), "D");
    EXPECT_EQ(step(), 65);
    EXPECT_EQ(clock.last_timeout, -1); // nothing left to wake for
    EXPECT_EQ(outs[0].puts.size(), 4U);
}

TEST_F(engine_frames, NewerRecordBeforeTheSettleTimeTakesTheDoneBack)
{
    outs[0].settle = 5 * ms;
    send(0, 0, record('T', 1000000, 1020000, 20000));
    EXPECT_EQ(step(), 0);
    EXPECT_EQ(step(), 20);
    send(22, 0, record('N', 1100000));
    EXPECT_EQ(step(), 22);
    EXPECT_EQ(step(), 40);
    EXPECT_EQ(step(), 40);
    EXPECT_EQ(widths(0), (timeline{{0, 1000000}, {20, 1020000}, {40, 1100000}}));
    EXPECT_EQ(dones(0), "");
}

TEST_F(engine_frames, RampsThatCameInOneFrameTakeTheirFirstStepOnOneTick)
{
    send(0, 0, record('N', 1000000));
    EXPECT_EQ(step(), 0);
    send(5, 0, record('T', 1200000, 1240000, 20000)); // its start waits for the tick
    send(5, 1, record('T', 1500000, 1540000, 20000)); // its start goes out at once
    for (const std::int64_t at : {5, 20, 40})
        EXPECT_EQ(step(), at);
    EXPECT_EQ(widths(0), (timeline{{0, 1000000}, {20, 1200000}, {40, 1220000}}));
    EXPECT_EQ(widths(1), (timeline{{5, 1500000}, {20, 1500000}, {40, 1520000}}));
}

TEST_F(engine_frames, TraceRowsAreWrittenAfterTheFramesLastWidth)
{
    outs[1].watched = "trace0.csv"; // servo 1 is driven after servo 0 in each tick
    send(0, 0, record('T', 1000000, 1040000, 20000));
    send(0, 1, record('T', 1000000, 1040000, 20000));
    std::vector<off_t> before_tick;
    for (int frame = 0; frame < 3; ++frame) {
        struct stat st {};
        ASSERT_EQ(stat("trace0.csv", &st), 0);
        before_tick.push_back(st.st_size);
        EXPECT_EQ(step(), frame * frame_ms);
    }
    EXPECT_EQ(outs[1].watched_sizes, before_tick);
    EXPECT_EQ(slurp("trace0.csv"), "t_ms,width_ns\n0.000,1000000\n20.000,1020000\n40.000,1040000\n");
}

} // namespace
