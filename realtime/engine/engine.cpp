#include "engine.h"

#include <algorithm>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <utility>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_claims.h"
#include "instance_lock.h"
#include "service_manager.h"
#include "store_name.h"
#include "record_framer.h"
#include "served_servo.h"
#include "repeated_report.h"
#include "servo.h"
#include "shown.h"

namespace {

// A servo's file in messages: "shoulder: /dev/rtf1", its section first.
std::string named(const std::string &label, const std::string &path)
{
    return (label.empty() ? "" : label + ": ") + shown(path);
}

// What a record made of the servo, as its output is told.
servo_state state_of(const servo_model &m, const my_msg_struct &rec)
{
    servo_state st;
    st.width = m.width();
    st.target = m.target();
    st.increment = m.increment();
    st.frames_left = m.frames_left();
    st.asked_first = m.mapped(rec.data1);
    st.asked_last = m.mapped(rec.option == servo_option_timed ? rec.data2 : rec.data1);
    st.ramping = m.ramping();
    st.limited = m.settings().limits.any();
    st.mapped = m.settings().mapped();
    st.moves_from_here = m.moves_from_here();
    return st;
}

// The control socket's requests, answered with the time of their wake-up.
struct answering final : control_handler {
    rt_engine &engine;
    std::int64_t now;
    answering(rt_engine &e, std::int64_t when) : engine(e), now(when) {}
    bool answer(const std::string &request, const control_peer &peer, std::string &reply) override
    {
        return engine.answer(request, peer, now, reply);
    }
};
} // namespace


std::unique_ptr<rt_engine::served_servo> rt_engine::new_servo(servo_setup setup)
{
    std::string command = named(setup.label, setup.command), status = named(setup.label, setup.status),
                trace = named(setup.label, setup.trace);
    return std::make_unique<served_servo>(std::move(setup), std::move(command), std::move(status), std::move(trace));
}

rt_engine::rt_engine(const engine_config &config, std::vector<servo_setup> servos, stop_signals &stops,
                     line_output &o, line_output &e, engine_clock &c)
    : cfg(config), signals(stops), out(o), err(e), clock(c),
      frame_ns(static_cast<std::int64_t>(config.frame_ms) * 1000000)
{
    slots.reserve(servos.size());
    for (servo_setup &s : servos)
        slots.push_back(new_servo(std::move(s)));
}

rt_engine::~rt_engine()
{
    for (const auto &s : slots) {
        if (!published && s->trace_made)
            unlink(s->setup.trace.c_str()); // made for a start that failed
        if (s->untraced.due() != 0)
            say_untraced(*s, s->untraced.take(0));
    }
}

const servo_setup &rt_engine::setup(std::size_t i) const { return slots[i]->setup; }

bool rt_engine::open_trace(served_servo &s)
{
    if (s.setup.trace.empty())
        return true;
    const char *path = s.setup.trace.c_str();
    // Only a regular file: opening a pipe nobody reads would wait for one,
    // and a device is no place for a trace. Appending, so that a trace cut
    // short from outside goes on from its end. Emptied only once the start
    // has succeeded: a failed one leaves the last run's.
    struct stat st {};
    unique_fd fd;
    const bool there = stat(path, &st) == 0;
    if (!there || S_ISREG(st.st_mode))
        fd.reset(open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644));
    else
        errno = 0;
    if (fd.valid() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = 0;
    }
    if (!fd.valid()) {
        err.say(severity::error, "%s: %s", s.trace_name.c_str(),
                errno != 0 ? std::strerror(errno) : "not a regular file; a trace must be one");
        return false;
    }
    s.trace = std::make_unique<line_output>(fd.get(), cfg.program, false);
    s.trace_fd = std::move(fd);
    s.trace_made = !there;
    s.trace_fresh = true;
    return true;
}

