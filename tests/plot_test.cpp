// servoplot: the round ticks, the picture and the tool.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "axis.h"
#include "servo.h"
#include "support.h"
#include "trace_plot.h"

namespace {

// Each case gives a data range and the axis expected for it: the ends are widened outward to whole
// multiples of a round step. For example, 1000000..2171875 keeps 1000000, which is already a
// multiple of 200000, and raises 2171875 to the next multiple, 2200000. A zero-length range still
// gets a span, either around the width or around zero.
TEST(Ticks, RoundStepsThatHoldTheData)
{
    const struct {
        std::int64_t lo, hi;             // the data
        std::int64_t axis_lo, axis_hi, step;
    } cases[] = {
        {1000000, 2000000, 1000000, 2000000, 200000},   // the servo's span, in ns
        {500000, 2500000, 500000, 2500000, 500000},     // 0.5 to 2.5 ms
        {1000000, 2171875, 1000000, 2200000, 200000},   // position 300 beyond 2 ms
        {1500000, 1500000, 500000, 2500000, 500000},    // zero-length: one width
        {0, 0, -2, 2, 1},                               // zero-length at zero
        {0, 6335, 0, 7000, 1000},                       // a single row's time, in µs
        {0, 255, 0, 300, 50},                           // positions
        {-2500000, -500000, -2500000, -500000, 500000}, // below zero, rounded outward
        {130, 1870, 0, 2000, 500},
        {0, 8388608996093, 0, 10000000000000, 2000000000000}, // servo_width(INT_MAX)
    };
    // Each field is checked on its own, so a failure names which of lo, hi or step went wrong for
    // which range.
    for (const auto &c : cases) {
        const round_axis a(c.lo, c.hi);
        EXPECT_EQ(a.lo, c.axis_lo) << c.lo << ".." << c.hi;
        EXPECT_EQ(a.hi, c.axis_hi) << c.lo << ".." << c.hi;
        EXPECT_EQ(a.step, c.step) << c.lo << ".." << c.hi;
    }
}

// Sweeps spans from 3 up to 1e17 from three starting points. Every axis must have four to eight
// ticks and cover the data. Its step must be 1, 2 or 5 times a power of ten, and its ends must map
// exactly onto the two pixel ends given.
TEST(Ticks, FourToEightOfOneTwoOrFiveTimesAPowerOfTen)
{
    for (const std::int64_t lo : {std::int64_t{0}, std::int64_t{-7}, std::int64_t{999999}})
        for (std::int64_t span = 3; span < 100000000000000000; span += span / 3 + 1) {
            const std::int64_t hi = lo + span;
            const round_axis a(lo, hi);
            const std::string at = std::to_string(lo) + ".." + std::to_string(hi);
            EXPECT_GE(a.ticks.size(), 4u) << at;
            EXPECT_LE(a.ticks.size(), 8u) << at;
            EXPECT_LE(a.lo, lo) << at;
            EXPECT_GE(a.hi, hi) << at;
            // Stripping trailing zeros leaves the step's leading factor: 200000 becomes 2, and
            // 500000 becomes 5.
            std::int64_t m = a.step;
            while (m % 10 == 0)
                m /= 10;
            EXPECT_TRUE(m == 1 || m == 2 || m == 5) << at << " step " << a.step;
            // The ends land on their pixels, whatever the span.
            EXPECT_EQ(a.map(a.lo, 3280, 480), 3280) << at;
            EXPECT_EQ(a.map(a.hi, 3280, 480), 480) << at;
        }
}

// tick_label divides by ten to the given exponent and drops trailing zeros. With exponent 6,
// 1200000 gives "1.2", 1000 gives "0.001", and 0 gives "0" with no decimal point.
TEST(Ticks, LabelsHaveNoMoreDigitsThanTheStepNeeds)
{
    const struct {
        std::int64_t v;
        int exponent;
        const char *label;
    } cases[] = {
        {1200000, 6, "1.2"}, {1000000, 6, "1"}, {500000, 6, "0.5"},  {0, 6, "0"},
        {1000, 6, "0.001"},  {-1500000, 6, "-1.5"}, {255, 0, "255"}, {-50, 0, "-50"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tick_label(c.v, c.exponent), c.label) << c.v;
}

// Counts occurrences of what in s. The next search starts one past the last hit, so overlapping
// occurrences are counted too.
std::size_t count(const std::string &s, const std::string &what)
{
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

// The height of the mark drawn just before a label: its grid line or tick.
std::string height_of(const std::string &svg, const std::string &label)
{
    // The label is matched with its closing tag, so "1 ms" does not also match "1.5 ms".
    const auto text = svg.find(">" + label + "</text>");
    if (text == std::string::npos)
        return "no label " + label;
    // The mark's y1 is the last one that comes before the label's text in the SVG, so this relies
    // on each mark being written just ahead of its label.
    const auto y1 = svg.rfind("y1=\"", text) + 4;
    return svg.substr(y1, svg.find('"', y1) - y1);
}

// Three rising steps in (time, width in ns) pairs, shared by the tests below.
const std::vector<trace_point> moves = {{0, 1000000}, {400, 1500000}, {800, 1996093}};

// For 1, 2 and 9 traces: one path each, all styled differently. Trace names hold '&' and '<',
// which must appear escaped in the legend.
TEST(TracePlot, OneLineAndOneLegendEntryATrace)
{
    for (const std::size_t n : {1u, 2u, 9u}) {
        std::vector<plot_trace> traces;
        for (std::size_t i = 0; i < n; ++i)
            traces.push_back({"pan&tilt<" + std::to_string(i), moves});
        const std::string svg = render_svg(traces);
        EXPECT_EQ(count(svg, "<path"), n);
        // A legend only tells lines apart, so one line has none.
        EXPECT_EQ(count(svg, "pan&amp;tilt&lt;"), n > 1 ? n : 0) << n;
        std::set<std::string> styles;
        // A path's style is the text from its " stroke=" up to its " d=", which assumes the stroke
        // attributes come before the path data.
        for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) {
            const auto stroke = svg.find(" stroke=", at);
            styles.insert(svg.substr(stroke, svg.find(" d=", at) - stroke));
        }
        EXPECT_EQ(styles.size(), n) << "lines " << n << " look alike";
        // Each dashed line's "stroke-dasharray" occurs twice, hence the halving. Only lines past
        // the seventh are dashed: for 9 traces, 2 lines and 4 occurrences.
        EXPECT_EQ(count(svg, "stroke-dasharray") / 2, n > 7 ? n - 7 : 0) << n;
    }
}

// Valid UTF-8 in a name reaches the legend unchanged, while control bytes and malformed sequences
// appear as \xNN. The second trace "b" is there so that a legend is drawn at all.
TEST(TracePlot, LegendKeepsUtf8AndEscapesWhatXmlForbids)
{
    const std::pair<std::string, std::string> names[] = {
        {"h\xc3\xb6he", "h\xc3\xb6he"},           // ö
        {"\xe2\x86\x92 \xf0\x9f\xa4\x96", "\xe2\x86\x92 \xf0\x9f\xa4\x96"}, // arrow, robot
        {"a\x01\x1b[2J", "a\\x01\\x1b[2J"},         // control bytes
        {"\xff\xc3", "\\xff\\xc3"},                  // stray byte, cut sequence
        {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"}, // overlong '/', surrogate
        {"\xef\xbf\xbf", "\\xef\\xbf\\xbf"},           // U+FFFF
    };
    for (const auto &[name, legend] : names) {
        const std::string svg = render_svg({{name, moves}, {"b", moves}});
        EXPECT_NE(svg.find(">" + legend + "</text>"), std::string::npos) << legend;
    }
}

TEST(TracePlot, PulsesOffLeaveAGapAndKeepTheWidthAxis)
{
    // A width of 0 at 500 ms marks pulses off. The line breaks into two runs, with no rise into
    // the gap.
    const std::string svg = render_svg({{"", {{0, 1500000}, {500, 0}, {900, 1200000}}}});
    const auto path = svg.find("<path");
    const std::string d = svg.substr(path, svg.find("/>", path) - path);
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2);
    EXPECT_EQ(std::count(d.begin(), d.end(), 'V'), 0);
    // The 0 of the gap does not stretch the width axis down: "1 ms" is labelled, "0 ms" is not.
    EXPECT_NE(svg.find(">1 ms</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">0 ms</text>"), std::string::npos);
    EXPECT_NE(svg.find("gaps: pulses off"), std::string::npos);
}

// What a path's line is: the heights it is drawn at, its points and its
// runs (more than one where the pulses were off).
struct line_shape {
    std::set<std::string> heights;
    std::size_t points = 0, runs = 0;
};
// Reads the d attribute of the first path in the SVG. An M token is followed by its y as a
// separate token; a V carries its height in the token itself. Every token that is not an H counts
// as a point.
line_shape shape_of(const std::string &svg)
{
    const auto at = svg.find(" d=\"") + 4;
    std::istringstream d(svg.substr(at, svg.find('"', at) - at));
    line_shape line;
    for (std::string token, y; d >> token;) {
        if (token[0] == 'M' && d >> y) {
            line.heights.insert(y);
            ++line.runs;
        } else if (token[0] == 'V') {
            line.heights.insert(token.substr(1));
        }
        // A bare y read after an M is consumed inside the loop body, so it is not counted as a
        // separate point.
        line.points += token[0] != 'H';
    }
    return line;
}

// Twelve points and a million points must be drawn at the same eight heights, in two runs around
// the one gap, with at most five points per pixel column.
TEST(TracePlot, LongTraceKeepsEveryExtremeStepAndGapInAFewPointsAColumn)
{
    // Jitter, a step half way, a spike, a dip, one row of pulses off, and
    // a first width and one held to the end within the jitter's.
    auto shaped = [](std::size_t n) {
        std::vector<trace_point> points;
        for (std::size_t i = 0; i < n; ++i) {
            // For n = 12: points 1..5 alternate 1600000 and 1400000, and points 6..10 use 1100000
            // and 1300000. Point 3 is the spike, point 9 the dip and point 4 the gap, with 1500000
            // first and 1200000 last. That gives eight distinct heights; 0 is not one of them.
            std::int64_t w = (i < n / 2 ? 1400000 : 1100000) + (i % 2 ? 200000 : 0);
            w = i == n / 4 ? 2300000 : i == 3 * n / 4 ? 700000 : i == n / 3 ? 0 : w;
            w = i == 0 ? 1500000 : i == n - 1 ? 1200000 : w;
            points.push_back({20.0 * static_cast<double>(i), w});
        }
        return points;
    };
    const line_shape few = shape_of(render_svg({{"", shaped(12)}}));
    const line_shape many = shape_of(render_svg({{"", shaped(1000000)}}));
    EXPECT_EQ(few.heights.size(), 8u);
    EXPECT_EQ(many.heights, few.heights);
    EXPECT_EQ(many.runs, 2u);
    EXPECT_LE(many.points, 5u * 760) << "more than five a column of the 760 px plot";
}

TEST(TracePlot, PositionsStandAtTheirWidthsWithin0To255)
{
    // 3.5 ms is position 640: the width axis goes there, the positions do not.
    const std::string svg = render_svg({{"", {{0, 1000000}, {10, 3500000}}}});
    ASSERT_EQ(servo_width(0), 1000000);
    // Position 0 and 1 ms must be drawn at the same height, because servo_width(0) is 1000000 ns,
    // as the assert above checks.
    EXPECT_EQ(height_of(svg, "0"), height_of(svg, "1 ms"));
    EXPECT_NE(svg.find(">3.5 ms</text>"), std::string::npos);
    // Position ticks stop inside 0..255: 250 is labelled, 300 is not, even though the width axis
    // goes further.
    EXPECT_NE(svg.find(">250</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">300</text>"), std::string::npos);
}

// The band is shaded only when one is given. Its top lies at the 2.5 ms tick, and its low end
// widens the view down to 0.5 ms.
TEST(TracePlot, AllowedBandIsShadedAndInView)
{
    const std::string plain = render_svg({{"", moves}});
    const std::string svg = render_svg({{"", moves}}, width_band{500000, 2500000});
    EXPECT_EQ(plain.find("#e8e8e8"), std::string::npos);
    const auto band = svg.find("fill=\"#e8e8e8\"");
    ASSERT_NE(band, std::string::npos);
    // The shaded rectangle's y attribute comes before its fill, so the last " y=\"" before the
    // fill is the band's top.
    const auto y = svg.rfind(" y=\"", band) + 4;
    EXPECT_EQ(svg.substr(y, svg.find('"', y) - y), height_of(svg, "2.5 ms"));
    EXPECT_NE(svg.find(">0.5 ms</text>"), std::string::npos);
}

struct Servoplot : in_private_dir {};

// Exit status is 2 for a usage error, 1 for a file that cannot be read or written, and 0 for
// success; nothing is ever printed on stdout. Without -o, the last argument names the picture,
// which is why "a.csv b.csv" is refused.
TEST_F(Servoplot, UsageAndExitStatus)
{
    std::ofstream("a.csv") << "t_ms,width_ns\n0.000,1000000\n";
    std::ofstream("b.csv") << "t_ms,width_ns\n5.000,2000000\n";
    const struct {
        std::vector<std::string> args;
        int status;
        const char *err; // a part of stderr; "" for none at all
    } cases[] = {
        {{"--range", "3:x", "-o", "o.svg", "a.csv"}, 2, "servoplot: invalid range '3:x'"},
        {{"--range", "2000:1000", "a.csv", "o.svg"}, 2, "invalid range '2000:1000'"},
        {{"a.csv", "b.csv"}, 2, "invalid picture name 'b.csv'"},
        {{"a.csv"}, 2, "no picture named"},
        {{"-o", "o.svg"}, 2, "no trace given"},
        {{"-o", "o.svg", "a.csv", "missing.csv"}, 1, "missing.csv"},
        {{"-o", "no/such/dir.svg", "a.csv"}, 1, "servoplot: no/such/dir.svg: No such file or directory"},
        {{"-o", "a.csv", "b.csv", "a.csv"}, 2, "invalid picture name 'a.csv' (it is one of the traces)"},
        {{"-o", "o.svg", "\x1b[2J.csv"}, 1, "servoplot: \\x1b[2J.csv: No such file"},
        {{"a.csv", "o.svg"}, 0, ""},
        {{"--range", "1000:2000", "-o", "o.svg", "a.csv", "b.csv"}, 0, ""},
    };
    for (const auto &c : cases) {
        // Removing the picture first keeps a picture left by an earlier case from passing the
        // check below.
        std::remove("o.svg");
        const run_result r = run(SERVOPLOT_EXE, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, "");
        if (*c.err == '\0')
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A picture exists after a run exactly when the run succeeded.
        EXPECT_EQ(slurp("o.svg").empty(), c.status != 0) << c.args[0] << " " << c.args[1];
    }
    // Two servos' trace.csv are told apart by their directories.
    for (const char *servo : {"pan", "tilt"}) {
        mkdir(servo, 0700);
        std::ofstream(std::string(servo) + "/trace.csv") << "t_ms,width_ns\n0.000,1000000\n";
    }
    // The legend keeps the directories of the two trace.csv files, which share a file name, and
    // shows a.csv as "a".
    ASSERT_EQ(run(SERVOPLOT_EXE, {"-o", "o.svg", "pan/trace.csv", "tilt/trace.csv", "a.csv"}).status, 0);
    for (const char *name : {">pan/trace.csv<", ">tilt/trace.csv<", ">a<"})
        EXPECT_NE(slurp("o.svg").find(name), std::string::npos) << name;
    // --help is not an error: it exits 0 and prints the usage on stdout.
    const run_result help = run(SERVOPLOT_EXE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: servoplot", 0), 0u);
}

// However the picture's name is spelt, a trace is never written over.
TEST_F(Servoplot, PictureThatIsATraceByAnotherNameIsRefused)
{
    const std::string trace = "t_ms,width_ns\n0.000,1000000\n";
    std::ofstream("v.csv") << trace;
    std::ofstream("w.csv") << trace;
    mkdir("dir", 0700);
    ASSERT_EQ(symlink("v.csv", "link.csv"), 0);
    ASSERT_EQ(link("v.csv", "hard.csv"), 0);
    const std::vector<std::string> aliases[] = {
        {"-o", "./v.csv", "v.csv"},
        {"-o", dir.path() + "/v.csv", "w.csv", "v.csv"},
        {"-o", "link.csv", "v.csv"},
        {"-o", "v.csv", "link.csv"},
        {"-o", "dir/../v.csv", "v.csv"},
        {"-o", "hard.csv", "w.csv", "v.csv"},
    };
    for (const auto &args : aliases) {
        // v.csv is rewritten before every run, so the comparison below sees the content as it was
        // before the run.
        std::ofstream("v.csv") << trace;
        const run_result r = run(SERVOPLOT_EXE, args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("(it is one of the traces)"), std::string::npos) << r.err;
        EXPECT_TRUE(slurp("v.csv") == trace) << args[1] << " was written over";
    }
    // A link to a picture not there yet is written through.
    std::ofstream("v.csv") << trace;
    ASSERT_EQ(symlink("new.svg", "new-link.svg"), 0);
    EXPECT_EQ(run(SERVOPLOT_EXE, {"v.csv", "new-link.svg"}).status, 0);
    EXPECT_NE(slurp("new.svg").find("<path"), std::string::npos);
}

// Every row is checked, and the first bad one named by its line in the file.
TEST_F(Servoplot, MalformedRowIsRefusedWithItsLine)
{
    const struct {
        const char *text;
        const char *err; // "" when the trace is good
    } cases[] = {
        {"t_ms,width_ns\r\n0.000,1000000\r\n5.000,0\r\n", ""},
        {"t_ms,width_ns\n0.000,1000000\n\n5.000,2000000\n", ""},
        {"t_ms,width_ns\n10.000,1000000\n10.000,0\n5.000,1200000\n", "v.csv:4: time goes backwards"},
        {"t_ms;width_ns\n0.000,1000000\n", "v.csv:1: not a trace"},
        {"t_ms,width_ns\n0.000,1000000\n\nx,1000000\n", "v.csv:4: bad time"},
        {"t_ms,width_ns\n1e3,1000000\n", "v.csv:2: bad time"},
        {"t_ms,width_ns\n1.000\n", "v.csv:2: bad time"},
        {"t_ms,width_ns\n1.000,\n", "v.csv:2: bad width"},
        {"t_ms,width_ns\n1.000,+1000000\n", "v.csv:2: bad width"},
    };
    for (const auto &c : cases) {
        // Binary mode writes the "\r\n" endings exactly as given.
        std::ofstream("v.csv", std::ios::binary) << c.text;
        const run_result r = run(SERVOPLOT_EXE, {"v.csv", "o.svg"});
        // The message must begin with the program name, then the file and line, then the reason.
        EXPECT_EQ(r.status, *c.err ? 1 : 0) << c.text;
        if (*c.err)
            EXPECT_EQ(r.err.rfind(std::string("servoplot: ") + c.err, 0), 0u) << c.text << r.err;
        else
            EXPECT_EQ(r.err, "") << c.text;
    }
    // A directory named like a trace is refused with status 1 and the system's error text.
    mkdir("d.csv", 0700);
    const run_result r = run(SERVOPLOT_EXE, {"-o", "o.svg", "d.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "servoplot: d.csv: Is a directory\n");
}

// The README's pictures are what servoplot draws of the committed traces
// today: scripts/demo.sh --doc makes them all again.
TEST_F(Servoplot, CommittedPicturesAreDrawnAgainToTheByte)
{
    // SERVO_SOURCE_DIR is pasted onto the string literal, so it must expand to a string literal
    // itself.
    const std::string doc = SERVO_SOURCE_DIR "/doc/";
    const struct {
        const char *picture;
        std::vector<std::string> traces;
    } pictures[] = {
        {"demo.svg", {"demo-trace.csv"}},
        {"motion.svg", {"motion-no-limits.csv", "motion-max-speed-1000-max-accel-4000.csv"}},
    };
    for (const auto &p : pictures) {
        std::vector<std::string> args{"-o", "fresh.svg"};
        for (const std::string &t : p.traces)
            args.push_back(doc + t);
        const run_result r = run(SERVOPLOT_EXE, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string committed = slurp(doc + p.picture);
        ASSERT_FALSE(committed.empty()) << p.picture;
        // The fresh picture must match the committed one byte for byte.
        EXPECT_TRUE(slurp("fresh.svg") == committed) << "doc/" << p.picture << " is stale: run scripts/demo.sh --doc";
    }
}

// parse_trace returns false and fills fault.reason for a wrong header, a wrong separator, trailing
// junk, nan, a width or time out of range, or empty input. A header alone is a valid trace with no
// points.
TEST(TracePlot, ReadsTracesAndRefusesAnythingElse)
{
    const struct {
        const char *text;
        bool ok;
        std::size_t points;
    } cases[] = {
        {"t_ms,width_ns\n0.5,1000000\n20.25,1019921\n", true, 2},
        {"t_ms,width_ns\n", true, 0},
        {"time,width\n1,2\n", false, 0},
        {"t_ms,width_ns\n1.0;1000000\n", false, 0},
        {"t_ms,width_ns\n1.0,10x\n", false, 0},
        {"t_ms,width_ns\nnan,1000000\n", false, 0},
        {"t_ms,width_ns\n1.0,99999999999999999999\n", false, 0}, // beyond long long
        {"t_ms,width_ns\n1.0,-200000000000000000\n", false, 0},
        {"t_ms,width_ns\n1e13,1000000\n", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        std::istringstream in(c.text);
        std::vector<trace_point> points;
        trace_fault fault;
        EXPECT_EQ(parse_trace(in, points, fault), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(points.size(), c.points);
        else
            EXPECT_FALSE(fault.reason.empty());
    }
}

TEST(TracePlot, DrawsEveryChangeAsAStep)
{
    // Three points, so the path must have one M, a V at each of the two rises, and three H runs;
    // the last run closes the final step.
    const std::string svg = render_svg({{"", {{0, 1000000}, {10, 1500000}, {30, 1996093}}}});
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    const auto line = svg.find("<path");
    ASSERT_NE(line, std::string::npos);
    const std::string d = svg.substr(line, svg.find("/>", line) - line);
    // One start, a run and a rise a change, one run to close the last step.
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 1);
    EXPECT_EQ(std::count(d.begin(), d.end(), 'V'), 2);
    EXPECT_EQ(std::count(d.begin(), d.end(), 'H'), 3);
    EXPECT_NE(svg.find("3 width changes"), std::string::npos);
    // A trace with no points draws no path at all.
    EXPECT_EQ(render_svg({{"", {}}}).find("<path"), std::string::npos);
}

} // namespace
