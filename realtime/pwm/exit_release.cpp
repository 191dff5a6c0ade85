#include "exit_release.h"

#include <cstring>

void exit_release::add(pwm_channel &ch, const std::string &label)
{
    forget(ch); // once, however often its servo is set up
    channels.push_back(&ch);
    labels.push_back(label);
}

void exit_release::forget(const pwm_channel &ch)
{
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (channels[i] == &ch) {
            channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
            labels.erase(labels.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void exit_release::forget_all()
{
    channels.clear();
    labels.clear();
}

exit_release::~exit_release()
{
    const std::vector<pwm_channel::status> got = release_together(channels);
    // A channel gone took its pulses with it, and was said when it went.
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (got[i] == pwm_channel::status::failed)
            err.say(severity::error, "%s%s: %s: not released", labels[i].c_str(), channels[i]->failed_path(),
                    std::strerror(channels[i]->failed_errno()));
}
