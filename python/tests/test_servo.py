"""The Python module against real named pipes, compared with the C++ library."""
import copy
import errno
import os
import pathlib
import pickle
import signal
import subprocess
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest

import servo

INT_MIN, INT_MAX = -2**31, 2**31 - 1


@pytest.fixture
def pipes(tmp_path):
    """rtf1 and rtf2 in a private directory, each with a non-blocking end for the test."""
    paths = [tmp_path / "rtf1", tmp_path / "rtf2"]
    fds = []
    for p in paths:
        os.mkfifo(p, 0o600)
        fds.append(os.open(p, os.O_RDWR | os.O_NONBLOCK))
    yield paths, fds
    for fd in fds:
        os.close(fd)


def records(fd):
    """Every record waiting, in the hex form record_dump prints."""
    out = []
    while True:
        try:
            rec = os.read(fd, 28)
        except BlockingIOError:
            return out
        out.append(" ".join(rec[a:b].hex() for a, b in ((0, 4), (4, 12), (12, 20), (20, 28))))


def test_every_record_is_the_one_the_cpp_library_sends(tmp_path, pipes):
    (cmd, status), (cmd_r, status_w) = pipes
    cpp_dir = tmp_path / "cpp"
    cpp_dir.mkdir()
    cpp = subprocess.run([os.environ["SERVO_RECORD_DUMP"]], cwd=cpp_dir, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    lines = []

    def dump(label):
        lines.extend(f"{label:<12}{r}" for r in records(cmd_r))

    for p in (0, 1, 128, 255, 256, 300, -1, -256, -257, INT_MAX, INT_MIN):
        with servo.BaseServo(p, command=cmd):
            dump("new")
    with servo.BaseServo(command=cmd) as s:
        s.step_width = 19
        for _ in range(15):
            s.move_right()
        s.move_left()
        dump("step")
    moves = [(0, 255, 10), (255, 0, 10), (0, 255, 1), (100, 100, 7), (10, 200, 3), (200, 10, 3),
             (0, 255, -10), (50, 60, 1000000), (0, 1, 200200), (0, 255, 0), (-1, 300, 429496729),
             (INT_MIN, INT_MAX, INT_MAX), (INT_MAX, INT_MIN, INT_MIN)]
    with servo.Servo(42, command=cmd, status=status) as s:
        dump("timed-new")
        for m in moves:
            s.move(*m)
            dump("move")
        os.write(status_w, b"D")
        first, second = s.is_done(), s.is_done()
        lines.append(f"done {int(first)} {int(second)}")
    assert lines == cpp
    assert servo.width(128) == 1500000
    with pytest.raises(OverflowError):
        servo.width(INT_MAX + 1)


def test_wait_done_lets_other_threads_run_and_gives_way_to_ctrl_c(pipes):
    (cmd, status), (_, status_w) = pipes
    with servo.Servo(command=cmd, status=status) as s:
        began = time.monotonic()
        assert s.wait_done(timeout_ms=60) is False
        assert time.monotonic() - began >= 0.06
        os.write(status_w, b"xD")
        assert s.wait_done(timeout_ms=0) is True
        with servo.Servo(command=cmd, status="/dev/full") as endless:  # bytes for ever, never a 'D'
            began = time.monotonic()
            assert endless.wait_done(100) is False and endless.wait_done(0) is False
            assert time.monotonic() - began < 10

        # The notice comes from a thread that needs the GIL to send it; a
        # timeout too long for the clock is no limit, not one long past.
        sender = threading.Thread(target=lambda: (time.sleep(0.1), os.write(status_w, b"D")))
        sender.start()
        assert s.wait_done(timeout_ms=2**62) is True
        sender.join()

        # Ctrl-C during an unlimited wait. A wait that missed it ends only with
        # the 'D' sent 20 s later, and would raise only then.
        stop = threading.Event()
        rescued = []
        main = threading.get_ident()

        def interrupt():
            time.sleep(0.2)
            signal.pthread_kill(main, signal.SIGINT)
            if not stop.wait(20):
                rescued.append(os.write(status_w, b"D"))
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                s.wait_done()
        finally:
            stop.set()
            interrupter.join()
        assert not rescued


@pytest.mark.parametrize("make, missing, err", [
    (lambda d: servo.BaseServo(command=d / "gone"), "gone", errno.ENOENT),
    (lambda d: servo.Servo(command=d / "gone", status=d / "rtf2"), "gone", errno.ENOENT),
    (lambda d: servo.Servo(command=d / "rtf1", status=str(d / "gone")), "gone", errno.ENOENT),
    (lambda d: servo.BaseServo(command=os.fsencode(d / "plain")), "plain", errno.ENODEV),
])
def test_a_failure_raises_oserror_with_errno_and_path(pipes, make, missing, err):
    (cmd, _), _ = pipes
    (cmd.parent / "plain").write_text("")
    before = os.listdir("/proc/self/fd")
    with pytest.raises(OSError) as raised:
        make(cmd.parent)
    assert raised.value.errno == err
    assert raised.value.filename == str(cmd.parent / missing)
    assert len(os.listdir("/proc/self/fd")) == len(before)


def test_a_path_with_a_nul_is_refused_not_cut_short(pipes):
    (cmd, status), _ = pipes
    for make in (lambda: servo.BaseServo(command=f"{cmd}\0junk"),
                 lambda: servo.Servo(command=cmd, status=os.fsencode(status) + b"\0")):
        with pytest.raises(ValueError, match="null byte"):
            make()


def test_closing_leaves_no_fd_open_and_a_closed_servo_refuses_use(pipes):
    (cmd, status), _ = pipes
    fds = lambda: len(os.listdir("/proc/self/fd"))
    before = fds()
    with servo.Servo(command=cmd, status=status) as s:
        assert fds() == before + 2
    assert s.closed and fds() == before
    s.close()
    for use in (lambda: s.set(1), lambda: s.move(0, 1, 1), s.wait_done, s.is_done, lambda: s.position):
        with pytest.raises(ValueError):
            use()
    b = servo.BaseServo(command=pathlib.Path(cmd))
    del b
    assert fds() == before


def test_step_width_and_copying_are_refused_as_python_refuses_them(pipes):
    (cmd, status), (cmd_r, _) = pipes
    with servo.BaseServo(command=cmd) as s:
        for bad in (0, 20, -1):
            with pytest.raises(ValueError):
                s.step_width = bad
        assert s.step_width == 3
        s.step_width = 19
        assert [s.move_left(), s.move_right(), s.move_right(), s.position] == [0, 19, 38, 38]
        for dup in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError):
                dup(s)
    assert "closed" in repr(s)


