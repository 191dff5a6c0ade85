// servoctl's end of the control socket: one request, one reply line.
#ifndef SERVO_SERVOCTL_CONTROL_CLIENT_H
#define SERVO_SERVOCTL_CONTROL_CLIENT_H

#include <string>

#include "unique_fd.h"

class control_client {
public:

    // False with why: "PATH: no server is listening there (is servod running?)".
    bool connect(const std::string &path, std::string &why);
    // Far above servod's largest reply (1024 servos: about 400 KB).
    static constexpr std::size_t max_reply = 8 << 20;
    // Sends request and waits up to timeout_ms for the whole reply line.
    bool ask(const std::string &request, std::string &reply, int timeout_ms, std::string &why);

private:
    unique_fd fd;
    std::string path;
    std::string buffered; // what came after the last reply
};

#endif
