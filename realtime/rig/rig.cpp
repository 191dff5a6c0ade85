#include "rig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "cdev_channel.h"
#include "manager_job.h"

namespace {
using json = nlohmann::ordered_json;
constexpr const char *program = "servod";
// How long a stop waits for the service manager to say whether it restarts.
constexpr std::int64_t manager_patience_ns = 2000000000;
// How often a new channel's set-up is tried again while it settles.
constexpr std::int64_t retry_ns = 10000000;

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
    : set(std::move(settings)), fs(files), signals(stops), out(o), err(e), chips(chips_of(set.daemon)), releases(e)
{
}

pwm_chips servod_rig::chips_of(const servod_settings &daemon)
{
    pwm_interface way = pwm_interface::automatic;
    parse_pwm_interface(daemon.pwm_interface.c_str(), way); // checked as it was read
    return pwm_chips(fs, daemon.sysfs, daemon.dev, way);
}

servod_rig::~servod_rig() = default;

pwm_settings servod_rig::pwm_of(const servo_settings &s, int settle_ms) const
{
    pwm_settings pwm;
    pwm.sysfs = set.daemon.sysfs;
    pwm.chip = s.chip;
    pwm.channel = s.channel;
    pwm.period_ns = static_cast<std::int64_t>(set.daemon.frame_ms) * 1000000;
    pwm.settle_ms = settle_ms;
    return pwm;
}

std::unique_ptr<servod_rig::driven> servod_rig::make_driven(const servo_settings &s, int settle_ms) const
{
    auto d = std::make_unique<driven>();
    d->cfg = s;
    d->label = s.name.empty() ? "" : s.name + ": ";
    d->channel = std::make_unique<pwm_channel>(fs, pwm_of(s, settle_ms), signals);
    return d;
}

bool servod_rig::choose_interface(driven &d, std::string &why)
{
    std::shared_ptr<pwm_chardev> device;
    std::string said;
    bool held = !d.cfg.release;
    for (const auto &other : servos)
        if (other && other.get() != &d && other->channel->chip() == d.channel->chip())
            held = held || !other->cfg.release;
    if (!chips.device_for(*d.channel, held, device, said, why))
        return false;
    if (!said.empty())
        out.say(severity::info, "%s", said.c_str());
    if (!device)
        return true;
    // Found through sysfs, as every chip is; nothing touched yet.
    d.channel = std::make_unique<cdev_channel>(fs, pwm_of(d.cfg, 0), signals, std::move(device));
    return d.channel->check(why);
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
            s.motion,
            pipe_mode(),
            set.daemon.group};
}

// A stop signal during start-up: said as in serving, and nothing more.
int servod_rig::stopped_starting()
{
    const char *name = "a stop signal";
    pid_t sender = 0;
    if (signals.take(name, sender))
        out.say(severity::info, "%s from pid %d: stopping", name, static_cast<int>(sender));
    return stopped(nullptr);
}

// A stop signal ends servod; a restart's leaves every servo's pulses as they
// are, for the next servod to adopt, whatever its on-exit: not one period
// goes missing on the line.
int servod_rig::stopped(rt_engine *engine)
{
    std::string job, why;
    const stop_kind kind = ask_stop_kind(manager_patience_ns, job, why);
    // Known to be final: nothing will take the pipes back.
    if (kind == stop_kind::final && !job.empty() && engine != nullptr)
        engine->discard_pipes();
    if (kind == stop_kind::restart) {
        releases.forget_all();
        out.say(severity::info, "the service manager restarts servod (job %s): every servo keeps its pulses",
                shown(job).c_str());
    } else if (!why.empty()) {
        err.say(severity::warning, "cannot tell a restart from a stop: %s: %s; each servo as its on-exit says",
                shown(manager_bus_path()).c_str(), shown(why).c_str());
    }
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
                err.say(severity::error, "%s:%d: [%s] drives %s:%u, which is [%s]'s already", shown(set.config).c_str(),
                        a.cfg.pwm_line, a.cfg.name.c_str(), a.channel->chip().c_str(), a.cfg.channel,
                        b.cfg.name.c_str());
                return 2;
            }
        }
    }
    for (const auto &d : servos) {
        if (!choose_interface(*d, why)) {
            err.say(severity::error, "%s%s", d->label.c_str(), why.c_str());
            return 1;
        }
    }
    return -1;
}

width_range servod_rig::range_of(const servo_settings &s) const
{
    return {1000LL * s.min_us, 1000LL * s.max_us};
}

