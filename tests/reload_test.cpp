// servod's reload, asked for through the control socket by servoctl and by
// SIGHUP, against a stand-in PWM class whose exports take a while, with the
// configuration file rewritten between reloads.
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_kernel.h"
#include "servo.h"
#include "support.h"

namespace {

std::string channel(int n) { return chip_dir + "/pwm" + std::to_string(n) + "/"; }

void write_config(const std::string &text) { std::ofstream("servod.conf") << text; }

std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Reload : public ::testing::Test {
protected:
    private_dir dir;
    fake_kernel kernel{4};
};

// One of each: a servo kept mid-ramp, one removed, one changed, one added.
TEST_F(Reload, KeepsRemovesChangesAndAddsServosWithoutMissingAFrame)
{
    write_config("frame-ms = 5\n"
                 "[keep]\npwm = pwmchip0:0\ncommand = rtf1\nstatus = rtf2\ntrace = keep.csv\n"
                 "[gone]\npwm = pwmchip0:1\ncommand = rtf3\nstatus = rtf4\non-exit = release\n"
                 "[change]\npwm = pwmchip0:2\ncommand = rtf5\nstatus = rtf6\ntrace = change.csv\n");
    sim_process servod({"--config", "servod.conf", "--sysfs", "pwm"}, SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    ASSERT_EQ(run(SETSERVO_EXE, {"-d", "rtf3", "128"}).status, 0);
    ASSERT_EQ(run(SETSERVO_EXE, {"-d", "rtf5", "231"}).status, 0); // 1902343 ns
    ASSERT_TRUE(eventually([] { return attr("duty_cycle", channel(1)) == "1500000"; }));
    ASSERT_TRUE(eventually([] { return attr("duty_cycle", channel(2)) == "1902343"; }));
    struct stat pipe_before {};
    ASSERT_EQ(stat("rtf5", &pipe_before), 0);
    t_Servo keep(0, "rtf1", "rtf2");
    keep.move(0, 255, 400); // 2000 frames of 498 ns: running long after the reload
    ASSERT_TRUE(eventually([] { return read_trace("keep.csv").size() > 3; }));

    // The new servo's channel is exported now, and appears a while later.
    write_config("frame-ms = 5\n"
                 "[change]\npwm = pwmchip0:2\ncommand = rtf5\nstatus = rtf6\ntrace = change.csv\nmax-us = 1800\n"
                 "[keep]\npwm = pwmchip0:0\ncommand = rtf1\nstatus = rtf2\ntrace = keep.csv\n"
                 "[new]\npwm = pwmchip0:3\ncommand = rtf7\nstatus = rtf8\ninitial-us = 1200\ntrace = new.csv\n");
    const run_result r = run(SERVOCTL_EXE, {"reload"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "reload done: 1 kept, 1 changed, 1 added, 1 removed\n");
    const std::size_t at_reload = read_trace("keep.csv").size();
    ASSERT_TRUE(eventually([&] { return read_trace("keep.csv").size() > at_reload + 20; })) << "the ramp stopped";

    // The kept ramp: every frame's step, none lost, none repeated.
    const std::vector<std::int64_t> kept = trace_widths("keep.csv");
    for (std::size_t k = 0; k < kept.size(); ++k)
        ASSERT_EQ(kept[k], 1000000 + 498 * static_cast<std::int64_t>(k)) << "row " << k << " of " << kept.size();

    // Removed: its pipes gone, its pulses ended, its channel given back.
    EXPECT_FALSE(is_fifo("rtf3"));
    EXPECT_FALSE(is_fifo("rtf4"));
    EXPECT_TRUE(eventually([] { return access(channel(1).c_str(), F_OK) != 0; })) << attr("enable", channel(1));
    kernel.settle();
    EXPECT_EQ(kernel.unexported(), "1\n");

    // Changed: its pipes as they were, its width within its new range.
    EXPECT_TRUE(eventually([] { return attr("duty_cycle", channel(2)) == "1800000"; }));
    EXPECT_TRUE(eventually([] { return trace_widths("change.csv").size() == 2; }));
    EXPECT_EQ(trace_widths("change.csv"), (std::vector<std::int64_t>{1902343, 1800000}));
    struct stat pipe_after {};
    ASSERT_EQ(stat("rtf5", &pipe_after), 0);
    EXPECT_EQ(pipe_after.st_ino, pipe_before.st_ino);

    // Added as at a start.
    EXPECT_TRUE(is_fifo("rtf7"));
    EXPECT_EQ(attr("duty_cycle", channel(3)), "1200000");
    EXPECT_EQ(attr("enable", channel(3)), "1");
    EXPECT_EQ(trace_widths("new.csv"), std::vector<std::int64_t>{1200000});
    ASSERT_EQ(run(SETSERVO_EXE, {"-d", "rtf7", "0"}).status, 0);
    EXPECT_TRUE(eventually([] { return attr("duty_cycle", channel(3)) == "1000000"; }));

    // In the new file's order; a name asks for that servo alone.
    const run_result table = run(SERVOCTL_EXE, {"status"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_LT(table.out.find("\nchange "), table.out.find("\nkeep ")) << table.out;
    EXPECT_LT(table.out.find("\nkeep "), table.out.find("\nnew ")) << table.out;
    const run_result one = run(SERVOCTL_EXE, {"status", "--json", "new"});
    EXPECT_EQ(count(one.out, "\"name\":"), 1u) << one.out;
    EXPECT_NE(one.out.find("\"device\":\"1-0040\""), std::string::npos) << one.out;
    EXPECT_EQ(servod.stop(), 0) << servod.err();
}

// A file that does not parse changes nothing, by request or by SIGHUP; the
// keys that cannot change while running are kept and said to be.
TEST_F(Reload, ABrokenFileChangesNothingAndSighupDoesWhatTheRequestDoes)
{
    write_config("frame-ms = 5\n[a]\npwm = pwmchip0:0\ncommand = rtf1\nstatus = rtf2\n");
    sim_process servod({"--config", "servod.conf", "--sysfs", "pwm"}, SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    ASSERT_EQ(run(SETSERVO_EXE, {"-d", "rtf1", "231"}).status, 0);
    ASSERT_TRUE(eventually([] { return attr("duty_cycle") == "1902343"; }));

    write_config("frame-ms = 5\n[a]\npwm = pwmchip0:0\nmax-us = 1x\ncommand = rtf1\nstatus = rtf2\n");
    const std::string why = "servod.conf:4: invalid maximum width '1x'";
    const run_result r = run(SERVOCTL_EXE, {"reload"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("servoctl: " + why, 0), 0u) << r.err;
    ASSERT_EQ(kill(servod.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return count(servod.err(), "servod: " + why) == 2; })) << servod.err();
    EXPECT_EQ(attr("duty_cycle"), "1902343");
    EXPECT_TRUE(is_fifo("rtf1"));

    write_config("frame-ms = 10\nrt-priority = 50\n[a]\npwm = pwmchip0:0\nmax-us = 1800\ncommand = rtf1\nstatus = rtf2\n");
    ASSERT_EQ(kill(servod.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return servod.out().find("reload of servod.conf: 0 kept, 1 changed") != std::string::npos; }))
        << servod.out();
    EXPECT_TRUE(eventually([] { return attr("duty_cycle") == "1800000"; }));
    const run_result status = run(SERVOCTL_EXE, {"status", "--json"});
    EXPECT_NE(status.out.find("\"frame_ms\":5,"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\"max_ns\":1800000"), std::string::npos) << status.out;
    EXPECT_EQ(servod.stop(), 0);
    for (const char *kept : {"servod: reload: frame-ms is kept until a restart",
                             "servod: reload: rt-priority is kept until a restart"})
        EXPECT_NE(servod.err().find(kept), std::string::npos) << servod.err();
}

// Whoever may command the servos may read their state; only root or
// servod's own user may reload.
TEST_F(Reload, IsRefusedToAUserWhoMayOnlyLook)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user is had only as root";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_config("[a]\npwm = pwmchip0:0\ncommand = rtf1\nstatus = rtf2\n");
    sim_process servod({"--config", "servod.conf", "--sysfs", "pwm", "--group", "nogroup"}, SERVOD_EXE);
    ASSERT_TRUE(servod.ready()) << servod.err();
    const std::string servoctl = copy_for_anyone(SERVOCTL_EXE);
    const auto as = [&](const char *gid, const std::string &command) {
        return run(servoctl, {command}, {"/usr/bin/setpriv", "--reuid=65534", std::string("--regid=") + gid,
                                         "--clear-groups"});
    };
    const run_result looks = as("65534", "status");
    if (looks.err.find("setpriv:") != std::string::npos || looks.status == 126 || looks.status == 127)
        GTEST_SKIP() << "cannot run as nobody here: " << looks.err;
    EXPECT_EQ(looks.status, 0) << looks.err;
    const run_result reload = as("65534", "reload");
    EXPECT_EQ(reload.status, 1);
    EXPECT_EQ(reload.err, "servoctl: reload: permission denied: only root or the server's own user may reload\n");
    const run_result stranger = as("65533", "status");
    EXPECT_EQ(stranger.status, 1);
    EXPECT_EQ(stranger.err.rfind("servoctl: servod.sock: Permission denied", 0), 0u) << stranger.err;
    EXPECT_EQ(servod.stop(), 0);
    EXPECT_EQ(servod.out().find("reload of"), std::string::npos) << servod.out();
}

} // namespace