class Index:
    """An integer only through __index__, as numpy's are."""
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_integers_are_what_operator_index_takes_and_must_fit_a_c_int(pipes):
    (cmd, status), (cmd_r, _) = pipes
    with servo.Servo(command=cmd, status=status) as s:
        calls = [servo.width, s.set, lambda v: s.move(v, 0, 1), lambda v: s.move(0, 0, v),
                 lambda v: setattr(s, "step_width", v), lambda v: servo.BaseServo(v, command=cmd)]
        for call in calls:
            for bad, error in ((Decimal("127.9"), TypeError), (Fraction(9, 2), TypeError), (1.0, TypeError),
                               ("1", TypeError), (None, TypeError), (2**31, OverflowError),
                               (-2**31 - 1, OverflowError), (2**63, OverflowError), (-2**200, OverflowError)):
                with pytest.raises(error):
                    call(bad)
        records(cmd_r)
        s.set(Index(128))
        s.set(True)
        assert records(cmd_r) == [f"4e000000 {servo.width(p).to_bytes(8, 'little').hex()} 0000000000000000 "
                                  "0000000000000000" for p in (128, 1)]
        for bad, error in ((float("nan"), ValueError), ("5", TypeError), (b"5", TypeError), ([], TypeError)):
            with pytest.raises(error):
                s.wait_done(bad)
        for fine in (0, 0.5, Decimal("1.5"), Fraction(1, 3), Index(1), False):
            assert s.wait_done(fine) is False


def full_pipe(fd):
    """Fills a pipe that nobody drains, as a server killed with kill -9 leaves it."""
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(fd, b"x")
    except BlockingIOError:
        pass


def test_a_write_that_would_block_gives_way_to_ctrl_c_close_and_other_calls(pipes):
    (cmd, status), (cmd_r, _) = pipes
    s = servo.Servo(command=cmd, status=status)
    full_pipe(cmd_r)
    main = threading.get_ident()
    threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT)).start()
    began = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        s.set(128)
    assert time.monotonic() - began < 10, "Ctrl-C reached the write only when something else ended it"

    outcome = []
    writer = threading.Thread(target=lambda: outcome.append(pytest.raises(ValueError, s.move, 0, 255, 10)))
    writer.start()
    assert s.position == 0, "the state of a servo whose write waits can be read"
    s.close()
    writer.join(10)
    assert not writer.is_alive() and outcome, "close() ended the waiting write"
    assert s.closed