// Sets the channel up with the servo's range, as its start() says, and
// makes the output for it.
bool servod_rig::start_channel(driven &d, std::int64_t initial_ns, std::string &why)
{
    const width_range range = range_of(d.cfg);
    std::string note;
    d.touched = true;
    if (d.cfg.release)
        releases.add(*d.channel, d.label);
    else
        releases.forget(*d.channel);
    if (!d.channel->start(initial_ns, range, why, note))
        return false;
    if (!note.empty())
        err.say(severity::warning, "%s%s", d.label.c_str(), note.c_str());
    d.output = std::make_unique<pwm_output>(*d.channel, range, err, d.label.c_str());
    return true;
}

int servod_rig::serve()
{
    const std::int64_t deadline_ms = monotonic_ns() / 1000000 + 1000LL * set.daemon.wait_s;
    // What a service manager kept for us: the chips' devices, then the pipes.
    std::vector<handed_fd> handed = take_handed_fds(), devices;
    for (std::size_t i = handed.size(); i-- > 0;)
        if (handed[i].name.rfind("chip-", 0) == 0) {
            devices.push_back(std::move(handed[i]));
            handed.erase(handed.begin() + static_cast<std::ptrdiff_t>(i));
        }
    chips.hand(std::move(devices));
    std::vector<servo_setup> setups;
    for (const servo_settings &s : set.daemon.servos) {
        servos.push_back(make_driven(s, pwm_settings{}.settle_ms));
        setups.push_back(setup_of(s));
    }
    const int found = find_channels(deadline_ms);
    chips.drop_unused(); // of chips no longer driven through their devices
    if (found >= 0)
        return found; // before anything is made or touched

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
                shown(dir_of(engine_cfg.control)).c_str());
        engine_cfg.control.clear();
    }
    rt_engine engine(engine_cfg, std::move(setups), signals, out, err);
    if (!engine.prepare(std::move(handed)))
        return 1;
    // Access is set here, for every pipe and the socket alike, and nowhere else.
    std::string why;
    if (!engine.set_access(pipe_mode(), set.daemon.group, why)) {
        err.say(severity::error, "%s", shown(why).c_str());
        return 1;
    }
    std::vector<servo_output *> outputs;
    for (std::size_t i = 0; i < servos.size(); ++i) {
        driven &d = *servos[i];
        if (!start_channel(d, d.cfg.initial_us < 0 ? -1 : 1000LL * d.cfg.initial_us, why)) {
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
                d->label.c_str(), shown(d->cfg.command).c_str(), shown(d->cfg.status).c_str(),
                d->channel->channel_path(), static_cast<long long>(d->channel->period()), 1000LL * d->cfg.min_us,
                1000LL * d->cfg.max_us, d->channel->adopted() ? "; kept the running width" : "");
    const int status = engine.run(outputs.data(), this);
    return status == 0 ? stopped(&engine) : status;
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
    const pwm_channel::status s = d->channel->end_pulses();
    if (s == pwm_channel::status::failed)
        err.say(severity::error, "%s%s: %s: not released", d->label.c_str(), d->channel->failed_path(),
                std::strerror(d->channel->failed_errno()));
    if (s != pwm_channel::status::ok) { // never there, or gone: nothing more to do
        releases.forget(*d->channel);
        return;
    }
    d->released_at = now;
    leaving.push_back(std::move(d));
}

std::int64_t servod_rig::due() const
{
    std::int64_t due = coming.empty() ? 0 : coming_due;
    for (const auto &d : leaving)
        due = earlier(due, d->released_at + d->channel->period());
    return due;
}

void servod_rig::on_timer(rt_engine &engine, std::int64_t now)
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
    if (coming.empty() || now < coming_due)
        return;
    for (std::size_t i = 0; i < coming.size();) {
        driven &d = *coming[i];
        std::string why;
        // A new servo as at a start; a servo that moves here keeps its width.
        const bool up = start_channel(d, d.replaces || d.cfg.initial_us < 0 ? -1 : 1000LL * d.cfg.initial_us, why);
        if (!up && d.channel->settling()) {
            if (now < d.give_up_at) {
                ++i;
                continue;
            }
            why += " (waited " + std::to_string(pwm_settings{}.settle_ms) + " ms)";
        }
        std::unique_ptr<driven> done = std::move(coming[i]);
        coming.erase(coming.begin() + static_cast<std::ptrdiff_t>(i));
        if (up)
            take_over(engine, std::move(done), now);
        else
            failed(engine, std::move(done), why, now);
    }
    coming_due = now + retry_ns;
    if (coming.empty() && so_far.held)
        finish(engine, now);
}

std::unique_ptr<servod_rig::driven> servod_rig::take_served(const std::string &name)
{
    for (auto it = servos.begin(); it != servos.end(); ++it) {
        if ((*it)->cfg.name == name) {
            std::unique_ptr<driven> d = std::move(*it);
            servos.erase(it);
            return d;
        }
    }
    return nullptr;
}

