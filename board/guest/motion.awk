# Judges one limited move on two lines: the widths servod wrote (its traces,
# ns) and the pulses on the lines (edges.awk's events between the marks "h"
# and "h-end", µs). Exactly, in servod's widths: each changes by at most the
# speed a frame, and that change by at most the acceleration a frame (from
# rest, and to rest after the end), to the end width; line b's are line a's
# mirrored, the k-th of each adding up to `sum`. On the lines, each read to
# `tol` µs: the k-th pulse of the move is servod's k-th width, the changes
# keep the limits but for the rounding of the two or three widths they come
# from, the end width stays, and both moves begin in one period.
# Prints a line of figures, then what was wrong (an empty line when all was right).
# usage: awk -v a=LINE -v b=LINE -v ta="NS..." -v tb="NS..." -v from_a=NS -v from_b=NS
#            -v speed=NS -v accel=NS -v sum=NS -v period=US -v tol=US -f motion.awk
function abs(x) { return x < 0 ? -x : x }
function us(ns) { return int(ns / 1000 + 0.5) }
$1 == "mark" && $2 == "h" { on = 1 }
$1 == "mark" && $2 == "h-end" { on = 0 }
on && $1 == "pulse" && ($2 == a || $2 == b) { n[$2]++; w[$2, n[$2]] = $4; rise[$2, n[$2]] = $3 }
function fault(l, what) { why = why sprintf(" line %d: %s;", l, what) }
# Servod's widths t[1..m] for line l, from `from`; then the line's pulses.
function judge(l, list, from,   t, m, i, d, prev, dd, k) {
  m = split(list, t, " ")
  count[l] = m; end[l] = t[m]
  if (m == 0) { fault(l, "servod wrote no width"); return }
  prev = 0
  for (i = 1; i <= m + 1; i++) {
    d = i <= m ? t[i] - (i > 1 ? t[i - 1] : from) : 0 # at rest before and after
    dd = d - prev; prev = d
    if (abs(d) > speed) fault(l, sprintf("servod went from %d to %d ns", i > 1 ? t[i - 1] : from, t[i]))
    if (abs(dd) > accel) fault(l, sprintf("servod's change changed by %d ns at its width %d", dd, i))
    if (abs(d) > top[l]) top[l] = abs(d)
  }
  if (top[l] != speed) fault(l, sprintf("servod's fastest change was %d ns a frame, not %d", top[l], speed))
  # The line: the move begins with the first pulse off the start width.
  for (k = 1; k <= n[l]; k++) if (abs(w[l, k] - us(from)) > tol) break
  first[l] = k
  if (k < 2 || k + m + 1 > n[l]) { fault(l, k < 2 ? "no pulse before the move" : "the move did not end on the line"); return }
  prev = 0
  for (i = 1; i <= m + 2; i++) { # the move's pulses, and two at rest after it
    k = first[l] + i - 1
    if (abs(w[l, k] - us(i <= m ? t[i] : t[m])) > tol)
      fault(l, sprintf("pulse %d of the move is %d µs, servod wrote %d ns", i, w[l, k], i <= m ? t[i] : t[m]))
    d = w[l, k] - w[l, k - 1]; dd = d - prev; prev = d
    if (abs(d) > abs(linetop[l])) linetop[l] = d
    if (abs(d) > speed / 1000 + 2 * tol) fault(l, sprintf("%d -> %d µs", w[l, k - 1], w[l, k]))
    if (abs(dd) > accel / 1000 + 4 * tol) fault(l, sprintf("at %d µs the change changed by %d µs", w[l, k], dd))
  }
}
END {
  judge(a, ta, from_a); judge(b, tb, from_b)
  if (count[a] != count[b]) why = why sprintf(" servod's moves took %d and %d frames;", count[a], count[b])
  split(ta, x, " "); split(tb, y, " ")
  for (i = 1; i <= count[a] && i <= count[b]; i++)
    if (x[i] + y[i] != sum) { why = why sprintf(" frame %d of the moves: %d + %d ns;", i, x[i], y[i]); break }
  if (first[a] && first[b] && abs(rise[a, first[a]] - rise[b, first[b]]) >= period)
    why = why sprintf(" the moves began %d µs apart on the lines;", abs(rise[a, first[a]] - rise[b, first[b]]))
  printf "%d and %d frames to %d and %d ns, at most %d ns a frame; the lines' fastest change %+d and %+d µs\n",
    count[a], count[b], end[a], end[b], (top[a] > top[b] ? top[a] : top[b]), linetop[a], linetop[b]
  if (why != "")
    for (l in n) { why = why sprintf(" line %d's widths:", l); for (i = 1; i <= n[l]; i++) why = why " " w[l, i]; why = why ";" }
  print why
}
