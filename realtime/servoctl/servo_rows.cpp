/*
 * Turns the JSON of a status reply into one servo_row per servo, and lays rows out as a
 * fixed-column text table. parse_rows appends to rows and keeps any earlier contents. format_table
 * sizes the name and channel columns from the rows, then prints the header and each row.
 * microseconds renders nanosecond widths for the table and for watch's frame.
 */
#include "servo_rows.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

std::string microseconds(std::int64_t ns)
{
    char text[32];
    // The sign is printed apart, so the division and remainder work on the magnitude: -1500250 ns
    // gives "-1500.250".
    const std::int64_t a = ns < 0 ? -ns : ns;
    std::snprintf(text, sizeof text, "%s%" PRId64 ".%03" PRId64, ns < 0 ? "-" : "", a / 1000, a % 1000);
    return text;
}

bool parse_rows(const std::string &reply, std::vector<servo_row> &rows, std::string &why)
{
    // This parse does not throw: bad text yields a discarded value, checked next.
    const json j = json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "the server's reply is not JSON";
        return false;
    }
    if (j.contains("error")) {
        // A reply that carries an "error" key is a failure. A string error is passed through
        // shown, and any other kind is dumped as JSON.
        why = j["error"].is_string() ? shown(j["error"].get<std::string>()) : j["error"].dump();
        return false;
    }
    if (!j.contains("servos") || !j["servos"].is_array()) {
        why = "the server's reply has no servos";
        return false;
    }
    for (const json &s : j["servos"]) {
        servo_row r;
        // Missing or wrongly typed keys read as "" or 0, so a sparse entry still makes a row.
        const auto text = [&](const char *key) { return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : ""; };
        const auto number = [&](const char *key) -> std::int64_t {
            return s.contains(key) && s[key].is_number() ? s[key].get<std::int64_t>() : 0;
        };
        // A servo without a name is shown by its command text in parentheses.
        r.name = !text("name").empty() ? text("name") : "(" + text("command") + ")";
        // With no chip key the channel is "-". With one, chip and channel number are joined by a
        // colon, and a missing channel reads as 0.
        r.channel = s.contains("chip") ? text("chip") + ":" + std::to_string(number("channel")) : "-";
        r.width_ns = number("width_ns");
        r.target_ns = number("target_ns");
        const bool moving = s.value("moving", false), released = s.value("released", false);
        // moving is tested first, so a servo flagged both moving and released shows as moving.
        // With neither flag it shows as holding.
        r.state = moving ? "moving" : released ? "released" : "holding";
        r.records = static_cast<std::uint64_t>(number("records"));
        r.clamps = static_cast<std::uint64_t>(number("clamps"));
        r.dropped = static_cast<std::uint64_t>(number("bytes_dropped"));
        r.failed = static_cast<std::uint64_t>(number("failed_writes"));
        if (s.contains("last_record_s") && s["last_record_s"].is_number()) {
            char t[32];
            // Printed with one decimal: 2.34 becomes "2.3 s".
            std::snprintf(t, sizeof t, "%.1f s", s["last_record_s"].get<double>());
            r.last = t;
        } else {
            r.last = "-";
        }
        rows.push_back(r);
    }
    return true;
}

std::string format_table(const std::vector<servo_row> &rows)
{
    // The floors are the lengths of the headings NAME (4) and CHANNEL (7), so the headings always
    // fit. Widths are measured on the shown text, since that is what gets printed.
    std::size_t name_w = 4, chan_w = 7;
    for (const servo_row &r : rows) {
        name_w = std::max(name_w, shown(r.name).size());
        chan_w = std::max(chan_w, shown(r.channel).size());
    }
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-*s  %10s  %10s  %-8s  %8s  %6s  %7s  %6s  %s\n", static_cast<int>(name_w),
                  "NAME", static_cast<int>(chan_w), "CHANNEL", "WIDTH_US", "TARGET_US", "STATE", "RECORDS",
                  "CLAMPS", "DROPPED", "FAILED", "LAST");
    out += line;
    for (const servo_row &r : rows) {
        std::snprintf(line, sizeof line, "%-*s  %-*s  %10s  %10s  %-8s  %8" PRIu64 "  %6" PRIu64 "  %7" PRIu64
                      "  %6" PRIu64 "  %s\n",
                      static_cast<int>(name_w), shown(r.name).c_str(), static_cast<int>(chan_w),
                      shown(r.channel).c_str(), microseconds(r.width_ns).c_str(), microseconds(r.target_ns).c_str(),
                      r.state.c_str(), r.records, r.clamps, r.dropped, r.failed, r.last.c_str());
        out += line;
    }
    return out;
}
