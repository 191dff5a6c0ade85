#include "fake_kernel.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
    put(chip_dir + "/export", "");
    put(chip_dir + "/unexport", "");
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, chip_dir.c_str(), IN_CLOSE_WRITE);
    worker = std::thread([this] { serve(); });
}

fake_kernel::~fake_kernel()
{
    stopping = true;
    worker.join();
    close(watch);
    if (std::system("rm -rf pwm devices") != 0)
        ADD_FAILURE() << "rm -rf pwm devices";
}

void fake_kernel::serve()
{
    alignas(inotify_event) char buf[4096];
    while (!stopping) {
        const ssize_t n = read(watch, buf, sizeof buf);
        if (n <= 0) {
            usleep(1000);
            continue;
        }
        for (char *p = buf; p < buf + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(p);
            const std::string name = e->len > 0 ? e->name : "";
            std::string text = slurp(std::string(chip_dir).append("/").append(name));
            char *end = nullptr;
            const unsigned long channel = std::strtoul(text.c_str(), &end, 10);
            const bool valid = !text.empty() && end != text.c_str() && *end == '\n' && channel < channels;
            const std::string n_text = std::to_string(channel);
            if (name == "export" && valid)
                appear(n_text);
            else if (name == "unexport" && valid && std::system(("rm -rf " + chan_dir(n_text)).c_str()) != 0)
                ADD_FAILURE() << "unexport " << n_text;
            p += sizeof(inotify_event) + e->len;
        }
    }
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
