#!/usr/bin/python3
"""What the screen reader says: Orca itself runs beside the program, and each
case asserts what Orca handed to speech.

Each case gets an X server, a window manager (without one a new dialog never
gets the focus), a session bus with its accessibility bus, and an Orca of its
own whose speech goes to a file: Orca loads `orca-customizations.py` from its
data folder at start, and the one written here wraps Orca's speech module so
that every utterance is appended to a log, flushed per line, with whether it
interrupted what was being said. Nothing is sounded (speech-dispatcher is not
started); Orca speaks through its speech module all the same.

`orca --replace` ends every other Orca of the user: these cases never run
beside another Orca (a resource lock in the build's test list).

Usage: orca_speech_test.py UPDATE DEMO ARTEFACT_DIR [unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from child_processes import end_with_the_test, start_printing, wait_for
from program_texts import CONNECT, FOUND, STEPS, TITLE

UPDATE = DEMO = ARTEFACTS = None
QUESTION = "Update is in progress. Are you sure you want to quit?"
REFUSED_FAULT = "xfr-data#2:result=4"
REFUSED = "ERROR: The instrument refused the update data (result 4)."

CUSTOMIZATIONS = r'''
import time

import orca.orca_state
import orca.speech

_log = open(%(log)r, "a", buffering=1)
_speak = orca.speech._speak


def _just_activated():
    """Whether a window became active less than a second ago: then Orca lets
    nothing interrupt its news (its default script's windowActivateTime)."""
    activated = getattr(orca.orca_state.activeScript, "windowActivateTime", None)
    return bool(activated) and time.time() - activated < 1


def _logged(text, acss, interrupt):
    _log.write("%%.3f\t%%d\t%%d\t%%s\n" %% (time.time(), 1 if interrupt else 0,
                                        1 if _just_activated() else 0,
                                        text.replace("\n", " ")))
    _speak(text, acss, interrupt)


orca.speech._speak = _logged
'''


class Desktop:
    """X server, window manager, session bus and Orca, all of the case's own."""

    def __init__(self):
        self.processes = []
        self.home = tempfile.mkdtemp(prefix="orca_speech_test_")
        xvfb, number = start_printing(
            ["Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-displayfd"], "%d")
        self.processes.append(xvfb)
        bus, address = start_printing(["dbus-daemon", "--session", "--nofork"],
                                      "--print-address=%d")
        self.processes.append(bus)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.home,
            "DISPLAY": ":" + number,
            "DBUS_SESSION_BUS_ADDRESS": address,
            "LANG": "C.UTF-8",
            "GTK_MODULES": "",
            "NO_AT_BRIDGE": "0",
            "SPEECHD_CMD": "/bin/false",
        }
        for name in ("LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.start(["metacity", "--replace", "--no-composite"])
        self.log = os.path.join(self.home, "speech.log")
        orca_data = os.path.join(self.env["XDG_DATA_HOME"], "orca")
        os.makedirs(orca_data)
        with open(os.path.join(orca_data, "orca-customizations.py"), "w") as f:
            f.write(CUSTOMIZATIONS % {"log": self.log})
        open(self.log, "w").close()
        debug = ["--debug-file=" + os.environ["ORCA_DEBUG"]] if "ORCA_DEBUG" in os.environ else []
        self.orca = self.start(["orca", "--replace", *debug])
        self.wait_spoken("Screen reader on.")

    def start(self, argv, stderr=subprocess.DEVNULL):
        process = subprocess.Popen(argv, env=self.env, preexec_fn=end_with_the_test,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        self.processes.append(process)
        return process

    def utterances(self):
        """What Orca has spoken so far: (interrupted, just after a window's
        activation, text) each."""
        with open(self.log) as f:
            lines = f.read().splitlines()
        return [(interrupt == "1", activated == "1", text)
                for _, interrupt, activated, text in
                (line.split("\t", 3) for line in lines if line.count("\t") >= 3)]

    def spoken(self):
        return [text for _, _, text in self.utterances()]

    def wait_spoken(self, text, after=0):
        """Waits until an utterance from index `after` on holds `text`; returns its index."""
        def find():
            for i, said in enumerate(self.spoken()[after:], after):
                if text in said:
                    return i + 1
            return None
        try:
            return wait_for(find, "Orca to say " + repr(text)) - 1
        except AssertionError as error:
            raise AssertionError(f"{error}; it said {self.spoken()!r}; the program's "
                                 f"errors end: {self.errors_tail()!r}") from None

    def errors_tail(self):
        try:
            with open(os.path.join(self.home, "program.err")) as f:
                return f.read()[-2000:]
        except FileNotFoundError:
            return ""

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class Keyboard:
    """Keys through XTest, to the window with the X focus."""

    def __init__(self, display):
        from Xlib import X, XK, display as xdisplay
        from Xlib.ext import xtest
        self.X, self.XK, self.xtest = X, XK, xtest
        self.display = xdisplay.Display(display)

    def press(self, name):
        code = self.display.keysym_to_keycode(self.XK.string_to_keysym(name))
        self.xtest.fake_input(self.display, self.X.KeyPress, code)
        self.xtest.fake_input(self.display, self.X.KeyRelease, code)
        self.display.sync()


class OrcaSpeechTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        # What Orca said in each case is kept beside the screenshots.
        self.addCleanup(shutil.copyfile, self.desktop.log,
                        os.path.join(ARTEFACTS, "orca_" + self._testMethodName + ".log"))
        self.keys = Keyboard(self.desktop.env["DISPLAY"])

    def run_program(self, program, *args):
        self.errors = os.path.join(self.desktop.home, "program.err")
        with open(self.errors, "w") as errors:
            self.program = self.desktop.start([program, *args], stderr=errors)
        return self.program

    def wait_exit(self):
        """The program's exit status, once it has ended (a sanitizer's report
        makes it non-zero, and is shown)."""
        wait_for(lambda: self.program.poll() is not None, "the program's end")
        if self.program.returncode != 0:
            with open(self.errors) as f:
                sys.stderr.write(f.read()[-4000:])
        return self.program.returncode

    def spoken_once(self, text, utterances):
        """`text` was said exactly once, whole, in `utterances`."""
        self.assertEqual(sum(text in said for said in utterances), 1,
                         f"{text!r} in {utterances!r}")

    def test_whole_update(self):
        self.run_program(DEMO)
        found = self.desktop.wait_spoken(FOUND)
        self.desktop.wait_spoken("Update push button")
        self.keys.press("space")
        self.desktop.wait_spoken(STEPS[-1], found)
        self.desktop.wait_spoken("Done", found)
        heard = self.desktop.spoken()
        # The demo plugs its instrument in a second after start: the text
        # shown until then is told once if the window was active by then
        # (test_no_instrument has it told for sure), never twice.
        self.assertLessEqual(sum(CONNECT in said for said in heard), 1, heard)
        for text in [FOUND, *STEPS]:
            self.spoken_once(text, heard)
        positions = [next(i for i, said in enumerate(heard) if text in said) for text in STEPS]
        self.assertEqual(positions, sorted(positions), heard)
        # The bar is told a few times, not at every step.
        percents = [said for said in heard if said.endswith("percent.")]
        self.assertLessEqual(len(percents), 12, heard)
        self.keys.press("Return")
        self.assertEqual(self.wait_exit(), 0)

    def test_failure_is_spoken_at_once_and_the_focus_stays_on_it(self):
        self.run_program(DEMO, "--fault", REFUSED_FAULT)
        found = self.desktop.wait_spoken(FOUND)
        self.desktop.wait_spoken("Update push button")
        self.keys.press("space")
        failed = self.desktop.wait_spoken(REFUSED, found)
        utterances = self.desktop.utterances()
        # Orca lets nothing interrupt the news of a window that became active
        # less than a second before.
        interrupts, just_activated, _ = utterances[failed]
        self.assertTrue(interrupts or just_activated,
                        f"the failure does not interrupt: {utterances!r}")
        self.spoken_once(REFUSED, [text for _, _, text in utterances])
        # Escape still ends the program, without a question.
        self.keys.press("Escape")
        self.assertEqual(self.wait_exit(), 0)

    def test_no_instrument(self):
        # The program itself, on this machine's USB: what it shows depends on
        # the machine ("Please connect ..." where there is USB and no
        # instrument), and its support log says what it showed.
        self.run_program(UPDATE)
        log = os.path.join(self.desktop.env["XDG_STATE_HOME"], "tamby-update",
                           "tamby-update.log")

        def shown():
            try:
                with open(log) as f:
                    lines = [line for line in f.read().splitlines() if " status: " in line]
            except FileNotFoundError:
                return None
            return lines[-1].split(" status: ", 1)[1] if lines else None
        window = self.desktop.wait_spoken(TITLE)
        text = wait_for(lambda: shown() in self.desktop.spoken()[window:] and shown(),
                        "Orca to say the status shown")
        self.spoken_once(text, self.desktop.spoken())
        self.keys.press("Escape")
        self.assertEqual(self.wait_exit(), 0)

    def test_quit_question(self):
        self.run_program(DEMO, "--fault", "erase#1:no-answer")
        found = self.desktop.wait_spoken(FOUND)
        self.desktop.wait_spoken("Update push button")
        self.keys.press("space")
        erasing = self.desktop.wait_spoken(STEPS[1], found)
        self.keys.press("Escape")
        asked = self.desktop.wait_spoken(QUESTION, erasing)
        self.desktop.wait_spoken("Yes", asked)
        # Escape answers No: the update goes on and the window is read again.
        self.keys.press("Escape")
        self.desktop.wait_spoken(TITLE, asked)
        self.assertIsNone(self.program.poll())
        self.keys.press("Escape")
        again = self.desktop.wait_spoken(QUESTION, asked + 1)
        self.desktop.wait_spoken("Yes", again)
        self.keys.press("Return")
        self.assertEqual(self.wait_exit(), 0)


def main():
    global UPDATE, DEMO, ARTEFACTS
    UPDATE, DEMO, ARTEFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(ARTEFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)


if __name__ == "__main__":
    main()
