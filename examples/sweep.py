#!/usr/bin/env python3
"""Ramp a servo from one position to another and back, waiting for the done
notice after each ramp: servo-sweep in Python, with its options, defaults,
messages and exit statuses (0 done, 1 the servo failed or never said done,
2 bad usage, 130 Ctrl-C)."""
import os
import re
import signal
import sys

import servo

USAGE = "usage: sweep.py [--device PATH] [--status-device PATH] [--timeout-ms MS] FROM TO DURATION\n"
OPTIONS = {"device": True, "status-device": True, "timeout-ms": True, "help": False}
MAX_STALE_NOTICES = 1 << 20  # a pipe holds no more than 1 MiB


def number(text):
    """A strict decimal int, as C's strtol takes it, or None."""
    if not re.fullmatch(r"[ \t\n\v\f\r]*[+-]?[0-9]+", text, re.ASCII):
        return None
    value = int(text)
    return value if -2**31 <= value < 2**31 else None


def shown(arg):
    """An argument as a message shows it: bytes other than printable ASCII as \\xHH."""
    parts = [chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}" for b in os.fsencode(arg)]
    if sum(map(len, parts)) < 256:
        return "".join(parts)
    out = ""
    for part in parts:
        if len(out) + len(part) > 252:
            break
        out += part
    return out + "..."


class Usage(Exception):
    """Bad usage: the message, or None for the usage line."""


def options(argv):
    """The options before the first operand, as getopt_long takes them; a
    number is an operand even where it looks like an option (-5)."""
    given, at = {}, 0
    while at < len(argv) and number(argv[at]) is None:
        arg = argv[at]
        if arg == "--":
            return given, at + 1
        if arg in ("-h", "--help"):
            given["help"], at = "", at + 1
            continue
        if not arg.startswith("--") or arg == "--":
            break
        name, eq, value = arg[2:].partition("=")
        found = [o for o in OPTIONS if o == name] or [o for o in OPTIONS if o.startswith(name)]
        if len(found) != 1 or (eq and not OPTIONS[found[0]]):
            break  # unknown: usage, or refused as an operand
        if OPTIONS[found[0]] and not eq:
            if at + 1 >= len(argv):
                break
            at, value = at + 1, argv[at + 1]
        given[found[0]], at = value, at + 1
        if found[0] == "timeout-ms" and (number(value) is None or number(value) < 1):
            raise Usage(f"invalid timeout '{shown(value)}'")
        if found[0] in ("device", "status-device") and value == "":
            raise Usage(f"invalid {found[0].replace('-', ' ')} ''")
    return given, at


def main(argv):
    try:
        given, at = options(argv)
        operands = argv[at:]
        if "help" in given and not operands:
            sys.stdout.write(USAGE)
            return 0
        if "help" in given or len(operands) != 3:
            raise Usage(None)
        values = [number(arg) for arg in operands]
        for what, arg, value in zip(("start position", "end position", "duration"), operands, values):
            if value is None or (what == "duration" and value < 0):
                raise Usage(f"invalid {what} '{shown(arg)}'")
    except Usage as bad:
        sys.stderr.write(f"sweep.py: {bad.args[0]}\n" if bad.args[0] else USAGE)
        return 2
    start, end, duration = values
    # About duration/10 s a ramp at 50 Hz; time for slow frames and start-up.
    timeout_ms = int(given.get("timeout-ms", 5000 + 200 * duration))
    command = given.get("device", servo.COMMAND_DEVICE)
    status = given.get("status-device", servo.STATUS_DEVICE)
    try:
        s = servo.Servo(start, command=command, status=status)
    except OSError as e:
        sys.stderr.write(f"sweep.py: cannot reach the servo: {e.strerror} "
                         f"(devices {shown(command)}, {shown(status)})\n")
        return 1
    with s:
        # Notices left from earlier runs would end the first waits at once.
        for _ in range(MAX_STALE_NOTICES):
            if not s.wait_done(0):
                break
        for a, b in ((start, end), (end, start)):
            try:
                s.move(a, b, duration)
            except OSError as e:
                sys.stderr.write(f"sweep.py: {shown(command)}: {e.strerror}\n")
                return 1
            if not s.wait_done(timeout_ms):
                sys.stderr.write(f"sweep.py: no done notice for the move {a} -> {b} within {timeout_ms} ms "
                                 "(is the real-time servo module or servosim running?)\n")
                return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)
