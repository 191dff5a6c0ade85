#!/usr/bin/env bash
# servod's control socket, on a stand-in PWM directory (regular files,
# channels already exported):
#   9. frame lateness with `servoctl watch` beside it (in a tmux window,
#      asking for status ten times a second), against without: ramps of one
#      servod alternate between the two, so both see the same weather;
#  10. the time to answer `status` on one connection, for 16 servos and 256,
#      servod at SCHED_FIFO and its client one above.
# A failed measurement makes the script exit non-zero.
# usage: bench/servod_control.sh BUILD_DIR   (a build with relative device names rtf1, rtf2)
set -euo pipefail
build=$(cd "$1" && pwd)
servod=$build/bin/servod servoctl=$build/bin/servoctl probe=$build/bench/servod_probe
prio=${RT_PRIORITY:-50}
frames=${CONTROL_FRAMES:-150} # frames of each ramp
pairs=${CONTROL_PAIRS:-4}     # ramps without and with watch, alternating
asks=${ASKS:-500}             # status requests timed for each rig
frame_ms=20
command -v tmux >/dev/null || { echo "servod_control.sh: needs tmux (apt-get install tmux)" >&2; exit 1; }

source "$(dirname "$0")/servod_common.sh"
terminal=(env -u TMUX tmux -S "$work/tmux.sock" -f /dev/null)
trap '"${terminal[@]}" kill-server 2>/dev/null || true; cleanup' EXIT

# Starts servod in directory $1 with a stand-in chip of $2 channels and more
# options; its pid in $started.
start_servod() {
  local dir=$1 channels=$2; shift 2
  mkdir "$dir"
  stand_in "$dir" "$channels"
  (cd "$dir" && exec "$servod" --sysfs pwm --frame-ms "$frame_ms" --control control.sock "$@" >out 2>err) &
  started=$!
  pids+=("$started")
}

echo "servod's control socket: SCHED_FIFO $prio where timed; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# 9. Lateness, without and with a watch, one ramp each in turn.
start_servod "$work/pace" 1 --pwm pwmchip0:0 --rt-priority "$prio" --trace trace.csv --initial-us 1500
await_pipe "$work/pace" rtf1
for ((i = 0; i < pairs; i++)); do
  for watch in off on; do
    if [ "$watch" = on ]; then
      "${terminal[@]}" new-session -d -s watch -x 120 -y 30 "$servoctl --control $work/pace/control.sock watch"
      for _ in $(seq 250); do
        "${terminal[@]}" capture-pane -p -t watch 2>/dev/null | grep -q '(q quits)' && break
        sleep 0.02
      done
    fi
    "$probe" ramp "$work/pace/rtf1" "$work/pace/rtf2" "$frames" "$frame_ms" 0 ||
      miss "a ramp ($watch) did not end with 'D'"
    [ "$watch" = off ] || "${terminal[@]}" kill-session -t watch
  done
done
# The trace: its initial width, then the ramps in turn, off first.
awk -F, -v rows=$((frames + 1)) -v dir="$work" 'NR == 1 { print > (dir "/off.csv"); print > (dir "/on.csv"); next }
  NR > 2 { print > (dir "/" (int((NR - 3) / rows) % 2 ? "on" : "off") ".csv") }' "$work/pace/trace.csv"
read -r off_n off_med off_p99 off_max < <("$probe" lateness "$work/off.csv" "$frame_ms" "$frames") ||
  miss "no lateness without the watch"
read -r on_n on_med on_p99 on_max < <("$probe" lateness "$work/on.csv" "$frame_ms" "$frames") ||
  miss "no lateness with the watch"
[ "${off_n:-0}" -eq $((pairs * frames)) ] && [ "${on_n:-0}" -eq $((pairs * frames)) ] ||
  miss "frames traced: ${off_n:-0} without, ${on_n:-0} with, not $((pairs * frames)) each"
r=$(ratio "${on_med:-0}" "${off_med:-0}")
echo "9. frame lateness, $pairs x $frames frames of $frame_ms ms each, alternating (us; median, p99, max):"
echo "   without servoctl watch  ${off_med:-?}  ${off_p99:-?}  ${off_max:-?}"
echo "   with servoctl watch     ${on_med:-?}  ${on_p99:-?}  ${on_max:-?}"
echo "   median ratio $r (goal <= 1.05): $(verdict "$r" 1.05), p99 ratio $(ratio "${on_p99:-0}" "${off_p99:-0}")"

# 10. status for a rig of 16 servos and of 256.
echo "10. status answered on one connection, $asks requests one after another (us; median, p99, max):"
for n in 16 256; do
  dir=$work/rig$n
  { echo "sysfs = pwm"
    for ((i = 0; i < n; i++)); do printf '[s%d]\npwm = pwmchip0:%d\ncommand = cmd%d\nstatus = status%d\n' $i $i $i $i; done
  } >"$work/rig$n.conf"
  start_servod "$dir" "$n" --config "$work/rig$n.conf" --rt-priority "$prio"
  await_pipe "$dir" "cmd$((n - 1))"
  # The client one priority above, so that its wake-up on the reply waits for nothing.
  if read -r a_n a_med a_p99 a_max bytes < <(chrt -f $((prio + 1)) "$probe" ask "$dir/control.sock" "$asks"); then
    printf '   %3d servos  %s  %s  %s   (a reply of %d bytes)\n' "$n" "$a_med" "$a_p99" "$a_max" "$bytes"
  else
    miss "status of $n servos could not be timed"
  fi
  kill "$started"
done
exit $fail
