#!/bin/bash
# Runs on the board once it is up: installs the servo package as a user would,
# starts servod and checks it from inside and from the pulses on its GPIO
# line, which the kernel's own trace events time. Prints one line a check,
# "board: X. WHAT: ok" or "board: X. WHAT: FAILED: WHY", then the pulse table.
set -u
here=$(dirname "$0")
trace=/sys/kernel/tracing
period=20000 # µs: servod's default frame
tolerance=2  # µs
# The kernel's software PWM toggles the line from a timer, so an edge comes
# late by as long as the CPU keeps interrupts off. Widths are read where the
# board is quiet; across a restart an edge may come this late.
late=5000    # µs
as_user=(setpriv --reuid=pi --regid=pi --init-groups)
. "$here/report.sh"
near() { [ "$1" -le $(($2 + tolerance)) ] && [ "$1" -ge $(($2 - tolerance)) ]; }
unit() { systemctl show -P "$1" servod; }
units() { systemctl show "${@/#/-p}" servod | sort | cut -d= -f2- | tr '\n' ' '; } # values by property name
configure() { sed -i "s|^SERVOD_OPTIONS=.*|SERVOD_OPTIONS=\"$*\"|" /etc/default/servod; }

# --- the trace: every edge of every line, markers, servod's 'D' writes
mark() { echo "$1" >"$trace/trace_marker"; }
fresh() { echo >"$trace/trace"; } # each check reads only its own events
events() { awk -v base="$gpio_base" -f "$here/edges.awk" "$trace/trace"; }
pulses_after() { # mark, line: "rise width period" of each whole pulse after the mark
  events | awk -v m="$1" -v l="$2" '$1 == "mark" && $2 == m { on = 1 } on && $1 == "pulse" && $2 == l { print $3, $4, $5 }'
}
wait_pulses() { # mark, line, count: waits until that many whole pulses followed the mark
  local i
  for i in $(seq 50); do # 5 s, 250 periods
    [ "$(pulses_after "$1" "$2" | wc -l)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
# servod gives the servo a width at the next frame, and the line takes it at
# the next period: from the fifth pulse after a command on, the line has it.
settled=5
settled_pulse() { # mark, line: median width and period of pulses 5 to 7 after the mark
  wait_pulses "$1" "$2" $((settled + 2)) &&
    pulses_after "$1" "$2" | sed -n "$settled,$((settled + 2))p" | sort -n -k2 | sed -n '2{s/^[0-9]* //;p}'
}
width_ns() { echo $(($1 * 1000000 / 256 + 1000000)); }
row() { # what, position, width and period measured[, ns asked if not the position's]: a line of the pulse table
  local ns=${5:-}
  [ -n "$ns" ] || ns=$(width_ns "$2")
  rows+=("$(printf '%-10s %-28s %5d.%03d %9s %9s' "$chip" "$1" $((ns / 1000)) $((ns % 1000)) "$3" "$4")")
}

# --- the board: one line per pwm-gpio node of the device tree, its chip
# named by its device (servo0, servo1): chip numbers are not stable
gpio_base=$(for c in /sys/class/gpio/gpiochip*; do [ "$(cat "$c/label")" = 9030000.pl061 ] && cat "$c/base"; done)
declare -A line_of
wait_chips() {
  local node chips
  chips=$(grep -lx pwm-gpio /proc/device-tree/*/compatible | wc -l)
  for _ in $(seq 200); do
    [ "$(ls -d /sys/class/pwm/pwmchip* 2>/dev/null | wc -l)" -ge "$chips" ] && break
    sleep 0.1
  done
  line_of=()
  for c in /sys/class/pwm/pwmchip*; do
    node=$(readlink -f "$c/device/of_node") || continue
    line_of[$(basename "$(readlink "$c/device")")]=$(od -An -tu4 --endian=big "$node/gpios" | awk '{ print $2 }')
  done
  [ "${#line_of[@]}" -eq "$chips" ]
}
wait_chips || say "only ${#line_of[@]} PWM chips for the device tree's pwm-gpio nodes"
for c in $(printf '%s\n' "${!line_of[@]}" | sort); do say "$c drives PL061 line ${line_of[$c]}"; done
chip=servo0 chip2=servo1
line=${line_of[$chip]:-none} line2=${line_of[$chip2]:-none}

echo 8192 >"$trace/buffer_size_kb"
echo nopause-on-trace >"$trace/trace_options" # reading the trace must not stop it
echo 1 >"$trace/events/gpio/gpio_value/enable"
echo 'count == 1' >"$trace/events/syscalls/sys_enter_write/filter"
echo 1 >"$trace/events/syscalls/sys_enter_write/enable"
echo 1 >"$trace/tracing_on"

if grep -qw board.checks=boot /proc/cmdline; then
  # a. Installed and enabled before this boot, servod starts at boot while
  # udev is still loading the board's PWM driver from the device tree: it
  # waits for its chip, named by its device, and is ready on its first try.
  for _ in $(seq 300); do
    case $(unit ActiveState) in active | failed) break ;; esac
    sleep 0.1
  done
  why=""
  state="Type=$(unit Type) ActiveState=$(unit ActiveState) SubState=$(unit SubState) NRestarts=$(unit NRestarts)"
  [ "$state" = "Type=notify ActiveState=active SubState=running NRestarts=0" ] ||
    why+=" $state; $(journalctl -u servod -o cat -n 5 | tr '\n' ' ')"
  driver=$(for c in /sys/class/pwm/pwmchip*; do
    [ "$(basename "$(readlink "$c/device")")" = "$chip" ] && basename "$(readlink "$c/device/driver")"; done)
  [ "$driver" = pwm-gpio ] || why+=" $chip is bound to '$driver', not pwm-gpio;"
  listed=$(grep -rls 'pwm.gpio' /etc/modules /etc/modules-load.d /usr/lib/modules-load.d /run/modules-load.d)
  [ -z "$listed" ] || why+=" pwm-gpio is listed for loading in $listed;"
  waited=$(journalctl -q -u servod -o cat | grep -m1 "waiting up to")
  if [ -n "$waited" ]; then say "a. at boot servod came first and waited: $waited"; else say "a. at boot the chip was there before servod"; fi
  verdict "a. servod enabled: active at boot through Type=notify, NRestarts=0; pwm-gpio loaded by udev" "$why"
  finish
  exit 0
fi

groupadd --system gpio && useradd --create-home --user-group --groups gpio pi
deb=$(ls /root/servo_*.deb) next_deb=$(ls /root/upgrade/servo_*.deb)
why=""
out=$(dpkg -i "$deb" 2>&1 </dev/null) || why=$(tr '\n' ' ' <<<"$out")
# Nothing configured yet: servod stays disabled and stopped. Enabled and
# started anyway, it fails once, says why at error priority, and is not
# tried again: more tries would not configure it.
state=$(systemctl is-enabled servod 2>&1)/$(unit ActiveState)
[ "$state" = disabled/inactive ] || why+=" installed: $state, not disabled/inactive;"
! systemctl enable --now servod >/dev/null 2>&1 || why+=" enable --now with nothing configured succeeded;"
sleep 3 # past RestartSec, had it restarted
read -r state restarts < <(units ActiveState NRestarts)
[ "$state $restarts" = "failed 0" ] || why+=" unconfigured: $state after $restarts restarts;"
reason=$(journalctl -p err -o cat _SYSTEMD_UNIT=servod.service | head -1) # servod's own words
[ -n "$reason" ] || why+=" unconfigured: no reason at error priority in the journal;"
say "install. unconfigured, enable --now fails once: $reason"
verdict "install. dpkg -i ${deb##*/}, its Depends checked against what is installed: disabled; enable --now with nothing configured fails once, the reason at error priority, no restart" "$why"
why=""
configure "--pwm $chip:0 --group gpio --on-exit release"
systemctl reset-failed servod
systemctl restart servod 2>&1
[ "$(unit ActiveState)" = active ] || why+=" servod: $(unit ActiveState): $(journalctl -u servod -o cat -n 3 | tr '\n' ' ')"
verdict "configure. --pwm $chip:0 in /etc/default/servod; systemctl restart servod: active" "$why"

fresh
# b. Positions from a member of the group, none from anyone else.
why=""
for p in 128 0 255; do
  mark "b-$p"
  err=$("${as_user[@]}" setServo "$p" 2>&1) || { why+=" setServo $p: $err;"; continue; }
  read -r width got_period < <(settled_pulse "b-$p" "$line") || { why+=" setServo $p: no pulses on line $line;"; continue; }
  row "setServo $p" "$p" "$width" "$got_period"
  near "$width" $(($(width_ns "$p") / 1000)) && near "$got_period" "$period" ||
    why+=" setServo $p: $width µs every $got_period µs, asked $(width_ns "$p") ns every $period µs;"
done
err=$(setpriv --reuid=nobody --regid=nogroup --clear-groups setServo 128 2>&1) ||
  [[ $err == *"Permission denied"* ]] || why+=" a user outside the group: '$err', not refused by the pipe;"
verdict "b. setServo 128, 0, 255 as a member of the group: 1500, 1000, 1996 µs every $period µs" "$why"

fresh
# c. A sweep: one width step per period, in order, to the end width; the
# 'D' of each ramp only once the end width is on the line.
sweep=(0 255 2)
mark c
err=$("${as_user[@]}" servo-sweep "${sweep[@]}" 2>&1) || err="servo-sweep: $err;"
mark c-end
wait_pulses c-end "$line" 2
from=$(width_ns "${sweep[0]}") to=$(width_ns "${sweep[1]}") t5=$((5 * sweep[2]))
step=$((to / t5 - from / t5))
why=$(events | awk -v line="$line" -v from="$from" -v to="$to" -v step="$step" -v period="$period" -v tol="$tolerance" \
  -f "$here/ramps.awk") || why+=" the trace could not be read;"
why=$err$why
verdict "c. servo-sweep ${sweep[*]}: one step a period to the end width, D after it" "$why"

fresh
# d. servod killed, then restarted as an upgrade restarts it: systemd starts
# it again, and nothing a client sees changes. The client holds one t_Servo
# throughout; what it sends while servod is away is served when it is back.
configure "--pwm $chip:0 --group gpio" # hold: a restart must not move the servo
systemctl restart servod
coproc CLIENT { "${as_user[@]}" "$here/client" 2>&1; }
ask() { # a line to the client, its answer back
  [ -n "${CLIENT[1]:-}" ] || { echo "the client has ended"; return 1; }
  echo "$1" >&"${CLIENT[1]}" && read -r -t 10 answer <&"${CLIENT[0]}" && echo "$answer"
}
pipes() { stat -c '%n %i %A %G' /dev/rtf1 /dev/rtf2 | tr '\n' ' '; }
why=""
for how in kill restart; do
  held=64 after=192
  [ $how = kill ] || { held=192 after=64; }
  mark "d-$how-held"
  answer=$(ask "set $held")
  read -r width got_period < <(settled_pulse "d-$how-held" "$line") && row "client: set $held" $held "$width" "$got_period"
  near "${width:-0}" $(($(width_ns $held) / 1000)) || why+=" $how: the client's 'set $held' ($answer) gave ${width:-no} µs;"
  before=$(pipes) old_pid=$(unit MainPID)
  mark "d-$how"
  if [ $how = kill ]; then
    kill -9 "$old_pid"
  else
    systemctl restart --no-block servod
    answer=$(ask "set $after") # sent while servod is away
  fi
  for _ in $(seq 60); do
    read -r state pid < <(units ActiveState MainPID)
    [ "$state" = active ] && [ "$pid" != "$old_pid" ] && break
    sleep 0.5
  done
  [ "$(unit ActiveState)" = active ] && [ "$(unit MainPID)" != "$old_pid" ] ||
    why+=" $how: not back: $(unit ActiveState)/$(unit SubState), NRestarts=$(unit NRestarts);"
  if [ $how = kill ]; then
    mark d-kill-back
    wait_pulses d-kill-back "$line" $((settled + 2)) || why+=" kill: no pulses after the restart;"
    why+=$(events | awk -v from=d-kill -v line="$line" -v width="${width:-0}" -v period="$period" \
      -v tol="$tolerance" -v late="$late" -v settled=3 -f "$here/held.awk")
    answer=$(ask "set $after")
  fi
  [ "$(pipes)" = "$before" ] || why+=" $how: pipes were '$before', now '$(pipes)';"
  mark "d-$how-after"
  read -r width got_period < <(settled_pulse "d-$how-after" "$line") &&
    row "client: set $after, after $how" $after "$width" "$got_period"
  near "${width:-0}" $(($(width_ns $after) / 1000)) ||
    why+=" $how: the client's 'set $after' ($answer) did not reach servod: the line is at ${width:-no} µs;"
  answer=$(ask "move $after $held 1")
  [ "$answer" = done ] || why+=" $how: the client's move after it: '$answer', no D within 5 s;"
done
[ -z "${CLIENT[1]:-}" ] || eval "exec ${CLIENT[1]}>&-"
verdict "d. kill -9, then systemctl restart: width held, pipes kept, the client holding t_Servo goes on" "$why"

fresh
# e. Stopping: release ends the pulses with the line low, hold keeps them.
systemctl reset-failed servod # the restarts above count for no start limit
why=""
for how in release hold; do
  configure "--pwm $chip:0 --group gpio --on-exit $how"
  mark "e-$how-start"
  systemctl restart servod || why+=" $how: systemctl restart: $(unit ActiveState)/$(unit Result);"
  setServo 128
  wait_pulses "e-$how-start" "$line" 3 || why+=" $how: no pulses before the stop;"
  systemctl stop servod
  mark "e-$how"
  if [ "$how" = release ]; then
    sleep $((5 * period / 1000))e-3 # five periods of the guest's own clock
    after_stop=$(events | awk -v l="$line" '$1 == "mark" && $2 == "e-release" { on = 1 }
      on && $1 == "pulse" && $2 == l { n++ } $1 == "level" && $2 == l { v = $3 } END { print n + 0, v }')
    [ "$after_stop" = "0 0" ] || why+=" release: pulses after the stop, and the level: $after_stop;"
  else
    read -r width got_period < <(settled_pulse e-hold "$line") && row "setServo 128, stopped: hold" 128 "$width" "$got_period"
    near "${width:-0}" 1500 || why+=" hold: the line is at ${width:-no pulses} µs after the stop, not 1500;"
  fi
  # Stopped for good, servod leaves no pipe to write into unheard.
  err=$(setServo 1 2>&1) && why+=" $how: setServo after the stop exited 0;"
  [[ $err == *"No such file or directory"* ]] || why+=" $how: setServo after the stop said '$err';"
done
verdict "e. systemctl stop: --on-exit release leaves the line low, hold keeps the pulses; no pipe left" "$why"

fresh
# f. A chip that is not there: the unit ends failed after a few tries, and
# the reason is in the journal at error priority.
configure "--pwm pwmchip9:0 --group gpio"
systemctl reset-failed servod # the starts of the checks above count for no limit
systemctl restart servod 2>/dev/null
tries=10
for _ in $(seq 60); do
  read -r state restarts < <(units ActiveState NRestarts)
  [ "$state" = failed ] || [ "$restarts" -gt "$tries" ] && break
  sleep 1
done
why=""
read -r state restarts < <(units ActiveState NRestarts)
[ "$state" = failed ] && [ "$restarts" -le "$tries" ] ||
  why+=" $state/$(unit SubState) after $restarts restarts (StartLimitBurst=$(unit StartLimitBurst) in $(unit StartLimitIntervalUSec), RestartUSec=$(unit RestartUSec));"
errors=$(journalctl -p err -u servod -o cat)
if ! grep -q pwmchip9 <<<"$errors"; then
  said=$(for p in 4 5 6 7; do journalctl -q -p "$p..$p" -u servod -o cat | grep -m1 pwmchip9 | sed "s/^/at priority $p: /"; done)
  why+=" journalctl -p err -u servod does not name pwmchip9; it shows: $(head -3 <<<"$errors" | tr '\n' '|');"
  why+=" servod said ${said:-nothing about it}" # where its reason went instead
fi
verdict "f. a missing chip: failed within $tries tries, the reason at error priority" "$why"

fresh
# g. Two servos on one servod, from its configuration file: a move of both
# sent in one frame ends in one period on both lines.
cat >/etc/servod.conf <<CONF
group = gpio
[left]
pwm = $chip:0
command = /dev/rtf1
status = /dev/rtf2
[right]
pwm = $chip2:0
command = /dev/rtf3
status = /dev/rtf4
CONF
configure "--config /etc/servod.conf"
systemctl reset-failed servod
systemctl restart servod
why=""
[ "$(unit ActiveState)" = active ] || why+=" servod: $(journalctl -u servod -o cat -n 3 | tr '\n' ' ');"
coproc PAIR { "${as_user[@]}" "$here/client" /dev/rtf1 /dev/rtf2 /dev/rtf3 /dev/rtf4 2>&1; }
pask() { echo "$1" >&"${PAIR[1]}" && read -r -t 10 answer <&"${PAIR[0]}" && echo "$answer"; }
mark g-start
pask "set 0" >/dev/null
wait_pulses g-start "$line" $((settled + 2)) && wait_pulses g-start "$line2" $((settled + 2)) ||
  why+=" no pulses on both lines;"
pid=$(unit MainPID)
kill -STOP "$pid" # both records wait in their pipes: certainly one frame
mark g
pask "send 0 255 2" >/dev/null
kill -CONT "$pid"
answer=$(pask wait)
[ "$answer" = done ] || why+=" the move of both: '$answer';"
[ -z "${PAIR[1]:-}" ] || eval "exec ${PAIR[1]}>&-"
mark g-end
wait_pulses g-end "$line" 2 && wait_pulses g-end "$line2" 2 || why+=" no pulses after the move;"
end_rise() { # line: when the end width first rose on it after the mark
  pulses_after g "$1" | awk -v w=1996 -v tol="$tolerance" '$2 >= w - tol && $2 <= w + tol { print $1; exit }'
}
e1=$(end_rise "$line") e2=$(end_rise "$line2")
if [ -z "$e1" ] || [ -z "$e2" ]; then
  why+=" the end width never came on line ${line}${e1:+ 2} (${e1:-none}, ${e2:-none});"
else
  apart=$((e1 > e2 ? e1 - e2 : e2 - e1))
  [ "$apart" -lt "$period" ] || why+=" the ends came $apart µs apart: not in one period;"
  say "g. the end width rose $apart µs apart on lines $line and $line2"
fi
for c in "$chip" "$chip2"; do
  l=${line_of[$c]:-none}
  read -r width got_period < <(pulses_after g-end "$l" | sed -n '2{s/^[0-9]* //;p}') &&
    chip=$c row "both: move 0 -> 255, its end" 255 "$width" "$got_period"
done
verdict "g. two servos from /etc/servod.conf: a move of both sent in one frame ends in one period on both lines" "$why"

# servoctl, as a member of the group: one servo's field.
status_of() { # servo, field
  "${as_user[@]}" servoctl status --json "$1" | grep -o "\"$2\":[^,}]*" | cut -d: -f2
}
wait_still() { # servos: until servod says none of them moves, 5 s at most
  local s _
  for _ in $(seq 50); do
    for s in "$@"; do [ "$(status_of "$s" moving)" = false ] || { sleep 0.1; continue 2; }; done
    return 0
  done
  return 1
}
settled_now() { # mark, line: the median width of three pulses after the mark, once the line has them
  wait_pulses "$1" "$2" 4 && pulses_after "$1" "$2" | sed -n '2,4p' | sort -n -k2 | sed -n '2{s/^[0-9]* //;s/ .*//;p}'
}

fresh
# h. Speed and acceleration limits, and a reversed map: the same limits on
# both servos, the right one mounted the other way round (map-us 2000:1000).
# A move of both from 0 to 255, sent in one frame, changes each line's width
# by at most the speed a period and that change by at most the acceleration
# a period, to the exact mapped end; the right line mirrors the left one.
speed=2000 accel=20000 # µs/s and µs/s²: 40 µs a period, and 8 µs a period more or less
limited() { # section, chip, command pipe, status pipe, map-us
  printf '[%s]\npwm = %s:0\ncommand = %s\nstatus = %s\ntrace = /run/servod/%s.csv\nmax-speed = %s\nmax-accel = %s\nmap-us = %s\n' \
    "$1" "$2" "$3" "$4" "$1" "$speed" "$accel" "$5"
}
{
  echo "group = gpio"
  limited left "$chip" /dev/rtf1 /dev/rtf2 1000:2000
  limited right "$chip2" /dev/rtf3 /dev/rtf4 2000:1000
} >/etc/servod.conf
systemctl reset-failed servod
systemctl restart servod
why=""
[ "$(unit ActiveState)" = active ] || why+=" servod: $(journalctl -u servod -o cat -n 3 | tr '\n' ' ');"
for p in /dev/rtf1 /dev/rtf3; do
  err=$("${as_user[@]}" setServo -d "$p" 0 2>&1) || why+=" setServo -d $p 0: $err;"
done
wait_still left right || why+=" the move to 0 did not end;"
end_l=$(width_ns 255) end_r=$((3000000 - $(width_ns 255))) # mapped: 2000 µs - (255's width - 1000 µs)
seen_l=$(wc -l </run/servod/left.csv) seen_r=$(wc -l </run/servod/right.csv)
pid=$(unit MainPID)
kill -STOP "$pid" # both records wait in their pipes: one frame
for p in /dev/rtf1 /dev/rtf3; do
  err=$("${as_user[@]}" setServo -d "$p" 255 2>&1) || why+=" setServo -d $p 255: $err;"
done
kill -CONT "$pid"
# The lines take the first width of the move a period later at the soonest.
# Meanwhile the board is kept quiet: a program started delays the edges of
# the kernel's software PWM by a µs or two now and then.
mark h
sleep 1.5 # the move takes some 30 periods
mark h-end
wait_still left right || why+=" the move to 255 did not end within 1.5 s;"
for s in left:$end_l right:$end_r; do
  got=$(status_of "${s%:*}" width_ns)
  [ "$got" = "${s#*:}" ] || why+=" servoctl: [${s%:*}] ends at '$got' ns, not the mapped ${s#*:};"
done
moved() { tail -n +$(($2 + 1)) "/run/servod/$1.csv" | cut -d, -f2 | tr '\n' ' '; } # servod's widths since the move began
ta=$(moved left "$seen_l") tb=$(moved right "$seen_r")
last_of() { awk '{ print $NF }' <<<"$1"; }
[ "$(last_of "$ta")" = "$end_l" ] && [ "$(last_of "$tb")" = "$end_r" ] ||
  why+=" servod's traces end at '$(last_of "$ta")' and '$(last_of "$tb")' ns, not $end_l and $end_r;"
{ read -r figures; read -r wrong; } < <(events | awk -v a="$line" -v b="$line2" -v ta="$ta" -v tb="$tb" \
  -v from_a=1000000 -v from_b=2000000 -v speed=$((speed * period / 1000)) \
  -v accel=$((accel * period * period / 1000000000)) -v sum=3000000 -v period="$period" -v tol=1 \
  -f "$here/motion.awk")
if [ -n "$figures" ]; then why+=$wrong; else why+=" the widths could not be judged;"; fi
say "h. lines $line and $line2: $figures"
for s in "$chip:1000:2000:$end_l" "$chip2:2000:1000:$end_r"; do
  IFS=: read -r c map_low map_high ns <<<"$s"
  read -r width got_period < <(pulses_after h-end "${line_of[$c]:-none}" | sed -n '2{s/^[0-9]* //;p}') &&
    chip=$c row "limited 0 -> 255, $map_low:$map_high" 255 "$width" "$got_period" "$ns"
done
verdict "h. max-speed $speed, max-accel $accel, map-us 1000:2000 and 2000:1000: setServo 0, then 255, within the limits (1 µs of rounding) to the mapped ends, the reversed line the mirror of the other" "$why"

fresh
# i. servoctl status as a member of the group: each servo's width is what
# its line shows. Then a reload after an edit of the left servo's max-us:
# the right servo's pulses go on across it, every period, the same width.
why=""
mark i
declare -A shown
for s in left:$line right:$line2; do
  shown[${s%:*}]=$(status_of "${s%:*}" width_ns)
  seen=$(settled_now i "${s#*:}")
  near "${seen:-0}" $((${shown[${s%:*}]:-0} / 1000)) ||
    why+=" [${s%:*}]: servoctl status says ${shown[${s%:*}]:-nothing} ns, line ${s#*:} shows ${seen:-no} µs;"
  say "i. [${s%:*}]: servoctl status --json as pi: width_ns ${shown[${s%:*}]:-none}; line ${s#*:}: ${seen:-no} µs"
done
kept=$(settled_now i "$line2") rows_r=$(wc -l </run/servod/right.csv)
sed -i '/^\[right\]/i max-us = 1900' /etc/servod.conf # the last key of [left]
mark i-reload
err=$(systemctl reload servod 2>&1) || why+=" systemctl reload: $err;"
for _ in $(seq 20); do # the journal may take a moment
  reloaded=$(journalctl -u servod -o cat | grep 'reload of .*/etc/servod.conf' | tail -1)
  [ -n "$reloaded" ] && break
  sleep 0.1
done
[[ $reloaded == *": 1 kept, 1 changed, 0 added, 0 removed, 0 failed" ]] || why+=" servod said: '$reloaded';"
mark i-after
wait_pulses i-after "$line2" 5 || why+=" no pulses on line $line2 after the reload;"
[ "$(status_of left width_ns)" = 1900000 ] || why+=" [left] is at $(status_of left width_ns) ns, not its new max-us;"
[ "$(status_of right width_ns)" = "${shown[right]}" ] || why+=" [right] is at $(status_of right width_ns) ns, not ${shown[right]};"
# Nothing written to its channel (the trace has every write), and on the
# line a pulse in every period, each edge on time or late by what the
# board's CPU takes (a few µs were seen), never early, the last ones on time.
[ "$(wc -l </run/servod/right.csv)" = "$rows_r" ] || why+=" servod wrote [right]'s channel: $(tail -n +$((rows_r + 1)) /run/servod/right.csv | tr '\n' ' ');"
why+=$(events | awk -v from=i-reload -v line="$line2" -v width="${kept:-0}" -v period="$period" \
  -v tol="$tolerance" -v late=2000 -v settled=3 -f "$here/held.awk")
count=$(pulses_after i-reload "$line2" | wc -l)
say "i. across systemctl reload: $count pulses on line $line2 of ${kept:-no} µs, one every $period µs; $reloaded"
verdict "i. servoctl status --json as pi: each servo's width as its line shows it; systemctl reload after an edit of [left]'s max-us: [right]'s pulses go on, every period, the same width" "$why"

fresh
# j. The package's life cycle, two servos configured, one on release and one
# on hold, and a client holding a t_Servo of the first throughout. An
# upgrade and a restart move neither: a pulse in every period on both lines,
# release or not; the client's next record moves its servo. A stop and the
# removal leave each as its on-exit says; a purge leaves nothing; a
# reinstall starts from scratch.
cat >/etc/servod.conf <<CONF
group = gpio
[left]
pwm = $chip:0
command = /dev/rtf1
status = /dev/rtf2
on-exit = release
trace = /run/servod/left.csv
[right]
pwm = $chip2:0
command = /dev/rtf3
status = /dev/rtf4
CONF
systemctl reset-failed servod
systemctl restart servod
why=""
coproc LIFE { "${as_user[@]}" "$here/client" /dev/rtf1 /dev/rtf2 2>&1; }
lask() { # a line to the client, its answer back
  [ -n "${LIFE[1]:-}" ] || { echo "the client has ended"; return 1; }
  echo "$1" >&"${LIFE[1]}" && read -r -t 10 answer <&"${LIFE[0]}" && echo "$answer"
}
conf_sum() { cat /etc/servod.conf /etc/default/servod | md5sum; }
left_at=64
mark j
lask "set $left_at" >/dev/null
setServo -d /dev/rtf3 192 || why+=" setServo -d /dev/rtf3 192 failed;"
wl=$(settled_now j "$line") wr=$(settled_now j "$line2")
near "${wl:-0}" $(($(width_ns $left_at) / 1000)) && near "${wr:-0}" $(($(width_ns 192) / 1000)) ||
  why+=" before: lines at ${wl:-no} and ${wr:-no} µs;"
said_at_stop() { # pid: what that servod said once stopped, past the line that says so
  journalctl -o cat _PID="$1" | sed -n '/: stopping$/,$p' | tail -n +2 | tr '\n' ' '
}
# A step that restarts servod: no prompt, a new servod, both lines' pulses
# every period at their widths, and the client's next record served.
restarted_by() { # name, command...
  local name=$1 old_pid sum out state pid label
  shift
  old_pid=$(unit MainPID) sum=$(conf_sum)
  mark "j-$name"
  out=$("$@" 2>&1 </dev/null) || why+=" $name: $*: $(tr '\n' ' ' <<<"$out");"
  [ "$(conf_sum)" = "$sum" ] || why+=" $name: the configuration changed;"
  for _ in $(seq 60); do
    read -r state pid < <(units ActiveState MainPID)
    [ "$state" = active ] && [ "$pid" != "$old_pid" ] && break
    sleep 0.5
  done
  [ "$state" = active ] && [ "$pid" != "$old_pid" ] || why+=" $name: servod not a new process: $state, pid $pid;"
  mark "j-$name-back"
  wait_pulses "j-$name-back" "$line" 4 && wait_pulses "j-$name-back" "$line2" 4 || why+=" $name: no pulses after it;"
  # A pulse in every period, none early, none later than the board's CPU
  # makes it (the trace read as the pulses come delays an edge by a µs or
  # three); and the width after it, by the median of three, the one before.
  local l w got
  for l in "$line:${wl:-0}:left (release)" "$line2:${wr:-0}:right (hold)"; do
    IFS=: read -r l w label <<<"$l"
    why+=$(events | awk -v from="j-$name" -v line="$l" -v width="$w" -v period="$period" \
      -v tol="$tolerance" -v late="$late" -v settled=0 -f "$here/held.awk" | sed "s/^/ $name: $label:/")
    got=$(pulses_after "j-$name-back" "$l" | sed -n '2,4p' | sort -n -k2 | sed -n '2{s/^[0-9]* //;s/ .*//;p}')
    near "${got:-0}" "$w" || why+=" $name: $label: ${got:-no} µs after it, not $w;"
  done
  said=$(said_at_stop "$old_pid")
  [[ $said == *"keeps its pulses"* ]] || why+=" $name: servod $old_pid said: '$said';"
  say "j. $name: servod $old_pid -> $pid; $(pulses_after "j-$name" "$line" | wc -l) and $(pulses_after "j-$name" "$line2" | wc -l) pulses since, every $period µs, of ${wl:-no} and ${wr:-no} µs; servod $old_pid: $said"
  left_at=$((255 - left_at))
  mark "j-$name-moved"
  answer=$(lask "set $left_at")
  wl=$(settled_now "j-$name-moved" "$line")
  near "${wl:-0}" $(($(width_ns $left_at) / 1000)) ||
    why+=" $name: the held client's 'set $left_at' ($answer) left the line at ${wl:-no} µs;"
}
restarted_by upgrade env DEBIAN_FRONTEND=noninteractive dpkg -i "$next_deb"
[ "$(dpkg-query -W -f '${Version}' servo)" = "$(dpkg-deb -f "$next_deb" Version)" ] || why+=" upgrade: not installed;"
restarted_by restart systemctl restart servod
# A stop, then the removal: release ends the pulses with the line low, hold
# keeps them.
stopped_by() { # name, command...
  local name=$1 out after old_pid
  shift
  old_pid=$(unit MainPID)
  mark "j-$name"
  out=$("$@" 2>&1 </dev/null) || why+=" $name: $*: $(tr '\n' ' ' <<<"$out");"
  [ "$(unit ActiveState)" != active ] || why+=" $name: servod still active;"
  mark "j-$name-done"
  wait_pulses "j-$name-done" "$line2" 5 || why+=" $name: right (hold): no pulses;"
  after=$(events | awk -v l="$line" -v m="j-$name-done" '$1 == "mark" && $2 == m { on = 1 } on && $1 == "pulse" && $2 == l { n++ }
    $1 == "level" && $2 == l { v = $3 } END { print n + 0, v }')
  [ "$after" = "0 0" ] || why+=" $name: left (release): pulses after it, and the level: $after;"
  # settled=0: the board is still busy (dpkg, systemd) as the last edges come.
  why+=$(events | awk -v from="j-$name" -v line="$line2" -v width="${wr:-0}" -v period="$period" \
    -v tol="$tolerance" -v late="$late" -v settled=0 -f "$here/held.awk" | sed "s/^/ $name: right (hold):/")
  say "j. $name: left: $after (pulses, level) after it; right: $(pulses_after "j-$name" "$line2" | wc -l) pulses of ${wr:-no} µs; servod $old_pid: $(said_at_stop "$old_pid")"
}
stopped_by stop systemctl stop servod
# A final stop cuts off whoever held the pipes: a client of the new servod.
[ -z "${LIFE[1]:-}" ] || eval "exec ${LIFE[1]}>&-"
wait "${LIFE_PID:-}" 2>/dev/null
systemctl start servod
coproc LIFE { "${as_user[@]}" "$here/client" /dev/rtf1 /dev/rtf2 2>&1; }
mark j-started
answer=$(lask "set $left_at")
read -r wl _ < <(settled_pulse j-started "$line") # from a line at rest: the first pulses may not have it yet
say "j. start: the new client's 'set $left_at' ($answer): the first pulses $(pulses_after j-started "$line" | head -7 | cut -d' ' -f2 | tr '\n' ' ')µs"
say "j. start: servod's trace of [left]: $(tr '\n' ' ' </run/servod/left.csv)"
near "${wl:-0}" $(($(width_ns $left_at) / 1000)) || why+=" start: the held client's 'set $left_at' ($answer) left the line at ${wl:-no} µs;"
stopped_by remove dpkg -r servo
left=$(ls /dev/rtf* 2>/dev/null | tr '\n' ' ')
[ -z "$left" ] || why+=" remove: pipes left: $left;"
load=$(unit LoadState)
[ "$load" = not-found ] || why+=" remove: the unit is $load, not gone;"
answer=$(lask "set 0")
say "j. remove: the client's next record after it: '$answer'"
[ -z "${LIFE[1]:-}" ] || eval "exec ${LIFE[1]}>&-"
link=/etc/systemd/system/multi-user.target.wants/servod.service
[ -L "$link" ] || why+=" remove: the enable link had already gone;"
out=$(dpkg -P servo 2>&1 </dev/null) || why+=" purge: $(tr '\n' ' ' <<<"$out");"
left=$(ls -d /etc/servod.conf /etc/default/servod "$link" 2>/dev/null | tr '\n' ' ')
[ -z "$left" ] || why+=" purge: left behind: $left;"
out=$(dpkg -i "$next_deb" 2>&1 </dev/null) || why+=" reinstall: $(tr '\n' ' ' <<<"$out");"
state=$(systemctl is-enabled servod 2>&1)/$(unit ActiveState)
[ "$state" = disabled/inactive ] || why+=" reinstall: $state, not disabled/inactive;"
grep -q '^SERVOD_OPTIONS=""$' /etc/default/servod || why+=" reinstall: /etc/default/servod is not the package's;"
configure "--pwm $chip:0 --group gpio"
systemctl start servod
mark j-reinstalled
setServo 128 || why+=" reinstall: setServo 128 failed;"
read -r width got_period < <(settled_pulse j-reinstalled "$line") && row "reinstalled: setServo 128" 128 "$width" "$got_period"
near "${width:-0}" 1500 || why+=" reinstall: setServo 128 gave ${width:-no} µs;"
verdict "j. life cycle: dpkg -i a version later, then systemctl restart: a new servod, no period missing on either line, release or hold, the held client goes on; systemctl stop and dpkg -r: release low, hold kept; removal leaves no pipe, no unit; purge leaves no conffile, no enable link; a reinstall starts disabled and works" "$why"

say "pulses measured on the line (µs):"
say "$(printf '%-10s %-28s %9s %9s %9s' chip command asked measured period)"
for r in "${rows[@]}"; do say "$r"; done
finish
