/*
 * Reads servod's configuration into servod_settings: keys before the first [NAME] section set the
 * daemon, and keys after it set the servo of the latest section. Each value goes through
 * set_daemon_key or set_servo_key, which put a message in why when they refuse it. Once all lines
 * are read, parse_config checks each servo as a whole, its channel against the others', and its
 * files through one file_claims shared by all servos. Every failure becomes one "FILE:LINE:
 * reason" string, and read_config opens the file and passes the stream on.
 */
#include "servod_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <map>
#include <sched.h>
#include <sys/stat.h>

#include "arguments.h"
#include "file_claims.h"
#include "shown.h"

namespace {
std::string invalid(const char *what, const char *value, const std::string &extra)
{
    return std::string("invalid ") + what + " '" + shown(value) + "'" + extra;
}

// The range in the message is the one checked, e.g. frame-ms = 0 gives "invalid frame length '0'
// (1..10000 ms)".
bool number(const char *value, long lo, long hi, int &into, const char *what, const char *unit,
            std::string &why)
{
    if (parse_int_in(value, lo, hi, into))
        return true;
    why = invalid(what, value, " (" + std::to_string(lo) + ".." + std::to_string(hi) + " " + unit + ")");
    return false;
}

// Only an empty value is refused; it comes from a line such as "command =", since values arrive
// trimmed.
bool path(const char *value, std::string &into, const char *what, std::string &why)
{
    if (value[0] == '\0') {
        why = std::string("invalid ") + what + " '' (a path)";
        return false;
    }
    into = value;
    return true;
}

// Splits at the last colon, so "pwmchip0:3" gives chip pwmchip0 and channel 3, and a chip may
// itself hold colons; ":3" and "pwmchip0:" fail. The chip must be one path component: no '/', and
// neither . nor ..
bool pwm(const char *value, servo_settings &s, std::string &why)
{
    const char *colon = std::strrchr(value, ':');
    int channel = 0;
    if (colon == nullptr || colon == value || !parse_int_in(colon + 1, 0, 1 << 20, channel)) {
        why = invalid("PWM channel", value, " (expected CHIP:CHANNEL, e.g. pwmchip0:0)");
        return false;
    }
    const std::string chip(value, static_cast<std::size_t>(colon - value));
    if (chip.find('/') != std::string::npos || chip == "." || chip == "..") {
        why = invalid("PWM chip", chip.c_str(), " (a chip or its device under the PWM class)");
        return false;
    }
    s.chip = chip;
    s.channel = static_cast<unsigned>(channel);
    return true;
}

// A CR is stripped too, since getline leaves one at the end of each line of a file with CRLF line
// ends; all-white text becomes empty.
std::string trim(const std::string &s)
{
    const std::size_t from = s.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}
} // namespace

// The keys parse_config allows before the first section; each needs a branch in set_daemon_key as
// well, or it passes placement and then fails there as unknown.
bool is_daemon_key(const std::string &key)
{
    for (const char *k : {"frame-ms", "rt-priority", "group", "sysfs", "pwm-interface", "dev", "wait-s", "control"})
        if (key == k)
            return true;
    return false;
}

// The keys allowed inside a section, to be kept in step with set_servo_key's branches.
bool is_servo_key(const std::string &key)
{
    for (const char *k : {"pwm", "command", "status", "min-us", "max-us", "initial-us", "on-exit",
                          "idle-release-s", "trace", "max-speed", "max-accel", "map-us"})
        if (key == k)
            return true;
    return false;
}

