#!/usr/bin/python3
"""The window under a Wayland compositor: weston's headless backend, the
demo on GTK's Wayland backend. The application id the window asks for is the
one the desktop entry is named by (a desktop finds the entry and its icon by
it), the size it asks for holds the layout, the instrument is found, and a
screenshot of the compositor's output is kept.

What the program asks of the compositor is read from libwayland's own trace
of its requests (WAYLAND_DEBUG=1 on its standard error).

Usage: wayland_window_test.py DEMO DESKTOP_ENTRY ARTEFACT_DIR [unittest options]
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from child_processes import PATIENCE, end_with_the_test, wait_for
from program_texts import FOUND

DEMO = DESKTOP_ENTRY = ARTEFACTS = None
# The layout's size; the title bar that GTK draws on Wayland comes on top.
LAYOUT = (400, 300)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class WaylandWindowTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="wayland_window_test_")
        os.chmod(self.home, 0o700)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.home,
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "LANG": "C.UTF-8",
        }
        for name in ("LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        # --use-pixman: the headless backend draws nothing without it;
        # --debug: the screenshooter is refused without it.
        self.weston = self.start(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug",
             "--socket=wl-test", "--width=800", "--height=600"],
            os.path.join(self.home, "weston.log"))
        self.env["WAYLAND_DISPLAY"] = "wl-test"
        wait_for(lambda: os.path.exists(os.path.join(self.home, "wl-test.lock"))
                 and os.path.exists(os.path.join(self.home, "wl-test")), "weston's socket")

    def start(self, argv, log, **env):
        out = open(log, "w")
        self.addCleanup(out.close)
        process = subprocess.Popen(argv, env=dict(self.env, **env), cwd=self.home,
                                   stdout=out, stderr=subprocess.STDOUT,
                                   preexec_fn=end_with_the_test)

        def stop():
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.addCleanup(stop)
        return process

    def test_app_id_size_status_and_screenshot(self):
        entry_id = os.path.basename(DESKTOP_ENTRY)[:-len(".desktop")]
        self.assertIn("Icon=" + entry_id + "\n", read(DESKTOP_ENTRY))
        trace = os.path.join(self.home, "demo.log")
        demo = self.start([DEMO], trace, GDK_BACKEND="wayland", WAYLAND_DEBUG="1")
        log = os.path.join(self.env["XDG_STATE_HOME"], "tamby-update", "tamby-update.log")
        wait_for(lambda: "status: " + FOUND in read(log) or demo.poll() is not None,
                 "the instrument found, in " + log)
        self.assertIsNone(demo.poll(), read(trace)[-2000:])

        requests = read(trace)
        self.assertEqual(re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', requests),
                         [entry_id])
        sizes = {kind: [tuple(map(int, m)) for m in re.findall(
            r"xdg_toplevel@\d+\.set_%s_size\((\d+), (\d+)\)" % kind, requests)]
            for kind in ("min", "max")}
        self.assertTrue(sizes["min"] and sizes["max"], "no size asked for")
        # A fixed size: the last asked for, at least the layout, and no more
        # than a title bar higher.
        self.assertEqual(sizes["min"][-1], sizes["max"][-1])
        width, height = sizes["min"][-1]
        self.assertEqual(width, LAYOUT[0])
        self.assertGreaterEqual(height, LAYOUT[1])
        self.assertLessEqual(height, LAYOUT[1] + 60)

        # The compositor's output as the desktop shows it.
        shot = subprocess.run(["weston-screenshooter"], env=self.env, cwd=self.home,
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        pictures = glob.glob(os.path.join(self.home, "wayland-screenshot-*.png"))
        self.assertEqual(len(pictures), 1)
        shutil.copyfile(pictures[0], os.path.join(ARTEFACTS, "wayland_window.png"))

        # A stop signal ends it in order, as on X11.
        demo.send_signal(signal.SIGTERM)
        self.assertEqual(demo.wait(PATIENCE), 128 + signal.SIGTERM)


def main():
    global DEMO, DESKTOP_ENTRY, ARTEFACTS
    DEMO, DESKTOP_ENTRY, ARTEFACTS = map(os.path.abspath, sys.argv[1:4])
    os.makedirs(ARTEFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)


if __name__ == "__main__":
    main()
