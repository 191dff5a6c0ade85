# What each width cost servod, from the kernel's trace of its system calls
# (raw_syscalls, servod's alone) and of the chip's register writes. servod
# sleeps in clock_nanosleep or ppoll between frames; a width's calls are the
# others between two of those, the ones the chip's registers were written in.
# Prints one line a width: the calls' count, their names, the register
# writes, and the µs from the first call's entry to the last one's return.
# usage: awk -v names=NR:NAME,... -f bench.awk /sys/kernel/tracing/trace
function us(stamp) { sub(/:$/, "", stamp); return int(stamp * 1000000 + 0.5) }
function flush() {
  if (calls > 0 && writes > 0) printf "%d %s %d %d\n", calls, list, writes, last - first
  calls = 0; writes = 0; list = ""
}
BEGIN {
  n = split(names, pairs, ",")
  for (i = 1; i <= n; i++) { split(pairs[i], p, ":"); name[p[1]] = p[2] }
}
/^#/ { next }
{
  for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+:$/) break
  if (i > NF) next
  t = us($i); what = $(i + 1); nr = $(i + 3)
}
what == "sys_enter:" && (nr == 115 || nr == 73) { flush(); asleep = 1; next } # clock_nanosleep, ppoll
what == "sys_exit:" && (nr == 115 || nr == 73) { asleep = 0; next }
what == "sys_enter:" && !asleep {
  if (calls == 0) first = t
  calls++; list = list (list == "" ? "" : "+") (nr in name ? name[nr] : "nr" nr)
  next
}
what == "sys_exit:" && !asleep { last = t; next }
what == "smbus_write:" && !asleep { writes++ }
END { flush() }
