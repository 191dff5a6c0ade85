/*
 * Imitates a sysfs PWM class directory: a pwmchip0 with an npwm file, a device link, and FIFOs
 * named export and unexport. A worker thread polls both FIFOs and a wake pipe, then parses the
 * lines written to them. An export adds a channel directory, possibly after a delay. An unexport
 * removes the directory and logs the number. settle() parses pending input on the caller's thread,
 * and the busy mutex serializes it with the worker. stop() must run before the descriptors close,
 * which is what the destructor does.
 */
#include "pwm_class_standin.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
void put(const std::string &path, const std::string &text)
{
    // O_TRUNC makes the file hold exactly text afterwards; if the open fails, the write is skipped
    // without a report.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text.data(), text.size()) < 0) {
        // a full disk: the attribute reads short, as the tests would see
    }
    close(fd);
}
} // namespace

pwm_class_standin::pwm_class_standin(std::string class_dir, unsigned npwm, unsigned exported, unsigned late_ms)
    : chip(std::move(class_dir) + "/pwmchip0"), channels(npwm), late_us(late_ms * 1000)
{
    std::filesystem::create_directories(chip);
    put(chip + "/npwm", std::to_string(npwm) + "\n");
    // As the kernel links the chip of an I2C board at 0x40 on bus 1.
    symlink("../../devices/1-0040", (chip + "/device").c_str());
    // Read and write, so that a writer's open never waits and no read ends.
    for (auto [name, fd] : {std::pair{"/export", &export_fd}, std::pair{"/unexport", &unexport_fd}}) {
        // mkfifo fails on an existing path, so anything left from an earlier run is removed first.
        unlink((chip + name).c_str());
        mkfifo((chip + name).c_str(), 0644);
        *fd = open((chip + name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    for (unsigned n = 0; n < exported && n < npwm; ++n)
        appear(n, false);
    // If pipe2 fails, no worker starts, so input is only parsed through settle(), and stop()
    // returns at once.
    if (pipe2(wake, O_CLOEXEC) == 0)
        worker = std::thread([this] { serve(); });
}

pwm_class_standin::~pwm_class_standin()
{
    stop();
    for (int fd : {export_fd, unexport_fd, wake[0], wake[1]})
        if (fd >= 0)
            close(fd);
}

void pwm_class_standin::stop()
{
    if (!worker.joinable())
        return;
    // One byte is enough: any event on wake[0] makes serve() return. The write is retried on EINTR
    // so the join cannot hang.
    while (write(wake[1], "", 1) < 0 && errno == EINTR) {
    }
    worker.join();
}

void pwm_class_standin::serve()
{
    for (;;) {
        pollfd fds[] = {{export_fd, POLLIN, 0}, {unexport_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            return;
        if (fds[2].revents != 0)
            return;
        take();
    }
}

void pwm_class_standin::settle()
{
    take();
}

std::string pwm_class_standin::unexported()
{
    const std::lock_guard<std::mutex> lock(busy);
    // The log is returned and emptied under one lock, so each unexport is reported once.
    return std::exchange(unexport_log, "");
}

void pwm_class_standin::take()
{
    const std::lock_guard<std::mutex> lock(busy);
    take(export_fd, export_part, true);
    take(unexport_fd, unexport_part, false);
}

// Each whole line a channel number, as `echo N > export` writes it.
void pwm_class_standin::take(int fd, std::string &part, bool exporting)
{
    char buf[256];
    // Reads stop at EAGAIN because the FIFO is non-blocking; an unfinished line stays in part
    // until its newline arrives.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        part.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1)) {
        const std::string text = part.substr(0, nl);
        char *end = nullptr;
        errno = 0;
        const unsigned long channel = std::strtoul(text.c_str(), &end, 10);
        // With npwm 4, "3" is accepted, while "4", "", "3x" and out-of-range values are skipped.
        if (text.empty() || *end != '\0' || errno != 0 || channel >= channels)
            continue; // the kernel refuses it
        const auto n = static_cast<unsigned>(channel);
        struct stat st {};
        const bool there = stat(channel_dir(n).c_str(), &st) == 0;
        if (exporting) {
            // Exporting a channel that already exists changes nothing.
            if (!there)
                appear(n, true);
            continue;
        }
        unexport_log += std::to_string(n) + "\n";
        std::error_code ignored;
        std::filesystem::remove_all(channel_dir(n), ignored);
    }
}

// Late, and whole: built aside, then moved into place.
void pwm_class_standin::appear(unsigned n, bool late) const
{
    // This sleep runs while take() holds busy, so unexported() and settle() wait out the delay
    // too.
    if (late && late_us > 0)
        usleep(late_us);
    const std::string aside = chip + "/.pwm" + std::to_string(n);
    std::error_code ignored;
    std::filesystem::remove_all(aside, ignored);
    mkdir(aside.c_str(), 0755);
    for (const char *f : {"period", "duty_cycle", "enable"})
        put(aside + "/" + f, "0\n");
    put(aside + "/polarity", "normal\n");
    // The rename makes the channel appear with all its attribute files at once.
    rename(aside.c_str(), channel_dir(n).c_str());
}
