#!/usr/bin/python3
"""The program as a screen reader and a keyboard user meet it.

Starts OstrelTest on the simulated device in the current X display and D-Bus
session, finds it through AT-SPI (the accessibility bus Orca uses), checks the
name, role, action and place of every control, drives Link, Detect, Read, Write
and the Read box through AT-SPI actions and then from the keyboard alone
(xdotool), reading the status line and the values through AT-SPI. Saves a
screenshot at the end and one (name_error.png) while a long error sentence
shows. Run it through accessibility.sh, which provides the X server
and the D-Bus session.

    accessibility.py <OstrelTest executable> <scale factor> <screenshot.png>
"""
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

from checks import check, descendants, finish, text_of, wait_for

PROGRAM, SCALE, SCREENSHOT = sys.argv[1], int(sys.argv[2]), sys.argv[3]

# name, role, place in the form's client area (x, y, width, height), action.
# A check box reports its clickable area (box and caption), which lies in its place.
CONTROLS = [
    ("Link", pyatspi.ROLE_PUSH_BUTTON, (8, 8, 73, 25), "Press"),
    ("Unlink", pyatspi.ROLE_PUSH_BUTTON, (88, 8, 73, 25), "Press"),
    ("Detect", pyatspi.ROLE_PUSH_BUTTON, (8, 40, 73, 25), "Press"),
    ("Detected device index", pyatspi.ROLE_LABEL, (88, 40, 73, 25), None),
    ("Read value", pyatspi.ROLE_TEXT, (8, 72, 73, 25), None),
    ("Read", pyatspi.ROLE_PUSH_BUTTON, (88, 72, 73, 25), "Press"),
    ("Read continuously", pyatspi.ROLE_CHECK_BOX, (168, 72, 73, 25), "Toggle"),
    ("Value to write", pyatspi.ROLE_TEXT, (8, 104, 73, 25), None),
    ("Write", pyatspi.ROLE_PUSH_BUTTON, (88, 104, 73, 25), "Press"),
    ("Status", pyatspi.ROLE_STATUS_BAR, (0, 134, 249, 19), None),
    ("Status message", pyatspi.ROLE_LABEL, None, None),
]
CLIENT_SIZE = (249, 153)
TAB_ORDER = ["Link", "Unlink", "Detect", "Read value", "Read", "Read continuously", "Value to write", "Write"]


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (box.x, box.y, box.width, box.height)


def inside(inner, outer):
    return (inner[0] >= outer[0] and inner[1] >= outer[1]
            and inner[0] + inner[2] <= outer[0] + outer[2] and inner[1] + inner[3] <= outer[1] + outer[3])


def operable(node):
    if node.getState().contains(pyatspi.STATE_FOCUSABLE):
        return True
    try:
        return node.queryAction().nActions > 0
    except NotImplementedError:
        return False


def states(node):
    node.clear_cache()
    return node.getState()


def screenshot(window_id, suffix=""):
    """Saves the window as SCREENSHOT, with the suffix before its extension."""
    stem, extension = os.path.splitext(os.path.abspath(SCREENSHOT))
    path = stem + suffix + extension
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-window", window_id, path], check=True)
    print(f"screenshot: {path}")


