// servod's configuration file: every mistake is named with its line, before
// anything is made or touched.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "servod_config.h"
#include "support.h"

namespace {

// Two daemon-wide keys come before the first section. A '#' after whitespace starts a comment even
// after a value, and the elbow section sets the release and idle keys that the shoulder leaves at
// their defaults.
const char *const good = "frame-ms = 20   # the whole daemon\n"
                         "group = nogroup\n"
                         "[shoulder]\n"
                         "pwm = pwmchip0:0\n"
                         "command = rtf1 # its pipes\n"
                         "status = rtf2\n"
                         "min-us = 900\n"
                         "[elbow]\n"
                         "pwm = 1-0040:1\n"
                         "command = rtf3\n"
                         "status = rtf4\n"
                         "on-exit = release\n"
                         "idle-release-s = 30\n";

// The temporary ofstream is flushed and closed at the end of its statement, before read_config
// opens the file. The file is relative, so it lands in the fixture's private directory. Returns ""
// on success, otherwise the reason read_config gave.
std::string read_back(const std::string &text, servod_settings &d)
{
    std::ofstream("servod.conf") << text;
    std::string why;
    return read_config("servod.conf", d, why) ? "" : why;
}

using Config = in_private_dir;

TEST_F(Config, ReadsOneServoASection)
{
    servod_settings d;
    ASSERT_EQ(read_back(good, d), "");
    ASSERT_EQ(d.servos.size(), 2u);
    EXPECT_EQ(d.frame_ms, 20);
    // The group name has to resolve to a real gid rather than stay at the "none" value.
    EXPECT_NE(d.group, static_cast<gid_t>(-1));
    EXPECT_EQ(d.servos[0].min_us, 900);
    // "1-0040:1" splits at the colon into chip "1-0040" and channel 1.
    EXPECT_EQ(d.servos[1].chip, "1-0040");
    EXPECT_EQ(d.servos[1].channel, 1u);
    EXPECT_TRUE(d.servos[1].release);
    EXPECT_EQ(d.servos[1].idle_release_s, 30);
    EXPECT_EQ(d.servos[1].status, "rtf4");
}

TEST_F(Config, NamesEveryMistakeWithItsLine)
{
    const std::string servo = "[s]\npwm = pwmchip0:0\ncommand = rtf1\nstatus = rtf2\n";
    // Each text must fail with exactly this message, file name and line included.
    const struct {
        std::string text;
        const char *why;
    } cases[] = {
        {servo + "speed = 3\n", "servod.conf:5: unknown key 'speed'"},
        {servo + "min-us = x\n", "servod.conf:5: invalid minimum width 'x' (0..1000000 us)"},
        {servo + "on-exit = drop\n", "servod.conf:5: invalid exit action 'drop' (hold or release)"},
        {servo + "pwm = pwmchip0\n", "servod.conf:5: 'pwm' given twice (line 2)"},
        {"[s]\npwm = pwmchip0:0\ncommand = rtf1\n", "servod.conf:1: [s] has no status"},
        {servo + "[s]\n", "servod.conf:5: s is a servo already (line 1)"},
        {servo + "[t]\npwm = pwmchip0:0\ncommand = rtf3\nstatus = rtf4\n",
         "servod.conf:6: pwmchip0:0 is [s]'s channel already (line 2)"},
        {servo + "[t]\npwm = pwmchip0:1\ncommand = rtf3\nstatus = rtf1\n",
         "servod.conf:8: rtf1 is [s]'s command pipe already (line 3)"},
        {"min-us = 900\n" + servo, "servod.conf:1: 'min-us' is for one servo: give it in a [NAME] section"},
        {servo + "group = nogroup\n", "servod.conf:5: 'group' is for the whole daemon: give it before the first section"},
        {servo + "max-us = 500\n", "servod.conf:1: [s]: min-us must be less than max-us"},
        {"frame-ms = 2\n" + servo, "servod.conf:2: [s]: max-us must be less than the period (frame-ms)"},
        {"group = no-such-group\n" + servo, "servod.conf:1: invalid group 'no-such-group' (no such group)"},
        {"pwm-interface = fast\n" + servo, "servod.conf:1: invalid PWM interface 'fast' (auto, cdev or sysfs)"},
        {servo + "just words\n", "servod.conf:5: expected KEY = VALUE or [NAME]"},
        {"[s t]\n", "servod.conf:1: invalid section '[s t]' (a name of letters, digits, '_', '.' and '-' in brackets)"},
        {"# nothing\n", "servod.conf: no servo: add a [NAME] section with pwm, command and status"},
    };
    for (const auto &c : cases) {
        // A fresh settings object each time, so nothing from an earlier case leaks in.
        servod_settings d;
        EXPECT_EQ(read_back(c.text, d), c.why) << c.text;
    }
    // Not a file to read: refused at once, never read without end.
    for (const char *path : {"/dev/zero", "/"}) {
        servod_settings d;
        std::string why;
        EXPECT_FALSE(read_config(path, d, why));
        EXPECT_EQ(why, std::string(path) + ": not a regular file");
    }
}

// Two spellings of one file are one file: a second use is refused with the
// line of the key that makes it, whatever the spelling.
TEST_F(Config, RefusesASecondUseOfAFileByAnyName)
{
    // Sets up a directory, a symlink to it, a FIFO and a file with a hard link. d/st0 is never
    // created, so a path that does not exist yet must still match through its directory.
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(symlink("d", "same"), 0);
    ASSERT_EQ(mkfifo("d/cmd0", 0600), 0);
    std::ofstream("d/t.csv") << "t_ms,width_ns\n";
    ASSERT_EQ(link("d/t.csv", "hard.csv"), 0);
    // An absolute path, for the spelling that climbs out with "..".
    const std::string here = dir.path();
    const std::string a = "[a]\npwm = pwmchip0:0\ncommand = d/cmd0\nstatus = d/st0\ntrace = d/t.csv\n";
    // [b] on lines 6 to 10, the key of each case in its place.
    const auto b = [](const std::string &key, const std::string &value) {
        std::string text = "[b]\npwm = pwmchip0:1\ncommand = d/cmd1\nstatus = d/st1\ntrace = d/t1.csv\n";
        // at points just past "key = "; the replace swaps the rest of that line for value, so
        // ("status", "x") turns "status = d/st1" into "status = x".
        const std::size_t at = text.find(key + " = ") + key.size() + 3;
        return text.replace(at, text.find('\n', at) - at, value);
    };
    const struct {
        std::string key, value, why;
    } cases[] = {
        {"status", "./d/st0", "9: ./d/st0 is [a]'s status pipe already (line 4)"},
        {"status", here + "/d/../d/st0", "9: " + here + "/d/../d/st0 is [a]'s status pipe already (line 4)"},
        {"status", "same/st0", "9: same/st0 is [a]'s status pipe already (line 4)"},
        {"command", "same/./cmd0", "8: same/./cmd0 is [a]'s command pipe already (line 3)"},
        {"command", "./servod.conf", "8: ./servod.conf is the configuration file already"},
        {"trace", "./d/t.csv", "10: ./d/t.csv is [a]'s trace already (line 5)"},
        {"trace", "hard.csv", "10: hard.csv is [a]'s trace already (line 5)"},
        {"trace", "servod.conf", "10: servod.conf is the configuration file already"},
        {"trace", "d/cmd0", "10: d/cmd0 is [a]'s command pipe already (line 3)"},
        {"trace", "same/st0.lock", "10: same/st0.lock is [a]'s status pipe's lock already (line 4)"},
        {"trace", "d/cmd1", "10: d/cmd1 is [b]'s command pipe already (line 8)"},
    };
    for (const auto &c : cases) {
        servod_settings d;
        EXPECT_EQ(read_back(a + b(c.key, c.value), d), "servod.conf:" + c.why);
    }
    servod_settings d;
    // A name nobody else uses passes, so the refusals above come from the clashes and not from the
    // layout.
    EXPECT_EQ(read_back(a + b("trace", "d/t2.csv"), d), "") << "distinct files pass";
}

TEST_F(Config, ReadsWhatEditorsWrite)
{
    servod_settings d;
    // A leading byte-order mark is skipped. A '#' joined to a value is part of the path, while the
    // one after the tab starts a comment.
    ASSERT_EQ(read_back("\xEF\xBB\xBF# a byte-order mark, then a comment\n"
                        "[s]\npwm = pwmchip0:0\ncommand = servo#1-cmd\t# a path with a '#' in it\n"
                        "status = rtf2#2\n",
                        d),
              "");
    ASSERT_EQ(d.servos.size(), 1u);
    EXPECT_EQ(d.servos[0].command, "servo#1-cmd");
    EXPECT_EQ(d.servos[0].status, "rtf2#2");
    std::string many;
    for (std::size_t i = 0; i <= max_servos; ++i)
        many += "[s" + std::to_string(i) + "]\n";
    // A new object, because d already holds the servo read above.
    servod_settings fresh;
    EXPECT_EQ(read_back(many, fresh), "servod.conf:1025: too many servos: at most 1024");
}

} // namespace
