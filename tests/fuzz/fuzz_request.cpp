// The control socket's request reader: arbitrary bytes, cut into reads at
// arbitrary points, never crash it, never leave it holding more than a line
// past what one read gave, and give the same lines as one read of them all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "request_reader.h"

namespace {
using got = request_reader::got;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void drain(request_reader &r, std::vector<std::pair<got, std::string>> &into)
{
    std::string line;
    for (got g; (g = r.next(line)) != got::none;) {
        check(g == got::too_long || (line.size() <= request_reader::max_line && line.find('\n') == std::string::npos));
        into.emplace_back(g, g == got::line ? line : "");
    }
    check(!r.ready());
    check(r.pending() <= request_reader::max_line);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose where the reads end: mostly a few bytes,
    // now and then more than a line.
    std::uint32_t cuts = static_cast<std::uint32_t>(data[0] | data[1] << 8);
    // 0xff N1 N2 B stands for N (13 bits) bytes B: lines near and past the
    // bound come cheap.
    std::string bytes;
    for (std::size_t i = 2; i < size && bytes.size() < 3 * request_reader::max_line; ++i) {
        if (data[i] == 0xff && i + 3 < size) {
            bytes.append(static_cast<std::size_t>((data[i + 1] | data[i + 2] << 8) & 0x1fff),
                         static_cast<char>(data[i + 3]));
            i += 3;
        } else {
            bytes += static_cast<char>(data[i]);
        }
    }
    const char *text = bytes.data();
    size = bytes.size();

    std::vector<std::pair<got, std::string>> whole, pieces;
    request_reader one;
    one.feed(text, size);
    drain(one, whole);

    request_reader cut;
    for (std::size_t at = 0; at < size;) {
        cuts = cuts * 1103515245u + 12345u;
        std::size_t n = 1 + (cuts >> 16) % ((cuts & 0x100) != 0 ? 5000 : 16);
        n = n < size - at ? n : size - at;
        cut.feed(text + at, n);
        at += n;
        check(cut.pending() <= request_reader::max_line + n);
        drain(cut, pieces);
    }
    check(whole == pieces);
    check(one.pending() == cut.pending());
    return 0;
}
