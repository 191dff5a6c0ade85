#include "fake_manager_bus.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "dbus_wire.h"

fake_manager_bus::fake_manager_bus(const std::string &path, std::string job_type) : job(std::move(job_type))
{
    sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(sock, 4), 0);
    EXPECT_EQ(pipe2(wake, O_CLOEXEC), 0);
    setenv("SERVOD_MANAGER_BUS", path.c_str(), 1);
    worker = std::thread([this] { serve(); });
}

fake_manager_bus::~fake_manager_bus()
{
    unsetenv("SERVOD_MANAGER_BUS");
    // Closing the write end makes wake[0] report an event, which ends `serve` and any `converse`
    // in progress; the join comes before the other fds are closed, so the thread never polls a
    // closed fd.
    close(wake[1]);
    worker.join();
    close(wake[0]);
    close(sock);
}

void fake_manager_bus::serve()
{
    for (;;) {
        pollfd p[2] = {{sock, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents != 0)
            return;
        // The next connection is accepted only after `converse` returns, so clients are served one
        // after another.
        const int fd = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            converse(fd);
            close(fd);
        }
    }
}

// Reads the client's greeting and calls until it hangs up, as systemd would.
void fake_manager_bus::converse(int fd)
{
    std::string in;
    bool greeted = false, begun = false;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents != 0)
            return;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return;
        in.append(chunk, static_cast<std::size_t>(n));
        // The greeting must start with a NUL byte and "AUTH EXTERNAL "; it is answered with OK and
        // a fixed 32-hex-digit id.
        if (!greeted) { // the client waits for OK before it says BEGIN
            const std::size_t end = in.find("\r\n");
            if (end == std::string::npos)
                continue;
            EXPECT_EQ(in.compare(0, 15, std::string("\0AUTH EXTERNAL ", 15)), 0);
            in.erase(0, end + 2);
            greeted = true;
            (void)!write(fd, "OK 0123456789abcdef0123456789abcdef\r\n", 37);
        }
        if (!begun) {
            // Waits until seven bytes are buffered, then requires exactly BEGIN\r\n before any
            // message.
            if (in.size() < 7)
                continue;
            EXPECT_EQ(in.compare(0, 7, "BEGIN\r\n"), 0);
            in.erase(0, 7);
            begun = true;
        }
        long whole = 0;
        // Each complete message at the front of the buffer is handled, as measured by
        // `dbus::whole_length` with 65536 as its bound; a partial one waits for more reads.
        while ((whole = dbus::whole_length(in, 65536)) > 0) {
            dbus::message call, reply;
            bool big = false;
            ASSERT_TRUE(dbus::decode(in.substr(0, static_cast<std::size_t>(whole)), call, big));
            in.erase(0, static_cast<std::size_t>(whole));
            // In silent mode a call is consumed but never answered and never counted.
            if (job == "silent")
                continue;
            reply.type = dbus::method_return;
            reply.reply_serial = call.serial;
            dbus::writer w(reply.body);
            dbus::reader r(call.body, big);
            std::string iface, name;
            if (call.member == "GetUnitByPID") {
                reply.signature = "o";
                w.str("/org/freedesktop/systemd1/unit/servod_2eservice");
            } else if (call.member == "Get" && r.str(iface) && r.str(name) && name == "Job") {
                reply.signature = "v";
                w.sig("(uo)");
                w.align(8);
                w.u32(job.empty() ? 0 : 42);
                w.str(job.empty() ? "/" : "/org/freedesktop/systemd1/job/42");
            } else if (call.member == "Get" && name == "JobType" && call.path == "/org/freedesktop/systemd1/job/42") {
                reply.signature = "v";
                w.sig("s");
                w.str(job);
            } else {
                reply.type = dbus::error;
                reply.error_name = "org.freedesktop.DBus.Error.UnknownMethod";
            }
            const std::string bytes = dbus::encode(reply);
            ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            // Counts replies written; the test thread reads this through `calls()`, which is why
            // it is atomic.
            ++answered;
        }
    }
}
