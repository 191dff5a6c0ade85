/*
 * Checks the timed servo class t_Servo through the named pipes it talks over: the records that
 * construction and move send, how it reads one-byte status replies, how long wait_done blocks,
 * which fds it opens and closes, and then whole ramps run by servosim. Each TimedServo test first
 * makes a private directory and both pipes, so the servo's relative device names open the test's
 * own ends, and records() decodes what the servo wrote. peek_timed exposes protected fields for
 * checks. The tests against servosim start it, wait for its banner, move, poll for the D it sends
 * when a ramp ends, and read its trace after stopping it.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

#include "close_counter.h"
#include "servo.h"
#include "support.h"

namespace {

// peek_timed below derives from t_Servo to reach its fields; these checks keep t_Servo a
// t_BaseServo with no fields of its own and not copyable.
static_assert(std::is_base_of_v<t_BaseServo, t_Servo>, "t_Servo is a t_BaseServo");
static_assert(sizeof(t_Servo) == sizeof(t_BaseServo), "t_Servo adds no fields");
static_assert(!std::is_copy_constructible_v<t_Servo>, "one owner per handle");

// Inherits the constructors and exposes rtf1, rtf2 and my_time under the names the tests use.
struct peek_timed : t_Servo {
    using t_Servo::t_Servo;
    int command_fd() const { return rtf1; }
    int status_fd() const { return rtf2; }
    hrtime_t increment() const { return my_time; }
};

class TimedServo : public ::testing::Test {
protected:
    // Declared before the pipes, so it is the working directory when they are made, and destroyed
    // after them.
    private_dir dir;
    pipe_end command{servo_command_device};
    pipe_end status{servo_status_device};
};

TEST_F(TimedServo, ConstructionSendsTwoPositionZeroRecordsWhateverInitvalue)
{
    // Each servo is destroyed at the end of its round and records() drains the pipe, so every
    // round sees only its own two records.
    for (int init : {0, 200, -7}) {
        peek_timed servo(init);
        const auto recs = command.records();
        ASSERT_EQ(recs.size(), 2u);
        for (const wire_record &r : recs) {
            EXPECT_EQ(r.option, 'N');
            EXPECT_EQ(r.data1, 1000000);
            EXPECT_EQ(r.data2, 0);
            EXPECT_EQ(r.time, 0);
        }
        EXPECT_EQ(servo.get_pos(), 0);
        EXPECT_EQ(servo.get_stepwidth(), 3);
        EXPECT_EQ(servo.get_error(), 0);
        EXPECT_GE(servo.status_fd(), 0);
    }
}

struct move_case {
    int start, end, time;
    std::int64_t data1, data2, increment;
};

TEST_F(TimedServo, MoveSendsOneTimedRecordWithSeparatelyTruncatedIncrement)
{
    // Every row fits one rule: data1 and data2 are 1000000 + position × 1000000 / 256 truncated
    // toward zero, and the increment is the higher width over 5 × time minus the lower width over
    // 5 × time, each quotient truncated on its own, so its sign follows time, not direction; time
    // 0 sends the whole difference. E.g. 0 to 255 in 10: 1996093 / 50 = 39921 and 1000000 / 50 =
    // 20000, giving 19921.
    const move_case cases[] = {
        {0, 255, 10, 1000000, 1996093, 19921},
        {255, 0, 10, 1996093, 1000000, 19921},
        {0, 255, 1, 1000000, 1996093, 199218},
        {100, 100, 7, 1390625, 1390625, 0},
        {10, 200, 3, 1039062, 1781250, 49480}, // not (1781250 - 1039062) / 15 = 49479
        {200, 10, 3, 1781250, 1039062, 49480},
        {0, 255, -10, 1000000, 1996093, -19921},
        {50, 60, 1000000, 1195312, 1234375, 0},
        {0, 1, 200200, 1000000, 1003906, 1},
        {-1, 300, 429496729, 996094, 2171875, 0}, // the largest time a 32-bit product allows
        // A duration of 0 ends in one step instead of dividing by zero.
        {0, 255, 0, 1000000, 1996093, 996093},
        {255, 0, 0, 1996093, 1000000, 996093},
        {7, 7, 0, 1027343, 1027343, 0},
        // Beyond the 32-bit product: formed in 64 bits, no overflow.
        {INT_MIN, INT_MAX, INT_MAX, -8388607000000, 8388608996093, 781 - (-781)},
        {INT_MAX, INT_MIN, INT_MIN, 8388608996093, -8388607000000, -781 - 781},
    };
    peek_timed servo(0);
    // Drops the two construction records, so the loop sees only move's.
    command.read_all();
    for (const move_case &c : cases) {
        EXPECT_EQ(servo.move(c.start, c.end, c.time), 0);
        const auto recs = command.records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].option, 'T');
        EXPECT_EQ(recs[0].data1, c.data1) << c.start;
        EXPECT_EQ(recs[0].data2, c.data2) << c.end;
        EXPECT_EQ(recs[0].time, c.increment) << c.start << " -> " << c.end << " in " << c.time;
        EXPECT_EQ(servo.increment(), c.increment) << "the increment stays in my_time";
    }
    EXPECT_EQ(servo.get_error(), 0);
}

TEST_F(TimedServo, MoveLeavesSteppingAloneAndSetAfterItSendsZeros)
{
    t_Servo servo(0);
    // Stepping state set before move must come through it untouched: stepwidth 7 and one step
    // right give position 7.
    servo.set_stepwidth(7);
    servo.move_right();
    servo.move(0, 255, 10);
    EXPECT_EQ(servo.get_pos(), 7);
    EXPECT_EQ(servo.get_stepwidth(), 7);
    command.read_all();
    // set goes out as an N record with zero data2 and time even though a move stored an increment
    // before it.
    servo.set(128);
    const auto recs = command.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].option, 'N');
    EXPECT_EQ(recs[0].data2, 0);
    EXPECT_EQ(recs[0].time, 0);
}

TEST_F(TimedServo, PollingReadsOneByteAndOnlyDMeansDone)
{
    t_Servo servo(0);
    EXPECT_EQ(servo.isdone_moving(), 0) << "empty: returns at once";
    // Each call reads at most one byte and returns at once; a byte other than D is consumed and
    // answers 0, so QD needs two calls.
    status.put("D");
    EXPECT_EQ(servo.isdone_moving(), 1);
    EXPECT_EQ(servo.isdone_moving(), 0) << "the D was consumed";
    status.put("QD");
    EXPECT_EQ(servo.isdone_moving(), 0) << "Q is consumed and lost";
    EXPECT_EQ(servo.isdone_moving(), 1);
    status.put("D");
    // A D left from before the move is not told apart from one its end would send.
    servo.move(0, 10, 1);
    EXPECT_EQ(servo.isdone_moving(), 1) << "a stale D still counts";
    EXPECT_EQ(status.read_all(), "");
    EXPECT_EQ(servo.get_error(), 0);
}

double clock_ms(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST_F(TimedServo, WaitDoneReturnsOnDOrTimeoutWithoutSpinning)
{
    t_Servo servo(0);
    // Cases that must return without waiting: a D among the waiting bytes ends the wait after
    // consuming bytes up to it, so DD leaves one D; with timeout 0 and no D it returns 0 having
    // consumed what was there.
    const struct {
        const char *waiting;
        int timeout_ms, result;
        const char *left;
    } at_once[] = {{"D", 10000, 1, ""}, {"", 0, 0, ""},   {"QRD", 10000, 1, ""},
                   {"DD", -1, 1, "D"},  {"Q", 0, 0, ""},  {"QD", 0, 1, ""}};
    for (const auto &c : at_once) {
        status.put(c.waiting);
        const double start = clock_ms();
        EXPECT_EQ(servo.wait_done(c.timeout_ms), c.result) << c.waiting;
        EXPECT_LT(clock_ms() - start, 5000) << c.waiting;
        EXPECT_EQ(status.read_all(), c.left) << c.waiting;
    }

    // Thread CPU time under 20 ms over a 200 ms wait shows the thread slept rather than looping on
    // reads.
    const double start = clock_ms(), cpu = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    EXPECT_EQ(servo.wait_done(200), 0);
    EXPECT_GE(clock_ms() - start, 200) << "poll rounds up; the wait never ends early";
    EXPECT_LT(clock_ms(CLOCK_THREAD_CPUTIME_ID) - cpu, 20) << "asleep, not spinning";

    std::thread writer([&] { usleep(50000); status.put("D"); });
    EXPECT_EQ(servo.wait_done(-1), 1) << "only the D written later can end this";
    writer.join();
    EXPECT_EQ(servo.get_error(), 0);
}

TEST_F(TimedServo, WaitDoneEndsByItsDeadlineWhateverKeepsComing)
{
    // A peer that streams other bytes into the pipe for ever, and a device
    // that never runs dry.
    std::atomic<bool> streaming{true};
    // The fixture's read-write handle already counts as a reader, so this non-blocking open for
    // writing succeeds; when the pipe is full, poll waits up to 10 ms for room.
    std::thread stream([&] {
        const int fd = open(servo_status_device, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string junk(4096, 'y');
        while (fd >= 0 && streaming) {
            pollfd room{fd, POLLOUT, 0};
            if (write(fd, junk.data(), junk.size()) < 0)
                poll(&room, 1, 10);
        }
        close(fd);
    });
    t_Servo streamed(0);
    // Reading /dev/full gives null bytes without end, so this status device is never empty and
    // never says D.
    t_Servo full(0, servo_command_device, "/dev/full");
    for (t_Servo *servo : {&streamed, &full}) {
        const double start = clock_ms();
        EXPECT_EQ(servo->wait_done(100), 0);
        const double waited = clock_ms() - start;
        // The wait must last its full 100 ms yet end long before 5 s, however many bytes keep
        // arriving.
        EXPECT_GE(waited, 100);
        EXPECT_LT(waited, 5000) << "held past its deadline";
        const double check = clock_ms();
        // A zero timeout must look once and return, not keep draining the stream.
        EXPECT_EQ(servo->wait_done(0), 0);
        EXPECT_LT(clock_ms() - check, 5000) << "a check read what came after it looked";
        EXPECT_EQ(servo->get_error(), 0);
    }
    streaming = false;
    stream.join();
}

// An empty handler makes SIGUSR1 interrupt poll with EINTR instead of ending the process by its
// default action.
void on_signal(int) {}

TEST_F(TimedServo, WaitDoneInterruptedBySignalsKeepsItsDeadline)
{
    if (!emulator().empty())
        GTEST_SKIP() << "qemu-user does not deliver a signal to a thread blocked in poll(2) "
                        "as the kernel does";
    struct sigaction sa {}, old {};
    sa.sa_handler = on_signal; // no SA_RESTART, though poll is never restarted anyway
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    t_Servo servo(0);
    const pthread_t waiter = pthread_self();
    std::atomic<int> phase{0}; // 0 timed wait, 1 unlimited wait, 2 over
    // Signals the main thread every 5 ms; in phase 1, after 20 more rounds (about 100 ms), puts
    // the D that should end the unlimited wait.
    std::thread pester([&] {
        // Signals for at most 3 s: a wait restarted in full each time would outlast them.
        int after = 0;
        for (int i = 0; phase != 2 && i < 600; ++i) {
            pthread_kill(waiter, SIGUSR1);
            usleep(5000);
            if (phase == 1 && ++after == 20)
                status.put("D");
        }
        if (after < 20)
            status.put("D"); // ends the unlimited wait of a faulty run too
    });
    const double start = clock_ms();
    EXPECT_EQ(servo.wait_done(200), 0);
    const double waited = clock_ms() - start;
    phase = 1;
    EXPECT_GE(waited, 200) << "EINTR did not end the wait";
    // A wait that restarted its full 200 ms after each 5 ms interruption would only end once the
    // signals stop after 3 s.
    EXPECT_LT(waited, 2000) << "the remaining time, not the whole timeout, after EINTR";
    EXPECT_EQ(servo.wait_done(-1), 1);
    phase = 2;
    pester.join();
    // Restores the earlier SIGUSR1 action so later tests run as before.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(servo.get_error(), 0);
}

TEST_F(TimedServo, DestructionClosesBothHandlesOnceAndLeaksNothing)
{
    const int before = open_fd_count();
    int cmd = -1, st = -1;
    {
        peek_timed servo(0);
        cmd = servo.command_fd();
        st = servo.status_fd();
        EXPECT_EQ(open_fd_count(), before + 2) << "the second command handle is gone";
        // Reset after construction, so the counts below hold only the destructor's closes.
        reset_close_counts();
    }
    EXPECT_NE(cmd, st);
    EXPECT_EQ(close_count(cmd), 1);
    EXPECT_EQ(close_count(st), 1);
    EXPECT_EQ(open_fd_count(), before);
}

TEST(TimedServoWithoutStatus, ReportsTheMissingStatusDeviceAndNeverSaysDone)
{
    // Only the command pipe is made, so opening the status device fails with ENOENT.
    private_dir dir;
    pipe_end command(servo_command_device);
    reset_close_counts();
    {
        peek_timed servo(0);
        EXPECT_EQ(servo.status_fd(), -1);
        EXPECT_EQ(servo.get_error(), ENOENT);
        EXPECT_EQ(servo.isdone_moving(), 0);
        const double start = clock_ms();
        EXPECT_EQ(servo.wait_done(10000), 0);
        EXPECT_LT(clock_ms() - start, 5000) << "nothing to wait on";
        EXPECT_EQ(servo.get_error(), ENOENT);
        servo.move(0, 255, 10);
        // The two construction records plus the move's one.
        EXPECT_EQ(command.records().size(), 3u) << "commands still go out";
    }
    // The missing handle, kept as -1, is never passed to close.
    EXPECT_EQ(close_count(-1), 0);
}

TEST_F(TimedServo, DevicesGivenToTheConstructorAreTheOnlyOnesUsed)
{
    pipe_end other_command("cmd2");
    pipe_end other_status("st2");
    // A null path gives EFAULT and a missing one ENOENT; the command device decides how many
    // construction records reach cmd2, the status device whether a D on st2 is heard.
    const struct {
        const char *command, *status;
        std::size_t sent; // position-0 records on cmd2
        int error;
        bool hears; // a 'D' on st2 is read
    } cases[] = {
        {"cmd2", "st2", 2, 0, true},
        {"cmd2", nullptr, 2, EFAULT, false},
        {"cmd2", "missing", 2, ENOENT, false},
        {nullptr, "st2", 0, EFAULT, true},
        {"missing", "st2", 0, ENOENT, true},
    };
    status.put("D"); // for a servo that wrongly reads the build-time status device
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        t_Servo servo(200, c.command, c.status);
        EXPECT_EQ(servo.get_error(), c.error) << i;
        EXPECT_EQ(other_command.records().size(), c.sent) << i;
        other_status.put("D");
        EXPECT_EQ(servo.isdone_moving(), c.hears ? 1 : 0) << i;
        // Drains any D left unread, so the next case starts with an empty st2.
        other_status.read_all();
    }
    // The build-time devices stay untouched: their D is still waiting and no record reached their
    // command pipe.
    EXPECT_EQ(status.read_all(), "D");
    EXPECT_EQ(command.read_all(), "");
}

using TimedServoAgainstSim = in_private_dir;

// Polls the one-byte check for up to 10 s instead of calling the servo's own wait_done.
bool wait_done(t_Servo &servo)
{
    return eventually([&] { return servo.isdone_moving() == 1; });
}

TEST_F(TimedServoAgainstSim, RampEndsAtTargetInTheExpectedStepsAndSaysDone)
{
    sim_process sim({"--frame-ms", "1", "--trace", "trace.csv"});
    ASSERT_TRUE(sim.ready()) << sim.err();
    t_Servo servo(0);
    servo.move(0, 255, 10); // 19921 ns a frame over 996093 ns: 51 frames
    ASSERT_TRUE(wait_done(servo));
    EXPECT_EQ(sim.stop(), 0);
    const auto rows = read_trace("trace.csv");
    // Position 0 once (the second identical record changes nothing), then the steps.
    ASSERT_EQ(rows.size(), 52u);
    EXPECT_EQ(rows.front().width, 1000000);
    EXPECT_EQ(rows[1].width, 1000000 + 19921);
    // 50 full increments reach only 1996050, so the 51st step ends exactly at the target 1996093.
    EXPECT_EQ(rows.back().width, 1996093);
    EXPECT_EQ(servo.isdone_moving(), 0) << "exactly one D";
}

TEST_F(TimedServoAgainstSim, ZeroDurationEndsInOneStep)
{
    sim_process sim({"--frame-ms", "1", "--trace", "trace.csv"});
    ASSERT_TRUE(sim.ready()) << sim.err();
    t_Servo servo(0);
    servo.move(0, 128, 0);
    ASSERT_TRUE(wait_done(servo));
    EXPECT_EQ(sim.stop(), 0);
    const auto rows = read_trace("trace.csv");
    ASSERT_EQ(rows.size(), 2u);
    // 128 gives 1000000 + 128 × 1000000 / 256 = 1500000, reached in the one step after the
    // position-0 row.
    EXPECT_EQ(rows.back().width, 1500000);
}

TEST_F(TimedServoAgainstSim, SecondMoveReplacesARunningRamp)
{
    sim_process sim({"--frame-ms", "2", "--trace", "trace.csv"});
    ASSERT_TRUE(sim.ready()) << sim.err();
    t_Servo servo(0);
    servo.move(0, 255, 1000); // 1992 ns a frame: 501 frames, far from done
    // Waits until the first ramp has visibly begun, three trace rows, before replacing it.
    ASSERT_TRUE(eventually([] { return read_trace("trace.csv").size() >= 3; }));
    servo.move(200, 100, 1);
    ASSERT_TRUE(wait_done(servo));
    EXPECT_EQ(sim.stop(), 0);
    const auto rows = read_trace("trace.csv");
    EXPECT_EQ(rows.back().width, servo_width(100));
    int at_start_of_second = 0;
    for (const trace_row &r : rows)
        at_start_of_second += r.width == servo_width(200);
    // The new ramp starts from 200, so its start width appears in exactly one row.
    EXPECT_EQ(at_start_of_second, 1);
    EXPECT_EQ(servo.isdone_moving(), 0) << "the replaced ramp never said done";
    EXPECT_NE(sim.out().find("ramp replaced"), std::string::npos);
}

} // namespace