// The servo's locks, trace and pipes, the pipes out of sight; those a
// service manager kept for us (handed_*, -1: none) taken back.
bool rt_engine::make(served_servo &s, unique_fd handed_command, unique_fd handed_status)
{
    std::string why;
    const char *label = s.setup.label.empty() ? "" : s.setup.label.c_str();
    const char *colon = s.setup.label.empty() ? "" : ": ";
    // The status pipe is owned as the command pipe is: a second server that
    // names either refuses, and never replaces or removes it.
    if (!s.lock->take(s.setup.command, why) || !s.status_lock->take(s.setup.status, why)) {
        err.say(severity::error, "%s%s%s", label, colon, shown(why).c_str());
        return false;
    }
    if (service_manager_present()) {
        s.status->keep();
        s.command->keep();
    }
    if (!s.status->open(s.setup.status, handed_status.release())) {
        err.say(severity::error, "%s%sstatus pipe: %s", label, colon, shown(s.status->error()).c_str());
        return false;
    }
    if (!s.command->open(s.setup.command, handed_command.release())) {
        err.say(severity::error, "%s%scommand pipe: %s", label, colon, shown(s.command->error()).c_str());
        return false;
    }
    if (s.command->taken_back())
        out.say(severity::info, "%s: the pipes of the server before, taken back: their clients go on", s.name.c_str());
    return true;
}

bool rt_engine::prepare(std::vector<handed_fd> handed)
{
    start = clock.now();
    // Under a service manager the pipes are kept in its store across a
    // restart, and handed back here: clients holding them go on.
    auto handed_for = [&](const std::string &name) {
        for (handed_fd &h : handed) {
            if (h.name == name && h.fd.valid())
                return std::move(h.fd);
        }
        return unique_fd();
    };
    bool ok = true;
    for (std::size_t i = 0; i < slots.size() && ok; ++i) {
        const servo_setup &s = slots[i]->setup;
        ok = make(*slots[i], handed_for(store_name(s.command)), handed_for(store_name(s.status))) &&
             open_trace(*slots[i]);
    }
    close_unclaimed(handed);
    return ok && open_control();
}

// What a service manager kept for servos no longer served: closed, and
// let go of at the first store.
void rt_engine::close_unclaimed(const std::vector<handed_fd> &handed)
{
    for (const handed_fd &h : handed)
        stored.push_back(h.name); // its descriptor closes with it
}

bool rt_engine::open_control()
{
    std::string why;
    if (cfg.control.empty() || control.open(cfg.control, why))
        return true;
    err.say(severity::error, "control socket: %s", shown(why).c_str());
    return false;
}

bool rt_engine::set_control_access(mode_t mode, gid_t group)
{
    std::string why;
    if (!control.is_open() || control.set_access(mode, group, why))
        return true;
    err.say(severity::error, "control socket: %s", shown(why).c_str());
    return false;
}

bool rt_engine::set_access(mode_t mode, gid_t group, std::string &why)
{
    for (const auto &s : slots) {
        s->setup.mode = mode;
        s->setup.group = group;
        if (!set_pipe_access(*s, why))
            return false;
    }
    return !control.is_open() || control.set_access(mode, group, why);
}

void rt_engine::discard_pipes()
{
    for (const auto &s : slots) {
        s->command->discard();
        s->status->discard();
    }
}

// As the servo's setup says.
bool rt_engine::set_pipe_access(served_servo &s, std::string &why)
{
    for (served_pipe *p : {s.command.get(), s.status.get()})
        if (!p->set_access(s.setup.mode, s.setup.group)) {
            why = named(s.setup.label, p->error());
            return false;
        }
    return true;
}

// The service manager's store holds each pipe under its path's name, so
// that a restart after any edit finds each servo's own. Stored again whole
// after a reload; names no longer served are let go.
void rt_engine::store_pipes()
{
    if (!service_manager_present())
        return;
    std::vector<std::string> names;
    for (const auto &s : slots) {
        for (const auto &[path, pipe] : {std::pair{&s->setup.command, s->command.get()},
                                         std::pair{&s->setup.status, s->status.get()}}) {
            const std::string name = store_name(*path);
            // A pipe stored before under that name may not be this one.
            if (!pipe->taken_back() || published)
                notify_service_manager(("FDSTOREREMOVE=1\nFDNAME=" + name).c_str());
            const int fd = pipe->fd();
            notify_service_manager(("FDSTORE=1\nFDNAME=" + name).c_str(), &fd, 1);
            names.push_back(name);
        }
    }
    for (const std::string &name : stored)
        if (std::find(names.begin(), names.end(), name) == names.end())
            notify_service_manager(("FDSTOREREMOVE=1\nFDNAME=" + name).c_str());
    stored = std::move(names);
}

