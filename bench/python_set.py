#!/usr/bin/env python3
"""The cost of servo's set() from Python against os.write of the same 28 bytes
on the same pipe, and of set() while another thread waits in wait_done on the
same servo, in alternating rounds of one run, drained by a reader child.
Prints the medians, the ratios (goals: <= 1.5 against os.write, about 1 beside
a waiter), and the system calls one set() makes (strace): a single write, and
the poll that lets Ctrl-C reach a write that would block.
usage: bench/python_set.py [CALLS_PER_ROUND [ROUNDS]]   (PYTHONPATH: the build's python/)"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import servo

calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
work = tempfile.mkdtemp(prefix="servo-pybench-")
try:
    pipe, status = os.path.join(work, "rtf1"), os.path.join(work, "rtf2")
    os.mkfifo(pipe, 0o600)
    os.mkfifo(status, 0o600)
    reader = subprocess.Popen(["cat", pipe], stdout=subprocess.DEVNULL)
    record = b"N\0\0\0" + struct.pack("<qqq", servo.width(128), 0, 0)

    def timed(call):
        begin = time.perf_counter_ns()
        for _ in range(calls):
            call()
        return (time.perf_counter_ns() - begin) / calls

    with servo.Servo(128, command=pipe, status=status) as s:
        fd = os.open(pipe, os.O_WRONLY)
        notice = os.open(status, os.O_RDWR)
        per_call = {"set": [], "write": [], "beside": []}
        for _ in range(rounds):
            per_call["set"].append(timed(lambda: s.set(128)))
            per_call["write"].append(timed(lambda: os.write(fd, record)))
            waiter = threading.Thread(target=s.wait_done)
            waiter.start()
            per_call["beside"].append(timed(lambda: s.set(128)))
            os.write(notice, b"D")
            waiter.join()
        os.close(fd)
        os.close(notice)
    reader.wait()
    a, b, c = (statistics.median(per_call[k]) for k in ("set", "write", "beside"))
    print(f"python set(): {a:.0f} ns a call, os.write of the record: {b:.0f} ns, "
          f"ratio {a / b:.3f} (goal <= 1.5; {rounds} rounds of {calls})")
    print(f"python set() beside a thread in wait_done: {c:.0f} ns a call, ratio to alone {c / a:.3f} "
          f"(goal: about 1)")

    if shutil.which("strace"):
        trace = os.path.join(work, "trace")
        code = ("import servo, sys\ns = servo.BaseServo(command=sys.argv[1])\n"
                "for _ in range(1000): s.set(7)\n")
        sink = subprocess.Popen(["cat", pipe], stdout=subprocess.DEVNULL)
        subprocess.run(["strace", "-f", "-c", "-o", trace, sys.executable, "-c", code, pipe], check=True)
        sink.wait()
        counts = {line.split()[-1]: int(line.split()[3]) for line in open(trace)
                  if len(line.split()) >= 5 and line.split()[3].isdigit()}
        print(f"system calls: {counts.get('write', 0)} writes and {counts.get('poll', 0)} polls for 1000 set() "
              f"calls and one construction (goal: 1001 writes, 1000 polls)")
finally:
    shutil.rmtree(work)
