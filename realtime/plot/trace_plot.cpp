#include "trace_plot.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {
// Far beyond any width servo_width gives an int (about 8.4e12 ns) or any
// run's length, and small enough that the axes' integer sums cannot overflow.
constexpr long long max_width_ns = 100000000000000000;
constexpr double max_t_ms = 1e12;

bool digit(char c) { return c >= '0' && c <= '9'; }

// [-]DIGITS, and .DIGITS after them where a fraction is allowed: what
// servosim and servod write, and nothing strtod would take besides
// (spaces, a sign, exponents, hex, inf).
bool plain_number(const char *s, const char *end, bool fraction)
{
    if (s != end && *s == '-')
        ++s;
    const char *digits = s;
    while (s != end && digit(*s))
        ++s;
    if (s == digits)
        return false;
    if (fraction && s != end && *s == '.') {
        digits = ++s;
        while (s != end && digit(*s))
            ++s;
        if (s == digits)
            return false;
    }
    return s == end;
}
} // namespace

bool parse_trace(std::istream &in, std::vector<trace_point> &points, trace_fault &fault)
{
    std::string line;
    fault.line = 1;
    // A CRLF file, as an editor or a spreadsheet may leave it, reads the same.
    auto next = [&] {
        if (!std::getline(in, line))
            return false;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    };
    if (!next() || line != "t_ms,width_ns") {
        fault.reason = "not a trace (expected the header t_ms,width_ns)";
        return false;
    }
    for (fault.line = 2; next(); ++fault.line) {
        if (line.empty())
            continue;
        const char *s = line.c_str();
        const std::size_t comma = line.find(',');
        const char *end = s + (comma == std::string::npos ? line.size() : comma);
        if (comma == std::string::npos || !plain_number(s, end, true) || std::fabs(std::strtod(s, nullptr)) > max_t_ms) {
            fault.reason = "bad time";
            return false;
        }
        const double t = std::strtod(s, nullptr);
        // Rows come in the order they were written; an earlier time is
        // another file's rows or a clock gone wrong, and would draw a loop.
        if (!points.empty() && t < points.back().t_ms) {
            fault.reason = "time goes backwards, to " + std::string(s, end) + " ms";
            return false;
        }
        const char *w = end + 1;
        errno = 0;
        const long long width = std::strtoll(w, nullptr, 10);
        if (!plain_number(w, s + line.size(), false) || errno == ERANGE || std::llabs(width) > max_width_ns) {
            fault.reason = "bad width";
            return false;
        }
        points.push_back({t, static_cast<std::int64_t>(width)});
    }
    fault.reason.clear();
    return true;
}