void rt_engine::started_at(std::size_t i, hrtime_t width)
{
    served_servo &s = *slots[i];
    s.model.start_at(width);
    s.on_line = width;
    trace_width(s, width, clock.now());
    if (s.trace_owed) // outside any frame: nothing to wait for
        write_trace_row(s);
}

void rt_engine::adopted_at(std::size_t i, hrtime_t width)
{
    slots[i]->model.start_at(width);
    slots[i]->on_line = width;
}

hrtime_t rt_engine::width(std::size_t i) const { return slots[i]->on_line; }

void rt_engine::moved_to(std::size_t i, hrtime_t width)
{
    served_servo &s = *slots[i];
    s.model.start_at(width);
    s.owed = width != s.on_line;
    // An idle frame clock starts again from here, as a record starts it.
    if (const std::int64_t now = clock.now(); s.owed && next_tick < now)
        next_tick = now;
}

// The trace starts afresh, whole before anyone can see the pipes (a reader
// never finds it empty); then the pipes appear, status first, so that a
// client that sees the command pipe finds both.
bool rt_engine::publish(served_servo &s)
{
    if (s.trace && s.trace_fresh) {
        if (ftruncate(s.trace_fd.get(), 0) != 0 || !s.trace->line("t_ms,width_ns")) {
            err.say(severity::error, "%s: cannot write the header: %s", s.trace_name.c_str(), std::strerror(errno));
            return false;
        }
        if (s.traced)
            s.trace->line("%.3f,%" PRId64, static_cast<double>(s.traced_at - start) / 1e6,
                          static_cast<std::int64_t>(*s.traced));
        s.trace_fresh = false;
    }
    s.trace_made = false;
    for (served_pipe *p : {s.status.get(), s.command.get()}) {
        if (!p->publish()) {
            err.say(severity::error, "%s", named(s.setup.label, p->error()).c_str());
            return false;
        }
    }
    return true;
}

bool rt_engine::publish()
{
    for (const auto &s : slots)
        if (!publish(*s))
            return false;
    store_pipes();
    published = true;
    notify_service_manager("READY=1");
    return true;
}

std::size_t rt_engine::find(const std::string &label) const
{
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i]->setup.label == label)
            return i;
    return static_cast<std::size_t>(-1);
}

bool rt_engine::add(servo_setup setup, servo_output *output, std::string &why)
{
    std::unique_ptr<served_servo> s = new_servo(std::move(setup));
    s->output = output;
    s->last_active = clock.now();
    std::string unused;
    const bool made = make(*s, unique_fd(), unique_fd()) && open_trace(*s) && set_pipe_access(*s, unused) && publish(*s);
    if (!made) {
        why = "[" + s->setup.label + "] could not be set up";
        if (s->trace_made)
            unlink(s->setup.trace.c_str());
        for (served_pipe *p : {s->command.get(), s->status.get()})
            p->discard();
        return false;
    }
    slots.push_back(std::move(s));
    rows_owed.reserve(slots.size()); // before its first frame, which may come before the table is made again
    servos_changed = true;
    store_pipes();
    return true;
}

void rt_engine::remove(std::size_t i)
{
    served_servo &s = *slots[i];
    for (served_pipe *p : {s.command.get(), s.status.get()})
        p->discard(); // gone for good, not set aside for a next start
    if (s.untraced.due() != 0)
        say_untraced(s, s.untraced.take(0));
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
    servos_changed = true;
    store_pipes();
}

