// The servo library under Python's names: the records, the width rule and
// the increment rule all come from libservo itself. The library never throws;
// here its get_error() becomes OSError, as Python's own file calls raise it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <poll.h>
#include <pthread.h>

#include <servo.h>

namespace py = pybind11;

namespace {

// What the binding needs from the protected side: a clean error slot before
// each call (get_error() keeps a failure until the next one), and which
// handle a failed constructor could not open.
template <typename Servo>
class bound : public Servo {
public:
    using Servo::Servo;
    void forget_error() { this->note_error(0); }
    bool command_open() const { return this->rtf1 >= 0; }
    bool status_open() const { return this->rtf2 >= 0; }
    int command_fd() const { return this->rtf1; }
    int status_fd() const { return this->rtf2; }
    int close_handles()
    {
        this->forget_error();
        this->close_handle(this->rtf1);
        this->close_handle(this->rtf2);
        return this->get_error();
    }
};

// A device path given as str, bytes or os.PathLike: bytes for open(2), and
// the str Python shows in an error.
struct device_path {
    std::string bytes;
    py::object shown;
};

device_path device_from(const std::optional<py::object> &given, const char *fallback)
{
    const py::module_ os = py::module_::import("os");
    const py::object path = given ? *given : py::str(fallback);
    device_path device{os.attr("fsencode")(path).cast<std::string>(), os.attr("fsdecode")(path)};
    // open(2) would stop at the NUL and open another file; Python's own open refuses it.
    if (device.bytes.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    return device;
}

[[noreturn]] void raise_os_error(int err, const device_path &device)
{
    // OSError(errno, strerror, filename) is made as the subclass that fits,
    // FileNotFoundError for ENOENT and so on.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, device.shown.ptr());
    throw py::error_already_set();
}

// An integer argument: whatever operator.index takes, anything else a
// TypeError; one that does not fit a C int an OverflowError, at any size.
int c_int(py::handle value, const char *what)
{
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || v < INT_MIN || v > INT_MAX)
        throw std::overflow_error(std::string(what) + " out of the range of a C int: " +
                                  py::repr(index).cast<std::string>());
    return static_cast<int>(v);
}

// A timeout in ms: an integer or a real number; None, a negative one or
// one too long for the clock (35 years) is no limit. NaN is no time at all.
std::optional<std::chrono::nanoseconds> timeout_from(py::handle value)
{
    constexpr double longest_ms = 1LL << 40;
    if (value.is_none())
        return std::nullopt;
    double ms = 0;
    if (const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()))) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        ms = overflow != 0 ? overflow * longest_ms * 2 : static_cast<double>(v);
    } else {
        PyErr_Clear();
        ms = PyFloat_AsDouble(value.ptr());
        if (ms == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::type_error("timeout_ms must be a number of milliseconds or None, not " +
                                 std::string(Py_TYPE(value.ptr())->tp_name));
        }
        if (std::isnan(ms))
            throw py::value_error("timeout_ms must be a number of milliseconds, not NaN");
    }
    if (ms < 0 || ms > longest_ms)
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<long long>(std::ceil(ms * 1e6)));
}

// Children of a fork() count here: a lock another thread of the parent held
// at the fork is held for good in the child, so each object starts afresh
// there (see servo_object::enter).
std::atomic<unsigned> forks{0};

// A Python object's servo. Calls run without the GIL, so that a blocked
// write or a wait leaves other threads running. A call that would block
// waits in poll(2), in slices, never holding a lock: between slices Ctrl-C
// raises KeyboardInterrupt, and a close() from another thread ends it. The
// library itself is called under a lock that is held only while it does
// not wait, so that close() and the other calls never wait long for it.
template <typename Servo>
class servo_object {
public:
    // status: for a t_Servo only.
    servo_object(device_path command, const device_path *status, int initial) : command_(std::move(command))
    {
        if (status != nullptr)
            status_ = *status;
        int err = 0;
        const device_path *failed = &command_;
        {
            py::gil_scoped_release nogil;
            if constexpr (std::is_same_v<Servo, t_Servo>)
                servo_.emplace(initial, command_.bytes.c_str(), status_->bytes.c_str());
            else
                servo_.emplace(initial, command_.bytes.c_str());
            err = servo_->get_error();
            if (status_ && servo_->command_open() && !servo_->status_open())
                failed = &*status_;
            if (err != 0)
                servo_.reset();
        }
        if (err != 0)
            raise_os_error(err, *failed);
    }

