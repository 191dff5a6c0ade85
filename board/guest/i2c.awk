# Turns the kernel's trace (smbus_write events and trace markers) into one
# line an event, times in µs:
#   mark NAME T        a trace marker
#   write T REG VALUE TASK
#                      a register written, a line for each byte of a block,
#                      and who wrote it (servod-PID)
# usage: awk -f i2c.awk /sys/kernel/tracing/trace
function us(stamp) { sub(/:$/, "", stamp); return int(stamp * 1000000 + 0.5) }
function hex(s,   v, k) { # mawk has no strtonum
  v = 0; s = tolower(s)
  for (k = 1; k <= length(s); k++) v = v * 16 + index("0123456789abcdef", substr(s, k, 1)) - 1
  return v
}
/^#/ { next }
{
  for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+:$/) break
  if (i > NF) next
  t = us($i); what = $(i + 1)
}
what == "tracing_mark_write:" { print "mark", $(i + 2), t; next }
what == "smbus_write:" {
  reg = -1; data = ""; block = 0
  for (j = i + 2; j <= NF; j++) {
    if ($j ~ /^c=/) reg = hex(substr($j, 3))
    if ($j ~ /BLOCK/) block = 1 # its data begins with its length
    if ($j ~ /^\[/) data = $j
  }
  gsub(/[][]/, "", data)
  n = split(data, bytes, "-")
  for (k = 1 + block; k <= n; k++) print "write", t, reg + k - 1 - block, hex(bytes[k]), $1
}
