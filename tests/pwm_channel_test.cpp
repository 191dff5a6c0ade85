// The PWM channel driver alone, against the stand-in of the PWM class seen
// through the rules the kernel keeps: EINVAL for a duty cycle above the period, a channel directory that
// appears late, EACCES for a while after export, EBUSY on a second export,
// ENODEV once the chip is gone.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "engine.h"
#include "pwm_channel.h"
#include "pwm_class_standin.h"

namespace {

// Every path the fake checks is compared against this chip's directory; only pwmchip0 has channels
// modelled.
const std::string chip = "/sys/class/pwm/pwmchip0";

// The PWM class stood in for (pwm_class_standin.h) in a private directory,
// seen at /sys/class/pwm through the rules the kernel keeps on each call.
class fake_pwm_class : public sysfs_files {
public:
    // A snapshot of one channel's files. hidden_checks is used only by set(): it hides the
    // directory for that many is_dir calls.
    struct channel {
        bool exported = false;
        std::int64_t period = 0, duty = 0;
        bool enabled = false;
        std::string polarity = "normal";
        int hidden_checks = 0; // is_dir calls before it appears
    };
    bool chip_present = true;
    // The number of is_dir calls a newly exported channel directory stays hidden for. Meanwhile,
    // reads and writes to it fail with ENOENT.
    int appear_after = 0;
    int denied_writes = 0;   // EACCES for this many writes after an export
    bool rounds = false;     // as a 12-bit chip with a prescaler (PCA9685) does
    int unlistable = 0; // the errno of listing the class directory
    std::vector<std::string> writes; // accepted, in order: "attr=value"

    // root is declared before standin, so it is already built when standin is given it.
    explicit fake_pwm_class(unsigned npwm = 2)
        : root(make_root()), standin(root, npwm, 0, 0)
    {
        // The chips there and their devices; pwmchip0 is the one modelled.
        set_devices({{"pwmchip0", "1-0040"}, {"pwmchip1", "3f20c000.pwm"}});
    }
    ~fake_pwm_class() override
    {
        standin.stop();
        std::error_code ignored;
        std::filesystem::remove_all(root.substr(0, root.rfind('/')), ignored);
    }
    fake_pwm_class(const fake_pwm_class &) = delete;
    fake_pwm_class &operator=(const fake_pwm_class &) = delete;

    // Chip directories not named in devices are removed, except pwmchip0. Each named chip gets a
    // fresh device link to ../../devices/<device>; the old link is unlinked first, because symlink
    // will not replace an existing one.
    void set_devices(const std::map<std::string, std::string> &devices)
    {
        std::vector<std::string> names;
        kernel.list(root.c_str(), names);
        for (const std::string &name : names)
            if (name != "pwmchip0" && devices.count(name) == 0)
                std::filesystem::remove_all(root + "/" + name);
        for (const auto &[name, device] : devices) {
            std::filesystem::create_directories(root + "/" + name);
            unlink((root + "/" + name + "/device").c_str());
            symlink(("../../devices/" + device).c_str(), (root + "/" + name + "/device").c_str());
        }
    }
    // Reads channel n back from its files. The channel counts as exported only if its directory
    // exists.
    channel ch(unsigned n) const
    {
        channel c;
        const std::string dir = real(chip) + "/pwm" + std::to_string(n) + "/";
        c.exported = std::filesystem::is_directory(dir);
        if (c.exported) {
            c.period = std::stoll(text(dir + "period"));
            c.duty = std::stoll(text(dir + "duty_cycle"));
            c.enabled = text(dir + "enable") == "1";
            c.polarity = text(dir + "polarity");
        }
        return c;
    }
    // Left so by whatever ran before.
    void set(unsigned n, const channel &c)
    {
        const std::string dir = real(chip) + "/pwm" + std::to_string(n);
        std::filesystem::remove_all(dir);
        hidden[n] = c.hidden_checks;
        if (!c.exported)
            return;
        mkdir(dir.c_str(), 0755);
        for (const auto &[name, value] : {std::pair{"/period", std::to_string(c.period)},
                                          {"/duty_cycle", std::to_string(c.duty)},
                                          {"/enable", std::string(c.enabled ? "1" : "0")},
                                          {"/polarity", c.polarity}})
            put(dir + name, value);
    }

