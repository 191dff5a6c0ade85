/*
 * Builds the store name in three steps: resolved makes the path absolute through its directory,
 * escaped writes it in printable ASCII without ':', and a name still over max_name keeps only its
 * tail behind a digest of the whole resolved path.
 */
#include "store_name.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {
constexpr std::size_t max_name = 255;

std::string resolved(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    // Only the directory is resolved, so the file itself need not exist: "pipes/a" run from /srv
    // gives "/srv/pipes/a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) != nullptr)
        return std::string(real) + (real[1] == '\0' ? "" : "/") + base;
    return path.empty() || path[0] == '/' ? path : "./" + path;
}

std::string escaped(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < ' ' || c > '~' || c == ':' || c == '%')
            out.append({'%', hex[c >> 4], hex[c & 15]});
        else
            out.push_back(ch);
    }
    return out;
}

// FNV-1a
std::uint64_t digest(const std::string &text)
{
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}
} // namespace

std::string store_name(const std::string &path)
{
    const std::string full = resolved(path);
    std::string name = escaped(full);
    if (name.size() <= max_name)
        return name;
    std::string head = "%#";
    for (int shift = 60; shift >= 0; shift -= 4)
        head.push_back("0123456789abcdef"[(digest(full) >> shift) & 15]);
    // The head is 18 characters, so 237 of the tail are kept; from then moves right past a split
    // %XX, leaving at most 255.
    std::size_t from = name.size() - (max_name - head.size());
    while (name[from - 1] == '%' || name[from - 2] == '%') // not inside a %XX
        ++from;
    return head + name.substr(from);
}
