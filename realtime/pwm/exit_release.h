// Whatever ends servod after a channel was touched (a stop signal, a failed
// start, a channel gone, a failed loop, an exception), each servo is left as
// its on-exit says: those set to release are released together on the way
// out, and the others are left as they are.
#ifndef SERVO_PWM_EXIT_RELEASE_H
#define SERVO_PWM_EXIT_RELEASE_H

#include <string>
#include <vector>

#include "line_output.h"
#include "pwm_channel.h"

class exit_release {
public:
    explicit exit_release(line_output &errors) : err(errors) {}
    ~exit_release();
    exit_release(const exit_release &) = delete;
    exit_release &operator=(const exit_release &) = delete;

    // ch, set to release on exit, is about to be touched; label ("shoulder: "
    // or "") names its servo in messages. ch must outlive this.
    void add(pwm_channel &ch, const std::string &label);
    // ch is left as it is on exit after all (released already, or held).
    void forget(const pwm_channel &ch);
    // Every channel is left as it is: a restart, whose next servod adopts them.
    void forget_all();

private:
    line_output &err;
    std::vector<pwm_channel *> channels;
    std::vector<std::string> labels;
};

#endif
