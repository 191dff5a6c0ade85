#include "fake_kernel.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const std::string chip_dir = "pwm/pwmchip0";
const std::string chan = chip_dir + "/pwm0/";

// Creates or truncates the file and writes text in a single write; a failed open or a short write
// fails the calling test and returns early.
void put(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Strips every trailing newline, so "1500000\n" gives "1500000".
std::string attr(const std::string &name, const std::string &channel)
{
    std::string v = slurp(channel + name);
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

fake_kernel::fake_kernel(unsigned npwm) : pwm_class_standin("pwm", npwm)
{
    mkdir("devices", 0755);
    mkdir("devices/1-0040", 0755);
}

// `stop()` is called before the trees are removed; a failed removal is recorded as a test failure
// rather than thrown.
fake_kernel::~fake_kernel()
{
    stop();
    if (std::system("rm -rf pwm devices") != 0)
        ADD_FAILURE() << "rm -rf pwm devices";
}

std::vector<std::string> Servod::args(std::vector<std::string> more)
{
    // For example, args({"--frame-ms", "5"}) gives --pwm pwmchip0:0 --sysfs <dir>/pwm --frame-ms
    // 5.
    std::vector<std::string> a{"--pwm", "pwmchip0:0", "--sysfs", dir.path() + "/pwm"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

bool Servod::shows(const std::string &name, const std::string &value)
{
    return eventually([&] { return attr(name) == value; }, 5000);
}

fake_service_manager::fake_service_manager(const std::string &path)
{
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // With this receive timeout, recvmsg fails after 10 s without a message, and `ready()` then
    // returns false.
    const timeval patience{10, 0}; // a server that never says ready fails, not hangs
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setenv("NOTIFY_SOCKET", path.c_str(), 1); // for the servers started meanwhile
    // Never the host's own systemd: with no bus a stop cannot be told from
    // a restart, so the pipes are set aside (a fake_manager_bus answers).
    setenv("SERVOD_MANAGER_BUS", (path + ".bus").c_str(), 1);
}

fake_service_manager::~fake_service_manager()
{
    unsetenv("NOTIFY_SOCKET");
    unsetenv("SERVOD_MANAGER_BUS");
    for (const auto &[name, fd] : store)
        close(fd);
    close(sock);
}

bool fake_service_manager::ready()
{
    for (;;) {
        char text[512] = {}; // FDNAME= and up to 255 characters
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        // One byte of text is kept out of reach of recvmsg, so the message always stays
        // NUL-terminated.
        iovec io{text, sizeof text - 1};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // A timeout, an error or an empty datagram ends the wait with false.
        if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0)
            return false;
        const std::string said = text;
        if (said == "READY=1")
            return true;
        const std::string name = said.substr(said.find("FDNAME=") + 7);
        // FDSTOREREMOVE=1 closes and forgets the named fd; a name that was never stored is
        // ignored.
        if (said.rfind("FDSTOREREMOVE=1", 0) == 0 && store.count(name) > 0) {
            close(store[name]);
            store.erase(name);
        }
        const cmsghdr *c = CMSG_FIRSTHDR(&msg);
        // Only the first control message's first fd is taken. A name already stored keeps its
        // first fd, and the new copy is closed. Any other message falls through and the loop reads
        // on.
        if (said.rfind("FDSTORE=1", 0) == 0 && c != nullptr && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            if (store.count(name) > 0)
                close(fd); // the same pipe again
            else
                store[name] = fd;
        }
    }
}
