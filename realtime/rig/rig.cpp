#include "rig.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {
using json = nlohmann::ordered_json;
constexpr const char *program = "servod";

std::string dump(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dir_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

servod_rig::servod_rig(rig_settings settings, sysfs_files &files, stop_signals &stops, line_output &o,
                       line_output &e)
    : set(std::move(settings)), fs(files), signals(stops), out(o), err(e), releases(e)
{
}

servod_rig::~servod_rig() = default;

std::unique_ptr<servod_rig::driven> servod_rig::make_driven(const servo_settings &s, int settle_ms) const
{
    pwm_settings pwm;
    pwm.sysfs = set.daemon.sysfs;
    pwm.chip = s.chip;
    pwm.channel = s.channel;
    pwm.period_ns = static_cast<std::int64_t>(set.daemon.frame_ms) * 1000000;
    pwm.settle_ms = settle_ms;
    auto d = std::make_unique<driven>();
    d->cfg = s;
    d->label = s.name.empty() ? "" : s.name + ": ";
    d->channel = std::make_unique<pwm_channel>(fs, pwm, signals);
    return d;
}

mode_t servod_rig::pipe_mode() const
{
    return set.daemon.group != static_cast<gid_t>(-1) ? 0660 : 0600;
}

servo_setup servod_rig::setup_of(const servo_settings &s) const
{
    return {s.name,
            s.command,
            s.status,
            s.trace,
            1000000000LL * s.idle_release_s,
            line_from_keys(s.motion, set.daemon.frame_ms, 1000LL * s.min_us, 1000LL * s.max_us),
            s.motion};
}

// A stop signal during start-up: said as in serving, and nothing more.
int servod_rig::stopped_starting()
{
    const char *name = "a stop signal";
    pid_t sender = 0;
    if (signals.take(name, sender))
        out.say(severity::info, "%s from pid %d: stopping", name, static_cast<int>(sender));
    return 0;
}

// Finds every chip and channel, waiting for them a while in all: at boot a
// board's PWM driver may still be on its way.
int servod_rig::find_channels(std::int64_t until_ms)
{
    std::string why;
    for (const auto &d : servos) {
        if (!d->channel->check(why) && set.daemon.wait_s > 0) {
            err.say(severity::info, "%s%s; waiting up to %d s for it", d->label.c_str(), why.c_str(),
                    set.daemon.wait_s);
            break;
        }
    }
    for (const auto &d : servos) {
        if (!d->channel->find(until_ms, why)) { // each waits what is left of wait-s
            if (d->channel->stopped())
                return stopped_starting();
            err.say(severity::error, "%s%s", d->label.c_str(), why.c_str());
            return 1;
        }
    }
    // Two names for one channel (a chip and its device) would drive it twice.
    for (std::size_t i = 0; i < servos.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const driven &a = *servos[i], &b = *servos[j];
            if (a.channel->chip() == b.channel->chip() && a.cfg.channel == b.cfg.channel) {
                err.say(severity::error, "%s:%d: [%s] drives %s:%u, which is [%s]'s already", set.config.c_str(),
                        a.cfg.pwm_line, a.cfg.name.c_str(), a.channel->chip().c_str(), a.cfg.channel,
                        b.cfg.name.c_str());
                return 2;
            }
        }
    }
    return -1;
}

// Sets the channel up with the servo's range: a running width within it is
// kept where adopt_first (a changed servo), or where there is no initial
// width (a start). The output is made anew for the range.
bool servod_rig::start_channel(driven &d, bool adopt_first, std::string &why)
{
    const width_range range{1000LL * d.cfg.min_us, 1000LL * d.cfg.max_us};
    const std::int64_t initial_ns = d.cfg.initial_us < 0 ? -1 : 1000LL * d.cfg.initial_us;
    std::string note;
    if (d.cfg.release)
        releases.add(*d.channel, d.label);
    else
        releases.forget(*d.channel);
    bool ok;
    if (adopt_first) { // its running width if the new range has room for it, else as at a start
        ok = d.channel->start(-1, range, why, note);
        if (ok && !d.channel->adopted() && initial_ns >= 0)
            ok = d.channel->start(initial_ns, range, why, note);
    } else {
        ok = d.channel->start(initial_ns, range, why, note);
    }
    if (!ok)
        return false;
    if (!note.empty())
        err.say(severity::warning, "%s%s", d.label.c_str(), note.c_str());
    d.output = std::make_unique<pwm_output>(*d.channel, range, err, d.label.c_str());
    return true;
}