bool rt_engine::change(std::size_t i, servo_setup setup, servo_output *output, std::string &why)
{
    std::unique_ptr<served_servo> &old = slots[i];
    std::unique_ptr<served_servo> s = new_servo(std::move(setup));
    s->output = output;
    s->last_active = clock.now();
    s->on_line = old->on_line;
    const auto failed = [&](const char *what) {
        why = "[" + s->setup.label + "]: " + what;
        for (served_pipe *p : {s->command.get(), s->status.get()})
            p->discard();
        if (s->trace_made)
            unlink(s->setup.trace.c_str());
        remove(i);
        return false;
    };
    const bool same_pipes = identify(s->setup.command).same(identify(old->setup.command)) &&
                            identify(s->setup.status).same(identify(old->setup.status));
    if (same_pipes) {
        // Clients holding the pipes go on, and so does what they sent.
        std::swap(s->lock, old->lock);
        std::swap(s->status_lock, old->status_lock);
        std::swap(s->command, old->command);
        std::swap(s->status, old->status);
        s->framer = old->framer;
        s->done = old->done;
        s->done_at = old->done_at;
    } else {
        // The old pipes go first: the new ones may take one of their names.
        for (served_pipe *p : {old->command.get(), old->status.get()})
            p->discard();
        old->command.reset();
        old->status.reset();
        old->lock.reset();
        old->status_lock.reset();
        old->command = std::make_unique<served_pipe>();
        old->status = std::make_unique<served_pipe>();
        old->lock = std::make_unique<instance_lock>();
        old->status_lock = std::make_unique<instance_lock>();
        std::string unused;
        if (!make(*s, unique_fd(), unique_fd()) || !set_pipe_access(*s, unused))
            return failed("its pipes could not be made");
    }
    bool new_trace = false;
    if (!s->setup.trace.empty() && identify(s->setup.trace).same(identify(old->setup.trace))) {
        std::swap(s->trace, old->trace);
        std::swap(s->trace_fd, old->trace_fd);
        s->traced = old->traced;
    } else if (!open_trace(*s)) {
        return failed("its trace cannot be opened");
    } else {
        new_trace = !s->setup.trace.empty();
    }
    if ((!same_pipes || new_trace) && !publish(*s))
        return failed("it could not be published");
    old = std::move(s);
    servos_changed = true;
    store_pipes();
    return true;
}

void rt_engine::order(const std::vector<std::string> &labels)
{
    std::stable_sort(slots.begin(), slots.end(), [&](const auto &a, const auto &b) {
        return std::find(labels.begin(), labels.end(), a->setup.label) <
               std::find(labels.begin(), labels.end(), b->setup.label);
    });
    servos_changed = true;
    store_pipes();
}

std::string rt_engine::reload(std::int64_t now)
{
    if (host == nullptr)
        return R"({"error":"this server has no configuration to reload"})";
    return host->reload(*this, now);
}

void rt_engine::reloaded(const std::string &reply)
{
    control.answer_held(reply);
}

bool rt_engine::frame_work_left() const
{
    for (const auto &s : slots)
        if (s->owed || s->model.ramping() || s->idling != served_servo::idle::holding)
            return true;
    return false;
}

std::int64_t rt_engine::dones_due() const
{
    std::int64_t due = 0;
    for (const auto &s : slots)
        if (s->done == served_servo::done_state::due)
            due = earlier(due, s->done_at);
    return due;
}

// When an idle release of s is due, or 0 when none can come.
std::int64_t rt_engine::idle_release_due(const served_servo &s)
{
    if (s.setup.idle_release_ns > 0 && s.idling == served_servo::idle::holding && s.output->pulsing())
        return s.last_active + s.setup.idle_release_ns;
    return 0;
}

std::int64_t rt_engine::timers_due() const
{
    std::int64_t due = earlier(reports_due(), control.due());
    if (host != nullptr)
        due = earlier(due, host->due());
    for (const auto &s : slots)
        due = earlier(due, idle_release_due(*s));
    return due;
}

