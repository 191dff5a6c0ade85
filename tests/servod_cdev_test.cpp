// servod driving a chip through its character device, /dev/pwmchipN, with
// a stand-in of the kernel preloaded into it (pwmchip_standin.cpp): a
// PCA9685 that rounds, whose registers outlive servod, and whose every
// ioctl is logged. The chip is in the fake PWM class too, with its dev
// attribute, as the kernel has it.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fake_kernel.h"
#include "servo.h"
#include "support.h"

namespace {

using calls = std::vector<std::string>;

class ServodCdev : public Servod {
protected:
    const std::string node = dir.path() + "/dev/pwmchip0";
    preloaded_children standin{PWMCHIP_STANDIN_PRELOAD};

    ServodCdev()
    {
        mkdir("dev", 0755);
        symlink("/dev/null", "dev/pwmchip0"); // a character device: what the dev attribute names
        struct stat st {};
        stat("/dev/null", &st);
        put(chip_dir + "/dev", std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
        setenv("PWMCHIP_STANDIN", node.c_str(), 1);
    }
    ~ServodCdev() override { unsetenv("PWMCHIP_STANDIN"); }

    std::vector<std::string> cdev_args(std::vector<std::string> more = {})
    {
        more.insert(more.end(), {"--dev", dir.path() + "/dev", "--frame-ms", "5"});
        return args(more);
    }
    // The ioctls so far, whole lines only; from = how many to skip.
    calls logged(std::size_t from = 0) const
    {
        std::istringstream in(slurp(node + ".log"));
        calls all;
        for (std::string line; std::getline(in, line) && !in.eof();)
            all.push_back(line);
        return calls(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }
    // Channel ch as GETWF would read it: "period duty", and its requester.
    std::string made(unsigned ch, bool owner = false) const
    {
        std::istringstream in(slurp(node + ".state"));
        std::string line;
        for (unsigned i = 0; i <= ch + 1; ++i)
            std::getline(in, line);
        std::istringstream f(line);
        std::string n, on, off, who, period, duty;
        f >> n >> on >> off >> who >> period >> duty;
        return owner ? who : period + " " + duty;
    }
    void fail(const std::string &what) const
    {
        std::ofstream(node + ".fail.new") << what;
        ASSERT_EQ(rename((node + ".fail.new").c_str(), (node + ".fail").c_str()), 0);
    }
};

const calls started{"REQUEST 0 = 0", "GETWF 0 = 5079040 0 0", "SETROUNDEDWF 0 5000000 0 0 = 0",
                    "GETWF 0 = 4915200 0 0", "SETROUNDEDWF 0 0 0 0 = 0"};

TEST_F(ServodCdev, DrivesTheChipThroughItsDeviceAndReleasesOrHoldsOnExit)
{
    for (const std::string on_exit : {"release", "hold"}) {
        for (const char *file : {".log", ".state"}) // the chip as it powers up
            std::remove((node + file).c_str());
        sim_process servod(cdev_args({"--on-exit", on_exit}), SERVOD_EXE);
        ASSERT_TRUE(servod.ready()) << servod.err();
        EXPECT_NE(servod.out().find("servod: pwmchip0: " + node + ", period and duty in one call\n"),
                  std::string::npos) << servod.out();
        EXPECT_EQ(logged(), started) << "the chip's period set by the first channel, then off until a width";
        EXPECT_EQ(std::stol(made(0, true)) / 4096, servod.pid()) << "requested while servod runs";

        ASSERT_EQ(run(SETSERVO_EXE, {"100"}).status, 0);
        ASSERT_TRUE(eventually([&] { return logged().size() >= 7; }));
        EXPECT_EQ(logged(5), (calls{"SETROUNDEDWF 0 5000000 1390625 0 = 0", "GETWF 0 = 4915200 1389600 0"}));
        {
            t_Servo servo(0);
            servo.move(0, 255, 2);
            ASSERT_EQ(servo.wait_done(5000), 1);
            EXPECT_EQ(made(0), "4915200 1995600") << "'D' only once the end width is out: 1996093, rounded";
        }
        const std::size_t before_stop = logged().size();
        EXPECT_EQ(servod.stop(), 0) << servod.err();
        const calls release{"SETROUNDEDWF 0 5000000 0 0 = 0", "SETROUNDEDWF 0 0 0 0 = 0", "FREE 0 = 0", "close"};
        const calls hold{"FREE 0 = 0", "close"};
        EXPECT_EQ(logged(before_stop), on_exit == "release" ? release : hold);
        EXPECT_EQ(made(0), on_exit == "release" ? "4915200 0" : "4915200 1995600");
        const std::string err = servod.err();
        EXPECT_EQ(err, "servod: " + node + ": the chip made the period 4915200 ns of 5000000 ns asked\n"
                       "servod: " + node + ": the chip rounds widths to what it can make: 1390625 ns became 1389600 ns\n")
            << "each said once";
    }
}

// A restart adopts what GETWF reads where the chip makes what servod would
// ask (ROUNDWF says what that is); any other is set up afresh, said once.
TEST_F(ServodCdev, ARestartAdoptsWhatTheChipMakes)
{
    {
        sim_process first(cdev_args({"--initial-us", "1300"}), SERVOD_EXE);
        ASSERT_TRUE(first.ready()) << first.err();
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_EQ(made(0), "4915200 1299600");
    std::size_t before = logged().size();
    {
        sim_process second(cdev_args(), SERVOD_EXE);
        ASSERT_TRUE(second.ready()) << second.err();
        EXPECT_NE(second.out().find("kept the running width"), std::string::npos) << second.out();
        EXPECT_EQ(logged(before), (calls{"REQUEST 0 = 0", "GETWF 0 = 4915200 1299600 0", "ROUNDWF 0 = 4915200 0 0"}));
    }
    // Left by another program at the chip's own 200 Hz.
    std::ofstream(node + ".state") << "npwm 2 prescale 30\n0 0 1000 0\n1 0 4096 0\n";
    before = logged().size();
    sim_process third(cdev_args(), SERVOD_EXE);
    ASSERT_TRUE(third.ready()) << third.err();
    EXPECT_EQ(logged(before).at(2), "ROUNDWF 0 = 4915200 0 0");
    EXPECT_NE(third.err().find(node + " channel 0 was running, but its period is 5079040 ns, not 4915200 ns: "
                                      "set up afresh"), std::string::npos) << third.err();
    EXPECT_EQ(made(0), "4915200 0");
}

// Every failure names the device, the channel, the call and the reason: at
// start servod exits 1; while serving a failed write is tried again every
// frame, and a chip that disappears (ENODEV) ends servod as on sysfs.
TEST_F(ServodCdev, EachFailingCallIsSaidWithTheDeviceAndTheReason)
{
    const struct {
        const char *fail;
        bool serving;
        int status;
        std::string says;
    } cases[] = {
        {"REQUEST 16", false, 1, "PWM_IOCTL_REQUEST: Device or resource busy (another program has it"},
        {"GETWF 5", false, 1, "PWM_IOCTL_GETWF: Input/output error\n"},
        {"SETROUNDEDWF 1", false, 1, "PWM_IOCTL_SETROUNDEDWF: Operation not permitted\n"},
        {"SETROUNDEDWF 5", true, 0, "PWM_IOCTL_SETROUNDEDWF: Input/output error; trying again every frame\n"},
        {"* 19", true, 1, "PWM_IOCTL_SETROUNDEDWF: No such device: the PWM channel is gone\n"},
    };
    for (const auto &c : cases) {
        std::remove((node + ".fail").c_str());
        if (!c.serving)
            fail(c.fail);
        sim_process servod(cdev_args({"--on-exit", "release"}), SERVOD_EXE);
        if (c.serving) {
            ASSERT_TRUE(servod.ready()) << servod.err();
            fail(c.fail);
            ASSERT_EQ(run(SETSERVO_EXE, {"128"}).status, 0);
            ASSERT_TRUE(eventually([&] { return servod.err().find(c.says) != std::string::npos; }))
                << c.fail << ": " << servod.err();
        }
        if (c.status == 0) {
            std::remove((node + ".fail").c_str());
            ASSERT_TRUE(eventually([&] { return servod.err().find("channel 0: written again after") != std::string::npos; }))
                << servod.err();
            EXPECT_EQ(made(0), "4915200 1500000");
        }
        EXPECT_EQ(c.status == 0 ? servod.stop() : servod.wait_exit(), c.status) << c.fail;
        EXPECT_NE(servod.err().find("servod: " + node + " channel 0: " + c.says), std::string::npos)
            << c.fail << ": " << servod.err();
        EXPECT_FALSE(is_fifo(servo_command_device));
    }
}

// Per chip, at start, said once; sysfs where the chip has no character
// device, or where a channel of it is exported there already (a held
// channel of an earlier servod keeps running as it was).
TEST_F(ServodCdev, ChoosesTheWayOncePerChip)
{
    const std::string exported = "servod: pwmchip0: sysfs, " + dir.path() +
                                 "/pwm/pwmchip0 (its pwm0 is exported there; pwm-interface cdev takes " + node + ")\n";
    for (const bool held : {false, true}) {
        if (held) {
            sim_process first(args({"--frame-ms", "5", "--initial-us", "1300"}), SERVOD_EXE);
            ASSERT_TRUE(first.ready()) << first.err();
        }
        sim_process servod(cdev_args(), SERVOD_EXE);
        ASSERT_TRUE(servod.ready()) << servod.err();
        EXPECT_EQ(servod.out().find(held ? exported : "servod: pwmchip0: " + node), 0u) << servod.out();
    }
    ASSERT_EQ(std::remove((chip_dir + "/dev").c_str()), 0);
    const run_result r = run(SERVOD_EXE, cdev_args({"--pwm-interface", "cdev", "--wait-s", "0"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "servod: pwmchip0: cannot be driven through its character device: it has no character device\n");
}

// One engine, two outputs: the same records give the same widths, frame by
// frame, and the same 'D's, idle release included; only the chip's rounding
// tells them apart.
TEST_F(ServodCdev, TheSameEngineDrivesBothAlike)
{
    std::vector<std::vector<std::int64_t>> traces;
    for (const char *way : {"sysfs", "cdev"}) {
        sim_process servod(cdev_args({"--pwm-interface", way, "--trace", std::string(way) + ".csv",
                                      "--idle-release-s", "1", "--initial-us", "1200"}),
                           SERVOD_EXE);
        ASSERT_TRUE(servod.ready()) << servod.err();
        {
            t_Servo servo(0);
            // Its position 0 out before the moves, which would replace it within a frame.
            ASSERT_TRUE(eventually([&] { return trace_widths(std::string(way) + ".csv").back() == 1000000; }));
            for (const auto &[from, to, step] : {std::array<int, 3>{10, 200, 9}, {200, 150, 3}, {150, 40, 20}}) {
                servo.move(from, to, step);
                ASSERT_EQ(servo.wait_done(5000), 1) << way;
            }
        }
        const bool cdev = std::string(way) == "cdev";
        EXPECT_TRUE(eventually([&] {
            return cdev ? logged().back() == "SETROUNDEDWF 0 0 0 0 = 0" : attr("enable") + attr("duty_cycle") == "00";
        })) << way << ": idle, fully off";
        if (!cdev) {
            EXPECT_NE(servod.out().find("servod: pwmchip0: sysfs, " + dir.path() + "/pwm/pwmchip0 (pwm-interface says so)"),
                      std::string::npos) << servod.out();
        }
        EXPECT_EQ(servod.stop(), 0);
        traces.push_back(trace_widths(std::string(way) + ".csv"));
    }
    EXPECT_GT(traces[0].size(), 30u);
    EXPECT_EQ(traces[0], traces[1]);
}

} // namespace