def test_a_waiting_thread_neither_slows_a_set_nor_deadlocks_a_forked_child(pipes):
    (cmd, status), (cmd_r, status_w) = pipes
    s = servo.Servo(command=cmd, status=status)
    waiter = threading.Thread(target=s.wait_done)
    waiter.start()
    # Before, a set() waited for the waiter's poll slice of 50 ms each time.
    sets, until = 0, time.monotonic() + 1
    while time.monotonic() < until:
        s.set(sets & 255)
        os.read(cmd_r, 65536)
        sets += 1
    assert sets >= 100, f"{sets} set() calls in a second beside a waiting thread"

    records(cmd_r)
    for child in range(5):
        pid = os.fork()
        if pid == 0:
            try:
                s.set(child)
                s.close()
                os._exit(0)
            except BaseException:
                os._exit(3)
        for _ in range(1000):
            done, code = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child deadlocked in its first call")
        assert os.waitstatus_to_exitcode(code) == 0
    assert len(records(cmd_r)) == 5
    os.write(status_w, b"D")
    waiter.join(10)
    s.close()


def run_sweep(program, args, cwd):
    """A sweep's exit status and output, servo-sweep's program name made sweep.py's."""
    argv = [sys.executable, os.environ["SWEEP_PY"]] if program == "py" else [os.environ["SERVO_SWEEP"]]
    r = subprocess.run(argv + args, cwd=cwd, capture_output=True)
    return r.returncode, r.stdout.replace(b"servo-sweep", b"sweep.py"), r.stderr.replace(b"servo-sweep", b"sweep.py")


@pytest.mark.parametrize("args", [
    [], ["-h"], ["--help"], ["--he"], ["--help=1"], ["--help", "0", "1", "3"], ["0", "255"], ["-x", "0", "1"],
    ["x", "1", "2"], ["0", "\x1b[2J", "3"], ["5\r", "1", "3"], [" +7", "1", "-1"], ["0", "255", "99999999999"],
    ["--timeout-ms"], ["--timeout-ms", "0", "0", "1", "2"], ["--timeout-ms=abc", "0", "1", "2"],
    ["--device", "", "0", "1", "2"], ["--status-device=", "0", "1", "2"], ["--bogus", "0", "1", "3"],
    ["--bogus", "0", "1"], ["--dev", "gone\x1b", "--st", "st", "0", "1", "3"], ["--", "-5", "1", "2"],
    ["--timeout-ms", "50", "-5", "10", "3"], ["--device=rtf1", "--status-device", "gone", "1", "2", "3"],
    [os.fsdecode(b"\xff" * 300), "1", "2"],
])
def test_the_example_takes_what_servo_sweep_takes_and_says_what_it_says(tmp_path, args):
    os.mkfifo(tmp_path / "rtf1")
    assert run_sweep("py", args, tmp_path) == run_sweep("cpp", args, tmp_path)


