// servod's configuration reader on arbitrary bytes: it never crashes, a
// refusal always says where, what it accepts holds together, and it never
// makes, changes or removes a file (run in an empty directory, it stays so).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <string>

#include "servod_config.h"

namespace {
int entries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        std::abort();
    int n = 0;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int before = entries(".");
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    servod_settings daemon;
    std::string why;
    if (parse_config(in, "fuzz.conf", daemon, why)) {
        if (daemon.servos.empty() || daemon.servos.size() > max_servos)
            std::abort();
        for (const servo_settings &s : daemon.servos)
            if (s.chip.empty() || s.command.empty() || s.status.empty() || s.min_us >= s.max_us)
                std::abort();
    } else if (why.rfind("fuzz.conf", 0) != 0) {
        std::abort(); // every refusal names the file
    }
    if (entries(".") != before)
        std::abort();
    return 0;
}