int servod_rig::serve()
{
    const std::int64_t deadline_ms = monotonic_ns() / 1000000 + 1000LL * set.daemon.wait_s;
    std::vector<servo_setup> setups;
    for (const servo_settings &s : set.daemon.servos) {
        servos.push_back(make_driven(s, pwm_settings{}.settle_ms));
        setups.push_back(setup_of(s));
    }
    if (const int rc = find_channels(deadline_ms); rc >= 0)
        return rc; // before anything is made or touched

    engine_config engine_cfg;
    engine_cfg.program = program;
    engine_cfg.frame_ms = set.daemon.frame_ms;
    engine_cfg.config_file = set.config;
    engine_cfg.control = set.daemon.control;
    // The built-in socket needs its directory (the unit's runtime
    // directory); by hand, without it, servod serves without a socket.
    struct stat st {};
    if (!set.daemon.control_given && !engine_cfg.control.empty() &&
        stat(dir_of(engine_cfg.control).c_str(), &st) != 0) {
        out.say(severity::info, "no control socket: %s does not exist (--control PATH to have one)",
                printable(dir_of(engine_cfg.control)).c_str());
        engine_cfg.control.clear();
    }
    rt_engine engine(engine_cfg, std::move(setups), signals, out, err);
    if (!engine.prepare())
        return 1;
    // Access is set here, for every pipe and the socket alike, and nowhere else.
    std::string why;
    if (!engine.set_access(pipe_mode(), set.daemon.group, why)) {
        err.say(severity::error, "%s", printable(why).c_str());
        return 1;
    }
    std::vector<servo_output *> outputs;
    for (std::size_t i = 0; i < servos.size(); ++i) {
        driven &d = *servos[i];
        if (!start_channel(d, false, why)) {
            if (d.channel->stopped())
                return stopped_starting();
            err.say(severity::error, "%s%s", d.label.c_str(), why.c_str());
            return 1;
        }
        if (d.cfg.initial_us >= 0)
            engine.started_at(i, 1000LL * d.cfg.initial_us);
        else if (d.channel->adopted()) // the first move under limits starts from there
            engine.adopted_at(i, d.channel->width());
        outputs.push_back(d.output.get());
    }
    if (!engine.publish())
        return 1;
    for (const auto &d : servos)
        out.say(severity::info, "%scommands on %s, status on %s; %s, period %lld ns, widths %lld..%lld ns%s",
                d->label.c_str(), printable(d->cfg.command).c_str(), printable(d->cfg.status).c_str(),
                d->channel->channel_path(), static_cast<long long>(d->channel->period()), 1000LL * d->cfg.min_us,
                1000LL * d->cfg.max_us, d->channel->adopted() ? "; kept the running width" : "");
    return engine.run(outputs.data(), this);
}

// A servo no longer driven: held, it is left as it is; released, its pulses
// end now and it is disabled a period later, without holding up the frames.
void servod_rig::retire(std::unique_ptr<driven> d, std::int64_t now)
{
    d->output.reset();
    if (!d->cfg.release || d->channel->gone()) {
        releases.forget(*d->channel);
        return;
    }
    if (d->channel->end_pulses() != pwm_channel::status::ok)
        err.say(severity::error, "%s%s: %s: not released", d->label.c_str(), d->channel->failed_path(),
                std::strerror(d->channel->failed_errno()));
    d->released_at = now;
    leaving.push_back(std::move(d));
}

std::int64_t servod_rig::due() const
{
    std::int64_t due = 0;
    for (const auto &d : leaving)
        due = earlier(due, d->released_at + d->channel->period());
    return due;
}

