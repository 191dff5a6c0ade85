// The service manager's private bus, as servod asks it at a stop what job
// runs on its unit: one connection at a time, answered by a thread.
#ifndef SERVO_TESTS_FAKE_MANAGER_BUS_H
#define SERVO_TESTS_FAKE_MANAGER_BUS_H

#include <atomic>
#include <string>
#include <thread>

class fake_manager_bus {
public:
    // job: the JobType to answer; "" for no job at all; "silent" reads and
    // never answers. Sets $SERVOD_MANAGER_BUS for the servers started meanwhile.
    fake_manager_bus(const std::string &path, std::string job);
    ~fake_manager_bus();
    fake_manager_bus(const fake_manager_bus &) = delete;
    fake_manager_bus &operator=(const fake_manager_bus &) = delete;

    int calls() const { return answered; }

private:
    std::string job;
    int sock = -1, wake[2] = {-1, -1};
    std::atomic<int> answered{0};
    std::thread worker;

    void serve();
    void converse(int fd);
};

#endif
