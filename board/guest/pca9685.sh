#!/bin/bash
# Runs on the Debian 13 board once it is up. Makes the board's PCA9685: the
# kernel's i2c-stub plays its registers at 0x40 on I2C bus 0 and the kernel's
# pca9685 driver binds to it. Then installs the servo package as a user
# would, runs servod on all 16 channels from /etc/servod.conf, and checks it
# from the chip's registers, read back over i2c-dev, and from the kernel's
# trace of every register write. Prints one line a check, "board: X. WHAT:
# ok" or "board: X. WHAT: FAILED: WHY", then the table of the widths.
set -u
here=$(dirname "$0")
. "$here/report.sh"
bus=/dev/i2c-0 addr=0x40 device=0-0040
trace=/sys/kernel/tracing
period=20000000 # ns: servod's default frame
channels=16
as_user=(setpriv --reuid=pi --regid=pi --init-groups)

unit() { systemctl show -P "$1" servod; }
regs() { "$here/i2c-regs" "$bus" "$addr" 0 256 | awk -f "$here/pca9685.awk"; }
# The trace: every register write, and markers.
mark() { echo "$1" >"$trace/trace_marker"; }
fresh() { echo >"$trace/trace"; } # each check reads only its own events
writes() { awk -f "$here/i2c.awk" "$trace/trace"; }
width_ns() { echo $(($1 * 1000000 / 256 + 1000000)); }
command_pipe() { echo "/dev/rtf$((2 * $1 + 1))"; }
servo_trace() { echo "/run/servod/servo$1.csv"; }
last_width() { tail -1 "$(servo_trace "$1")" 2>/dev/null | cut -d, -f2; }
wait_width() { # channel, ns: until servod's trace says that width reached the chip, 5 s at most
  local _
  for _ in $(seq 50); do
    [ "$(last_width "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
start_servod() { # waits until a fresh servod serves its pipes
  local old _
  old=$(unit MainPID)
  systemctl reset-failed servod
  systemctl restart servod
  for _ in $(seq 100); do
    [ "$(unit ActiveState)" = active ] && [ "$(unit MainPID)" != "$old" ] && return 0
    sleep 0.1
  done
  return 1
}
row() { # what, channel, asked ns: a line of the table, from the registers now
  local on off flag made
  read -r on off flag made < <(regs | awk -v n="$2" '$1 == "channel" && $2 == n { print $3, $4, $5, $6 }')
  rows+=("$(printf '%-24s %2d %11d  %4d %4d %-8s %11d' "$1" "$2" "$3" "$on" "$off" "$flag" "$made")")
}

# --- The chip. The stub's registers start at zero; a PCA9685 comes up
# asleep, with all-call on, the 200 Hz prescaler and every output fully off.
why=""
modprobe i2c-dev && modprobe i2c-stub chip_addr=$addr || why+=" modprobe failed;"
for _ in $(seq 50); do [ -c "$bus" ] && break; sleep 0.1; done
power_on=(0x00=0x11 0x01=0x04 0x02=0xe2 0x03=0xe4 0x04=0xe8 0x05=0xe0 0xfd=0x10 0xfe=0x1e)
for n in $(seq 0 $((channels - 1))); do power_on+=("$((9 + 4 * n))=0x10"); done
err=$("$here/i2c-regs" "$bus" "$addr" "${power_on[@]}" 2>&1) || why+=" $err;"
echo pca9685 "$addr" >/sys/bus/i2c/devices/i2c-0/new_device
for _ in $(seq 50); do [ -e "/sys/bus/i2c/devices/$device/driver" ] && break; sleep 0.1; done
driver=$(basename "$(readlink "/sys/bus/i2c/devices/$device/driver")")
chip=$(basename "$(ls -d "/sys/bus/i2c/devices/$device"/pwm/pwmchip* 2>/dev/null | head -1)")
[ "$driver" = pca9685-pwm ] || why+=" $device is bound to '$driver': $(dmesg | grep -i -m3 pca9685 | tr '\n' ' ');"
npwm=$(cat "/sys/class/pwm/$chip/npwm" 2>/dev/null)
[ "$npwm" = $((channels + 1)) ] || why+=" $chip has '$npwm' channels;"
for _ in $(seq 50); do [ -c "/dev/$chip" ] && break; sleep 0.1; done
node=$(stat -c '%A %U' "/dev/$chip" 2>&1)
[ "$node" = "crw------- root" ] || why+=" /dev/$chip: '$node';"
read -r _ mode1 < <(regs | grep '^mode1')
[ $((mode1 & 0x30)) = $((0x30)) ] || why+=" MODE1 is $mode1: not asleep with auto-increment;"
say "chip: $(uname -r), $device bound to $driver as $chip: /dev/$chip $node, $npwm channels, MODE1 $mode1"
verdict "chip. i2c-stub at $addr on i2c-0, the pca9685 driver bound: /dev/$chip, crw------- root, 17 channels" "$why"

echo 8192 >"$trace/buffer_size_kb"
echo nopause-on-trace >"$trace/trace_options" # reading the trace must not stop it
echo 1 >"$trace/events/smbus/smbus_write/enable"
echo 1 >"$trace/tracing_on"

# Through sysfs each channel is exported before any is enabled, and the chip
# takes a new prescaler only while one channel is requested: the board sets
# the frame first, through one channel, as the README says a user must.
frame_first() {
  local pwm=/sys/class/pwm/$chip/pwm0
  echo 0 >"/sys/class/pwm/$chip/export" && echo $period >"$pwm/period" && echo 1000000 >"$pwm/duty_cycle" &&
    echo 1 >"$pwm/enable" && echo 0 >"$pwm/enable" && echo 0 >"/sys/class/pwm/$chip/unexport"
}

# --- Installed as a user installs it, servod on all 16 channels.
groupadd --system gpio && useradd --create-home --user-group --groups gpio pi
deb=$(ls /root/servo_*.deb)
why=""
out=$(dpkg -i "$deb" 2>&1) || why=$(tr '\n' ' ' <<<"$out")
# How servod is to reach the chip: through its character device where it
# knows one, else through sysfs. A chip whose servos are held on exit it
# drives through sysfs unless told otherwise: the device must be asked for.
output=sysfs
servod --help | grep -q -- --pwm-interface && output=cdev
conf() { # on-exit: /etc/servod.conf for every channel of the chip
  echo "group = gpio"
  [ $output = sysfs ] || echo "pwm-interface = cdev"
  for n in $(seq 0 $((channels - 1))); do
    printf '[servo%d]\npwm = %s:%d\ncommand = %s\nstatus = /dev/rtf%d\ntrace = %s\non-exit = %s\n' \
      "$n" "$device" "$n" "$(command_pipe "$n")" $((2 * n + 2)) "$(servo_trace "$n")" "$1"
  done
}
conf hold >/etc/servod.conf
[ $output = cdev ] || frame_first || why+=" the frame could not be set through channel 0;"
sed -i 's|^SERVOD_OPTIONS=.*|SERVOD_OPTIONS="--config /etc/servod.conf"|' /etc/default/servod
systemctl enable --now servod 2>&1
[ "$(unit ActiveState)" = active ] || why+=" servod: $(unit ActiveState): $(journalctl -u servod -o cat -n 3 | tr '\n' ' ')"
systemd=$(systemctl --version | head -1)
[[ $systemd == "systemd 257 "* ]] || why+=" $systemd;"
say "install: $(. /etc/os-release && echo "$PRETTY_NAME"), $systemd"
journalctl -u servod -o cat | grep -v 'commands on' | sed 's/^/board: servod: /'

said=$(journalctl -u servod -o cat | grep -c "^$chip: /dev/$chip, period and duty in one call")
if [ $output = cdev ]; then
  [ "$said" = 1 ] || why+=" servod said $said times that it drives $chip through /dev/$chip;"
  # Each channel requested: no other program can take one.
  err=$(echo 3 2>&1 >"/sys/class/pwm/$chip/export")
  [[ $err == *"busy"* ]] || why+=" exporting channel 3 in sysfs while servod runs: '${err:-it worked}';"
fi
verdict "install. dpkg -i ${deb##*/} on Debian 13; servod on 16 channels of $device from /etc/servod.conf under systemd 257$(
  [ $output = cdev ] && echo "; through /dev/$chip, said once, each channel requested")" "$why"
say "install: servod drives $chip through $([ $output = cdev ] && echo "/dev/$chip" || echo "/sys/class/pwm")"

# --- w. Each channel a width of its own, through its pipe: its ON/OFF
# counts make it to within the chip's step, and the prescaler servod's frame.
why=""
declare -A asked
for n in $(seq 0 $((channels - 1))); do
  p=$((17 * n)) # 0 .. 255
  asked[$n]=$(width_ns $p)
  err=$("${as_user[@]}" setServo -d "$(command_pipe "$n")" $p 2>&1) || why+=" setServo -d $(command_pipe "$n") $p: $err;"
done
for n in $(seq 0 $((channels - 1))); do
  wait_width "$n" "${asked[$n]}" || why+=" servo$n: its trace ends at '$(last_width "$n")', not ${asked[$n]};"
done
read -r _ prescale made_period < <(regs | grep '^prescale')
step=$((made_period / 4096))
while read -r _ n on off flag made; do
  row "setServo -d $(command_pipe "$n") $((17 * n))" "$n" "${asked[$n]}"
  [ "$flag" = - ] && [ "$made" -le "${asked[$n]}" ] && [ $((asked[$n] - made)) -lt "$step" ] ||
    why+=" channel $n: ON $on OFF $off $flag make $made ns of ${asked[$n]};"
done < <(regs | grep '^channel')
verdict "w. 16 widths, one a channel: the ON/OFF counts make each to within one step ($step ns)" "$why"

why=""
# 4096 counts of (prescale + 1) ticks at 25 MHz: the nearest to the frame is
# within half a prescaler step of it.
off_by=$((made_period - period))
[ ${off_by#-} -le $((4096 * 40 / 2)) ] || why+=" PRESCALE $prescale makes $made_period ns;"
if [ $output = cdev ]; then
  said=$(journalctl -u servod -o cat | grep -c "$made_period")
  [ "$said" = 1 ] || why+=" servod said the period $made_period $said times;"
fi
verdict "p. PRESCALE $prescale: a period of $made_period ns for servod's $period ns$([ $output = cdev ] && echo ", said once")" "$why"

# --- m. One T move to all 16, sent within one frame, ends in one frame on
# all 16: in servod's traces, and in the writes of the chip's registers.
fresh
why=""
pipes=()
for n in $(seq 0 $((channels - 1))); do pipes+=("$(command_pipe "$n")" "/dev/rtf$((2 * n + 2))"); done
coproc ALL { "${as_user[@]}" "$here/client" "${pipes[@]}" 2>&1; }
ask() { echo "$1" >&"${ALL[1]}" && read -r -t 20 answer <&"${ALL[0]}" && echo "$answer"; }
answer=$(ask "move 255 0 1")
[ "$answer" = "done" ] || why+=" the move to 0: '$answer';"
declare -A seen # the rows of each trace before the move
for n in $(seq 0 $((channels - 1))); do seen[$n]=$(wc -l <"$(servo_trace "$n")"); done
pid=$(unit MainPID)
kill -STOP "$pid" # all 16 records wait in their pipes: certainly one frame
mark m
ask "send 0 255 2" >/dev/null
kill -CONT "$pid"
answer=$(ask wait)
mark m-end
[ "$answer" = "done" ] || why+=" the move of all 16: '$answer';"
[ -z "${ALL[1]:-}" ] || eval "exec ${ALL[1]}>&-"
end=$(width_ns 255)
ends=() # when each channel's trace first has the end width after the move began
for n in $(seq 0 $((channels - 1))); do
  ends+=("$(tail -n +$((${seen[$n]} + 1)) "$(servo_trace "$n")" | awk -F, -v w="$end" '$2 == w { print int($1 * 1000); exit }')")
done
spread=$(printf '%s\n' "${ends[@]}" | sort -n | awk 'NR == 1 { a = $1 } END { print $1 - a }')
[ "${#ends[@]}" = $channels ] && [ -n "${ends[*]// /}" ] && [ "$spread" -lt $((period / 1000)) ] ||
  why+=" the traces' end widths came at ${ends[*]} µs: $spread µs apart;"
# The chip: the time of the write that gave each channel its end counts.
read -r _ end_on end_off _ _ < <(regs | grep '^channel 0 ')
chip_spread=$(writes | awk -v on="$end_on" -v off="$end_off" '
  $1 == "mark" && $2 == "m" { go = 1 }
  go && $1 == "write" && $3 >= 6 && $3 < 70 {
    n = int(($3 - 6) / 4); r[$3] = $4
    b = 6 + 4 * n
    if (!(n in at) && r[b] + r[b + 1] % 16 * 256 == on && r[b + 2] + r[b + 3] % 16 * 256 == off) at[n] = $2
  }
  END {
    for (n in at) { c++; if (min == "" || at[n] < min) min = at[n]; if (at[n] > max) max = at[n] }
    print c + 0, max - min
  }')
read -r got chip_apart <<<"$chip_spread"
[ "$got" = $channels ] && [ "$chip_apart" -lt $((period / 1000)) ] ||
  why+=" the chip's registers got the end counts on $got channels, $chip_apart µs apart;"
for n in $(seq 0 $((channels - 1))); do row "all: move 0 -> 255, end" "$n" "$end"; done
while read -r _ n _ _ _ made; do
  [ $((end - made)) -ge 0 ] && [ $((end - made)) -lt "$step" ] || why+=" channel $n makes $made ns at the end;"
done < <(regs | grep '^channel')
say "m. the end width: in the traces $spread µs apart, in the chip's registers $chip_apart µs apart"
verdict "m. T to all 16 sent in one frame: ends in one frame on all 16, in the traces and in the registers" "$why"

# --- r. A restart moves no channel: no write between the old servod and the
# new one changes an output's counts or the prescaler, not even for a
# moment, and the new servod adopts every width as it is. The device stays
# open in systemd's store meanwhile, so every channel stays requested: the
# driver, which puts the chip to sleep (MODE1) once none is, never does.
fresh
why=""
raw=$("$here/i2c-regs" "$bus" "$addr" 0 256)
before=$(regs)
mark "r-$(unit MainPID)"
start_servod || why+=" servod is not back: $(unit ActiveState);"
# Served again: each asked for the width it has, so nothing to write. (Not
# through a t_Servo, whose construction sends position 0 as it must.)
for n in $(seq 0 $((channels - 1))); do
  err=$("${as_user[@]}" setServo -d "$(command_pipe "$n")" 255 2>&1) || why+=" setServo -d $(command_pipe "$n") 255: $err;"
done
for _ in $(seq 50); do
  [ "$(servoctl status --json | grep -o '"records":1[,}]' | wc -l)" = $channels ] && break
  sleep 0.1
done
[ "$(servoctl status --json | grep -o '"records":1[,}]' | wc -l)" = $channels ] ||
  why+=" the new servod did not take a record from each pipe: $(servoctl status 2>&1 | tr '\n' '|');"
after=$(regs)
[ "$before" = "$after" ] || why+=" the registers changed: $(diff <(echo "$before") <(echo "$after") | grep '^>' | tr '\n' ' ');"
read -r slept changes < <(writes | awk -v regs="$raw" '
  BEGIN { n = split(regs, r, " "); for (i = 1; i <= n; i++) v[i - 1] = r[i] }
  $1 == "mark" { on = $2 ~ /^r-/ }
  on && $1 == "write" && $3 == 0 && int($4 / 16) % 2 != int(v[0] / 16) % 2 {
    if (int($4 / 16) % 2) asleep = $2; else if (asleep != "") { slept += $2 - asleep; asleep = "" }
  }
  on && $1 == "write" && $3 != 0 && v[$3] != $4 { bad = bad sprintf("register %d: %d to %d at %d µs by %s, ", $3, v[$3], $4, $2, $5) }
  on && $1 == "write" { v[$3] = $4 }
  END { printf "%d %s\n", slept, bad == "" ? "-" : bad }')
[ "$changes" = - ] || why+=" written while servod restarted: $changes servod said: $(journalctl -u servod -o cat -n 40 |
  grep -v 'commands on' | tr '\n' '|')"
[ "$slept" = 0 ] || why+=" the chip slept $((slept / 1000)) ms (MODE1): no channel was requested;"
verdict "r. systemctl restart: no output's counts nor the prescaler change, the chip never sleeps; the new servod adopts all 16" "$why"

# --- x. Release: every output fully off (bit 4 of LEDn_OFF_H).
why=""
conf release >/etc/servod.conf
start_servod || why+=" servod did not start for on-exit = release;"
systemctl stop servod
while read -r _ n on off flag made; do
  [ "$flag" = full-off ] || why+=" channel $n: ON $on OFF $off $flag, $made ns;"
done < <(regs | grep '^channel')
verdict "x. systemctl stop with on-exit = release: all 16 outputs fully off" "$why"

# --- b. A bench: a width through /dev/pwmchip0 against one through sysfs,
# on channel 0 of this chip, in alternating rounds of one servod each,
# started by hand with --pwm-interface forced. The kernel traces servod's
# system calls (raw_syscalls, its pid alone) and the chip's register writes;
# bench.awk gives each width's calls and the time from the first one's entry
# to the last one's return. The calls are exact; the time is the emulated
# board's (its clock counts instructions), not a real board's.
why=""
bench_names=29:ioctl,56:openat,57:close,63:read,64:write,67:pread64,68:pwrite64
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }'; }
bench_round() { # interface: "WIDTHS CALLS NAMES WRITES US" (medians of its widths) for one ramp of 51 widths or more
  local way=$1 log=/run/bench-$1.log pid e _
  servod --pwm "$device:0" --pwm-interface "$way" --on-exit release --control none >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q 'commands on' "$log" && break; sleep 0.1; done
  echo "move 0 255 2" | "$here/client" >/dev/null # the first widths are read back: not the ones timed
  fresh
  for e in sys_enter sys_exit; do
    echo "common_pid == $pid" >"$trace/events/raw_syscalls/$e/filter" && echo 1 >"$trace/events/raw_syscalls/$e/enable"
  done
  echo "move 255 0 10" | "$here/client" >/dev/null # an 'N' to 0 as its t_Servo starts, then 51 widths down
  for e in sys_enter sys_exit; do echo 0 >"$trace/events/raw_syscalls/$e/enable"; done
  kill "$pid" && wait "$pid" || echo "servod exited with $?" >>"$log"
  awk -v names="$bench_names" -f "$here/bench.awk" "$trace/trace" >"/run/bench-$way.widths"
  printf '%s %s %s %s %s\n' "$(wc -l <"/run/bench-$way.widths")" \
    "$(cut -d' ' -f1 "/run/bench-$way.widths" | median)" \
    "$(cut -d' ' -f2 "/run/bench-$way.widths" | sort | uniq -c | sort -rn | awk 'NR == 1 { print $2 }')" \
    "$(cut -d' ' -f3 "/run/bench-$way.widths" | median)" "$(cut -d' ' -f4 "/run/bench-$way.widths" | median)"
  cut -d' ' -f4 "/run/bench-$way.widths" >>"/run/bench-$way.all"
}
rm -f /run/bench-*.all
declare -A calls_of
for round in 1 2 3; do
  for way in cdev sysfs; do
    read -r widths calls names writes took < <(bench_round $way)
    # Each servod said how it drives the chip, and stopped as asked.
    cdev_said=$(grep -c "/dev/$chip, period and duty in one call" "/run/bench-$way.log")
    [ "$cdev_said" = "$([ $way = cdev ] && echo 1 || echo 0)" ] && ! grep -q 'exited with' "/run/bench-$way.log" ||
      why+=" round $round, $way: servod said: $(tr '\n' '|' <"/run/bench-$way.log");"
    say "b. round $round, $way: $widths widths; each (median) $calls system calls ($names), $writes register writes, $took µs"
    [ "$widths" -ge 50 ] || why+=" round $round, $way: $widths widths, not the ramp's 51 or more;"
    calls_of[$way]+=" $calls:$names"
  done
done
for way in cdev sysfs; do
  say "b. $way, all rounds: $(median <"/run/bench-$way.all") µs a width (median of $(wc -l <"/run/bench-$way.all"))"
done
# Exact: the same calls for a width in every round.
for way in cdev sysfs; do
  [ "$(tr ' ' '\n' <<<"${calls_of[$way]}" | sort -u | grep -c .)" = 1 ] || why+=" $way: a width took${calls_of[$way]} system calls in the rounds;"
done
[ "${calls_of[cdev]# }" = "1:ioctl 1:ioctl 1:ioctl" ] || why+=" through /dev/$chip a width took${calls_of[cdev]} system calls;"
sysfs_calls=$(awk '{ split($1, c, ":"); print c[1] " (" c[2] ")" }' <<<"${calls_of[sysfs]}")
verdict "b. bench: a width through /dev/$chip is 1 system call (ioctl), through sysfs $sysfs_calls, in every round" "$why"

say "the chip's registers (ns; ON/OFF in counts of $step ns, period $made_period ns):"
say "$(printf '%-24s %2s %11s  %4s %4s %-8s %11s' command ch asked ON OFF flag made)"
for r in "${rows[@]}"; do say "$r"; done
finish
