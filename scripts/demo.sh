#!/usr/bin/env bash
# Builds the tools for private pipes, starts servosim, moves the simulated
# servo with setServo and servo-sweep, then plots what the servo did; then one
# jump with and without speed and acceleration limits, plotted side by side.
# usage: scripts/demo.sh [--doc]   --doc: also keep the traces and their
# pictures as doc/demo-trace.csv and doc/demo.svg, and doc/motion-*.csv and
# doc/motion.svg, the README's pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
doc=0
case "${1:-}" in
  "") ;;
  --doc) doc=1 ;;
  *) echo "usage: scripts/demo.sh [--doc]" >&2; exit 2 ;;
esac
out=${SERVO_BUILD_ROOT:-$PWD/build}/demo
run=$out/run
mkdir -p "$run"
rm -f "$run/rtf1" "$run/rtf2"

echo "== building (devices: $run/rtf1, $run/rtf2)"
cmake -S . -B "$out" -G Ninja -DSERVO_COMMAND_DEVICE="$run/rtf1" \
  -DSERVO_STATUS_DEVICE="$run/rtf2" >/dev/null
cmake --build "$out" >/dev/null

"$out/bin/servosim" --trace "$run/trace.csv" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -p "$run/rtf1" ] && break; sleep 0.05; done

say() { printf '\n$ %s\n' "$*"; }
setservo() {
  say "setServo $*"
  "$out/bin/setServo" "$@" 2>&1 || echo "(setServo exited with status $?)"
  sleep 0.4
}
setservo 0
setservo 128
setservo 255
setservo 64
setservo 12x
setservo 300

say "servo-sweep 0 255 10    # ramp up over about 1 s, wait for 'D', ramp back"
"$out/bin/servo-sweep" 0 255 10 && echo "(servo-sweep: both ramps reported done)"
sleep 0.2

say "servoctl --control $run/servosim.sock status    # asked over servosim's control socket, beside its pipes"
"$out/bin/servoctl" --control "$run/servosim.sock" status

kill -INT "$sim"
wait "$sim" || true
trap - EXIT
"$out/bin/servoplot" "$run/trace.csv" "$run/servo.svg"

# The jump from 0 to 255, without limits and then under them: a move that
# speeds up, cruises at 1000 us/s and slows down to stop exactly at 255.
limited=motion-max-speed-1000-max-accel-4000
one_jump() { # trace, servosim's options...
  local trace=$1
  shift
  say "servosim $*   # then setServo 0, setServo 255"
  rm -f "$trace"
  "$out/bin/servosim" --trace "$trace" "$@" &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -p "$run/rtf1" ] && break; sleep 0.05; done
  "$out/bin/setServo" 0
  sleep 0.4
  "$out/bin/setServo" 255
  sleep 1.6
  kill -INT "$sim"
  wait "$sim" || true
  trap - EXIT
}
one_jump "$run/motion-no-limits.csv"
one_jump "$run/$limited.csv" --max-speed 1000 --max-accel 4000
"$out/bin/servoplot" -o "$run/motion.svg" "$run/motion-no-limits.csv" "$run/$limited.csv"

if [ "$doc" = 1 ]; then
  cp "$run/trace.csv" doc/demo-trace.csv
  "$out/bin/servoplot" doc/demo-trace.csv doc/demo.svg
  cp "$run/motion-no-limits.csv" "$run/$limited.csv" doc/
  "$out/bin/servoplot" -o doc/motion.svg doc/motion-no-limits.csv "doc/$limited.csv"
  echo "doc:   doc/demo-trace.csv, doc/demo.svg, doc/motion-*.csv and doc/motion.svg made again"
fi
echo
echo "trace: $run/trace.csv"
echo "plot:  $run/servo.svg   (open it in a browser, e.g. xdg-open $run/servo.svg)"
echo "plot:  $run/motion.svg  (the jump without limits and under them)"
