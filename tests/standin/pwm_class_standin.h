// The kernel's PWM class in a directory laid out as /sys/class/pwm is, with
// a thread playing the kernel's part for its chip pwmchip0: npwm, a device
// link (to 1-0040), export and unexport. Writing N to export makes pwmN
// appear a little later, whole, with period, duty_cycle and enable at 0 and
// polarity "normal"; N to unexport removes it; a number the chip has not,
// or a channel already in that state, is refused. export and unexport are
// pipes, so that no write is lost however quickly they come. The tests,
// the benches and scripts/pwm-standin.sh all use this one.
#ifndef SERVO_TESTS_PWM_CLASS_STANDIN_H
#define SERVO_TESTS_PWM_CLASS_STANDIN_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class pwm_class_standin {
public:
    // exported: channels 0..exported-1 are there from the start, idle;
    // late_ms: how long an exported channel takes to appear.
    explicit pwm_class_standin(std::string class_dir, unsigned npwm = 2, unsigned exported = 0,
                               unsigned late_ms = 30);
    ~pwm_class_standin();
    pwm_class_standin(const pwm_class_standin &) = delete;
    pwm_class_standin &operator=(const pwm_class_standin &) = delete;

    // Does all that was written to export and unexport so far: the real
    // kernel has done it by the time the write returns.
    void settle();
    // What was written to unexport and done since the last call ("0\n1\n").
    std::string unexported();
    // The kernel's part ends; the directory stays.
    void stop();

private:
    std::string chip;
    unsigned channels, late_us;
    int export_fd = -1, unexport_fd = -1;
    int wake[2] = {-1, -1}; // written to by stop()
    std::mutex busy;        // one reader of the pipes at a time, whole lines
    std::string export_part, unexport_part, unexport_log;
    std::thread worker;

    void serve();
    void take();
    void take(int fd, std::string &part, bool exporting);
    void appear(unsigned n, bool late) const;
    std::string channel_dir(unsigned n) const { return chip + "/pwm" + std::to_string(n); }
};

#endif
