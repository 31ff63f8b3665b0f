#!/usr/bin/python3
"""The window as a screen reader reads it: through AT-SPI, with the keyboard
alone, and with large text.

Each case runs the demo (one virtual Tamby) on an X server and an
accessibility bus of its own, reads the window's accessible tree through
pyatspi, gives focus through X and types through XTest, and records the
events a reader hears.

Usage: accessibility_test.py DEMO ARTEFACT_DIR [unittest options]
"""

import os
import subprocess
import sys
import time
import unittest

from child_processes import PATIENCE, end_with_the_test, start_printing
from program_texts import FOUND, STEPS, TITLE

DEMO = None
ARTEFACTS = None
# The logo drawn for a desktop at 200 %.
LOGO_2X = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app",
                       "tamby_logo_2x.png")
QUESTION_CAPTION = "Sorvel Update Tool"
# The longest failure text a user can see.
CHECKSUM_FAULT = "xfr-end:result=3"
CHECKSUM_FAILURE = "ERROR: The instrument did not accept the update's checksum (result 3)."


class Desktop:
    """An X server and a session bus of the test's own: the accessibility bus
    that the session bus starts is private too, and no other test's program
    reaches it."""

    def __init__(self):
        self.xvfb, number = start_printing(
            ["Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-displayfd"], "%d")
        os.environ["DISPLAY"] = ":" + number
        self.bus, address = start_printing(
            ["dbus-daemon", "--session", "--nofork"], "--print-address=%d")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        for name in ("NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "GTK_A11Y"):
            os.environ.pop(name, None)

    def close(self):
        for process in (self.bus, self.xvfb):
            process.terminate()
            process.wait()


DESKTOP = None
pyatspi = None
GLib = None


def pump(condition, what):
    """Runs the main loop (which delivers AT-SPI events) until `condition()`
    holds; fails after PATIENCE seconds."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + PATIENCE
    # Wakes the loop every 50 ms to look again, for what comes without an event.
    tick = GLib.timeout_add(50, lambda: True)
    try:
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            context.iteration(True)
    finally:
        GLib.source_remove(tick)


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def states(node):
    return set(node.getState().getStates())


class Keyboard:
    """Focus through X and keys through XTest, as a user's keyboard."""

    def __init__(self):
        from Xlib import X, XK, display
        from Xlib.ext import xtest
        self.X, self.XK, self.xtest = X, XK, xtest
        self.display = display.Display()

    def window(self, title, pid):
        def find():
            pending = [self.display.screen().root]
            while pending:
                window = pending.pop()
                pending.extend(window.query_tree().children)
                if window.get_wm_name() != title:
                    continue
                prop = window.get_full_property(
                    self.display.intern_atom("_NET_WM_PID"), self.X.AnyPropertyType)
                if prop and prop.value[0] == pid:
                    return window
            return None
        return pump(find, "the X window " + title)

    def focus(self, window):
        window.set_input_focus(self.X.RevertToParent, self.X.CurrentTime)
        self.display.sync()

    def focus_window(self, title, pid):
        self.focus(self.window(title, pid))

    def press(self, name):
        code = self.display.keysym_to_keycode(self.XK.string_to_keysym(name))
        self.xtest.fake_input(self.display, self.X.KeyPress, code)
        self.xtest.fake_input(self.display, self.X.KeyRelease, code)
        self.display.sync()


class Program:
    """The demo on the test's desktop, with what a reader hears of it."""

    EVENTS = ("object:text-changed:insert", "object:property-change:accessible-name",
              "object:state-changed:focused", "object:property-change:accessible-value",
              "object:state-changed:showing")
    # What a reader that takes announcements listens for as well.
    ANNOUNCEMENTS = ("object:announcement",)

    def __init__(self, *args, env=None, announcements=False):
        self.events = []
        self.kinds = self.EVENTS + (self.ANNOUNCEMENTS if announcements else ())
        for kind in self.kinds:
            pyatspi.Registry.registerEventListener(self.hear, kind)
        environment = dict(os.environ, **(env or {}))
        self.process = subprocess.Popen([DEMO, *args], env=environment,
                                        preexec_fn=end_with_the_test)
        self.app = pump(self.find_app, "the program on the accessibility bus")
        self.frame = pump(lambda: self.find(pyatspi.ROLE_FRAME, TITLE), "the window")
        self.keyboard = Keyboard()
        self.window = self.keyboard.window(TITLE, self.process.pid)

    def close(self):
        for kind in self.kinds:
            pyatspi.Registry.deregisterEventListener(self.hear, kind)
        self.kinds = ()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def find_app(self):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == self.process.pid:
                return app
        return None

    def hear(self, event):
        try:
            source = event.source
            if source.getApplication().get_process_id() != self.process.pid:
                return
            role = source.getRole()
            name = source.name
            data = event.any_data
            parent = source.parent.getRole() if source.parent else None
        except Exception:  # the object went away meanwhile
            return
        self.events.append((event.type, role, name, data, event.detail1, parent))

    def find(self, role, name=None, root=None):
        for node in walk(root or self.app):
            if node.getRole() == role and (name is None or node.name == name):
                return node
        return None

    def status_line(self):
        return self.find(pyatspi.ROLE_STATUS_BAR)

    def button(self):
        return self.find(pyatspi.ROLE_PUSH_BUTTON, root=self.frame)

    def focused(self):
        return [n for n in walk(self.app) if pyatspi.STATE_FOCUSED in states(n)]

    def wait_status(self, text):
        pump(lambda: self.status_line().name == text, "status " + repr(text))

    def wait_focused_button(self, label):
        def ready():
            button = self.button()
            return (button.name == label and pyatspi.STATE_FOCUSED in states(button)
                    and pyatspi.STATE_SENSITIVE in states(button))
        pump(ready, "a focused " + repr(label) + " button")

    def question(self):
        """The quit question, once it is shown."""
        def shown():
            for window in self.app:
                if window is not None and window.getRole() == pyatspi.ROLE_ALERT:
                    return window
            return None
        return pump(shown, "the quit question")

    def wait_question_gone(self):
        pump(lambda: all(w is None or w.getRole() != pyatspi.ROLE_ALERT for w in self.app),
             "the quit question to go")

    def tab_to(self, name):
        """Tabs until the control called `name` has the focus."""
        for _ in range(8):
            if any(n.name == name for n in self.focused()):
                return
            self.keyboard.press("Tab")
            pump(lambda: self.focused(), "a focused control")
        raise AssertionError(name + " is not reached with Tab")

    def wait_heard(self, kind, name):
        """Waits for an event: those before it have come too."""
        pump(lambda: any(e[0] == kind and e[2] == name for e in self.events),
             kind + " of " + repr(name))

    def wait_exit(self):
        pump(lambda: self.process.poll() is not None, "the program's end")
        return self.process.returncode

    def announcements(self, text):
        """How often a reader was told `text` as the status line's new text."""
        inserts = [e for e in self.events if e[0] == "object:text-changed:insert"
                   and e[1] == pyatspi.ROLE_STATUS_BAR and e[3] == text]
        names = [e for e in self.events if e[0] == "object:property-change:accessible-name"
                 and e[1] == pyatspi.ROLE_STATUS_BAR and e[3] == text]
        return len(inserts), len(names)

    def told(self, text):
        """How a reader was told `text`: the announcements of the status line,
        and the notifications within it that appeared with it as their name."""
        announced = [e for e in self.events if e[0] == "object:announcement"
                     and e[1] == pyatspi.ROLE_STATUS_BAR and e[3] == text]
        notified = [e for e in self.events if e[0] == "object:state-changed:showing"
                    and e[1] == pyatspi.ROLE_NOTIFICATION and e[2] == text and e[4] == 1
                    and e[5] == pyatspi.ROLE_STATUS_BAR]
        return len(announced), len(notified)

    def focused_on(self, text):
        """How often the status line was told focused, showing `text`."""
        return len([e for e in self.events if e[0] == "object:state-changed:focused"
                    and e[1] == pyatspi.ROLE_STATUS_BAR and e[2] == text and e[4] == 1])

    def status_texts(self):
        return [e[3] for e in self.events if e[0] == "object:text-changed:insert"
                and e[1] == pyatspi.ROLE_STATUS_BAR]


class AccessibilityTest(unittest.TestCase):
    def start(self, *args, env=None, announcements=False):
        program = Program(*args, env=env, announcements=announcements)
        self.addCleanup(program.close)
        return program

    def test_names_and_roles(self):
        program = self.start()
        self.assertEqual(program.app.name, TITLE)
        wm_class = program.window.get_wm_class()
        self.assertEqual(wm_class[1], TITLE)

        logo = program.find(pyatspi.ROLE_ICON) or program.find(pyatspi.ROLE_IMAGE)
        self.assertEqual(logo.name, "Sorvel Tamby")
        os_line = program.find(pyatspi.ROLE_LABEL, "v2.14")
        self.assertEqual(os_line.description, "The OS this program carries")

        status = program.status_line()
        self.assertIsNotNone(status, "the status line is no status")

        bar = program.find(pyatspi.ROLE_PROGRESS_BAR)
        self.assertEqual(bar.name, "Update progress")
        value = bar.queryValue()  # GTK tells the bar's fraction
        self.assertEqual((value.minimumValue, value.maximumValue, value.currentValue),
                         (0.0, 1.0, 0.0))
        # The layout as drawn, at the desktop's normal text size.
        self.assertEqual(tuple(program.frame.queryComponent().getSize()), (400, 300))

        # The button comes alive with the instrument, and with the focus.
        program.wait_focused_button("Update")
        self.assertEqual(program.status_line().name, "Your current OS is v2.10.")

    def whole_update(self, announcements):
        program = self.start(announcements=announcements)
        program.keyboard.focus(program.window)
        program.wait_focused_button("Update")
        program.keyboard.press("space")
        program.wait_focused_button("Done")
        program.wait_heard("object:state-changed:focused", "Done")
        told = (1, 0) if announcements else (0, 1)
        pump(lambda: program.told(STEPS[-1]) == told, "the last step told")

        # Each text once, to each kind of reader in its own way.
        for text in [FOUND, *STEPS]:
            self.assertEqual(program.told(text), told, text)
        for text in STEPS:
            self.assertEqual(program.announcements(text), (1, 1), text)
        heard = program.status_texts()
        self.assertEqual(heard[heard.index(STEPS[0]):], STEPS)
        for event in program.events:
            if event[0] == "object:property-change:accessible-name":
                self.assertNotIn("\n", event[3])
        # The bar fills twice (erase, transfer) in steps of 10 %: at most
        # 2 x 10 steps and a return to 0 are told, not each percent.
        changes = [e for e in program.events
                   if e[0] == "object:property-change:accessible-value"]
        self.assertGreaterEqual(len(changes), 10)
        self.assertLessEqual(len(changes), 21)
        bar = program.find(pyatspi.ROLE_PROGRESS_BAR).queryValue()
        self.assertEqual(bar.currentValue, bar.maximumValue)

        # Enter presses "Done", which ends the program.
        program.keyboard.press("Return")
        self.assertEqual(program.wait_exit(), 0)

    def test_whole_update_with_the_keyboard_each_text_told_once_as_notification(self):
        self.whole_update(announcements=False)

    def test_whole_update_each_text_announced_once_to_a_reader_that_takes_announcements(self):
        self.whole_update(announcements=True)

    def test_failure_takes_the_focus_and_is_told_by_it_alone(self):
        for announcements in (True, False):
            with self.subTest(announcements=announcements):
                program = self.start("--fault", CHECKSUM_FAULT, announcements=announcements)
                program.keyboard.focus(program.window)
                program.wait_focused_button("Update")
                program.keyboard.press("Return")
                program.wait_status(CHECKSUM_FAILURE)
                # The focus moves to the status line, which says where things
                # stand (GTK may tell the same move twice; a reader says it once).
                pump(lambda: program.focused_on(CHECKSUM_FAILURE) >= 1, "the failure focused")
                self.assertEqual(program.focused(), [program.status_line()])
                self.assertEqual(program.announcements(CHECKSUM_FAILURE), (1, 1))
                self.assertEqual(program.told(CHECKSUM_FAILURE), (0, 0))
                # The update is over: Escape closes the window without a question.
                program.keyboard.press("Escape")
                self.assertEqual(program.wait_exit(), 0)
                program.close()

    def test_quit_question_by_keys(self):
        # The first erase goes unanswered: the update stays busy while the
        # engine waits for it.
        program = self.start("--fault", "erase#1:no-answer")
        program.keyboard.focus(program.window)
        program.wait_focused_button("Update")
        program.keyboard.press("space")
        program.wait_status("Freeing space for update...")

        # Escape asks, and Escape in the question answers No.
        program.keyboard.press("Escape")
        question = program.question()
        self.assertEqual(question.name, QUESTION_CAPTION)
        yes = program.find(pyatspi.ROLE_PUSH_BUTTON, "Yes", question)
        self.assertIn(pyatspi.STATE_IS_DEFAULT, states(yes))
        program.keyboard.focus_window(QUESTION_CAPTION, program.process.pid)
        pump(lambda: pyatspi.STATE_FOCUSED in states(yes), "Yes focused")
        program.keyboard.press("Escape")
        program.wait_question_gone()
        self.assertIsNone(program.process.poll())

        # No by Tab and Space: the update goes on.
        program.keyboard.focus(program.window)
        program.keyboard.press("Escape")
        program.question()
        program.keyboard.focus_window(QUESTION_CAPTION, program.process.pid)
        program.tab_to("No")
        program.keyboard.press("space")
        program.wait_question_gone()
        self.assertIsNone(program.process.poll())
        self.assertEqual(program.status_line().name, "Freeing space for update...")

        # Yes, the default, by Enter: the window closes.
        program.keyboard.focus(program.window)
        program.keyboard.press("Escape")
        program.question()
        program.keyboard.focus_window(QUESTION_CAPTION, program.process.pid)
        pump(lambda: pyatspi.STATE_FOCUSED in states(
            program.find(pyatspi.ROLE_PUSH_BUTTON, "Yes", program.question())), "Yes focused")
        program.keyboard.press("Return")
        program.wait_exit()


def box(node):
    extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (extents.x, extents.y, extents.x + extents.width, extents.y + extents.height)


def inside(inner, outer):
    return (inner[0] >= outer[0] and inner[1] >= outer[1] and inner[2] <= outer[2]
            and inner[3] <= outer[3])


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def save_screenshot(area, path):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    Gdk.init([])
    root = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(root, area[0], area[1], area[2] - area[0],
                                         area[3] - area[1])
    picture.savev(path, "png", [], [])


class LargeTextTest(unittest.TestCase):
    """The desktop's text at 150 % and 200 %: every character of every text
    inside its control and the window, and no two parts on each other, with
    the longest failure text on the status line."""

    def check_scale(self, scale, screenshot=None):
        program = Program("--fault", CHECKSUM_FAULT, env={"GDK_DPI_SCALE": str(scale)})
        self.addCleanup(program.close)
        program.keyboard.focus(program.window)
        program.wait_focused_button("Update")
        program.keyboard.press("space")
        program.wait_status(CHECKSUM_FAILURE)

        window = box(program.frame)
        if screenshot:
            save_screenshot(window, os.path.join(ARTEFACTS, screenshot))
        parts = {
            "logo": program.find(pyatspi.ROLE_ICON),
            "OS line": program.find(pyatspi.ROLE_LABEL, "v2.14"),
            "status line": program.status_line(),
            "button": program.button(),
            "bar": program.find(pyatspi.ROLE_PROGRESS_BAR),
        }
        boxes = {name: box(node) for name, node in parts.items()}
        for name, area in boxes.items():
            self.assertTrue(inside(area, window), f"{name} {area} outside the window {window}")
        names = list(boxes)
        for i, a in enumerate(names):
            for b in names[i + 1:]:
                self.assertFalse(overlap(boxes[a], boxes[b]), f"{a} and {b} overlap")
        # The button tells no text extents; it is sized to its label and is
        # whole when it is inside the window and clear of the rest.
        for name in ("OS line", "status line"):
            text = parts[name].queryText()
            self.assertGreater(text.characterCount, 0, name)
            for i in range(text.characterCount):
                x, y, w, h = text.getCharacterExtents(i, pyatspi.DESKTOP_COORDS)
                if text.getText(i, i + 1).isspace():
                    continue
                self.assertTrue(inside((x, y, x + w, y + h), boxes[name]),
                                f"{name}: character {i} at {(x, y, w, h)} cut off by "
                                f"{boxes[name]} at {scale}")

    def test_150_percent(self):
        self.check_scale(1.5, "large_text_150.png")

    def test_200_percent(self):
        self.check_scale(2.0, "large_text_200.png")


class ScaledDesktopTest(unittest.TestCase):
    """A desktop scaled to 200 % (GDK_SCALE=2): the logo on the screen is the
    drawing made for that size, pixel for pixel, not the small one scaled up."""

    def test_logo_drawn_for_200_percent(self):
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        program = Program(env={"GDK_SCALE": "2"})
        self.addCleanup(program.close)
        program.wait_focused_button("Update")
        logo = program.find(pyatspi.ROLE_ICON)
        # GTK tells positions in the desktop's points: two pixels each.
        area = tuple(2 * v for v in box(logo))
        path = os.path.join(ARTEFACTS, "logo_200.png")
        save_screenshot(area, path)
        shown = GdkPixbuf.Pixbuf.new_from_file(path)
        drawn = GdkPixbuf.Pixbuf.new_from_file(LOGO_2X)
        self.assertEqual((shown.get_width(), shown.get_height()),
                         (drawn.get_width(), drawn.get_height()))
        pixels = [(p.get_pixels(), p.get_rowstride(), p.get_n_channels()) for p in (shown, drawn)]
        differing = 0
        for y in range(drawn.get_height()):
            for x in range(drawn.get_width()):
                a, b = (data[y * stride + x * n: y * stride + x * n + 3]
                        for data, stride, n in pixels)
                if max(abs(i - j) for i, j in zip(a, b)) > 8:
                    differing += 1
        # The small logo scaled up differs in thousands of pixels along every edge.
        self.assertLess(differing, 50)


def main():
    global DEMO, ARTEFACTS, DESKTOP, pyatspi, GLib
    DEMO, ARTEFACTS = sys.argv[1], sys.argv[2]
    os.makedirs(ARTEFACTS, exist_ok=True)
    DESKTOP = Desktop()
    try:
        import pyatspi as atspi
        from gi.repository import GLib as glib
        pyatspi, GLib = atspi, glib
        unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
    finally:
        DESKTOP.close()


if __name__ == "__main__":
    main()
