// The control socket's requests: status and reload, one JSON reply a line.
// JSON comes from nlohmann/json, so that any byte of a path is safe in it.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "engine.h"
#include "served_servo.h"

namespace {
using json = nlohmann::ordered_json;

// Paths may hold any byte: one that is not UTF-8 becomes U+FFFD.
std::string dump(const json &j)
{
    // Indent -1 gives one compact line per reply; invalid UTF-8 is replaced rather than making
    // dump throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_reply(const std::string &what)
{
    return dump(json{{"error", what}});
}

// To the ms below.
double seconds(std::int64_t ns)
{
    // Truncates to whole ms before dividing: 1234567890 ns becomes 1234000000, then 1.234.
    return static_cast<double>(ns - ns % 1000000) / 1e9;
}

class json_fields : public status_fields {
public:
    explicit json_fields(json &into) : j(into) {}
    // Assigning by key means an output's field overwrites any engine field of the same name.
    void add(const char *key, std::int64_t value) override { j[key] = value; }
    void add(const char *key, const std::string &value) override { j[key] = value; }

private:
    json &j;
};
} // namespace

std::string rt_engine::status_reply(const std::vector<std::string> &names, std::int64_t now) const
{
    std::vector<const served_servo *> chosen;
    for (const std::string &n : names) {
        const std::size_t i = find(n);
        // One unknown name fails the whole request, and no servo is listed.
        if (i == static_cast<std::size_t>(-1))
            return error_reply("no servo named '" + n + "'");
        chosen.push_back(slots[i].get());
    }
    // With no names, every servo is listed, in slot order.
    if (names.empty())
        for (const auto &s : slots)
            chosen.push_back(s.get());
    json servos = json::array();
    for (const served_servo *s : chosen) {
        const servo_setup &u = s->setup;
        // target_ns is the ramp's target while ramping; otherwise, with owed set, the model's
        // width rather than on_line. moving counts owed too.
        json j{{"name", u.label},
               {"command", u.command},
               {"status", u.status},
               {"width_ns", s->on_line},
               {"target_ns", s->model.ramping() ? s->model.target() : s->owed ? s->model.width() : s->on_line},
               {"moving", s->model.ramping() || s->owed},
               {"frames_left", s->model.frames_left()},
               {"released", s->on_line == 0},
               {"max_speed_us_per_s", u.keys.max_speed},
               {"max_accel_us_per_s2", u.keys.max_accel},
               {"map_us", {u.keys.map_low_us, u.keys.map_high_us}},
               {"records", s->records},
               {"bytes_dropped", s->bytes_dropped},
               {"last_record_s", s->last_record == 0 ? json(nullptr) : json(seconds(now - s->last_record))}};
        // The INT64 extremes mean no limit, so the key is left out.
        if (u.line.min != INT64_MIN)
            j["min_ns"] = u.line.min;
        if (u.line.max != INT64_MAX)
            j["max_ns"] = u.line.max;
        if (!u.trace.empty())
            j["trace"] = u.trace;
        if (s->output != nullptr) {
            json_fields fields(j);
            s->output->describe(fields);
        }
        servos.push_back(std::move(j));
    }
    // worst_late_us is truncated to whole microseconds.
    json daemon{{"program", cfg.program},
                {"frame_ms", cfg.frame_ms},
                {"frames", frames_served},
                {"frames_late", frames_late},
                {"worst_late_us", worst_late_ns / 1000},
                {"uptime_s", seconds(now - start)},
                {"servos", slots.size()},
                {"config", cfg.config_file.empty() ? json(nullptr) : json(cfg.config_file)}};
    return dump(json{{"daemon", std::move(daemon)}, {"servos", std::move(servos)}});
}

bool rt_engine::answer(const std::string &request, const control_peer &peer, std::int64_t now, std::string &reply)
{
    // Whitespace splits the request: the first word is the verb, the rest are its arguments.
    std::istringstream words(request);
    std::string verb, word;
    words >> verb;
    std::vector<std::string> args;
    while (words >> word)
        args.push_back(word);
    const char *usage = ": status [NAME...] or reload";
    if (verb == "status") {
        reply = status_reply(args, now);
    } else if (verb == "reload" && !args.empty()) {
        reply = error_reply(std::string("reload takes nothing more") + usage);
    } else if (verb == "reload") {
        // Who may change what runs: root, or the user the server runs as.
        if (peer.uid != 0 && peer.uid != geteuid())
            reply = error_reply("reload: permission denied: only root or the server's own user may reload");
        else
            reply = reload(now);
    } else if (verb.empty()) {
        reply = error_reply(std::string("empty request") + usage);
    } else {
        // Only the first 64 bytes of the request are echoed back.
        reply = error_reply("unknown request '" + request.substr(0, 64) + "'" + usage);
    }
    // Only reload() can leave the reply empty: the client then waits for reloaded() to give it.
    return !reply.empty();
}