    // A call in progress: the handles stay open until the last one ends.
    // Made and ended with the GIL held, which guards users_.
    class use {
    public:
        explicit use(servo_object &o) : self(o) { self.enter(); }
        ~use() { self.leave(); }
        use(const use &) = delete;
        use &operator=(const use &) = delete;

    private:
        servo_object &self;
    };

    // Runs f(servo) under the lock, and raises the error it left, naming the
    // device it used. The caller holds a use. With want, only once poll(2)
    // finds those events on fd at once: nothing if it does not.
    template <typename F>
    auto attempt(F f, bool on_status, short want = 0, int fd = -1)
    {
        int err = 0;
        std::optional<decltype(f(std::declval<bound<Servo> &>()))> result;
        {
            py::gil_scoped_release nogil;
            pollfd p{fd, want, 0};
            if (want == 0 || ::poll(&p, 1, 0) > 0) {
                const std::lock_guard<std::mutex> hold(*lock_);
                servo_->forget_error();
                result.emplace(f(*servo_));
                err = servo_->get_error();
            }
        }
        if (err != 0)
            raise_os_error(err, on_status && status_ ? *status_ : command_);
        return result;
    }

    template <typename F>
    auto locked(F f, bool on_status = false)
    {
        return *attempt(f, on_status);
    }

    template <typename F>
    auto call(F f, bool on_status = false)
    {
        const use busy(*this);
        return locked(f, on_status);
    }

    // The same for a call that writes a record: it waits until the command
    // device can take one, where the wait can be cut short.
    template <typename F>
    auto write(F f)
    {
        const use busy(*this);
        // Most often the device has room at once: one look, then the write,
        // in one spell without the GIL.
        for (;;) {
            if (auto result = attempt(f, false, POLLOUT, servo_->command_fd()))
                return *result;
            ready(servo_->command_fd(), POLLOUT, std::chrono::milliseconds(slice_ms), command_);
        }
    }

    // One slice of a wait for events on fd, without the GIL or the lock;
    // then Ctrl-C and close() have their say. True if fd is ready.
    bool ready(int fd, short events, std::chrono::nanoseconds most, const device_path &device)
    {
        pollfd p{fd, events, 0};
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(most).count());
        int got, err;
        {
            py::gil_scoped_release nogil;
            got = ::poll(&p, 1, ms);
            err = errno;
        }
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (closed_)
            throw py::value_error("I/O operation on closed servo");
        if (got < 0 && err != EINTR)
            raise_os_error(err, device);
        return got > 0;
    }

    void close()
    {
        enter(false);
        closed_ = true;
        if (users_ > 0)
            return; // the last call in progress closes, within a slice
        const int err = close_now();
        if (err != 0)
            raise_os_error(err, command_);
    }

    bool closed() const { return closed_; }
    const std::optional<device_path> &status() const { return status_; }
    // The status handle, which stays open while a use is held.
    int status_fd() const { return servo_->status_fd(); }

    std::string repr(const char *kind) const
    {
        std::string text = std::string("<servo.") + kind + " command=" + py::repr(command_.shown).cast<std::string>();
        if (status_)
            text += " status=" + py::repr(status_->shown).cast<std::string>();
        return text + (closed_ ? " closed>" : ">");
    }

    static constexpr long long slice_ms = 50;

