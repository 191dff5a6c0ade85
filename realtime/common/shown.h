// Names and paths in messages.
#ifndef SERVO_COMMON_SHOWN_H
#define SERVO_COMMON_SHOWN_H

#include <string>

// text as a message shows it: printable ASCII as it is, every other byte as
// \xHH, so that no escape sequence reaches a terminal. Never cut short: a
// long path is the one a person most needs whole.
std::string shown(const std::string &text);

#endif
