// Stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and every other whose
// default ends the program but a fault's), caught from a server's first instant: blocked and read from a descriptor, so that every way out
// goes through the destructors that tidy up, and no wait can miss one.
// Where SIGHUP asks for a reload instead, one that comes while starting is
// kept for when serving begins.
#ifndef SERVO_PROCESS_STOP_SIGNALS_H
#define SERVO_PROCESS_STOP_SIGNALS_H

#include <cstdint>
#include <sys/signalfd.h>
#include <sys/types.h>

#include "unique_fd.h"

// A wait during start-up that a stop signal cuts short.
class start_wait {
public:
    virtual ~start_wait() = default;
    // Sleeps for ns; false at once when a stop has been asked for.
    virtual bool pause(std::int64_t ns) = 0;
};

// Points fds 0, 1 and 2 at /dev/null where they are closed, so that no
// descriptor opened later (a pipe, a lock) takes their place and gets the
// program's messages.
void open_standard_fds();

class stop_signals : public start_wait {
public:
    // Blocks the signals and opens the descriptor. Signals that the parent
    // left ignored (a shell's background job ignores SIGINT and SIGQUIT)
    // get their default back: an ignored signal is dropped, blocked or not.
    explicit stop_signals(bool hangup_reloads = false);
    ~stop_signals() override;
    stop_signals(const stop_signals &) = delete;
    stop_signals &operator=(const stop_signals &) = delete;

    // False if the descriptor could not be made (errno says why).
    bool ok() const { return fd.valid(); }
    int descriptor() const { return fd.get(); }
    bool pause(std::int64_t ns) override;
    // True if a stop signal is waiting; it stays waiting for take().
    bool pending() const;
    // Reads a waiting stop signal: its name and the pid that sent it.
    bool take(const char *&name, pid_t &sender);
    // A signal take() gave that asks for a reload, not a stop.
    bool is_reload(const char *name) const;
    // A reload was asked for while starting (once).
    bool take_reload_owed();

private:
    unique_fd fd;
    bool hup_reloads;
    mutable bool reload_owed = false;
    mutable bool holding = false;
    mutable signalfd_siginfo held{};

    bool read_one(signalfd_siginfo &into) const;
};

#endif
