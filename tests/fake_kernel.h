// A directory laid out like the kernel's PWM class, with a thread playing
// the kernel: an export makes the channel's directory appear a little
// later, an unexport removes it. export and unexport are pipes, so that no
// write is lost however quickly they come. servod runs against it as a
// user runs it.
#ifndef SERVO_TESTS_FAKE_KERNEL_H
#define SERVO_TESTS_FAKE_KERNEL_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

extern const std::string chip_dir; // pwm/pwmchip0, of device 1-0040
extern const std::string chan;     // its channel 0, with a trailing '/'

void put(const std::string &path, const std::string &text);
// An attribute of channel 0 (or of the channel directory given), without its newline.
std::string attr(const std::string &name, const std::string &channel = chan);

class fake_kernel {
public:
    explicit fake_kernel(unsigned npwm = 2);
    ~fake_kernel();
    fake_kernel(const fake_kernel &) = delete;
    fake_kernel &operator=(const fake_kernel &) = delete;

    // Does all that was written to export and unexport so far: the real
    // kernel has done it by the time the write returns.
    void settle();
    // What was written to unexport since the last call ("0\n1\n").
    std::string unexported();

private:
    unsigned channels;
    int export_fd = -1, unexport_fd = -1;
    std::mutex busy; // one reader of the pipes at a time, whole lines
    std::string export_part, unexport_part, unexport_log;
    std::thread worker;
    std::atomic<bool> stopping{false};

    void serve();
    void take();
    void take(int fd, std::string &part, bool exporting);
    static void appear(const std::string &n);
    static void vanish(const std::string &n);
};

// The notify socket of a service manager, with its file-descriptor store,
// for the servers started while it lives.
class fake_service_manager {
public:
    explicit fake_service_manager(const std::string &path);
    ~fake_service_manager();
    fake_service_manager(const fake_service_manager &) = delete;
    fake_service_manager &operator=(const fake_service_manager &) = delete;

    // Takes messages up to READY=1, keeping stored fds as systemd does.
    bool ready();
    std::vector<std::pair<std::string, int>> handed() const { return {store.begin(), store.end()}; }

private:
    int sock = -1;
    std::map<std::string, int> store;
};

class Servod : public ::testing::Test {
protected:
    private_dir dir;
    fake_kernel kernel;

    std::vector<std::string> args(std::vector<std::string> more = {});
    static bool shows(const std::string &name, const std::string &value);
};

#endif