void rt_engine::on_timers(std::int64_t now)
{
    for (const auto &s : slots)
        if (const std::int64_t due = idle_release_due(*s);
            due != 0 && now >= due && !s->owed && !s->model.ramping())
            s->idling = served_servo::idle::ending; // at the next frame
    if (const std::int64_t due = reports_due(); due != 0 && now >= due)
        say_reports(now);
    if (host != nullptr)
        if (const std::int64_t due = host->due(); due != 0 && now >= due)
            host->on_timer(*this, now);
}

// The poll table: the stop signals first, so that a stop is never behind
// input; each command pipe; the control socket last, its clients' descriptors
// after its own, as they come and go.
void rt_engine::watch_pipes()
{
    servos_changed = false;
    poll_table.clear();
    poll_table.reserve(slots.size() + 2);
    fds.clear();
    fds.reserve(slots.size() + 2 + control_socket::max_clients);
    poll_table.push_back({poll_row::source::stop_signals, nullptr, fds.size()});
    fds.push_back({signals.descriptor(), POLLIN, 0});
    for (const auto &s : slots) {
        poll_table.push_back({poll_row::source::command_pipe, s.get(), fds.size()});
        fds.push_back({s->command->fd(), POLLIN, 0});
    }
    watched = fds.size();
    between_frames = poll_table.size();
    rows_owed.reserve(slots.size());
    if (control.is_open())
        poll_table.push_back({poll_row::source::control_socket, nullptr, watched});
}

void rt_engine::begin(servo_output *const *outputs, engine_host *reloader)
{
    host = reloader;
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i]->output = outputs[i];
    watch_pipes();
    for (const auto &s : slots)
        s->last_active = clock.now(); // a width held from the start counts from here
    if (signals.take_reload_owed() && host != nullptr) // asked for while starting
        reload(clock.now());
}

int rt_engine::run(servo_output *const *outputs, engine_host *reloader)
{
    begin(outputs, reloader);
    for (;;)
        if (const std::optional<int> status = serve_once())
            return *status;
}

std::optional<int> rt_engine::serve_once()
{
    if (servos_changed)
        watch_pipes();
    // The control socket's part changes as clients come and go; without
    // a client it is one descriptor, and nothing is allocated.
    fds.resize(watched);
    control.fill(fds);
    const wake w = wait();
    if (w.ready < 0) {
        if (w.error == EINTR)
            return std::nullopt;
        err.say(severity::error, "poll: %s", std::strerror(w.error));
        return 1;
    }
    switch (read_rows(0, between_frames, w)) {
    case verdict::wake_again:
        return std::nullopt;
    case verdict::stop:
        return 0;
    case verdict::go_on:
        break;
    }
    answer_dones(w.now);
    on_timers(w.now);
    if (!drive_frame(w))
        return 1;
    read_rows(between_frames, poll_table.size(), w);
    return std::nullopt;
}

rt_engine::wake rt_engine::wait()
{
    wake w;
    w.frame_due = frame_work_left();
    const std::int64_t before = clock.now();
    const std::int64_t until = earlier(earlier(w.frame_due ? next_tick : 0, dones_due()), timers_due());
    w.looked_away = before < next_tick && until != 0 && until <= next_tick && every_servo_driven();
    if (w.looked_away) {
        // Every servo has its width for this frame, so nothing can act
        // before the next: sleep to what is due as exactly as the clock
        // allows (as cyclictest does), then see what came meanwhile.
        clock.sleep_until(until);
        w.now = clock.now(); // the wake-up, before the look around
        w.ready = clock.look(fds.data(), fds.size());
        w.error = errno;
    } else {
        // A record may act at once: wait for input and the deadline alike.
        w.ready = clock.poll(fds.data(), fds.size(), until == 0 ? -1 : until > before ? until - before : 0);
        w.error = errno;
        w.now = clock.now();
    }
    // What came while we looked away came in the running frame, though
    // it is read at the next tick; else at a tick that is due, input
    // belongs to the frame that tick starts.
    w.arrived_in = w.now < next_tick || w.looked_away ? frame_no : frame_no + 1;
    return w;
}