private:
    device_path command_;
    std::optional<device_path> status_;
    std::unique_ptr<std::mutex> lock_{new std::mutex};
    std::optional<bound<Servo>> servo_;
    std::atomic<bool> closed_{false}; // read by waiting calls without the GIL
    int users_ = 0;
    unsigned generation_ = forks;

    void enter(bool counted = true)
    {
        if (generation_ != forks) {
            // A child of fork(): only this thread was copied, so no call is
            // in progress, and a lock held by another thread at the fork is
            // set aside, never to be released. The devices are shared with
            // the parent, as an inherited file is.
            generation_ = forks;
            (void)lock_.release();
            lock_.reset(new std::mutex);
            users_ = 0;
        }
        if (!counted)
            return;
        if (closed_ || !servo_)
            throw py::value_error("I/O operation on closed servo");
        ++users_;
    }

    void leave() noexcept
    {
        if (--users_ > 0 || !closed_ || !servo_)
            return;
        // close() has returned already: nobody to tell of a failure, and
        // handles that cannot be closed here are closed at the process's end.
        try {
            (void)close_now();
        } catch (...) { // NOLINT(bugprone-empty-catch): as above
        }
    }

    int close_now()
    {
        py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> hold(*lock_);
        int err = 0;
        if (servo_)
            err = servo_->close_handles();
        servo_.reset();
        return err;
    }
};

using base_object = servo_object<t_BaseServo>;
using timed_object = servo_object<t_Servo>;

// Waits in slices, so that Ctrl-C (or another signal with a Python handler)
// and close() from another thread end a long wait within one slice. The
// lock is taken only to read what came, so a set() from another thread
// meanwhile costs what it costs alone.
bool wait_done(timed_object &self, const py::object &timeout)
{
    using clock = std::chrono::steady_clock;
    const std::optional<std::chrono::nanoseconds> limit = timeout_from(timeout);
    const clock::time_point deadline = clock::now() + limit.value_or(clock::duration::zero());
    const timed_object::use busy(self);
    const std::chrono::nanoseconds slice = std::chrono::milliseconds(timed_object::slice_ms);
    for (bool first = true;; first = false) {
        const std::chrono::nanoseconds left = deadline - clock::now();
        if (!first && limit && left <= left.zero())
            return false;
        const std::chrono::nanoseconds wait = limit ? std::clamp(left, left.zero(), slice) : slice;
        if (self.ready(self.status_fd(), POLLIN, wait, *self.status())) {
            if (self.locked([](t_Servo &s) { return s.wait_done(0); }, true) == 1)
                return true;
            // Bytes that were no notice, or a device at its end: a breath
            // before looking again, so neither keeps a core busy.
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
                std::chrono::milliseconds(1), limit ? std::max(left, left.zero()) : slice));
        }
    }
}

// What both classes have, BaseServo's whole interface.
template <typename Servo>
void add_stepping(py::class_<servo_object<Servo>> &cls, const char *kind)
{
    using Object = servo_object<Servo>;
    cls.attr("__module__") = "servo";
    cls.def("__repr__", [kind](const Object &self) { return self.repr(kind); });
    cls.def(
           "set", [](Object &self, const py::object &position) {
               const int p = c_int(position, "position");
               self.write([p](Servo &s) { s.set(p); return 0; });
           },
           py::arg("position"),
           "Send an 'N' record: the pulse width of position (0..255 is 1 ms to about 2 ms) at once.\n"
           "The stepping position is not changed. While the device cannot take the record (a server\n"
           "that stopped reading), it waits, and Ctrl-C or close() from another thread ends the wait.")
        .def_property(
            "step_width", [](Object &self) { return self.call([](Servo &s) { return s.get_stepwidth(); }); },
            [](Object &self, const py::object &width) {
                const int w = c_int(width, "step width");
                if (self.call([w](Servo &s) { return s.set_stepwidth(w); }) != 0)
                    throw py::value_error("step width must be 1..19, not " + std::to_string(w));
            },
            "Positions moved by move_left and move_right, 1..19 (3 at first). Sends nothing.")
        .def(
            "move_left", [](Object &self) { return self.write([](Servo &s) { return s.move_left(); }); },
            "Step the position down by step_width if it stays at 0 or more, and send it as an 'N' record.\n"
            "Returns the new position.")
        .def(
            "move_right", [](Object &self) { return self.write([](Servo &s) { return s.move_right(); }); },
            "Step the position up by step_width if it stays at 255 or less, and send it as an 'N' record.\n"
            "Returns the new position.")
        .def_property_readonly(
            "position", [](Object &self) { return self.call([](Servo &s) { return s.get_pos(); }); },
            "The stepping position, 0 at first; set() leaves it alone.")
        .def("close", &Object::close, "Close the devices. Closing twice is harmless.")
        .def_property_readonly("closed", &Object::closed, "True once closed.")
        .def("__enter__", [](Object &self) -> Object & { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](Object &self, const py::args &) { self.close(); return false; })
        .def("__reduce__", [](const Object &) -> py::object {
            throw py::type_error("a servo owns open devices; it cannot be copied or pickled");
        });
}

} // namespace