// The servo of that section that could not be set up is served no more:
// the engine lets it go, and each channel it had is left as its on-exit says.
void servod_rig::failed(rt_engine &engine, std::unique_ptr<driven> d, const std::string &why, std::int64_t now)
{
    const std::string name = d->cfg.name;
    err.say(severity::error, "reload: [%s]: %s", name.c_str(), why.c_str());
    so_far.failed.emplace_back(name, why);
    if (const std::size_t at = engine.find(name); at != static_cast<std::size_t>(-1))
        engine.remove(at);
    if (std::unique_ptr<driven> old = take_served(name))
        retire(std::move(old), now);
    if (d->touched)
        retire(std::move(d), now);
    else
        releases.forget(*d->channel);
}

// Another servo's channel, or "".
std::string servod_rig::channel_taken(const driven &d) const
{
    for (const auto *list : {&servos, &coming})
        for (const auto &other : *list)
            if (other->cfg.name != d.cfg.name && other->channel->chip() == d.channel->chip() &&
                other->cfg.channel == d.cfg.channel)
                return other->cfg.name;
    return "";
}

// New settings on the channel it has: nothing is set up again; its width
// stays as it is where the new range has room for it, else goes to the
// nearest end of it at the next frame.
void servod_rig::change_in_place(rt_engine &engine, driven &d, const servo_settings &s, std::int64_t now)
{
    const std::size_t at = engine.find(s.name);
    const hrtime_t was = engine.width(at);
    d.cfg = s;
    if (s.release)
        releases.add(*d.channel, d.label);
    else
        releases.forget(*d.channel);
    auto output = std::make_unique<pwm_output>(*d.channel, range_of(s), err, d.label.c_str());
    std::string why;
    if (!engine.change(at, setup_of(s), output.get(), why)) {
        std::unique_ptr<driven> gone = take_served(s.name);
        gone->output.reset(); // the engine has let it go already
        failed(engine, std::move(gone), why, now);
        return;
    }
    d.output = std::move(output);
    adopt(engine, engine.find(s.name), was, s);
    so_far.changed.push_back(s.name);
}

// A changed servo's width: the one it had, within its new range; if it had
// none, its initial width, if any.
void servod_rig::adopt(rt_engine &engine, std::size_t i, hrtime_t was, const servo_settings &s)
{
    if (was > 0)
        engine.moved_to(i, range_of(s).clamp(was));
    else if (s.initial_us >= 0)
        engine.moved_to(i, 1000LL * s.initial_us);
}

