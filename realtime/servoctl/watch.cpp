/*
 * Runs servoctl watch: asks for status, draws every servo on the terminal's alternate screen in
 * raw mode, and polls the keyboard for redraw_ms between frames. Signal handlers only set flags,
 * which the loop in watch reads and clears. raw_terminal enters its mode when built, restores the
 * terminal when destroyed, and also restores it around a Ctrl-Z stop. frame builds each picture as
 * one string, which put writes out whole.
 */
#include "watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "gauge.h"
#include "line_output.h"
#include "servo_rows.h"

namespace {
// The handlers write these flags and the loop reads and clears them. volatile sig_atomic_t makes a
// store from a handler visible to the loop.
volatile sig_atomic_t stop_asked = 0, suspend_asked = 0;
void on_stop(int) { stop_asked = 1; }
void on_suspend(int) { suspend_asked = 1; }
// Does nothing on purpose. Installed without SA_RESTART, it is enough for SIGWINCH to cut the
// keyboard poll short, so the next frame picks up the new size at once.
void on_resize(int) {}

constexpr int redraw_ms = 100;

// Writes all of text, retrying after short writes and EINTR. On any other error, or a write of
// zero bytes, it stops quietly and the frame stays part-drawn.
void put(const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The terminal as it was found, put back however watch ends, and while
// Ctrl-Z has it stopped.
class raw_terminal {
public:
    raw_terminal()
    {
        // If standard input's attributes cannot be read, ok stays false and enter and leave only
        // send their escape sequences.
        ok = tcgetattr(STDIN_FILENO, &saved) == 0;
        enter();
    }
    ~raw_terminal() { leave(); }
    raw_terminal(const raw_terminal &) = delete;
    raw_terminal &operator=(const raw_terminal &) = delete;

    // Stops as Ctrl-Z asks, the shell's terminal put back; takes it again on fg.
    void suspend()
    {
        leave();
        struct sigaction dfl {}, ours {};
        dfl.sa_handler = SIG_DFL;
        // Our handler would only set a flag, so the default action is put in place to actually
        // stop the process. raise returns after SIGCONT; then our handler is restored and raw mode
        // entered again.
        sigaction(SIGTSTP, &dfl, &ours);
        raise(SIGTSTP);
        sigaction(SIGTSTP, &ours, nullptr);
        enter();
    }

private:
    void enter()
    {
        if (ok) {
            termios raw = saved;
            raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO)); // Ctrl-C and Ctrl-Z still signal
            // With VMIN and VTIME both 0, read returns at once with whatever is there and never
            // blocks the loop.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        put("\x1b[?1049h\x1b[?25l"); // its own screen, no cursor
    }
    void leave()
    {
        // Shows the cursor again and leaves the alternate screen, the reverse of enter, before the
        // saved attributes are restored.
        put("\x1b[?25h\x1b[?1049l");
        if (ok)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }

    termios saved{};
    bool ok = false;
};

std::string fit(const std::string &text, std::size_t cols)
{
    return text.size() > cols ? text.substr(0, cols) : text;
}

// NAME, the gauge, WIDTH_US, TARGET_US, STATE: as wide as this.
constexpr int gauge_w = 43, us_w = 9, state_w = 8;

std::string frame(const std::vector<servo_row> &rows, const std::string &path, int cols, int lines)
{
    std::size_t name_w = 4;
    for (const servo_row &r : rows)
        name_w = std::max(name_w, shown(r.name).size());
    // The NAME, gauge, two width and STATE columns with single spaces between them. For name_w 4
    // that is 4+1+43+1+9+1+9+1+8 = 77 columns.
    const std::size_t need_cols = name_w + 1 + gauge_w + 1 + us_w + 1 + us_w + 1 + state_w;
    // A line more than it draws: the last line's end would scroll the screen.
    const std::size_t need_lines = rows.size() + 3;
    // Moves the cursor home. Each line then clears its own rest, and the final \x1b[J clears
    // below, so what a longer earlier frame left behind is erased.
    std::string text = "\x1b[H";
    const auto line = [&](const std::string &l) { text += fit(l, static_cast<std::size_t>(cols)) + "\x1b[K\r\n"; };
    if (static_cast<std::size_t>(cols) < need_cols || static_cast<std::size_t>(lines) < need_lines) {
        line("the terminal is too small");
        line("it is " + std::to_string(cols) + "x" + std::to_string(lines) + "; " + std::to_string(rows.size()) +
             (rows.size() == 1 ? " servo needs " : " servos need ") + std::to_string(need_cols) + "x" +
             std::to_string(need_lines));
        line("make it larger, or press q");
        return text + "\x1b[J";
    }
    line("servoctl watch  " + shown(path) + "  (q quits)");
    char row[512];
    std::snprintf(row, sizeof row, "%-*s %-*s %*s %*s %s", static_cast<int>(name_w), "NAME", gauge_w,
                  "POSITION 0..255", us_w, "WIDTH_US", us_w, "TARGET_US", "STATE");
    line(row);
    for (const servo_row &r : rows) {
        std::snprintf(row, sizeof row, "%-*s %-*s %*s %*s %s", static_cast<int>(name_w), shown(r.name).c_str(),
                      gauge_w, r.width_ns == 0 ? "(no pulses)" : draw_gauge(r.width_ns).text, us_w,
                      microseconds(r.width_ns).c_str(), us_w, microseconds(r.target_ns).c_str(), r.state.c_str());
        line(row);
    }
    return text + "\x1b[J";
}
} // namespace

bool watch_can_draw()
{
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        return true;
    complain("servoctl", "watch draws on a terminal, and standard %s is not one (status prints the same once)",
             isatty(STDOUT_FILENO) ? "input" : "output");
    return false;
}

int watch(control_client &client, const std::string &path)
{
    struct sigaction stop {}, suspend {}, resize {};
    stop.sa_handler = on_stop; // no SA_RESTART: a wait ends at once
    suspend.sa_handler = on_suspend;
    resize.sa_handler = on_resize;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);
    sigaction(SIGTSTP, &suspend, nullptr);
    sigaction(SIGWINCH, &resize, nullptr);
    std::string why;
    {
        raw_terminal terminal;
        while (!stop_asked) {
            if (suspend_asked) {
                suspend_asked = 0;
                terminal.suspend();
            }
            std::string reply;
            std::vector<servo_row> rows;
            // Each reply gets two seconds. A failed ask or an unreadable reply ends watch with why
            // kept for the message below.
            if (!client.ask("status", reply, 2000, why) || !parse_rows(reply, rows, why))
                break;
            winsize ws{};
            if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
                ws = {24, 80, 0, 0};
            put(frame(rows, path, ws.ws_col, ws.ws_row));
            // why is cleared after every good frame, so leaving by q or a stop signal returns 0.
            why.clear();
            pollfd key{STDIN_FILENO, POLLIN, 0};
            // The key poll doubles as the delay between frames. A signal interrupts it, and the
            // loop then checks the flags at once.
            if (poll(&key, 1, redraw_ms) > 0) {
                char c = 0;
                if (read(STDIN_FILENO, &c, 1) == 1 && (c == 'q' || c == 'Q'))
                    break;
            }
        }
    }
    // terminal was destroyed when its block ended, so this message appears on the normal screen
    // rather than on the alternate one.
    if (!why.empty()) {
        complain("servoctl", "%s", why.c_str());
        return 1;
    }
    return 0;
}
