// Whether a stop signal from the service manager ends servod for good or
// only until the next servod (a restart, an upgrade's restart): the job the
// manager runs on servod's unit says, asked over the manager's private bus
// as systemctl asks it. systemd queues a restart as one job of type
// "restart" that stops the unit and then starts it again.
#ifndef SERVO_PROCESS_MANAGER_JOB_H
#define SERVO_PROCESS_MANAGER_JOB_H

#include <cstdint>
#include <string>

enum class stop_kind { final, restart };

// The bus: $SERVOD_MANAGER_BUS, else systemd's /run/systemd/private.
const char *manager_bus_path();

// Without a service manager ($NOTIFY_SOCKET) a stop is final, and why is
// empty. A manager that cannot be asked, or gives no answer within
// timeout_ns, makes it final too, and why says what went wrong.
stop_kind ask_stop_kind(std::int64_t timeout_ns, std::string &job, std::string &why);

#endif