// The channel of a new servo, or the new channel of a servo served now: set
// up between frames, a step at a time, never waiting.
void servod_rig::begin_channel(rt_engine &engine, std::unique_ptr<driven> d, std::int64_t now)
{
    // A removed servo's channel whose release is under way is this one's now.
    for (std::size_t i = 0; i < leaving.size(); ++i) {
        if (leaving[i]->channel->chip() == d->channel->chip() && leaving[i]->cfg.channel == d->cfg.channel) {
            releases.forget(*leaving[i]->channel);
            leaving.erase(leaving.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    d->give_up_at = now + 1000000LL * pwm_settings{}.settle_ms;
    coming.push_back(std::move(d));
    coming_due = now; // tried at once
    on_timer(engine, now);
}

void servod_rig::take_over(rt_engine &engine, std::unique_ptr<driven> d, std::int64_t now)
{
    const std::string name = d->cfg.name;
    std::string why;
    if (!d->replaces) {
        if (!engine.add(setup_of(d->cfg), d->output.get(), why)) {
            failed(engine, std::move(d), why, now);
            return;
        }
        const std::size_t i = engine.find(name);
        if (d->cfg.initial_us >= 0)
            engine.started_at(i, 1000LL * d->cfg.initial_us);
        else if (d->channel->adopted())
            engine.adopted_at(i, d->channel->width());
        so_far.added.push_back(name);
        servos.push_back(std::move(d));
        return;
    }
    const std::size_t at = engine.find(name);
    const hrtime_t was = engine.width(at);
    if (!engine.change(at, setup_of(d->cfg), d->output.get(), why)) {
        failed(engine, std::move(d), why, now);
        return;
    }
    const std::size_t i = engine.find(name);
    engine.adopted_at(i, d->channel->width() > 0 ? d->channel->width() : 0); // what the new line has
    adopt(engine, i, was, d->cfg);
    if (std::unique_ptr<driven> old = take_served(name)) {
        if (old->channel->chip() == d->channel->chip() && old->cfg.channel == d->cfg.channel)
            releases.forget(*old->channel); // the same channel by another name: it goes on
        else
            retire(std::move(old), now);
    }
    so_far.changed.push_back(name);
    servos.push_back(std::move(d));
}

std::string servod_rig::reload(rt_engine &engine, std::int64_t now)
{
    if (!coming.empty()) {
        reload_again = true;
        return dump(json{{"reload", "queued"},
                         {"note", "a reload is under way, setting up new channels; this one follows it"}});
    }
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
        for (const servo_settings &s : next.servos) {
            if (!check_servo(next, s, "", why)) {
                why.insert(0, shown(set.config) + ":" + std::to_string(s.line) + ": [" + s.name + "]: ");
                ok = false;
                break;
            }
        }
    }
    if (!ok) { // nothing changes
        err.say(severity::error, "%s", why.c_str());
        reply["error"] = why;
        return dump(reply);
    }
    so_far = reload_outcome{};
    const auto keep = [&](const char *key, auto &now_value, const auto &was) {
        if (now_value != was)
            so_far.notes.push_back(std::string(key) + " is kept until a restart");
        now_value = was;
    };
    keep("frame-ms", next.frame_ms, set.daemon.frame_ms);
    keep("rt-priority", next.rt_priority, set.daemon.rt_priority);
    keep("control", next.control, set.daemon.control);
    keep("pwm-interface", next.pwm_interface, set.daemon.pwm_interface);
    keep("dev", next.dev, set.daemon.dev);
    next.control_given = set.daemon.control_given;
    const bool new_access = next.group != set.daemon.group;
    const bool new_sysfs = next.sysfs != set.daemon.sysfs;
    set.daemon = next;
    if (new_sysfs)
        chips = chips_of(set.daemon); // the devices in use stay open while their channels are
    if (new_access && !engine.set_access(pipe_mode(), set.daemon.group, why))
        so_far.notes.push_back("access: " + why);

    const auto in_file = [&](const std::string &name) {
        for (const servo_settings &s : next.servos)
            if (s.name == name)
                return true;
        return false;
    };
    // Removed first: their pipes and channels may be taken by others now.
    for (std::size_t i = servos.size(); i-- > 0;) {
        const std::string name = servos[i]->cfg.name;
        if (in_file(name))
            continue;
        so_far.removed.push_back(name);
        engine.remove(engine.find(name));
        retire(take_served(name), now);
    }
    for (const servo_settings &s : next.servos) {
        so_far.order.push_back(s.name);
        driven *have = nullptr;
        for (const auto &d : servos)
            if (d->cfg.name == s.name)
                have = d.get();
        if (have != nullptr && !new_sysfs && same_servo(have->cfg, s)) {
            so_far.kept.push_back(s.name);
            continue;
        }
        if (have != nullptr && !new_sysfs && have->cfg.chip == s.chip && have->cfg.channel == s.channel) {
            change_in_place(engine, *have, s, now);
            continue;
        }
        std::unique_ptr<driven> d = make_driven(s, 0);
        d->replaces = have != nullptr;
        std::string fault;
        if (d->channel->check(fault))
            if (const std::string other = channel_taken(*d); !other.empty())
                fault = d->channel->chip() + ":" + std::to_string(s.channel) + " is [" + other + "]'s already";
        if (fault.empty() && !choose_interface(*d, fault) && fault.empty())
            fault = "its chip's character device cannot be had";
        if (!fault.empty())
            failed(engine, std::move(d), fault, now);
        else
            begin_channel(engine, std::move(d), now);
    }
    if (!coming.empty()) {
        so_far.held = true;
        return ""; // given once the new channels are up
    }
    return finish(engine, now);
}

std::string servod_rig::finish(rt_engine &engine, std::int64_t now)
{
    const std::vector<std::string> &order = so_far.order;
    const auto place = [&](const std::string &name) { return std::find(order.begin(), order.end(), name); };
    std::stable_sort(servos.begin(), servos.end(),
                     [&](const auto &a, const auto &b) { return place(a->cfg.name) < place(b->cfg.name); });
    engine.order(order);
    json reply{{"reload", "done"}};
    for (const auto &[key, list] : {std::pair<const char *, const std::vector<std::string> *>{"kept", &so_far.kept},
                                    {"changed", &so_far.changed},
                                    {"added", &so_far.added},
                                    {"removed", &so_far.removed}})
        reply[key] = *list;
    json failures = json::array();
    for (const auto &[name, why] : so_far.failed)
        failures.push_back({{"name", name}, {"error", why}});
    reply["failed"] = failures;
    reply["notes"] = so_far.notes;
    out.say(severity::info, "reload of %s: %zu kept, %zu changed, %zu added, %zu removed, %zu failed",
            shown(set.config).c_str(), so_far.kept.size(), so_far.changed.size(), so_far.added.size(),
            so_far.removed.size(), so_far.failed.size());
    for (const std::string &n : so_far.notes)
        err.say(severity::warning, "reload: %s", n.c_str());
    std::string text = dump(reply);
    const bool held = so_far.held;
    so_far = reload_outcome{};
    if (held)
        engine.reloaded(text);
    if (std::exchange(reload_again, false))
        reload(engine, now);
    return text;
}