// The first verdict that is not go_on ends it.
rt_engine::verdict rt_engine::read_rows(std::size_t from, std::size_t to, const wake &w)
{
    for (std::size_t i = from; i < to; ++i)
        if (const verdict v = read_row(poll_table[i], w); v != verdict::go_on)
            return v;
    return verdict::go_on;
}

rt_engine::verdict rt_engine::read_row(const poll_row &row, const wake &w)
{
    switch (row.what) {
    case poll_row::source::stop_signals:
        return read_stop(row, w);
    case poll_row::source::command_pipe:
        // Most servos have nothing to read at most wake-ups: not even a call.
        if ((fds[row.first].revents & POLLIN) != 0 || row.servo->framer.held() > 0)
            read_commands(row, w);
        return verdict::go_on;
    case poll_row::source::control_socket:
        return serve_control(row, w);
    }
    return verdict::go_on;
}

rt_engine::verdict rt_engine::read_stop(const poll_row &row, const wake &w)
{
    if (!(fds[row.first].revents & POLLIN))
        return verdict::go_on;
    const char *name = "a stop signal";
    pid_t sender = 0;
    const bool taken = signals.take(name, sender);
    if (taken && host != nullptr && signals.is_reload(name)) {
        out.say(severity::info, "%s from pid %d: reloading", name, static_cast<int>(sender));
        reload(w.now);
        return verdict::wake_again; // the servos may have changed under the rows
    }
    if (taken)
        out.say(severity::info, "%s from pid %d: stopping", name, static_cast<int>(sender));
    notify_service_manager("STOPPING=1");
    say_reports(w.now + repeated_report::interval_ns);
    return verdict::stop;
}

void rt_engine::read_commands(const poll_row &row, const wake &w)
{
    served_servo &s = *row.servo;
    if (fds[row.first].revents & POLLIN) {
        read_input(s, true, w.arrived_in, w.now);
    } else if (s.framer.held() > 0) {
        s.framer.drained(); // what it waited for never came
        read_input(s, false, w.arrived_in, w.now);
    }
    if (const std::uint64_t n = s.framer.take_dropped(); n > 0) {
        s.bytes_dropped += n;
        if (s.stray.count(w.now, n))
            err.say(severity::warning, "%s: %" PRIu64 " bytes dropped: not whole records", s.name.c_str(),
                    s.stray.take(w.now));
    }
}

// Between frames: the control socket, which never waits on a client.
rt_engine::verdict rt_engine::serve_control(const poll_row &row, const wake &w)
{
    // While frames run, replies are begun only in the first half of a
    // frame: a crowd of clients waits, not the next tick.
    const std::int64_t until = control.clients() > 0 && frame_work_left() ? next_tick - frame_ns / 2 : 0;
    answering requests(*this, w.now);
    control.serve(fds.data() + row.first, w.now, requests, until);
    return verdict::go_on;
}

void rt_engine::answer_dones(std::int64_t now)
{
    for (const auto &s : slots)
        if (s->done == served_servo::done_state::due && now >= s->done_at)
            answer_done(*s, now);
}

// A tick's widths; within a running frame, those of servos not yet driven
// in it, so that records that came within one frame act in it.
bool rt_engine::drive_frame(const wake &w)
{
    bool ok = true;
    if (w.now >= next_tick) {
        ok = !frame_work_left() || tick(w.now, w.frame_due);
    } else {
        for (const auto &s : slots)
            if (s->owed && s->driven_in != frame_no && !drive(*s, w.now)) {
                ok = false;
                break;
            }
    }
    after_writes();
    return ok;
}

// Once the frame's last width is out, and not between two servos' writes:
// the trace rows are written, then the 'D's of ramps that ended in the
// frame are timed from here, one settle time on (one wake-up for all of
// them); one that needs no wait is sent now, after its servo's row.
void rt_engine::after_writes()
{
    for (served_servo *s : rows_owed)
        if (s->trace_owed)
            write_trace_row(*s);
    rows_owed.clear();
    if (!ends_written)
        return;
    ends_written = false;
    const std::int64_t written = clock.now();
    for (const auto &s : slots) {
        if (s->done != served_servo::done_state::end_written)
            continue;
        const std::int64_t settle = s->output->settle_ns();
        s->done = served_servo::done_state::due;
        s->done_at = written + settle;
        if (settle == 0)
            answer_done(*s, written);
    }
}

