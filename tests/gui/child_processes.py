"""What the window's script tests share: programs started as children that
end with the test, the line a child prints on a pipe, and a wait for a
condition that polls (for what comes in a file or a process's end, not as an
event)."""

import ctypes
import os
import signal
import subprocess
import time

# Nothing in these tests takes this long unless something hangs.
PATIENCE = float(os.environ.get("PATIENCE", 60))


def end_with_the_test():
    """In a child before it runs: it ends when the test ends, however that happens."""
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def read_line(fd):
    text = b""
    while not text.endswith(b"\n"):
        chunk = os.read(fd, 256)
        if not chunk:
            raise RuntimeError("ended before it printed its address")
        text += chunk
    os.close(fd)
    return text.decode().strip()


def start_printing(argv, flag_format, env=None):
    """Starts `argv` with a pipe for the line it prints; returns (process, line)."""
    r, w = os.pipe()
    process = subprocess.Popen(
        argv + [flag_format % w], pass_fds=(w,), env=env, preexec_fn=end_with_the_test,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    return process, read_line(r)


def wait_for(condition, what, patience=None):
    """Polls `condition` until it holds and returns its value; fails after
    PATIENCE seconds."""
    deadline = time.monotonic() + (PATIENCE if patience is None else patience)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)
