/*
 * Splits a byte stream into lines of at most max_line bytes, dropping a trailing '\r' and
 * reporting a longer line once as too_long. Bytes accumulate in held, and from marks the first
 * unread one; feed() drops the read prefix before appending.
 */
#include "request_reader.h"

void request_reader::feed(const char *data, std::size_t len)
{
    if (from > 0) {
        held.erase(0, from);
        from = 0;
    }
    held.append(data, len);
}

request_reader::got request_reader::next(std::string &line)
{
    for (;;) {
        const std::size_t end = held.find('\n', from);
        // After an overlong line that had no newline yet, bytes up to and including the next '\n'
        // are thrown away.
        if (skipping) {
            if (end == std::string::npos) {
                held.clear(); // the refused line goes on: nothing of it is kept
                from = 0;
                return got::none;
            }
            skipping = false;
            from = end + 1;
            continue;
        }
        if (end == std::string::npos) {
            if (held.size() - from <= max_line)
                return got::none;
            skipping = true;
            held.clear();
            from = 0;
            return got::too_long;
        }
        if (end - from > max_line) {
            from = end + 1;
            return got::too_long;
        }
        line.assign(held, from, end - from);
        from = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return got::line;
    }
}

bool request_reader::ready() const
{
    return held.find('\n', from) != std::string::npos || (!skipping && held.size() - from > max_line);
}