bool rt_engine::every_servo_driven() const
{
    for (const auto &s : slots)
        if (s->driven_in != frame_no)
            return false;
    return true;
}

void rt_engine::read_input(served_servo &s, bool fill, std::uint64_t arrived_in, std::int64_t now)
{
    // One read a wake-up, whatever is waiting: a flood of input cannot hold
    // up the frames or a stop signal, and a writer that outpaces us waits.
    if (fill)
        s.framer.fill(s.command->fd());
    my_msg_struct rec;
    while (s.framer.next(rec)) {
        const bool was_ramping = s.model.ramping();
        const servo_model::outcome what = s.model.apply(rec);
        if (what == servo_model::outcome::unknown) {
            s.last_unknown = rec.option;
            if (s.unknown.count(now)) {
                const std::uint64_t n = s.unknown.take(now);
                if (n == 1)
                    err.say(severity::warning, "%s: ignored a record with unknown option 0x%02x",
                            s.name.c_str(), static_cast<unsigned char>(rec.option));
                else
                    err.say(severity::warning, "%s: ignored %" PRIu64 " records with unknown options, the last 0x%02x",
                            s.name.c_str(), n, static_cast<unsigned char>(rec.option));
            }
            continue;
        }
        s.output->record(rec, what, state_of(s.model, rec), was_ramping, now);
        // A record whose width goes out at once (every one without limits)
        // acts in its frame; a move under limits starts at the next tick.
        const bool at_once = s.model.width_at_once();
        const bool moves = what == servo_model::outcome::ramp_started || what == servo_model::outcome::move_started;
        s.ramp_frame = moves ? arrived_in : 0;
        if (moves && at_once && s.driven_in == arrived_in)
            deferred_in = arrived_in; // its start goes out at the next tick: the frame's ramps step after it
        s.owed = s.owed || at_once;
        s.done = served_servo::done_state::none; // a newer record: the end it was owed for may never be out
        s.last_active = now;
        s.last_record = now;
        ++s.records;
    }
}

bool rt_engine::tick(std::int64_t now, bool expected)
{
    // Late by more than half a frame (a stall, an idle clock): the frames
    // start again from now. Missed frames are never made up, so no servo
    // moves faster than one step a frame.
    const std::int64_t late = now - next_tick;
    const std::int64_t frame_start = late > frame_ns / 2 ? now : next_tick;
    ++frames_served;
    if (expected) { // a frame the clock was running for, not one a record started
        worst_late_ns = std::max(worst_late_ns, late);
        if (late > frame_ns / 2)
            ++frames_late;
    }
    next_tick = frame_start + frame_ns;
    const std::uint64_t last = frame_no++;
    for (const auto &s : slots) {
        if (!s->owed && !s->model.ramping()) {
            if (s->idling != served_servo::idle::holding && !release_step(*s, now))
                return false;
            continue;
        }
        const bool hold = deferred_in != 0 && deferred_in == last && s->ramp_frame == last;
        if (!s->owed && !hold)
            s->model.tick();
        if (!drive(*s, now))
            return false;
    }
    return true;
}

bool rt_engine::release_step(served_servo &s, std::int64_t now)
{
    const bool finish = s.idling == served_servo::idle::disabling;
    switch (s.output->idle_release(finish, now)) {
    case drive_result::gone:
        return false;
    case drive_result::failed: // reported; tried again after another idle spell
        s.idling = served_servo::idle::holding;
        s.last_active = now;
        return true;
    case drive_result::ok:
        break;
    }
    if (finish) {
        s.idling = served_servo::idle::holding; // nothing pulsing: no timer until the next record
    } else {
        s.idling = served_servo::idle::disabling;
        s.on_line = 0;
        trace_width(s, 0, now);
    }
    return true;
}

