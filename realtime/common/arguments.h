// Command-line pieces that servosim and servod share.
#ifndef SERVO_COMMON_ARGUMENTS_H
#define SERVO_COMMON_ARGUMENTS_H

constexpr int default_frame_ms = 20;
constexpr int min_frame_ms = 1;
constexpr int max_frame_ms = 10000;

// The largest values of the motion keys: 1000 µs in 1 ms, and in 1 ms².
constexpr int max_speed_us_per_s = 1000000;
constexpr int max_accel_us_per_s2 = 100000000;
constexpr int max_width_us = 1000000;

// "LOW:HIGH" in µs, each 0..max_width_us and LOW != HIGH; false for anything else.
bool parse_map_us(const char *text, int &low, int &high);

// A decimal int within min..max; false for anything else.
bool parse_int_in(const char *text, long min, long max, int &out);
// --frame-ms; reports a bad value on stderr.
bool parse_frame_ms(const char *program, const char *text, int &frame_ms);
// Reports what getopt_long (with ':' leading its option string) refused,
// right after it returned code: ':' for a missing value, '?' for an unknown
// option. A short option is named by optopt (in "-xy" the element is
// still argv[optind]); a long one by the element it came in.
void report_bad_option(const char *program, int code, char **argv);
void report_bad_operand(const char *program, const char *arg);
// "PROGRAM: invalid WHAT 'TEXT'EXTRA" on stderr, TEXT shown safely.
void report_invalid(const char *program, const char *what, const char *text, const char *extra = "");

#endif