def test_the_example_drains_stale_notices_sweeps_and_ends_quietly_on_ctrl_c(tmp_path):
    sweep = [sys.executable, os.environ["SWEEP_PY"]]
    with subprocess.Popen([os.environ["SERVOSIM"], "--frame-ms", "1", "--trace", "t.csv"], cwd=tmp_path,
                          stdout=subprocess.PIPE, text=True) as sim:
        try:
            assert "servosim: commands on" in sim.stdout.readline()
            status = os.open(tmp_path / "rtf2", os.O_RDWR | os.O_NONBLOCK)
            os.write(status, b"D" * 1000)
            done = subprocess.run(sweep + ["--timeout-ms", "20000", "0", "255", "2"], cwd=tmp_path,
                                  capture_output=True, text=True)
            assert (done.returncode, done.stderr) == (0, "")
            with pytest.raises(BlockingIOError):
                os.read(status, 1)  # every stale notice drained, and both of its own taken
            os.close(status)
        finally:
            sim.terminate()
    widths = [int(row.split(",")[1]) for row in (tmp_path / "t.csv").read_text().split()[1:]]
    steps = [abs(b - a) for a, b in zip(widths, widths[1:])]
    assert widths[-1] == servo.width(0) and max(widths) == servo.width(255)
    assert max(steps) < servo.width(255) - servo.width(0), "a stale notice cut a ramp short"

    # Nobody answers: Ctrl-C ends the wait with 130 and not a word.
    for name in ("rtf1", "rtf2"):
        os.mkfifo(tmp_path / name)
    record = os.open(tmp_path / "rtf1", os.O_RDWR | os.O_NONBLOCK)
    waiting = subprocess.Popen(sweep + ["0", "255", "2"], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    deadline, got = time.monotonic() + 20, b""
    while len(got) < 3 * 28 and time.monotonic() < deadline:  # two position-0 records, then the ramp
        try:
            got += os.read(record, 28)
        except BlockingIOError:
            time.sleep(0.01)
    os.close(record)
    waiting.send_signal(signal.SIGINT)
    out, err = waiting.communicate(timeout=20)
    assert (waiting.returncode, out, err) == (130, b"", b"")


def test_the_type_stub_names_what_the_module_has():
    import ast
    stub = ast.parse(pathlib.Path(servo.__file__).with_suffix(".pyi").read_text())
    classes = {c.name: {n.target.id if isinstance(n, ast.AnnAssign) else n.name for n in c.body
                        if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
               for c in stub.body if isinstance(c, ast.ClassDef)}
    for name, members in classes.items():
        public = {m for m in dir(getattr(servo, name)) if not m.startswith("_")}
        assert members - {"__init__", "__enter__", "__exit__"} == public, name
    functions = {f.name for f in stub.body if isinstance(f, ast.FunctionDef)}
    constants = {c.target.id for c in stub.body if isinstance(c, ast.AnnAssign)}
    assert set(classes) | functions | constants == set(servo.__all__)


def test_status_is_the_control_socket_reply_parsed(tmp_path, monkeypatch):
    """servosim's control socket, at the build's default path where that is a relative one."""
    default = not os.path.isabs(servo.CONTROL_SOCKET)
    sock = servo.CONTROL_SOCKET if default else "servosim.sock"
    with subprocess.Popen([os.environ["SERVOSIM"], "--frame-ms", "5", "--control", sock], cwd=tmp_path,
                          stdout=subprocess.PIPE, text=True) as sim:
        try:
            assert "servosim: commands on" in sim.stdout.readline()
            monkeypatch.chdir(tmp_path)
            with servo.BaseServo(128, command="rtf1"):
                pass
            deadline = time.monotonic() + 20
            while servo.status(sock)["servos"][0]["width_ns"] != 1500000 and time.monotonic() < deadline:
                time.sleep(0.01)
            for where in ([None] if default else []) + [sock, pathlib.Path(sock), os.fsencode(sock)]:
                got = servo.status(where)
                assert got["daemon"]["program"] == "servosim" and got["daemon"]["frame_ms"] == 5
                assert [(s["command"], s["width_ns"], s["moving"]) for s in got["servos"]] == [
                    ("rtf1", 1500000, False)]
        finally:
            sim.terminate()
            sim.wait()


@pytest.mark.parametrize("reply, error", [
    (b"not json\n", ValueError("the reply is not JSON: b'not json'")),
    (b'{"error":"too many clients: at most 16 at once"}\n', ValueError("too many clients: at most 16 at once")),
    (b"[1]\n", ValueError("the reply is not a status: b'[1]'")),
    (b"", ConnectionResetError(errno.ECONNRESET, "closed without a reply")),
    (None, ValueError("a reply longer than 8388608 bytes")),  # no end of line, ever
])
def test_status_says_what_went_wrong_with_the_socket_or_its_reply(tmp_path, reply, error):
    path = tmp_path / "fake.sock"
    with pytest.raises(FileNotFoundError) as missing:
        servo.status(path)
    assert (missing.value.errno, missing.value.filename) == (errno.ENOENT, str(path))

    def serve(listener):
        conn, _ = listener.accept()
        with conn:
            conn.recv(64)
            try:
                while reply is None:
                    conn.sendall(b"x" * 65536)
                conn.sendall(reply)
            except OSError:  # the client gave up
                pass
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(str(path))
        listener.listen(1)
        server = threading.Thread(target=serve, args=(listener,))
        server.start()
        try:
            with pytest.raises(type(error)) as raised:
                servo.status(path)
        finally:
            server.join()
    if isinstance(error, OSError):
        assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (
            error.errno, error.strerror, str(path))
    else:
        assert str(raised.value) == f"{path}: {error}"
