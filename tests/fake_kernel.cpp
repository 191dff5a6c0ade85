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

namespace {
std::string chan_dir(const std::string &n)
{
    std::string dir = chip_dir;
    return dir.append("/pwm").append(n);
}
} // namespace

void put(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

std::string attr(const std::string &name, const std::string &channel)
{
    std::string v = slurp(channel + name);
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

fake_kernel::fake_kernel(unsigned npwm) : channels(npwm)
{
    mkdir("pwm", 0755);
    mkdir(chip_dir.c_str(), 0755);
    put(chip_dir + "/npwm", std::to_string(npwm) + "\n");
    // The chip of an I2C board at 0x40 on bus 1, as the kernel links it.
    mkdir("devices", 0755);
    mkdir("devices/1-0040", 0755);
    symlink("../../devices/1-0040", (chip_dir + "/device").c_str());
    // Read and write, so that a writer's open never waits and no read ends.
    for (auto [name, fd] : {std::pair{"/export", &export_fd}, std::pair{"/unexport", &unexport_fd}}) {
        mkfifo((chip_dir + name).c_str(), 0644);
        *fd = open((chip_dir + name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    worker = std::thread([this] { serve(); });
}

fake_kernel::~fake_kernel()
{
    stopping = true;
    worker.join();
    close(export_fd);
    close(unexport_fd);
    if (std::system("rm -rf pwm devices") != 0)
        ADD_FAILURE() << "rm -rf pwm devices";
}

void fake_kernel::serve()
{
    while (!stopping) {
        pollfd fds[] = {{export_fd, POLLIN, 0}, {unexport_fd, POLLIN, 0}};
        if (poll(fds, 2, 10) > 0)
            take();
    }
}

void fake_kernel::settle()
{
    take();
}

std::string fake_kernel::unexported()
{
    const std::lock_guard<std::mutex> lock(busy);
    return std::exchange(unexport_log, "");
}

void fake_kernel::take()
{
    const std::lock_guard<std::mutex> lock(busy);
    take(export_fd, export_part, true);
    take(unexport_fd, unexport_part, false);
}

// Each whole line a channel number, as `echo N > export` writes it.
void fake_kernel::take(int fd, std::string &part, bool exporting)
{
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        part.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1)) {
        const std::string text = part.substr(0, nl);
        char *end = nullptr;
        const unsigned long channel = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || channel >= channels)
            continue; // the kernel refuses it
        const std::string n_text = std::to_string(channel);
        if (exporting) {
            appear(n_text);
            continue;
        }
        unexport_log += n_text + "\n";
        vanish(n_text);
    }
}

void fake_kernel::vanish(const std::string &n)
{
    if (std::system(("rm -rf " + chan_dir(n)).c_str()) != 0)
        ADD_FAILURE() << "unexport " << n;
}

// Late, and whole: built aside, then moved into place.
void fake_kernel::appear(const std::string &n)
{
    usleep(30000);
    const std::string aside = chip_dir + "/.pwm" + n;
    mkdir(aside.c_str(), 0755);
    for (const char *f : {"period", "duty_cycle", "enable"})
        put(aside + "/" + f, "0\n");
    put(aside + "/polarity", "normal\n");
    rename(aside.c_str(), (chip_dir + "/pwm" + n).c_str());
}

std::vector<std::string> Servod::args(std::vector<std::string> more)
{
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
    const timeval patience{10, 0}; // a server that never says ready fails, not hangs
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setenv("NOTIFY_SOCKET", path.c_str(), 1); // for the servers started meanwhile
}

fake_service_manager::~fake_service_manager()
{
    unsetenv("NOTIFY_SOCKET");
    for (const auto &[name, fd] : store)
        close(fd);
    close(sock);
}

bool fake_service_manager::ready()
{
    for (;;) {
        char text[512] = {}; // FDNAME= and up to 255 characters
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        iovec io{text, sizeof text - 1};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0)
            return false;
        const std::string said = text;
        if (said == "READY=1")
            return true;
        const std::string name = said.substr(said.find("FDNAME=") + 7);
        if (said.rfind("FDSTOREREMOVE=1", 0) == 0 && store.count(name) > 0) {
            close(store[name]);
            store.erase(name);
        }
        const cmsghdr *c = CMSG_FIRSTHDR(&msg);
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
