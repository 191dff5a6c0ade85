# Reads a PCA9685's 256 registers (i2c-regs' line, in decimal) and says what
# the chip makes, times in ns:
#   mode1 M               the MODE1 register (sleep: bit 4)
#   prescale P PERIOD     the prescaler and the period it gives: 4096 counts of
#                         P + 1 ticks of the 25 MHz oscillator
#   channel N ON OFF FLAG WIDTH
#                         an output's counts, FLAG full-off, full-on or -
#                         (bit 4 of OFF_H and of ON_H), and the pulse it makes
# usage: i2c-regs DEV ADDR 0 256 | awk -f pca9685.awk
NF == 256 {
  for (i = 1; i <= NF; i++) r[i - 1] = $i
  step = (r[254] + 1) * 40
  print "mode1", r[0]
  print "prescale", r[254], 4096 * step
  for (n = 0; n < 16; n++) {
    b = 6 + 4 * n
    on = r[b] + (r[b + 1] % 16) * 256; off = r[b + 2] + (r[b + 3] % 16) * 256
    flag = int(r[b + 3] / 16) % 2 ? "full-off" : int(r[b + 1] / 16) % 2 ? "full-on" : "-"
    width = flag == "full-off" ? 0 : flag == "full-on" ? 4096 * step : ((off - on + 4096) % 4096) * step
    print "channel", n, on, off, flag, width
  }
}
