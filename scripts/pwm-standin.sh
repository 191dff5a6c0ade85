#!/usr/bin/env bash
# A stand-in for /sys/class/pwm, for trying servod without hardware: the
# one the tests and the benches use (tests/standin), built with the rig
# preset. It plays the kernel's part for one chip with two channels:
# writing N to export makes pwmN appear a moment later with period,
# duty_cycle and enable at 0 and polarity "normal"; writing N to unexport
# removes it. Runs until killed.
# usage: scripts/pwm-standin.sh DIR        (then: servod --sysfs DIR ...)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
cmake --preset rig >/dev/null
cmake --build --preset rig --target pwm-standin >/dev/null
dir=$1
[[ $dir = /* ]] || dir=$OLDPWD/$dir
exec build/rig/bin/pwm-standin "$dir"
