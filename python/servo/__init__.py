"""Drive a servo of the rig from Python: positions become the rig's 28-byte
command records, written by the C++ library itself (libservo)."""
import errno as _errno
import json as _json
import os as _os
import socket as _socket
import time as _time

from servo._servo import COMMAND_DEVICE, CONTROL_SOCKET, STATUS_DEVICE, BaseServo, Servo, width

__all__ = ["BaseServo", "Servo", "width", "status", "COMMAND_DEVICE", "STATUS_DEVICE", "CONTROL_SOCKET"]

# What servoctl allows: a reply takes at most this long, and is at most this
# large (servod's largest, for 1024 servos, is about 400 KB).
_REPLY_S = 10.0
_REPLY_MAX = 8 << 20


def status(control=None):
    """What every servo of servod (or servosim) is doing: the control socket's
    reply to `status`, parsed, {"daemon": {...}, "servos": [{...}, ...]}.

    control: the socket's path, CONTROL_SOCKET if None. Raises OSError naming
    it when it cannot be reached or does not answer in time, and ValueError
    when the reply is not a status (not JSON, or an error the server gave)."""
    path = _os.fspath(CONTROL_SOCKET if control is None else control)
    shown = _os.fsdecode(path)
    deadline = _time.monotonic() + _REPLY_S
    line = bytearray()
    try:
        with _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM) as s:
            s.settimeout(_REPLY_S)
            s.connect(path)
            s.sendall(b"status\n")
            while True:
                s.settimeout(max(deadline - _time.monotonic(), 0.001))
                more = s.recv(65536)
                if not more:
                    raise OSError(_errno.ECONNRESET, "closed without a reply", shown)
                end = more.find(b"\n")
                line += more if end < 0 else more[:end]
                if end >= 0:
                    break
                if len(line) > _REPLY_MAX:
                    raise ValueError(f"{shown}: a reply longer than {_REPLY_MAX} bytes")
    except _socket.timeout:
        raise TimeoutError(_errno.ETIMEDOUT, f"no reply within {_REPLY_S:g} s", shown) from None
    except OSError as e:
        if e.filename is not None or e.errno is None:
            raise
        raise OSError(e.errno, e.strerror, shown) from None
    try:
        reply = _json.loads(line)
    except ValueError:
        raise ValueError(f"{shown}: the reply is not JSON: {bytes(line[:80])!r}") from None
    if isinstance(reply, dict) and "error" in reply:
        raise ValueError(f"{shown}: {reply['error']}")
    if not isinstance(reply, dict) or not isinstance(reply.get("servos"), list):
        raise ValueError(f"{shown}: the reply is not a status: {bytes(line[:80])!r}")
    return reply
