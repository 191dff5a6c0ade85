// Cuts what a control client sends into request lines, bounded: a line
// longer than max_line is refused, never held, whatever the peer streams.
#ifndef SERVO_PROCESS_REQUEST_READER_H
#define SERVO_PROCESS_REQUEST_READER_H

#include <cstddef>
#include <string>

class request_reader {
public:
    static constexpr std::size_t max_line = 4096;

    enum class got { line, too_long, none };

    // Takes bytes in; at most max_line + what one call gives are held.
    void feed(const char *data, std::size_t len);
    // The next whole line, without its '\n' (and a '\r' before it), or
    // too_long once for a line past max_line, whose rest is then skipped up
    // to its end; none when no whole line is waiting.
    got next(std::string &line);
    // Bytes waiting for the end of their line.
    std::size_t pending() const { return held.size() - from; }
    // next() has something to give: a line or a refusal.
    bool ready() const;

private:
    std::string held;
    std::size_t from = 0;
    bool skipping = false; // within a line already refused
};

#endif