bool rt_engine::drive(served_servo &s, std::int64_t now)
{
    s.driven_in = frame_no; // at most one width a frame, gone out or not
    hrtime_t produced = s.model.width();
    switch (s.output->drive(s.model.width(), s.model.ramping(), produced, now)) {
    case drive_result::gone:
        return false;
    case drive_result::failed:
        s.owed = true; // the ramp waits for the hardware
        return true;
    case drive_result::ok:
        break;
    }
    s.owed = false;
    s.idling = served_servo::idle::holding;
    s.last_active = now;
    s.on_line = produced;
    if (s.trace) // most servos have none: not even a call in their frame
        trace_width(s, produced, now);
    if (s.model.take_done()) {
        s.done = served_servo::done_state::end_written; // timed from the frame's last write
        ends_written = true;
    }
    return true;
}

// The row is written once the frame's widths are all out: after_writes().
void rt_engine::trace_width(served_servo &s, hrtime_t width, std::int64_t now)
{
    if (!s.trace || s.traced == width)
        return;
    if (s.trace_owed)
        write_trace_row(s);
    s.traced = width;
    s.traced_at = now;
    if (s.trace_fresh)
        return; // its row follows the header, once there is one
    if (!s.trace_owed) {
        s.trace_owed = true;
        rows_owed.push_back(&s);
    }
}

void rt_engine::write_trace_row(served_servo &s)
{
    s.trace_owed = false;
    const std::int64_t at = s.traced_at;
    s.trace->line("%.3f,%" PRId64, static_cast<double>(at - start) / 1e6, static_cast<std::int64_t>(*s.traced));
    // A full disk: said while it lasts, as other repeated reports are.
    if (const std::uint64_t lost = s.trace->dropped(); lost != s.trace_lost) {
        const std::uint64_t more = lost - s.trace_lost;
        s.trace_lost = lost;
        if (s.untraced.count(at, more))
            say_untraced(s, s.untraced.take(at));
    }
}

void rt_engine::say_untraced(const served_servo &s, std::uint64_t rows)
{
    err.say(severity::warning, "%s: %" PRIu64 " rows dropped: the trace could not be written at once",
            s.trace_name.c_str(), rows);
}

void rt_engine::answer_done(served_servo &s, std::int64_t now)
{
    s.done = served_servo::done_state::none;
    const char done = servo_status_done;
    ssize_t n;
    do {
        n = write(s.status->fd(), &done, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        s.output->done(s.model.width());
        return;
    }
    if (s.undelivered.count(now)) {
        const std::uint64_t lost = s.undelivered.take(now);
        err.say(severity::warning, "%s: could not send 'D'%s: %s", s.status_name.c_str(),
                lost > 1 ? " (nor the ones before, since the last report)" : "",
                n < 0 ? std::strerror(errno) : "short write");
    }
}

std::int64_t rt_engine::reports_due() const
{
    std::int64_t due = 0;
    for (const auto &s : slots) {
        for (const repeated_report *r : {&s->unknown, &s->stray, &s->undelivered, &s->untraced})
            due = earlier(due, r->due());
        if (s->output != nullptr)
            due = earlier(due, s->output->reports_due());
    }
    return due;
}

void rt_engine::say_reports(std::int64_t now)
{
    for (const auto &s : slots) {
        if (s->unknown.owed(now))
            err.say(severity::warning, "%s: ignored %" PRIu64 " more records with unknown options, the last 0x%02x",
                    s->name.c_str(), s->unknown.take(now), static_cast<unsigned char>(s->last_unknown));
        if (s->stray.owed(now))
            err.say(severity::warning, "%s: %" PRIu64 " more bytes dropped: not whole records", s->name.c_str(),
                    s->stray.take(now));
        if (s->undelivered.owed(now))
            err.say(severity::warning, "%s: could not send %" PRIu64 " more 'D's: nobody reads them",
                    s->status_name.c_str(), s->undelivered.take(now));
        if (s->untraced.owed(now))
            say_untraced(*s, s->untraced.take(now));
        if (s->output != nullptr && s->output->reports_due() != 0)
            s->output->say_reports(now);
    }
}