PYBIND11_MODULE(_servo, m)
{
    m.doc() = "Servo positions as the rig's 28-byte command records, through libservo.\n\n"
              "Positions, durations and step widths are integers (what operator.index takes; anything\n"
              "else is a TypeError); one that does not fit a C int is an OverflowError. After os.fork()\n"
              "the child may go on using a servo it inherited: its devices are shared with the parent.";
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
    m.attr("COMMAND_DEVICE") = py::str(servo_command_device);
    m.attr("STATUS_DEVICE") = py::str(servo_status_device);
    m.attr("CONTROL_SOCKET") = py::str(SERVOD_CONTROL_SOCKET);
    m.def(
        "width", [](const py::object &position) { return servo_width(c_int(position, "position")); },
        py::arg("position"), "Pulse width in ns of a position: position * 1000000 / 256 + 1000000, truncated.");

    py::class_<base_object> base(m, "BaseServo",
                                 "A servo commanded by position, without ramps or done notices.");
    base.def(py::init([](const py::object &initial, const std::optional<py::object> &command) {
                 const int p = c_int(initial, "initial");
                 return std::make_unique<base_object>(device_from(command, servo_command_device), nullptr, p);
             }),
             py::arg("initial") = 0, py::kw_only(), py::arg("command") = py::none(),
             "Open the command device (the build's own by default) and send initial as an 'N' record.");
    add_stepping(base, "BaseServo");

    py::class_<timed_object> timed(m, "Servo", "A servo that can also ramp and report when a ramp is done.");
    timed.def(py::init([](const py::object &initial, const std::optional<py::object> &command,
                          const std::optional<py::object> &status) {
                  const device_path status_device = device_from(status, servo_status_device);
                  return std::make_unique<timed_object>(device_from(command, servo_command_device), &status_device,
                                                        c_int(initial, "initial"));
              }),
              py::arg("initial") = 0, py::kw_only(), py::arg("command") = py::none(),
              py::arg("status") = py::none(),
              "Open the command and status devices (the build's own by default) and send position 0 twice,\n"
              "as the real-time side expects of a new timed servo; initial is accepted and not sent.");
    add_stepping(timed, "Servo");
    timed
        .def(
            "move", [](timed_object &self, const py::object &start, const py::object &end,
                       const py::object &duration) {
                const int a = c_int(start, "start"), b = c_int(end, "end"), t = c_int(duration, "duration");
                self.write([a, b, t](t_Servo &s) { return s.move(a, b, t); });
            },
            py::arg("start"), py::arg("end"), py::arg("duration"),
            "Send a 'T' record: ramp from start to end, by an increment per step of\n"
            "width(end)/(5*duration) - width(start)/(5*duration); duration 0 moves in one step.\n"
            "With 50 Hz frames, a duration of 10 is about one second.")
        .def(
            "is_done", [](timed_object &self) { return self.call([](t_Servo &s) { return s.isdone_moving(); }, true) == 1; },
            "Read one byte of the status device without blocking: True if it was the done notice 'D'.")
        .def("wait_done", &wait_done, py::arg("timeout_ms") = py::none(),
             "Wait for the done notice 'D': True once read, False once timeout_ms have passed, even while\n"
             "other bytes keep coming. timeout_ms is an integer or a real number of milliseconds; None, a\n"
             "negative one or one longer than the clock can hold is no limit; NaN is a ValueError, and what\n"
             "is no number a TypeError. 0 looks once, reading only what is waiting. Other threads run\n"
             "meanwhile, and Ctrl-C raises KeyboardInterrupt.");
}