class Program:
    def __init__(self, folder):
        self.log = os.path.join(folder, "device.log")
        self.control = os.path.join(folder, "device.control")
        open(self.control, "w").close()
        environment = dict(os.environ)
        environment.pop("QT_QPA_PLATFORM", None)
        environment.pop("KAVROSIM_INPUTS", None)
        environment.update({
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_SCALE_FACTOR": str(SCALE),
            "XDG_RUNTIME_DIR": folder,
            "KAVROSIM_LOG": self.log,
            "KAVROSIM_CONTROL": self.control,
        })
        self.process = subprocess.Popen([PROGRAM], env=environment)

    def calls(self, entry_point):
        """The simulated device's log lines for one entry point."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            return [line.strip() for line in log if line.startswith(entry_point + " ")]

    def set_device(self, settings):
        # The simulator re-reads its control file when its size or time changes.
        with open(self.control, "w") as control:
            control.write(settings + "\n# " + str(time.monotonic_ns()) + "\n")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def find_application(program):
    desktop = pyatspi.Registry.getDesktop(0)

    def probe():
        if program.process.poll() is not None:
            return f"the program ended with exit status {program.process.returncode}"
        for index in range(desktop.childCount):
            application = desktop.getChildAtIndex(index)
            if application is not None and application.name == "OstrelTest":
                frames = [child for child in descendants(application) if child.getRole() == pyatspi.ROLE_FRAME]
                if frames:
                    return application
        return None
    return wait_for(probe)


def main(program):
    application = find_application(program)
    if application is None or isinstance(application, str):
        check(False, f"an application named OstrelTest is on the accessibility bus: {application or 'not found'}")
        return
    check(True, "an application named OstrelTest is on the accessibility bus")
    tree = list(descendants(application))
    frames = [node for node in tree if node.getRole() == pyatspi.ROLE_FRAME]
    check([frame.name for frame in frames] == ["MainForm"], "its one window is the frame 'MainForm'")
    frame = frames[0]

    # Every control by its name and role.
    control = {}
    for name, role, place, action in CONTROLS:
        found = [node for node in tree if node.name == name and node.getRole() == role]
        if not check(len(found) == 1, f"one {pyatspi.Atspi.role_get_name(role)} named {name!r}"):
            continue
        node = control[name] = found[0]
        state = node.getState()
        check(state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_ENABLED), f"{name!r} is showing and enabled")
        if action:
            actions = node.queryAction()
            check(action in [actions.getName(i) for i in range(actions.nActions)], f"{name!r} offers the action {action}")
    # Nothing a user can reach or operate is left without a name.
    for node in tree:
        if operable(node) and not node.name:
            check(False, f"an unnamed {node.getRoleName()} can be focused or operated")
    focusable = [node.name for node in tree if node.getState().contains(pyatspi.STATE_FOCUSABLE)]
    check(sorted(focusable) == sorted(TAB_ORDER), f"the focusable controls are the tab stops: {focusable}")
    if len(control) != len(CONTROLS):
        return

    # Places, at the scale factor. The X window has its size in device pixels;
    # Qt 6.4 reports AT-SPI extents in its device-independent pixels (later
    # versions may report device pixels), so they are compared in whichever unit
    # the window's own extents show: every control scaled whole, inside the window.
    window_id = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^MainForm$"], capture_output=True, text=True).stdout.split()[0]
    geometry = subprocess.run(["xdotool", "getwindowgeometry", window_id], capture_output=True, text=True).stdout
    size = next(line.split()[-1] for line in geometry.splitlines() if "Geometry:" in line)
    check(size == f"{CLIENT_SIZE[0] * SCALE}x{CLIENT_SIZE[1] * SCALE}", f"the X window is {size} at scale {SCALE}")
    window = extents(frame)
    unit = SCALE if window[2] == CLIENT_SIZE[0] * SCALE else 1
    check(window[2:] == (CLIENT_SIZE[0] * unit, CLIENT_SIZE[1] * unit), f"the window's extents are {window[2:]}")
    for name, role, place, action in CONTROLS:
        box = extents(control[name])
        if place:
            relative = (box[0] - window[0], box[1] - window[1], box[2], box[3])
            expected = tuple(value * unit for value in place)
            if role == pyatspi.ROLE_CHECK_BOX:
                check(inside(relative, expected), f"{name!r} at {relative}, inside {expected}")
            else:
                check(all(abs(a - b) <= 1 for a, b in zip(relative, expected)), f"{name!r} at {relative}, expected {expected}")
        check(inside(box, window), f"{name!r} lies inside the window")

    status = control["Status message"]
    # The message runs across the status bar, from its left edge up to the size
    # grip (if any): sentences get all the width the window has.
    bar, message = extents(control["Status"]), extents(status)
    others = [extents(child) for child in descendants(control["Status"]) if child.name != "Status message"]
    right = min([box[0] for box in others if box[0] > message[0]], default=bar[0] + bar[2])
    check(inside(message, bar) and message[0] - bar[0] <= 4 * unit and right - (message[0] + message[2]) <= 12 * unit,
          f"the status message {message} spans the status bar {bar} up to {right}")

    def shown_whole(name):
        """The text of a control is laid out inside the control: nothing clipped."""
        node = control[name]
        if text_of(node) is None:
            return check(False, f"{name!r} has no text interface")
        text = node.queryText()
        if text.characterCount == 0:
            return True
        box = tuple(text.getRangeExtents(0, text.characterCount, pyatspi.DESKTOP_COORDS))
        return check(inside(box, extents(node)), f"{name!r} shows {text_of(node)!r} whole")

    def outcome(expected):
        shown = wait_for(lambda: text_of(status) == expected and expected) or text_of(status)
        check(shown == expected, f"status line reads {shown!r}, expected {expected!r}")
        shown_whole("Status message")

    def shows(name, expected):
        shown = wait_for(lambda: text_of(control[name]) == expected) and expected or text_of(control[name])
        check(shown == expected, f"{name!r} reads {shown!r}, expected {expected!r}")

    def act(name, action="Press"):
        node = control[name]
        actions = node.queryAction()
        actions.doAction([actions.getName(i) for i in range(actions.nActions)].index(action))

    # Driven through AT-SPI actions, as a screen reader user's commands arrive.
    print("-- AT-SPI actions")
    act("Read")
    outcome("Not linked, can't read.")
    act("Link")
    outcome("Linked.")
    act("Detect")
    outcome("Detected.")
    shows("Detected device index", "0")
    control["Value to write"].queryEditableText().setTextContents("BEEF")
    act("Write")
    outcome("Write OK.")
    check(program.calls("DIO_WriteAll")[-1:] == ["DIO_WriteAll 0 BEEF BEEF -> 0"], "BEEF reached the device")
    act("Read")
    outcome("Read OK.")
    shows("Read value", "BEEF BEEF")
    shown_whole("Read value")
    act("Read continuously", "Toggle")
    check(wait_for(lambda: states(control["Read continuously"]).contains(pyatspi.STATE_CHECKED)), "the Read box is checked")
    reads = len(program.calls("DIO_ReadAll"))
    check(wait_for(lambda: len(program.calls("DIO_ReadAll")) > reads + 10), "the device is read continuously")
    act("Read continuously", "Toggle")
    check(wait_for(lambda: not states(control["Read continuously"]).contains(pyatspi.STATE_CHECKED)), "the Read box is cleared")
    # Long sentences still fit.
    program.set_device("device=none\ndetect_error=4294967295")
    act("Detect")
    outcome("Error 4294967295 detecting.")
    screenshot(window_id, "_error")
    shows("Detected device index", "")
    program.set_device("")
    act("Write")
    outcome("Not detected, can't write.")
    act("Unlink")
    outcome("Unlinked.")

    # The keyboard alone: the tab order, Space and Enter on the buttons, Space
    # on the box, typing into the value to write.
    print("-- keyboard")
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id], check=True)

    def focused():
        return next((node.name for node in tree if states(node).contains(pyatspi.STATE_FOCUSED)), None)

    def key(*keys):
        subprocess.run(["xdotool", "key", "--delay", "50", *keys], check=True)

    check(wait_for(lambda: focused() == "Link"), f"the first control has the focus: {focused()!r}")
    for expected in TAB_ORDER[1:] + TAB_ORDER[:1]:
        key("Tab")
        check(wait_for(lambda: focused() == expected), f"Tab moves the focus to {expected!r}")
    key("shift+Tab")
    check(wait_for(lambda: focused() == "Write"), "Shift+Tab moves it back to 'Write'")
    key("Tab")

    # keys, the control that has the focus after them (the last key presses it), the status then
    steps = [
        (["Return"], "Link", "Linked."),
        (["Tab", "space"], "Unlink", "Unlinked."),
        (["shift+Tab", "space"], "Link", "Linked."),
        (["Tab", "Tab", "Return"], "Detect", "Detected."),
        (["Tab", "Tab", "space"], "Read", "Read OK."),
    ]
    for keys, where, expected in steps:
        key(*keys)
        check(wait_for(lambda: focused() == where), f"{' '.join(keys)} ends on {where!r}")
        outcome(expected)
    reads = len(program.calls("DIO_ReadAll"))
    key("Return")
    check(wait_for(lambda: len(program.calls("DIO_ReadAll")) == reads + 1), "Enter on 'Read' reads once more")
    key("Tab", "space")
    check(wait_for(lambda: states(control["Read continuously"]).contains(pyatspi.STATE_CHECKED)), "Space checks the Read box")
    key("space")
    check(wait_for(lambda: not states(control["Read continuously"]).contains(pyatspi.STATE_CHECKED)), "Space clears the Read box")
    key("Tab", "ctrl+a")
    subprocess.run(["xdotool", "type", "--delay", "50", "12ab"], check=True)
    shows("Value to write", "12ab")
    key("Tab", "Return")
    outcome("Write OK.")
    check(program.calls("DIO_WriteAll")[-1:] == ["DIO_WriteAll 0 12AB 12AB -> 0"], "12AB reached the device")
    key("shift+Tab", "shift+Tab", "shift+Tab", "space")
    outcome("Read OK.")
    shows("Read value", "12AB 12AB")

    screenshot(window_id)


with tempfile.TemporaryDirectory() as folder:
    os.chmod(folder, 0o700)
    program = Program(folder)
    try:
        main(program)
    finally:
        program.stop()

finish()