    // The checks run in order: chip gone gives ENODEV; export and unexport are handled next; then
    // a missing or still-hidden channel gives ENOENT; then a pending EACCES; then the value rules.
    // Only a write that passes all of these is stored and logged.
    int write(const char *path, const char *text) override
    {
        if (!chip_present)
            return ENODEV;
        const std::string p = path;
        const std::int64_t v = std::strtoll(text, nullptr, 10);
        if (p == chip + "/export" || p == chip + "/unexport") {
            const bool exporting = p == chip + "/export";
            const auto n = static_cast<unsigned>(v);
            // Exporting an exported channel gives EBUSY, and unexporting one that is not exported
            // gives EINVAL.
            if (ch(n).exported == exporting)
                return exporting ? EBUSY : EINVAL;
            if (kernel.write(real(p).c_str(), text) != 0)
                return EIO;
            standin.settle();
            // Unexporting clears any hiding left over. Exporting hides the new directory and arms
            // denied_writes EACCES replies.
            hidden[n] = exporting ? appear_after : 0;
            if (exporting)
                denied = denied_writes;
            return log(exporting ? "export" : "unexport", text);
        }
        unsigned n = 0;
        std::string attr;
        // find succeeds only for an attribute of an exported channel, so writes to an unexported
        // channel also get ENOENT.
        if (!find(p, n, attr) || hidden[n] > 0)
            return ENOENT;
        if (denied > 0) {
            --denied;
            return EACCES;
        }
        channel c = ch(n);
        std::int64_t stored = v;
        if (attr == "period") {
            // The period may not drop below the duty cycle. This is why the duty cycle must be
            // zeroed before a shorter period is written.
            if (v < c.duty)
                return EINVAL;
            // 25 MHz, 4096 counts a period, a divider of a whole number.
            stored = rounds ? (v * 25 / 4096 / 1000 + (v * 25 / 4096 % 1000 >= 500 ? 1 : 0)) * 4096000 / 25 : v;
        } else if (attr == "duty_cycle") {
            if (v > c.period)
                return EINVAL;
            // The duty cycle is rounded down to a whole count of 4096ths of the period. With
            // period 19988480, 1500000 gives 307 counts, which makes 1498160 ns.
            stored = rounds && c.period > 0 ? v * 4096 / c.period * c.period / 4096 : v;
        } else if (attr == "enable") {
            if (v == 1 && c.period == 0)
                return EINVAL;
        } else if (attr == "polarity") {
            // Polarity can change only while the channel is disabled, so it must be written after
            // enable=0.
            if (c.enabled)
                return EBUSY;
        }
        // Polarity is stored as text up to its newline; every other attribute is stored as the
        // number kept, so later reads return the rounded value.
        put(real(p), attr == "polarity" ? std::string(text).substr(0, std::strcspn(text, "\n")) : std::to_string(stored));
        return log(attr, text);
    }

    // Only a hidden exported channel is refused; every other path, chip files included, is read
    // straight from the files.
    int read(const char *path, char *buf, std::size_t size) override
    {
        if (!chip_present)
            return ENODEV;
        unsigned n = 0;
        std::string attr;
        if (find(path, n, attr) && hidden[n] > 0)
            return ENOENT;
        return kernel.read(real(path).c_str(), buf, size);
    }

    // Only the class directory can be listed. A set unlistable errno is returned in place of the
    // listing.
    int list(const char *dir, std::vector<std::string> &names) override
    {
        if (std::string(dir) != "/sys/class/pwm" || unlistable)
            return unlistable ? unlistable : ENOENT;
        // In name order, as the messages below expect: servod says them in
        // the order the directory lists them.
        const int err = kernel.list(real(dir).c_str(), names);
        std::sort(names.begin(), names.end());
        return err;
    }

    std::string link_name(const char *path) override { return kernel.link_name(real(path).c_str()); }

    // Worked example: with appear_after 3, the first three checks of a new pwm0 see counts 3, 2
    // and 1, which are above 0, so they return false. The fourth check sees 0 and returns true.
    bool is_dir(const char *path) override
    {
        const std::string p = path;
        unsigned n = 0;
        std::string attr;
        if (p.compare(0, chip.size(), chip) == 0 && !chip_present)
            return false;
        // p + "/" turns a channel's directory path into the form find() needs, with an empty
        // attribute.
        if (find(p + "/", n, attr) && attr.empty() && kernel.is_dir(real(p).c_str()))
            return hidden[n]-- <= 0;
        return kernel.is_dir(real(p).c_str());
    }

private:
    std::string root; // what /sys/class/pwm is here
    pwm_class_standin standin;
    kernel_sysfs kernel;
    // Per channel: the is_dir checks left before its directory shows.
    std::map<unsigned, int> hidden;
    // EACCES replies left since the last export. Each denied write uses one up.
    int denied = 0;

