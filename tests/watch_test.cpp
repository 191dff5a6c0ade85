// servoctl watch in a real terminal: tmux plays one, keys are sent to it and
// its screen is read back, each time once it shows what is looked for.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "servo.h"
#include "support.h"

namespace {

std::string quoted(const std::string &word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A tmux server of the test's own, with one window running command.
class terminal {
public:
    terminal(const std::string &dir, int cols, int lines, const std::string &command)
    {
        tmux("new-session -d -s w -c " + quoted(dir) + " -x " + std::to_string(cols) + " -y " +
             std::to_string(lines) + " " + quoted(command));
    }
    ~terminal() { tmux("kill-server"); }
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;

    std::string tmux(const std::string &args)
    {
        std::string said;
        if (FILE *p = popen(("env -u TMUX tmux -S tmux.sock -f /dev/null " + args + " 2>&1").c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
                said.append(buf, n);
            pclose(p);
        }
        return said;
    }
    std::string screen() { return tmux("capture-pane -p -t w"); }
    // Waits, bounded, for the screen to show text.
    bool shows(const std::string &text)
    {
        for (int i = 0; i < 500; ++i, usleep(20000))
            if (screen().find(text) != std::string::npos)
                return true;
        return false;
    }
    // Whether the alternate screen is on, and whether the cursor is shown: "0 1" as found.
    std::string screen_and_cursor() { return tmux("display -p -t w '#{alternate_on} #{cursor_flag}'"); }
};

class Watch : public ::testing::Test {
protected:
    private_dir dir;
    sim_process sim{{"--frame-ms", "5"}};
    void SetUp() override { ASSERT_TRUE(sim.ready()) << sim.err(); }
};

TEST_F(Watch, DrawsEveryServoRedrawsAndLeavesTheTerminalAsItFoundIt)
{
    std::string servoctl;
    for (const std::string &word : emulator())
        servoctl += quoted(word) + " ";
    servoctl += quoted(SERVOCTL_EXE) + " --control servosim.sock watch";
    // Stopped by Ctrl-Z and resumed by fg, then ended by q, then run again
    // and ended by Ctrl-C, which the shell itself ignores; each time the
    // test sees how it left the terminal before it goes on. Its modes are
    // written before its status, which the test waits for.
    const std::string script = "set -m; trap '' INT; stty -g > before; "
                               "seen() { s=$?; stty -g >> after; echo \"exit $s\" >> ended; read -r again; }; " +
                               servoctl + "; seen; fg; seen; " + servoctl + "; seen; exec sleep 600";
    terminal t(dir.path(), 100, 20, "bash -c " + quoted(script));
    ASSERT_TRUE(t.shows("servoctl watch  servosim.sock  (q quits)")) << t.screen();
    EXPECT_TRUE(t.shows("(rtf1) (no pulses)")) << t.screen();
    EXPECT_TRUE(t.shows("    0.000     0.000 released")) << t.screen();

    ASSERT_EQ(run(SETSERVO_EXE, {"128"}).status, 0);
    EXPECT_TRUE(t.shows("(rtf1) [....................#....................]  1500.000  1500.000 holding"))
        << t.screen();
    t_Servo servo(0);
    servo.move(0, 255, 400); // 2000 frames: long enough to be seen moving
    EXPECT_TRUE(t.shows("  1996.093 moving")) << t.screen();
    ASSERT_EQ(run(SETSERVO_EXE, {"255"}).status, 0);
    EXPECT_TRUE(t.shows("(rtf1) [........................................#]  1996.093  1996.093 holding"))
        << t.screen();

    t.tmux("resize-window -t w -x 40");
    EXPECT_TRUE(t.shows("the terminal is too small\nit is 40x20; 1 servo needs 79x4\n")) << t.screen();
    t.tmux("resize-window -t w -x 100");
    EXPECT_TRUE(t.shows("1996.093 holding")) << t.screen();

    const struct {
        const char *key, *status;
    } ends[] = {{"C-z", "exit 148"}, {"q", "exit 0"}, {"C-c", "exit 0"}}; // 148: stopped by SIGTSTP
    std::string said;
    for (const auto &e : ends) {
        ASSERT_TRUE(t.shows("(q quits)")) << e.key << ": " << t.screen();
        t.tmux(std::string("send-keys -t w ") + e.key);
        said += std::string(e.status) + "\n";
        EXPECT_TRUE(eventually([&] { return slurp("ended") == said; })) << e.key << ": " << slurp("ended");
        EXPECT_EQ(t.screen_and_cursor(), "0 1\n") << e.key;
        const std::string before = slurp("before"), after = slurp("after");
        EXPECT_EQ(after.substr(after.size() - before.size()), before) << e.key << ": the terminal's modes";
        t.tmux("send-keys -t w again Enter");
    }
}

TEST_F(Watch, WithoutATerminalSaysSo)
{
    const run_result r = run(SERVOCTL_EXE, {"--control", "servosim.sock", "watch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "servoctl: watch draws on a terminal, and standard output is not one (status prints the "
                     "same once)\n");
    EXPECT_EQ(r.out, "");
}

} // namespace
