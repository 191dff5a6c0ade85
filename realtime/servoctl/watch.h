// servoctl watch: the whole terminal, redrawn about ten times a second.
#ifndef SERVO_SERVOCTL_WATCH_H
#define SERVO_SERVOCTL_WATCH_H

#include <string>

#include "control_client.h"

// Standard input and output are a terminal; else says so, false.
bool watch_can_draw();
// Until q or Ctrl-C; the terminal is left as it was found. The exit status.
int watch(control_client &client, const std::string &path);

#endif
