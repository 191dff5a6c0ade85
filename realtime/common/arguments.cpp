/*
 * Turns command-line text into checked ints and words the messages for what getopt_long or a value
 * check refused. parse_map_us and parse_frame_ms both rest on parse_int_in, and every message goes
 * through complain with the offending text passed through shown.
 */
#include "arguments.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "line_output.h"
#include "shown.h"

bool parse_int_in(const char *text, long min, long max, int &out)
{
    // strtol takes exactly the accepted prefix: white space, one sign, digits.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // end == text catches text with no digits and *end != '\0' catches trailing text, so "12ms"
    // and "12 " both fail; the INT bounds matter where long is wider than int.
    if (errno == ERANGE || end == text || *end != '\0' || v < min || v > max || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_map_us(const char *text, int &low, int &high)
{
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr || colon - text > 16)
        return false;
    // Zeroed and one byte longer than the 16 allowed before the colon, so the copied LOW is always
    // terminated.
    char first[17] = {};
    std::memcpy(first, text, static_cast<std::size_t>(colon - text));
    int lo = 0, hi = 0;
    // A reversed map such as "2000:1000" passes; only equal ends fail, and text after a second
    // colon makes HIGH's parse fail.
    if (!parse_int_in(first, 0, max_width_us, lo) || !parse_int_in(colon + 1, 0, max_width_us, hi) || lo == hi)
        return false;
    low = lo;
    high = hi;
    return true;
}

bool parse_frame_ms(const char *program, const char *text, int &frame_ms)
{
    if (parse_int_in(text, min_frame_ms, max_frame_ms, frame_ms))
        return true;
    char range[32];
    std::snprintf(range, sizeof range, " (%d..%d ms)", min_frame_ms, max_frame_ms);
    report_invalid(program, "frame length", text, range);
    return false;
}

void report_invalid(const char *program, const char *what, const char *text, const char *extra)
{
    complain(program, "invalid %s '%s'%s", what, shown(text).c_str(), extra);
}

void report_bad_option(const char *program, int code, char **argv)
{
    const char *element = argv[optind - 1];
    char short_option[3] = {'-', static_cast<char>(optopt), '\0'};
    // getopt_long sets optopt to a long option's value too; only a short
    // option is named by it.
    const char *name = std::strncmp(element, "--", 2) != 0 && optopt > 0 && optopt < 128
                           ? short_option
                           : element;
    complain(program, code == ':' ? "option '%s' needs a value" : "unknown option '%s'", shown(name).c_str());
}

void report_bad_operand(const char *program, const char *arg)
{
    complain(program, "unexpected argument '%s'", shown(arg).c_str());
}
