// A directory laid out like the kernel's PWM class, with a thread playing
// the kernel: an export makes the channel's directory appear a little
// later, an unexport removes it. servod runs against it as a user runs it.
#ifndef SERVO_TESTS_FAKE_KERNEL_H
#define SERVO_TESTS_FAKE_KERNEL_H

#include <atomic>
#include <string>
#include <thread>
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

private:
    unsigned channels;
    int watch = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};

    void serve();
    static void appear(const std::string &n);
};

class Servod : public ::testing::Test {
protected:
    private_dir dir;
    fake_kernel kernel;

    std::vector<std::string> args(std::vector<std::string> more = {});
    static bool shows(const std::string &name, const std::string &value);
};

#endif
