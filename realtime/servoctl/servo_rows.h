// What servoctl shows of a status reply: one row a servo.
#ifndef SERVO_SERVOCTL_SERVO_ROWS_H
#define SERVO_SERVOCTL_SERVO_ROWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "shown.h"

struct servo_row {
    std::string name;    // its section, or its command pipe for a lone servo
    std::string channel; // "pwmchip0:1", or "-"
    std::int64_t width_ns = 0, target_ns = 0;
    std::string state; // moving, holding or released
    std::uint64_t records = 0, clamps = 0, dropped = 0, failed = 0;
    std::string last; // seconds since the last record, or "-"
};

// The rows of a reply; false with why when it is not one, or says an error.
bool parse_rows(const std::string &reply, std::vector<servo_row> &rows, std::string &why);
// The table servoctl status prints, a header first.
std::string format_table(const std::vector<servo_row> &rows);
// A width in µs with its ns: "1500.000".
std::string microseconds(std::int64_t ns);

#endif
