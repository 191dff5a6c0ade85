#!/usr/bin/env bash
# System calls per width servod puts out on its channel, over the same
# records, as the difference of a long and a short run: through sysfs (open,
# write and close of duty_cycle, counted by strace) and through the chip's
# character device (one PWM_IOCTL_SETROUNDEDWF). The character device is the tests' stand-in
# preloaded into servod, which answers the ioctls in the process and logs
# each: the calls are exact, a time would not be.
# usage: bench/pwm_calls.sh BUILD_DIR   (a build with relative device names rtf1, rtf2)
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/servo-pwmcalls-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
chip=pwm/pwmchip0
mkdir -p dev
ln -s /dev/null dev/pwmchip0 # what the chip's dev attribute names
read -r major minor < <(stat -L -c '%t %T' /dev/null)
export PWMCHIP_STANDIN=$work/dev/pwmchip0

# Both chips as they power up, pwm0 exported already: the PWM class stood
# in for (pwm-standin), its chip given the dev attribute of the device.
# Each run is a subshell of its own, which ends its stand-in.
fresh_chips() {
  rm -rf pwm "$PWMCHIP_STANDIN".*
  "$build/bin/pwm-standin" --exported 1 pwm &
  standin=$!
  trap 'kill "$standin" 2>/dev/null || true' EXIT
  for _ in $(seq 500); do [ -d "$chip/pwm0" ] && break; sleep 0.01; done
  echo "$((16#$major)):$((16#$minor))" > "$chip/dev"
}

# One run: servod under strace, the records, every width out, a stop.
# Prints the widths traced and the calls on the channel.
run() { # interface, records
  local way=$1 n=$2 i p servod last
  rm -f trace.csv strace.log out.txt
  fresh_chips
  strace -f -y -e trace=openat,write,close,ioctl -o strace.log \
    env LD_PRELOAD="$build/bench/libpwm_standin.so" "$build/bin/servod" --pwm pwmchip0:0 --sysfs "$work/pwm" \
    --dev "$work/dev" --pwm-interface "$way" --frame-ms 5 --trace trace.csv --control none > out.txt 2>&1 &
  local tracer=$!
  for _ in $(seq 500); do grep -q "commands on" out.txt && break; sleep 0.01; done
  servod=$(pgrep -P "$tracer")
  for i in $(seq "$n"); do
    p=$((i * 7 % 256))
    "$build/bin/setServo" "$p"
  done
  last=$((1000000 + p * 1000000 / 256))
  for _ in $(seq 500); do [ "$(tail -1 trace.csv | cut -d, -f2)" = "$last" ] && break; sleep 0.01; done
  kill -INT "$servod"
  wait "$tracer"
  kill "$standin"
  wait "$standin" || true
  # The stand-in answers ioctls itself, so they are not system calls here:
  # its log has each one servod made.
  local calls
  if [ "$way" = sysfs ]; then
    calls=$(grep -c 'pwm0/duty_cycle' strace.log || true)
  else
    calls=$(grep -vc '^close$' "$PWMCHIP_STANDIN.log" || true)
  fi
  echo "$(($(grep -c . trace.csv) - 1)) $calls"
}

fail=0
for way in sysfs cdev; do
  read -r rows0 calls0 < <(run "$way" 40)
  read -r rows1 calls1 < <(run "$way" 220)
  widths=$((rows1 - rows0)) calls=$((calls1 - calls0))
  expect=$([ "$way" = sysfs ] && echo 3 || echo 1)
  echo "servod through $way: $calls calls on the channel for $widths widths more: $(awk -v c="$calls" -v w="$widths" 'BEGIN { printf "%.2f", c / w }') a width (expected $expect)"
  [ "$widths" -gt 0 ] && [ "$calls" -eq $((expect * widths)) ] || fail=1
done
exit $fail
