// servod with several servos, odd configurations and hostile neighbours:
// every exit leaves each servo as its on-exit says, a file has one use
// whatever it is called, and one frame clock serves all.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_kernel.h"
#include "fake_manager_bus.h"
#include "servo.h"
#include "support.h"

namespace {

using ServodRig = Servod;

const std::string chan1 = "pwm/pwmchip0/pwm1/"; // not from chip_dir: another file's static

std::string servo(const std::string &name, int channel, const std::string &pipes, const std::string &more = "")
{
    return "[" + name + "]\npwm = pwmchip0:" + std::to_string(channel) + "\ncommand = " + pipes +
           "c\nstatus = " + pipes + "s\n" + more;
}

// A channel gone, a failed start, a stop signal (any that would end it): each
// releases every servo set to release. A failed start leaves the last run's
// trace as it was.
TEST_F(ServodRig, EveryExitReleasesTheServosSetToRelease)
{
    const struct {
        const char *cause, *says;
        int status, sig;
    } cases[] = {
        {"gone", "b: pwm/pwmchip0/pwm1/duty_cycle: No such file or directory: the PWM channel is gone", 1, 0},
        {"start", "b: pwm/pwmchip0/pwm1/period: Is a directory", 1, 0},
        {"signal", "SIGTERM from pid", 0, SIGTERM},
        {"signal", "SIGUSR1 from pid", 0, SIGUSR1},
    };
    for (const auto &c : cases) {
        const std::string cause = c.cause;
        std::ofstream("a.csv") << "the last run's\n";
        std::ofstream("rig.conf") << "frame-ms = 5\n"
                                  << servo("a", 0, "a", "initial-us = 1500\non-exit = release\ntrace = a.csv\n")
                                  << servo("b", 1, "b", cause == "signal" ? "on-exit = release\n" : "");
        if (cause == "start") { // taken by someone else, with a period that cannot be written
            ASSERT_EQ(mkdir(chan1.c_str(), 0755), 0);
            for (const char *f : {"duty_cycle", "enable"})
                put(chan1 + f, "0\n");
            put(chan1 + "polarity", "normal\n");
            ASSERT_EQ(mkdir((chan1 + "period").c_str(), 0755), 0);
        }
        sim_process servod({"--config", "rig.conf", "--sysfs", "pwm"}, SERVOD_EXE);
        if (cause != "start") {
            ASSERT_TRUE(servod.ready()) << cause << ": " << servod.err();
            ASSERT_EQ(attr("enable"), "1");
            ASSERT_EQ(run(SETSERVO_EXE, {"-d", "bc", "10"}).status, 0);
            ASSERT_TRUE(eventually([] { return attr("duty_cycle", chan1) == "1039062"; })) << servod.err();
        }
        if (cause == "gone") {
            ASSERT_EQ(system(("rm -rf " + chan1).c_str()), 0);
            ASSERT_EQ(run(SETSERVO_EXE, {"-d", "bc", "128"}).status, 0);
            EXPECT_EQ(servod.wait_exit(), c.status) << cause;
        } else if (cause == "signal") {
            EXPECT_EQ(servod.stop(c.sig), c.status);
        } else {
            EXPECT_EQ(servod.wait_exit(), c.status) << cause;
            EXPECT_EQ(slurp("a.csv"), "the last run's\n") << "a trace is emptied only once the start succeeds";
        }
        EXPECT_NE((servod.out() + servod.err()).find(c.says), std::string::npos) << c.says << ": " << servod.err();
        // Exported by servod, so released by an unexport; b only when set to release.
        kernel.settle();
        EXPECT_EQ(kernel.unexported(), cause == "signal" ? "0\n1\n" : "0\n") << cause;
        EXPECT_NE(access(chan.c_str(), F_OK), 0) << cause;
        EXPECT_FALSE(is_fifo("ac")) << cause;
        ASSERT_EQ(system(("rm -rf " + chan1).c_str()), 0);
    }
}

// A stop for a restart leaves every servo's pulses going, whatever its
// on-exit; any other stop, or one that cannot be told, is final.
TEST_F(ServodRig, ARestartMovesNoServoAFinalStopAppliesOnExit)
{
    const struct {
        const char *job; // the manager's job on the unit; nullptr: no bus
        bool managed, kept;
        const char *says;
    } cases[] = {
        {"restart", true, true, "(job restart): every servo keeps its pulses"},
        {"stop", true, false, ""},
        {"", true, false, ""}, // no job: systemctl kill
        {"restart", false, false, ""}, // by hand, a stop is final
        {nullptr, true, false, "cannot tell a restart from a stop: "},
        {"silent", true, false, ": no answer in time; each servo as its on-exit says"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.job == nullptr ? "no bus" : c.job) + (c.managed ? "" : " by hand");
        std::ofstream("rig.conf") << "frame-ms = 5\n"
                                  << servo("a", 0, "a", "initial-us = 1500\non-exit = release\n")
                                  << servo("b", 1, "b", "initial-us = 1200\n");
        std::unique_ptr<fake_service_manager> manager;
        if (c.managed)
            manager = std::make_unique<fake_service_manager>(dir.path() + "/notify");
        std::unique_ptr<fake_manager_bus> bus;
        if (c.job != nullptr)
            bus = std::make_unique<fake_manager_bus>(dir.path() + "/private", c.job);
        else
            setenv("SERVOD_MANAGER_BUS", (dir.path() + "/private").c_str(), 1);
        sim_process servod({"--config", "rig.conf", "--sysfs", "pwm"}, SERVOD_EXE);
        ASSERT_TRUE(!manager || manager->ready()) << what << ": " << servod.err();
        ASSERT_TRUE(servod.ready()) << what << ": " << servod.err();
        EXPECT_EQ(servod.stop(SIGTERM), 0) << what;
        EXPECT_NE((servod.out() + servod.err()).find(c.says), std::string::npos) << what << ": " << servod.err();
        EXPECT_EQ(servod.err().find("cannot tell") == std::string::npos, c.job != nullptr && c.job != std::string("silent"))
            << what << ": " << servod.err();
        kernel.settle();
        EXPECT_EQ(kernel.unexported(), c.kept ? "" : "0\n") << what;
        if (c.kept) {
            EXPECT_EQ(attr("enable"), "1") << what;
            EXPECT_EQ(attr("duty_cycle"), "1500000") << what;
        }
        EXPECT_EQ(attr("duty_cycle", chan1), "1200000") << what << ": a servo that holds, holds";
        // Set aside for a next start, unless the stop is known to be final.
        const bool final = !c.kept && c.job != nullptr && c.job != std::string("silent");
        EXPECT_EQ(is_fifo("ac.held"), c.managed && !final) << what;
        EXPECT_FALSE(is_fifo("ac")) << what;
        unsetenv("SERVOD_MANAGER_BUS");
        bus.reset();
        manager.reset();
        std::string tidy = "rm -rf private notify ac.held as.held bc.held bs.held ";
        tidy += chan;
        tidy += " ";
        tidy += chan1;
        ASSERT_EQ(system(tidy.c_str()), 0);
    }
}

// A second server that names a pipe in use refuses it, and leaves it to the
// server that has it: its clients still get their 'D'.
TEST_F(ServodRig, APipeInUseIsNeitherReplacedNorRemoved)
{
    sim_process sim;
    ASSERT_TRUE(sim.ready()) << sim.err();
    struct stat before {}, after {};
    ASSERT_EQ(stat(servo_status_device, &before), 0);
    for (const char *role : {"command", "status"}) {
        std::ofstream("two.conf") << "[two]\npwm = pwmchip0:0\ncommand = " << (role[0] == 'c' ? "rtf1" : "rtf3")
                                  << "\nstatus = " << (role[0] == 's' ? "rtf2" : "rtf4") << "\n";
        sim_process second({"--config", "two.conf", "--sysfs", "pwm"}, SERVOD_EXE);
        EXPECT_EQ(second.stop_within(0, 5000), 1) << role << ": it serves, or hangs";
        EXPECT_NE(second.err().find(std::string("two: ") + (role[0] == 'c' ? "rtf1" : "rtf2") +
                                    ": another servosim or servod is already serving it"),
                  std::string::npos)
            << second.err();
        EXPECT_NE(access((chan + "enable").c_str(), F_OK), 0) << "no channel touched";
    }
    ASSERT_EQ(stat(servo_status_device, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the status pipe was replaced";
    t_Servo client(0);
    client.move(0, 10, 0);
    EXPECT_EQ(client.wait_done(5000), 1);
}

// The soft limit on descriptors is raised to the hard one; a configuration
// that needs more than that says how many servos fit.
TEST_F(ServodRig, SaysHowManyServosFitItsDescriptors)
{
    std::string conf;
    for (int i = 0; i < 20; ++i)
        conf += "[s" + std::to_string(i) + "]\npwm = pwmchip9:" + std::to_string(i) + "\ncommand = c" +
                std::to_string(i) + "\nstatus = s" + std::to_string(i) + "\n";
    std::ofstream("big.conf") << conf;
    const struct {
        const char *limit, *says;
        int status;
    } cases[] = {
        {"ulimit -n 64", "big.conf: 20 servos need up to 104 file descriptors, and this process may open 64 "
                         "(RLIMIT_NOFILE, LimitNOFILE= in a unit): 8 servos fit", 1},
        {"ulimit -H -n 1024; ulimit -S -n 64", "pwm/pwmchip9: no such PWM chip", 1},
    };
    for (const auto &c : cases) {
        const run_result r = run(SERVOD_EXE, {"--config", "big.conf", "--sysfs", "pwm", "--wait-s", "0"},
                                 {"/bin/sh", "-c", std::string(c.limit) + "; exec \"$0\" \"$@\""});
        EXPECT_EQ(r.status, c.status) << c.limit;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.limit << ": " << r.err;
    }
}

// A daemon option that does not suit the file's servos is blamed on the
// command line, not on the file; a second name for a pipe (or a control
// socket that is one) is refused before anything is made.
TEST_F(ServodRig, BlamesWhatIsWrongWhereItIs)
{
    std::ofstream("ok.conf") << servo("a", 0, "a") << servo("b", 1, "b");
    std::ofstream("alias.conf") << servo("a", 0, "a") << servo("b", 1, "b") << "[c]\npwm = pwmchip0:2\n"
                                << "command = ./as\nstatus = cs\n";
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"--config", "ok.conf", "--frame-ms", "2"},
         "servod: --frame-ms 2 does not suit [a] (ok.conf:1): max-us must be less than the period (frame-ms)\n"},
        {{"--config", "alias.conf"}, "servod: alias.conf:11: ./as is [a]'s status pipe already (line 4)\n"},
        {{"--config", "ok.conf", "--control", "./bs"}, "servod: --control: ./bs is [b]'s status pipe already\n"},
        {{"--pwm", "pwmchip0:0", "--trace", "./rtf1"}, "servod: --trace: ./rtf1 is the command pipe already\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(SERVOD_EXE, c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
        EXPECT_NE(access((chan + "enable").c_str(), F_OK), 0) << "no channel touched";
    }
    const run_result sim = run(SERVOSIM_EXE, {"--trace", "rtf2"});
    EXPECT_EQ(sim.status, 2);
    EXPECT_EQ(sim.err.rfind("servosim: --trace: rtf2 is the status pipe already\n", 0), 0u) << sim.err;
}

// A trace that cannot be written (here a file size limit, whose signal does
// not end servod; a full disk does the same) is said while servod runs, not
// only at its exit.
TEST_F(ServodRig, TraceRowsDroppedAreSaidWhileRunning)
{
    std::ofstream("t.conf") << "frame-ms = 5\n" << servo("a", 0, "a", "trace = a.csv\n");
    sim_process servod({"--config", "t.conf", "--sysfs", "pwm"}, SERVOD_EXE, -1,
                       {"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\""});
    ASSERT_TRUE(servod.ready()) << servod.err();
    {
        t_Servo client(0, "ac", "as");
        client.move(0, 255, 10); // 50 rows of some 15 bytes: more than the 512 allowed
        ASSERT_EQ(client.wait_done(20000), 1);
    }
    EXPECT_TRUE(eventually([&] {
        return servod.err().find("a: a.csv: ") != std::string::npos &&
               servod.err().find(" rows dropped: the trace could not be written at once") != std::string::npos;
    })) << servod.err();
    EXPECT_EQ(servod.stop(), 0);
}

// Ramps written within one frame start on one tick, and two moves of one
// duration end together, whatever else each servo got in that frame and
// however servod's wake-ups fall between the writes.
TEST_F(ServodRig, RampsWrittenInOneFrameEndTogether)
{
    std::ofstream("two.conf") << "frame-ms = 100\n"
                              << servo("a", 0, "a", "trace = a.csv\n") << servo("b", 1, "b", "trace = b.csv\n");
    sim_process servod({"--config", "two.conf", "--sysfs", "pwm"}, SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    t_Servo a(0, "ac", "as"), b(0, "bc", "bs");
    std::size_t a_rows = 0, b_rows = 0;
    // What a servo got has gone out: its trace has another row.
    const auto went_out = [](const char *trace, std::size_t &rows) {
        const bool grew = eventually([&] { return read_trace(trace).size() > rows; });
        rows = read_trace(trace).size();
        return grew;
    };
    ASSERT_TRUE(went_out("a.csv", a_rows) && went_out("b.csv", b_rows));
    const struct {
        const char *frame;
        bool a_set, b_set;
    } cases[] = {
        {"a had its width for it, b not", true, false},
        {"both had their widths for it", true, true},
        {"a's ramp started it, b's came later", false, false},
        {"a's ramp started it, then b had its width", false, true},
    };
    int to = 0;
    for (const auto &c : cases) {
        for (int attempt = 1;; ++attempt) {
            ASSERT_LE(attempt, 3) << c.frame << ": never written within half a frame";
            usleep(150000); // the clock idle, so that the case's first record starts a frame
            to = 100 - to;
            const auto first = std::chrono::steady_clock::now();
            if (c.a_set) {
                a.set(30);
                ASSERT_TRUE(went_out("a.csv", a_rows));
            }
            a.move(50, to, 1); // 5 frames
            if (!c.a_set) {
                ASSERT_TRUE(went_out("a.csv", a_rows)); // its start, at the tick it started
            }
            if (c.b_set) {
                b.set(30);
                ASSERT_TRUE(went_out("b.csv", b_rows));
            }
            b.move(50, to, 1);
            const bool one_frame = std::chrono::steady_clock::now() - first < std::chrono::milliseconds(50);
            ASSERT_EQ(a.wait_done(5000), 1);
            ASSERT_EQ(b.wait_done(5000), 1);
            const auto at = read_trace("a.csv"), bt = read_trace("b.csv");
            a_rows = at.size();
            b_rows = bt.size();
            if (!one_frame)
                continue;
            EXPECT_EQ(at.back().t_ms, bt.back().t_ms) << c.frame << "\n" << slurp("a.csv") << slurp("b.csv");
            break;
        }
    }
    EXPECT_EQ(servod.stop(), 0);
}

} // namespace