bool set_daemon_key(servod_settings &d, const std::string &key, const char *value, std::string &why)
{
    if (key == "frame-ms")
        return number(value, min_frame_ms, max_frame_ms, d.frame_ms, "frame length", "ms", why);
    if (key == "rt-priority") {
        // The bounds are asked of the scheduler at run time, so the message shows this system's
        // range.
        const int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
        if (parse_int_in(value, lo, hi, d.rt_priority))
            return true;
        why = invalid("real-time priority", value, " (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
        return false;
    }
    if (key == "group") {
        // Looked up by name when the file is read: the group must exist then, and a number is
        // taken as a group name.
        const group *g = getgrnam(value);
        if (g == nullptr) {
            why = invalid("group", value, " (no such group)");
            return false;
        }
        d.group = g->gr_gid;
        return true;
    }
    if (key == "sysfs")
        return path(value, d.sysfs, "PWM class directory", why);
    if (key == "pwm-interface") {
        for (const char *way : {"auto", "cdev", "sysfs"}) {
            if (std::strcmp(value, way) == 0) {
                d.pwm_interface = way;
                return true;
            }
        }
        why = invalid("PWM interface", value, " (auto, cdev or sysfs)");
        return false;
    }
    if (key == "dev")
        return path(value, d.dev, "device directory", why);
    if (key == "wait-s")
        return number(value, 0, 3600, d.wait_s, "wait", "s", why);
    if (key == "control") {
        // Set before the value is checked, so an explicit none counts as given while leaving
        // control empty.
        d.control_given = true;
        if (std::strcmp(value, "none") == 0) {
            d.control.clear();
            return true;
        }
        return path(value, d.control, "control socket", why);
    }
    why = "unknown key '" + shown(key) + "'";
    return false;
}

bool set_servo_key(servo_settings &s, const std::string &key, const char *value, std::string &why)
{
    if (key == "pwm")
        return pwm(value, s, why);
    if (key == "command")
        return path(value, s.command, "command pipe", why);
    if (key == "status")
        return path(value, s.status, "status pipe", why);
    if (key == "min-us")
        return number(value, 0, 1000000, s.min_us, "minimum width", "us", why);
    if (key == "max-us")
        return number(value, 0, 1000000, s.max_us, "maximum width", "us", why);
    if (key == "initial-us")
        return number(value, 0, 1000000, s.initial_us, "initial width", "us", why);
    if (key == "on-exit") {
        if (std::strcmp(value, "hold") != 0 && std::strcmp(value, "release") != 0) {
            why = invalid("exit action", value, " (hold or release)");
            return false;
        }
        s.release = std::strcmp(value, "release") == 0;
        return true;
    }
    if (key == "idle-release-s")
        return number(value, 0, 86400, s.idle_release_s, "idle release", "s", why);
    if (key == "trace")
        return path(value, s.trace, "trace", why);
    if (key == "max-speed")
        return number(value, 0, max_speed_us_per_s, s.motion.max_speed, "speed limit", "us/s", why);
    if (key == "max-accel")
        return number(value, 0, max_accel_us_per_s2, s.motion.max_accel, "acceleration limit", "us/s2", why);
    // parse_map_us writes the two fields only when the whole pair passes.
    if (key == "map-us") {
        if (parse_map_us(value, s.motion.map_low_us, s.motion.map_high_us))
            return true;
        why = invalid("map", value, " (LOW:HIGH, each 0.." + std::to_string(max_width_us) + " us, not equal)");
        return false;
    }
    why = "unknown key '" + shown(key) + "'";
    return false;
}

// Checks that need several keys at once, reporting only the first that fails; dash prefixes each
// key name, and parse_config passes "". Widths and period are compared in ns as longs: with
// frame-ms 20 the period is 20000000 ns, so max-us 2500 passes and 20000 fails. A negative
// initial-us skips its range check.
bool check_servo(const servod_settings &d, const servo_settings &s, const char *dash, std::string &why)
{
    const std::string D = dash;
    if (s.chip.empty())
        why = D + "pwm CHIP:CHANNEL is required";
    else if (s.min_us >= s.max_us)
        why = D + "min-us must be less than " + D + "max-us";
    else if (1000L * s.max_us >= 1000000L * d.frame_ms)
        why = D + "max-us must be less than the period (" + D + "frame-ms)";
    else if (s.initial_us >= 0 && (s.initial_us < s.min_us || s.initial_us > s.max_us))
        why = D + "initial-us must lie within " + D + "min-us.." + D + "max-us";
    else
        return true;
    return false;
}

namespace {
// Who first took a unique name or channel, and on which line, for the clash message.
struct place {
    std::string owner; // "[shoulder]'s command pipe"
    int line;
};

// Checks and records a name or channel that must be unique.
bool unique(std::map<std::string, place> &seen, const std::string &what, const std::string &owner, int line,
            std::string &why)
{
    const auto [it, fresh] = seen.emplace(what, place{owner, line});
    if (fresh)
        return true;
    why = shown(what) + " is " + it->second.owner + " already (line " + std::to_string(it->second.line) +
          ")";
    return false;
}

// '#' starts a comment at the start of a line or after white space, so that
// a path such as servo#1-cmd stays whole.
std::string without_comment(const std::string &text)
{
    // In "command = /run/servo#1 # spare" the first '#' follows a letter and stays; the second
    // follows a space and cuts the line there.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t'))
            return text.substr(0, i);
    return text;
}
} // namespace

// The line and pwm_line where each servo was read are not compared, so a section moved within the
// file still matches.
bool same_servo(const servo_settings &a, const servo_settings &b)
{
    const motion_keys &m = a.motion, &n = b.motion;
    return a.name == b.name && a.chip == b.chip && a.channel == b.channel && a.command == b.command &&
           a.status == b.status && a.min_us == b.min_us && a.max_us == b.max_us && a.initial_us == b.initial_us &&
           a.release == b.release && a.idle_release_s == b.idle_release_s && a.trace == b.trace &&
           m.map_low_us == n.map_low_us && m.map_high_us == n.map_high_us && m.max_speed == n.max_speed &&
           m.max_accel == n.max_accel;
}

servo_files files_of(const servo_settings &s)
{
    // The owner phrase heads clash messages: "the" for a servo with no name, "[shoulder]'s" for a
    // section.
    return {s.name.empty() ? "the" : "[" + s.name + "]'s", s.command, s.status, s.trace};
}

bool parse_config(std::istream &in, const std::string &file, servod_settings &d, std::string &why)
{
    const std::string where = shown(file);
    // Cleared at each section, so a key may appear once per servo; key_lines files keys under
    // "NAME\nKEY", with an empty name for daemon keys, and no line from getline holds a newline.
    std::map<std::string, int> keys_given; // in the current scope, by line
    std::map<std::string, int> key_lines;  // each key of each servo
    std::string text;
    int line = 0;
    // Prefixes the reason with the shown file name and line and returns false, so each failure is
    // a single return.
    auto fail = [&](int at, const std::string &reason) {
        why = where + ":" + std::to_string(at) + ": " + reason;
        return false;
    };
    std::map<std::string, place> names;
    while (std::getline(in, text)) {
        if (++line == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3); // a byte-order mark, as some editors write
        text = trim(without_comment(text));
        if (text.empty())
            continue;
        if (text.front() == '[') {
            // "[]" or a missing ']' leaves the name empty, which fails below.
            const std::string name = text.size() > 2 && text.back() == ']' ? text.substr(1, text.size() - 2) : "";
            if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789_.-") != std::string::npos)
                return fail(line, "invalid section '" + shown(text) + "' (a name of letters, digits, "
                                  "'_', '.' and '-' in brackets)");
            if (!unique(names, name, "a servo", line, why))
                return fail(line, why);
            // Checked before the new servo is added, so the list never grows past max_servos.
            if (d.servos.size() == max_servos)
                return fail(line, "too many servos: at most " + std::to_string(max_servos));
            d.servos.emplace_back();
            d.servos.back().name = name;
            d.servos.back().line = line;
            keys_given.clear();
            continue;
        }
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos)
            return fail(line, "expected KEY = VALUE or [NAME]");
        const std::string key = trim(text.substr(0, eq)), value = trim(text.substr(eq + 1));
        const bool in_servo = !d.servos.empty();
        if (in_servo && is_daemon_key(key))
            return fail(line, "'" + key + "' is for the whole daemon: give it before the first section");
        if (!in_servo && is_servo_key(key))
            return fail(line, "'" + key + "' is for one servo: give it in a [NAME] section");
        // Every key is recorded, but a repeat is refused only for known keys; a repeated unknown
        // key fails in the setter instead.
        if (const auto [it, fresh] = keys_given.emplace(key, line); !fresh && (is_daemon_key(key) || is_servo_key(key)))
            return fail(line, "'" + key + "' given twice (line " + std::to_string(it->second) + ")");
        if (!(in_servo ? set_servo_key(d.servos.back(), key, value.c_str(), why)
                       : set_daemon_key(d, key, value.c_str(), why)))
            return fail(line, why);
        // Recorded only once the value is accepted; lines count from 1, so 0 later means the key
        // was never given.
        key_lines[(in_servo ? d.servos.back().name : "") + "\n" + key] = line;
        if (in_servo && key == "pwm")
            d.servos.back().pwm_line = line;
    }
    // An empty file, or one with only daemon keys, fails here with no line number.
    if (d.servos.empty()) {
        why = where + ": no servo: add a [NAME] section with pwm, command and status";
        return false;
    }
    std::map<std::string, place> channels;
    file_claims claims;
    if (!file.empty() && !claims.claim(file, "the configuration file", 0, why))
        return false; // the first claim: nothing to clash with
    if (!d.control.empty() && !claims.claim(d.control, "the control socket", key_lines["\ncontrol"], why))
        return fail(key_lines["\ncontrol"], why);
    for (const servo_settings &s : d.servos) {
        // operator[] yields 0 for a key never given, which the loop below treats as missing.
        const auto at = [&](const char *key) { return key_lines[s.name + "\n" + key]; };
        for (const char *key : {"pwm", "command", "status"})
            if (at(key) == 0)
                return fail(s.line, "[" + s.name + "] has no " + key);
        if (!check_servo(d, s, "", why))
            return fail(s.line, "[" + s.name + "]: " + why);
        // Two sections on the same chip:channel fail at the second one's pwm line.
        if (!unique(channels, s.chip + ":" + std::to_string(s.channel), "[" + s.name + "]'s channel", at("pwm"), why))
            return fail(at("pwm"), why);
        // claim_servo_files gets the at lookup, and the line to report comes back in bad.
        if (int bad = 0; !claim_servo_files(claims, files_of(s), at, why, bad))
            return fail(bad, why);
    }
    return true;
}

bool read_config(const std::string &file, servod_settings &d, std::string &why)
{
    const std::string where = shown(file);
    // Only a regular file: a pipe would hang the open, a device (/dev/zero)
    // never end, and a directory read as an empty file.
    struct stat st {};
    std::ifstream in;
    // A failing stat is not an error by itself: the open below then fails and reports errno, e.g.
    // for a missing file.
    if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = where + ": not a regular file";
        return false;
    }
    in.open(file);
    if (!in) {
        why = where + ": " + std::strerror(errno);
        return false;
    }
    return parse_config(in, file, d, why);
}
