// servod run as a user runs it, against the kernel's PWM class stood in
// for (pwm_class_standin.h), and under a stand-in of a service manager.
#ifndef SERVO_TESTS_FAKE_KERNEL_H
#define SERVO_TESTS_FAKE_KERNEL_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pwm_class_standin.h"
#include "support.h"

extern const std::string chip_dir; // pwm/pwmchip0, of device 1-0040
extern const std::string chan;     // its channel 0, with a trailing '/'

void put(const std::string &path, const std::string &text);
// An attribute of channel 0 (or of the channel directory given), without its newline.
std::string attr(const std::string &name, const std::string &channel = chan);

// The stand-in of the PWM class in pwm/ of the working directory, and the
// device its chip's link names in devices/; both gone with it.
class fake_kernel : public pwm_class_standin {
public:
    explicit fake_kernel(unsigned npwm = 2);
    ~fake_kernel();
    fake_kernel(const fake_kernel &) = delete;
    fake_kernel &operator=(const fake_kernel &) = delete;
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