    // mkdtemp replaces the XXXXXX in place. root is a "pwm" directory below it, so the destructor
    // can remove the temporary directory as a whole.
    static std::string make_root()
    {
        char dir[] = "/tmp/pwm-class-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp");
        return std::string(dir) + "/pwm";
    }
    // Keeps everything after "/sys/class/pwm" and puts root in its place.
    std::string real(const std::string &path) const { return root + path.substr(std::strlen("/sys/class/pwm")); }
    static std::string text(const std::string &file)
    {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }
    // Writes the value with a trailing newline, the way sysfs attributes read.
    static void put(const std::string &file, const std::string &value) { std::ofstream(file) << value << "\n"; }

    // Drops one trailing newline so the log reads "attr=value". It returns 0, the success code of
    // write().
    int log(const std::string &attr, std::string text)
    {
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        writes.push_back(attr + "=" + text);
        return 0;
    }

    // A channel's attribute ("" for its directory, given with a trailing '/').
    bool find(const std::string &p, unsigned &n, std::string &attr) const
    {
        const std::string prefix = chip + "/pwm";
        if (p.compare(0, prefix.size(), prefix) != 0)
            return false;
        const std::size_t slash = p.find('/', prefix.size());
        const std::string digits = p.substr(prefix.size(), slash - prefix.size());
        if (slash == std::string::npos || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        n = static_cast<unsigned>(std::stoul(digits));
        attr = p.substr(slash + 1);
        return ch(n).exported;
    }
};

// Start-up waits that sleep as asked, or report a stop after so many.
struct pauses : start_wait {
    int stop_after = -1;
    int paused = 0;
    bool pause(std::int64_t ns) override
    {
        if (stop_after >= 0 && paused >= stop_after)
            return false;
        ++paused;
        // The wait is given in ns, while usleep takes µs.
        usleep(static_cast<useconds_t>(ns / 1000));
        return true;
    }
};

// The range a running channel's width must lie in to be kept, as the "beyond the range" case
// checks.
const width_range servo_range{1000000, 2000000};

pwm_settings settings(unsigned channel = 0)
{
    pwm_settings s;
    s.chip = "pwmchip0";
    s.channel = channel;
    s.settle_ms = 2000;
    return s;
}

using writes = std::vector<std::string>;

// Each case leaves channel 0 as something may have left it; a fresh export must also survive a
// late directory and two denied writes. The expected order disables first, zeroes the duty cycle,
// and only then sets the period, because the rules above refuse a period below the duty cycle and
// a polarity change while enabled. A case with no writes is an adopted channel.
TEST(PwmChannel, StartsInTheOrderTheKernelAcceptsAndAdoptsOnlyWhatItWouldRun)
{
    const writes afresh{"enable=0", "duty_cycle=0", "period=20000000"};
    const struct {
        const char *what;
        bool exported, enabled;
        std::int64_t period, duty;
        const char *polarity;
        std::int64_t initial;
        writes expect;
        std::int64_t width;
        const char *note; // why a running channel was not kept
    } cases[] = {
        {"fresh, no initial width", false, false, 0, 0, "normal", -1,
         {"export=0", "enable=0", "duty_cycle=0", "period=20000000"}, -1, ""},
        {"fresh, initial width", false, false, 0, 0, "normal", 1500000,
         {"export=0", "enable=0", "duty_cycle=0", "period=20000000", "duty_cycle=1500000", "enable=1"},
         1500000, ""},
        {"left running as we run it: kept as it is", true, true, 20000000, 1300000, "normal", -1, {}, 1300000, ""},
        {"left running, but an initial width is asked for", true, true, 20000000, 1300000, "normal", 1100000,
         {"enable=0", "duty_cycle=0", "period=20000000", "duty_cycle=1100000", "enable=1"}, 1100000, ""},
        {"left disabled with our period", true, false, 20000000, 1300000, "normal", -1, afresh, -1, ""},
        {"left with a longer period and a large duty cycle", true, true, 40000000, 30000000, "normal", -1,
         afresh, -1, "its period is 40000000 ns, not 20000000 ns"},
        {"left running inversed: 19 ms pulses once enabled", true, true, 20000000, 1000000, "inversed", -1,
         {"enable=0", "polarity=normal", "duty_cycle=0", "period=20000000"}, -1,
         "its polarity is inversed, not normal"},
        {"left running beyond the range", true, true, 20000000, 2500000, "normal", -1, afresh, -1,
         "its width 2500000 ns is outside 1000000..2000000 ns"},
    };
    for (const auto &c : cases) {
        pauses waits;
        fake_pwm_class k;
        // The directory appears on the fourth check, as worked through in is_dir.
        k.appear_after = 3;  // late, as after a real export
        k.denied_writes = 2; // udev still at work
        if (c.exported)
            k.set(0, {true, c.period, c.duty, c.enabled, c.polarity, 0});
        pwm_channel channel(k, settings(), waits);
        std::string why, note;
        ASSERT_TRUE(channel.check(why)) << why;
        ASSERT_TRUE(channel.start(c.initial, servo_range, why, note)) << c.what << ": " << why;
        EXPECT_EQ(k.writes, c.expect) << c.what;
        EXPECT_EQ(channel.width(), c.width) << c.what;
        EXPECT_EQ(channel.adopted(), c.expect.empty()) << c.what;
        EXPECT_EQ(k.ch(0).period, 20000000) << c.what;
        EXPECT_EQ(k.ch(0).polarity, "normal") << c.what;
        if (*c.note == '\0')
            EXPECT_EQ(note, "") << c.what;
        else
            EXPECT_NE(note.find(c.note), std::string::npos) << c.what << ": " << note;
    }
}

// Each fake blocks start-up in one way: no chip, a directory that never shows, or writes always
// denied. Each wait must end at its third pause, which reports the stop, leaving exactly two
// pauses slept and nothing enabled.
TEST(PwmChannel, AStopEndsEveryStartUpWaitAtOnce)
{
    fake_pwm_class absent, never_appears, never_writable;
    absent.chip_present = false;
    never_appears.appear_after = 1 << 30;
    never_writable.denied_writes = 1 << 30;
    for (fake_pwm_class *k : {&absent, &never_appears, &never_writable}) {
        pauses waits;
        waits.stop_after = 2;
        pwm_settings s = settings();
        s.settle_ms = 60000;
        pwm_channel channel(*k, s, waits);
        std::string why, note;
        // The deadline is given in ms, 60 s ahead. If find fails, start is not called at all.
        EXPECT_FALSE(channel.find(monotonic_ns() / 1000000 + 60000, why) &&
                     channel.start(1500000, servo_range, why, note));
        EXPECT_TRUE(channel.stopped()) << why;
        EXPECT_EQ(waits.paused, 2);
        EXPECT_FALSE(k->ch(0).enabled) << "nothing enabled after the stop";
    }
}

TEST(PwmChannel, InversedPolarityIsPutRightWhileDisabled)
{
    pauses waits;
    fake_pwm_class k;
    // The channel is left enabled and inversed. Since the polarity can change only while disabled,
    // start must disable, fix the polarity, then enable at the new width.
    k.set(0, {true, 20000000, 1000000, true, "inversed", 0});
    pwm_channel channel(k, settings(), waits);
    std::string why, note;
    ASSERT_TRUE(channel.start(1500000, servo_range, why, note)) << why;
    EXPECT_EQ(k.ch(0).polarity, "normal");
    EXPECT_TRUE(k.ch(0).enabled);
}

TEST(PwmChannel, RefusesWhatIsNotThereAndGivesUpInTime)
{
    pauses waits;
    // small_chip has one channel, so channel 1 is beyond it. no_npwm is used with a chip name that
    // does not exist.
    fake_pwm_class missing_chip, small_chip{1}, no_npwm;
    missing_chip.chip_present = false;
    pwm_settings gone = settings();
    gone.chip = "pwmchip3";
    const struct {
        fake_pwm_class *k;
        pwm_settings s;
        const char *why;
    } checks[] = {{&missing_chip, settings(), "/sys/class/pwm/pwmchip0: no such PWM chip"},
                  {&small_chip, settings(1), "/sys/class/pwm/pwmchip0: no channel 1, it has 1"},
                  {&no_npwm, gone, "/sys/class/pwm/pwmchip3: no such PWM chip"}};
    for (const auto &c : checks) {
        pwm_channel channel(*c.k, c.s, waits);
        std::string why;
        EXPECT_FALSE(channel.check(why));
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }

    // With settle_ms at 50, these waits sleep in real time until the limit and then give up with
    // the error of the step that stayed stuck.
    fake_pwm_class never_appears, never_writable;
    never_appears.appear_after = 1 << 30;
    never_writable.denied_writes = 1 << 30;
    const std::pair<fake_pwm_class *, const char *> stuck[] = {
        {&never_appears, "/sys/class/pwm/pwmchip0/pwm0: did not appear after the export within 50 ms"},
        {&never_writable, "/sys/class/pwm/pwmchip0/pwm0/enable: Permission denied"}};
    for (const auto &[k, expect] : stuck) {
        pwm_settings s = settings();
        s.settle_ms = 50;
        pwm_channel channel(*k, s, waits);
        std::string why, note;
        EXPECT_FALSE(channel.start(1500000, servo_range, why, note));
        EXPECT_EQ(why, expect);
        EXPECT_TRUE(channel.settling()) << "time may cure it: a reload tries again";
    }
}

TEST(PwmChannel, WritesOnlyChangesAndTellsAFailedWriteFromALostChannel)
{
    pauses waits;
    fake_pwm_class k;
    pwm_channel channel(k, settings(), waits);
    std::string why, note;
    // -1 starts with no width: set up, but not enabled.
    ASSERT_TRUE(channel.start(-1, servo_range, why, note)) << why;
    k.writes.clear();
    using st = pwm_channel::status;
    EXPECT_EQ(channel.set_width(1500000), st::ok);
    // The same width again writes nothing. A new width writes only the duty cycle, since the
    // channel is already enabled.
    EXPECT_EQ(channel.set_width(1500000), st::ok);
    EXPECT_EQ(channel.set_width(1600000), st::ok);
    EXPECT_EQ(k.writes, (writes{"duty_cycle=1500000", "enable=1", "duty_cycle=1600000"}));

    // 30000000 is above the 20000000 ns period, so the rules above reply EINVAL. That is reported
    // as failed, with the errno and path kept.
    EXPECT_EQ(channel.set_width(30000000), st::failed) << "above the period: EINVAL";
    EXPECT_EQ(channel.failed_errno(), EINVAL);
    EXPECT_STREQ(channel.failed_path(), "/sys/class/pwm/pwmchip0/pwm0/duty_cycle");
    EXPECT_EQ(channel.width(), 1600000) << "the hardware still has the last width";
    k.chip_present = false;
    // With the chip gone every write gets ENODEV, which is reported as gone rather than failed.
    EXPECT_EQ(channel.set_width(1700000), st::gone);
}

TEST(PwmChannel, ReleaseEndsThePulsesAndUnexportsOnlyWhatItExported)
{
    for (bool raced : {false, true}) {
        pauses waits;
        fake_pwm_class k;
        // Preset as exported but hidden from the first is_dir check. The channel looks absent, so
        // its export gets EBUSY and the channel is treated as exported by another.
        if (raced) // someone else exported it just before us: EBUSY, and theirs to keep
            k.set(0, {true, 0, 0, false, "normal", 1});
        pwm_channel channel(k, settings(), waits);
        std::string why, note;
        ASSERT_TRUE(channel.start(1500000, servo_range, why, note)) << why;
        k.writes.clear();
        EXPECT_EQ(channel.release(), pwm_channel::status::ok);
        // Pulses end by zeroing the duty cycle before disabling; unexport=0 follows only when this
        // channel did the export.
        writes expect{"duty_cycle=0", "enable=0"};
        if (!raced)
            expect.push_back("unexport=0");
        EXPECT_EQ(k.writes, expect);
    }
}

// A stop ends the pulses of every servo before it waits for them to end:
// one period in all, however many there are. A channel gone is left alone.
TEST(PwmChannel, ReleasedTogetherTheyWaitOnePeriodInAll)
{
    pauses waits;
    fake_pwm_class k{3};
    std::vector<std::unique_ptr<pwm_channel>> chans;
    for (unsigned n = 0; n < 3; ++n) {
        chans.push_back(std::make_unique<pwm_channel>(k, settings(n), waits));
        std::string why, note;
        ASSERT_TRUE(chans.back()->start(1500000, servo_range, why, note)) << why;
    }
    // Channel 1's directory is removed, so its next write finds no file and is reported as gone.
    k.set(1, {});
    ASSERT_EQ(chans[1]->set_width(1600000), pwm_channel::status::gone);
    k.writes.clear();
    const auto got = release_together({chans[0].get(), chans[1].get(), chans[2].get()});
    using st = pwm_channel::status;
    EXPECT_EQ(got, (std::vector<st>{st::ok, st::gone, st::ok}));
    // All duty cycles are zeroed before any channel is disabled, then each is unexported. Channel
    // 1, being gone, gets no writes at all.
    EXPECT_EQ(k.writes, (writes{"duty_cycle=0", "duty_cycle=0", "enable=0", "enable=0", "unexport=0", "unexport=2"}));
}

TEST(PwmChannel, FindsAChipByItsDeviceAndSaysWhichChipsThereAre)
{
    const struct {
        const char *name;
        std::map<std::string, std::string> devices;
        const char *why; // empty: found, and it is pwmchip0
        // Left at 0 by the initializer except in the last case, whose listing fails with
        // EOVERFLOW.
        int unlistable = 0;
    } cases[] = {
        {"1-0040", {{"pwmchip0", "1-0040"}, {"pwmchip1", "3f20c000.pwm"}}, ""},
        {"pwmchip0", {{"pwmchip0", "1-0040"}}, ""},
        {"2-0041", {{"pwmchip0", "1-0040"}, {"pwmchip1", "3f20c000.pwm"}},
         "/sys/class/pwm/2-0041: no such PWM chip, nor a chip of a device of that name; the chips: "
         "pwmchip0 (1-0040), pwmchip1 (3f20c000.pwm)"},
        {"1-0040", {{"pwmchip0", "1-0040"}, {"pwmchip1", "1-0040"}},
         "/sys/class/pwm/1-0040: the device of more than one chip (pwmchip0, pwmchip1): name the chip"},
        // A listing that failed is said, not taken for "no chip".
        {"1-0040", {{"pwmchip0", "1-0040"}},
         "/sys/class/pwm/1-0040: no such PWM chip, and /sys/class/pwm cannot be listed: Value too large for defined data type",
         EOVERFLOW},
    };
    for (const auto &c : cases) {
        pauses waits;
        fake_pwm_class k;
        // set_devices replaces the chips and device links the constructor made.
        k.set_devices(c.devices);
        k.unlistable = c.unlistable;
        pwm_settings s = settings();
        s.chip = c.name;
        pwm_channel channel(k, s, waits);
        std::string why;
        EXPECT_EQ(channel.check(why), *c.why == '\0') << c.name << ": " << why;
        EXPECT_EQ(why, c.why);
        if (*c.why == '\0') {
            EXPECT_EQ(channel.chip(), "pwmchip0");
        }
    }
}

// A 12-bit chip rounds: servod says so once, and a restart takes what the
// chip reports for what servod asked as its own.
TEST(PwmChannel, AChipThatRoundsIsToldAndAdoptedAsItReports)
{
    pauses waits;
    fake_pwm_class k;
    k.rounds = true;
    std::string why, note;
    {
        pwm_channel channel(k, settings(), waits);
        ASSERT_TRUE(channel.start(-1, servo_range, why, note)) << why;
        EXPECT_EQ(note, "/sys/class/pwm/pwmchip0/pwm0: the chip made the period 19988480 ns of 20000000 ns asked");
        EXPECT_EQ(channel.set_width(1500000), pwm_channel::status::ok);
        const char *news = channel.rounding_news();
        ASSERT_NE(news, nullptr);
        EXPECT_STREQ(news, "/sys/class/pwm/pwmchip0/pwm0: the chip rounds widths to what it can make: "
                           "1500000 ns became 1498160 ns");
        // rounding_news gives the text once, then nullptr.
        EXPECT_EQ(channel.rounding_news(), nullptr) << "said once";
        EXPECT_EQ(channel.set_width(1000000), pwm_channel::status::ok);
        EXPECT_EQ(channel.rounding_news(), nullptr);
    }
    k.writes.clear();
    note.clear();
    // A new channel object over the same files: the state left by the first one is now "left
    // running".
    pwm_channel again(k, settings(), waits);
    ASSERT_TRUE(again.start(-1, servo_range, why, note)) << why;
    EXPECT_TRUE(again.adopted()) << note;
    EXPECT_EQ(k.writes, writes{}) << "a restart must not move the servo";
}

} // namespace