void servod_rig::on_timer(rt_engine &, std::int64_t now)
{
    for (std::size_t i = 0; i < leaving.size();) {
        driven &d = *leaving[i];
        if (now < d.released_at + d.channel->period()) {
            ++i;
            continue;
        }
        if (d.channel->disable() != pwm_channel::status::ok || d.channel->unexport_if_ours() != pwm_channel::status::ok)
            err.say(severity::error, "%s%s: %s: not released", d.label.c_str(), d.channel->failed_path(),
                    std::strerror(d.channel->failed_errno()));
        releases.forget(*d.channel);
        leaving.erase(leaving.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::string servod_rig::reload(rt_engine &engine, std::int64_t now)
{
    json reply{{"reload", "failed"}};
    if (set.config.empty()) {
        reply["error"] = "servod was started without --config: there is no file to read again";
        err.say(severity::warning, "reload: %s", reply["error"].get<std::string>().c_str());
        return dump(reply);
    }
    servod_settings next;
    std::string why;
    bool ok = read_config(set.config, next, why);
    if (ok) {
        for (const auto &[key, value] : set.daemon_keys) // the command line keeps the last word
            set_daemon_key(next, key, value, why);
        for (const servo_settings &s : next.servos)
            if (ok && !check_servo(next, s, "", why)) {
                why = printable(set.config) + ":" + std::to_string(s.line) + ": [" + s.name + "]: " + why;
                ok = false;
            }
    }
    if (!ok) { // nothing changes
        err.say(severity::error, "%s", why.c_str());
        reply["error"] = why;
        return dump(reply);
    }
    json notes = json::array();
    const auto keep = [&](const char *key, auto &now_value, const auto &was) {
        if (now_value != was)
            notes.push_back(std::string(key) + " is kept until a restart");
        now_value = was;
    };
    keep("frame-ms", next.frame_ms, set.daemon.frame_ms);
    keep("rt-priority", next.rt_priority, set.daemon.rt_priority);
    keep("control", next.control, set.daemon.control);
    next.control_given = set.daemon.control_given;
    const bool new_access = next.group != set.daemon.group;
    const bool new_sysfs = next.sysfs != set.daemon.sysfs;
    set.daemon = next;
    if (new_access && !engine.set_access(pipe_mode(), set.daemon.group, why))
        notes.push_back("access: " + why);

    json kept = json::array(), changed = json::array(), added = json::array(), removed = json::array(),
         failed = json::array();
    const auto find_in = [](const std::vector<servo_settings> &list, const std::string &name) {
        for (const servo_settings &s : list)
            if (s.name == name)
                return &s;
        return static_cast<const servo_settings *>(nullptr);
    };
    // Removed first: their pipes and channels may be taken by others now.
    for (std::size_t i = servos.size(); i-- > 0;) {
        if (find_in(next.servos, servos[i]->cfg.name) != nullptr)
            continue;
        removed.push_back(servos[i]->cfg.name);
        engine.remove(engine.find(servos[i]->cfg.name));
        retire(std::move(servos[i]), now);
        servos.erase(servos.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::vector<std::unique_ptr<driven>> in_order;
    const auto channel_taken = [&](const driven &d) {
        for (const auto *list : {&servos, &in_order})
            for (const auto &other : *list)
                if (other && other.get() != &d && other->channel->chip() == d.channel->chip() &&
                    other->cfg.channel == d.cfg.channel)
                    return other->cfg.name;
        return std::string();
    };
    for (const servo_settings &s : next.servos) {
        std::unique_ptr<driven> d;
        for (auto &have : servos)
            if (have && have->cfg.name == s.name)
                d = std::move(have);
        const bool fresh = !d;
        if (!fresh && same_servo(d->cfg, s) && !new_sysfs) {
            kept.push_back(s.name);
            in_order.push_back(std::move(d));
            continue;
        }
        const bool same_channel = !fresh && !new_sysfs && d->cfg.chip == s.chip && d->cfg.channel == s.channel;
        std::unique_ptr<driven> old;
        if (same_channel) {
            d->cfg = s;
            d->channel->settle_within(0);
        } else {
            old = std::move(d);
            d = make_driven(s, 0);
        }
        std::string fault;
        const std::string taken = same_channel || !d->channel->check(fault) ? "" : channel_taken(*d);
        std::unique_ptr<pwm_output> before = same_channel ? std::move(d->output) : nullptr;
        if (fault.empty() && !taken.empty())
            fault = "its channel is [" + taken + "]'s already";
        if (fault.empty() && !start_channel(*d, !fresh, fault) && fault.empty())
            fault = "its channel could not be set up";
        const std::size_t at = engine.find(s.name);
        if (fault.empty()) {
            const bool done = fresh ? engine.add(setup_of(s), d->output.get(), pipe_mode(), set.daemon.group, fault)
                                    : engine.change(at, setup_of(s), d->output.get(), pipe_mode(),
                                                    set.daemon.group, fault);
            if (done) {
                const std::size_t i = engine.find(s.name);
                if (d->channel->adopted())
                    engine.adopted_at(i, d->channel->width());
                else if (s.initial_us >= 0)
                    engine.started_at(i, 1000LL * s.initial_us);
            }
        }
        if (old)
            retire(std::move(old), now); // its channel is another's now, or no one's
        if (!fault.empty()) {
            err.say(severity::error, "reload: [%s]: %s", s.name.c_str(), fault.c_str());
            failed.push_back({{"name", s.name}, {"error", fault}});
            if (!fresh && engine.find(s.name) != static_cast<std::size_t>(-1))
                engine.remove(engine.find(s.name));
            retire(std::move(d), now);
            continue;
        }
        (fresh ? added : changed).push_back(s.name);
        in_order.push_back(std::move(d));
    }
    servos = std::move(in_order);
    std::vector<std::string> order;
    for (const auto &d : servos)
        order.push_back(d->cfg.name);
    engine.order(order);
    reply["reload"] = "done";
    for (const auto &[key, list] : {std::pair<const char *, json *>{"kept", &kept}, {"changed", &changed},
                                    {"added", &added}, {"removed", &removed}, {"failed", &failed},
                                    {"notes", &notes}})
        reply[key] = *list;
    out.say(severity::info, "reload of %s: %zu kept, %zu changed, %zu added, %zu removed, %zu failed",
            printable(set.config).c_str(), kept.size(), changed.size(), added.size(), removed.size(),
            failed.size());
    for (const json &n : notes)
        err.say(severity::warning, "reload: %s", n.get<std::string>().c_str());
    return dump(reply);
}
