#!/usr/bin/python3
"""The real program, started as a user starts it, under a decorating window manager.

Each case starts the OstrelTest executable given (or a byte-for-byte copy of it
in a folder of its own) in the current X display and D-Bus session, drives it
through AT-SPI and X, and reads the outcome back through AT-SPI, the X server,
the simulated device's log and /proc:

  search     a KavroUSB.dll in the working folder is not loaded: Link says
             "Error 2 loading library." and nothing of it is mapped; named on
             LD_LIBRARY_PATH (".") the same file links, so it is loadable
  title      started under another file name, the application is still named
             OstrelTest: its window class and the error report's caption
  arguments  Qt's own options on the command line change nothing: the window
             opens on this display, captioned MainForm, 249 by 153, its Link
             button captioned Link, its class OstrelTest
  centred    the frame, as the window manager draws it, is centred on the screen
  close      closing the window while it polls a linked device ends the process
             with exit status 0, and no call but the polling reads reaches the
             device after the close

Run it through realprogram.sh, which provides the X server, the window manager
and the D-Bus session.

    realprogram.py <OstrelTest executable> <simulated KavroUSB.dll> [case...]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

from checks import DEADLINE, check, descendants, finish, text_of, wait_for

PROGRAM, SIMULATOR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
CASES = sys.argv[3:] or ["search", "title", "arguments", "centred", "close"]
CLIENT_SIZE = "249x153"


def run(*command):
    return subprocess.run(command, capture_output=True, text=True).stdout


class Program:
    """One run of the program: started in `working` with the simulated device's
    log in `folder`; found on the accessibility bus by its process id."""

    def __init__(self, executable, folder, working, arguments=(), environment=None):
        self.log = os.path.join(folder, "device.log")
        if os.path.exists(self.log):
            os.remove(self.log)
        self.executable = executable
        env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "KAVROSIM_CONTROL", "KAVROSIM_INPUTS", "LD_LIBRARY_PATH"):
            env.pop(name, None)
        env.update({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "XDG_RUNTIME_DIR": folder, "KAVROSIM_LOG": self.log})
        env.update(environment or {})
        self.stderr = open(os.path.join(folder, "stderr"), "w+")
        self.process = subprocess.Popen([executable, *arguments], cwd=working, env=env, stderr=self.stderr)
        self.control = {}
        self.window = None

    def find(self):
        """Finds the window (X) and the controls (AT-SPI); False when they do not appear."""
        def window():
            if self.process.poll() is not None:
                return "ended"
            found = run("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^MainForm$").split()
            return found[0] if found else None
        self.window = wait_for(window)
        if not check(self.window not in (None, "ended"), f"{self.executable} opened a window titled MainForm ({self.window})"):
            self.window = None
            return False

        def application():
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                node = desktop.getChildAtIndex(index)
                if node is not None and node.get_process_id() == self.process.pid:
                    return node
            return None
        self.application = wait_for(application)
        if not check(self.application is not None, "the program is on the accessibility bus"):
            return False
        for node in descendants(self.application):
            if node.name and node.getRole() in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX,
                                                pyatspi.ROLE_TEXT, pyatspi.ROLE_LABEL):
                self.control.setdefault((node.name, node.getRole()), node)
        return True

    def node(self, name, role=pyatspi.ROLE_PUSH_BUTTON):
        return self.control.get((name, role))

    def act(self, name, role=pyatspi.ROLE_PUSH_BUTTON):
        actions = self.node(name, role).queryAction()
        actions.doAction(0)

    def status(self):
        return text_of(self.node("Status message", pyatspi.ROLE_LABEL))

    def outcome(self, command, expected):
        self.act(command)
        shown = wait_for(lambda: self.status() == expected) and expected or self.status()
        return check(shown == expected, f"{command}: the status line reads {shown!r}, expected {expected!r}")

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            return [line.strip() for line in log]

    def maps(self):
        with open(f"/proc/{self.process.pid}/maps") as maps:
            return maps.read()

    def window_class(self):
        """The class part of WM_CLASS."""
        line = run("xprop", "-id", self.window, "WM_CLASS")
        return line.split('"')[-2] if line.count('"') >= 4 else line.strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()


def copy_of_program(folder, name="OstrelTest"):
    """A byte-for-byte copy of the program in an empty folder of its own."""
    place = os.path.join(folder, "program")
    os.makedirs(place, exist_ok=True)
    copy = os.path.join(place, name)
    shutil.copy2(PROGRAM, copy)
    return copy


def planted_folder(folder):
    """A working folder that holds a KavroUSB.dll: the simulated device library."""
    working = os.path.join(folder, "working")
    os.makedirs(working, exist_ok=True)
    shutil.copy2(SIMULATOR, os.path.join(working, "KavroUSB.dll"))
    return working


def case_search(folder, installed):
    """The working folder is never searched; the planted file is loadable."""
    executable = PROGRAM if installed else copy_of_program(folder)
    beside = os.path.join(os.path.dirname(executable), "KavroUSB.dll")
    if not check(not os.path.exists(beside), f"no KavroUSB.dll beside {executable}"):
        return
    working = planted_folder(folder)
    planted = os.path.join(working, "KavroUSB.dll")
    for library_path, expected in ((None, "Error 2 loading library."), (".", "Linked.")):
        environment = {"LD_LIBRARY_PATH": library_path} if library_path else {}
        program = Program(executable, folder, working, environment=environment)
        try:
            if not program.find():
                continue
            where = f"started in a folder holding KavroUSB.dll, LD_LIBRARY_PATH {library_path or 'unset'}"
            program.outcome("Link", expected)
            loaded = planted in program.maps()
            check(loaded == (expected == "Linked."), f"{where}: the planted file is {'' if loaded else 'not '}mapped")
            if expected != "Linked.":
                program.act("Detect")
                wait_for(lambda: program.status() == "Not linked, can't detect.")
                check(program.calls() == [], f"{where}: no call reached the planted library: {program.calls()}")
        finally:
            program.stop()


def case_title(folder):
    """Under another file name the application is still named OstrelTest."""
    executable = copy_of_program(folder, "renamed-program")
    shutil.copy2(SIMULATOR, os.path.join(os.path.dirname(executable), "KavroUSB.dll"))
    program = Program(executable, folder, folder)
    try:
        if not program.find():
            return
        check(program.application.name == "OstrelTest", f"the application's name is {program.application.name!r}")
        check(program.window_class() == "OstrelTest", f"the window class is {program.window_class()!r}")
        program.outcome("Link", "Linked.")
        program.outcome("Detect", "Detected.")
        program.node("Value to write", pyatspi.ROLE_TEXT).queryEditableText().setTextContents("zz")
        program.act("Write")
        def report():
            windows = run("xdotool", "search", "--onlyvisible", "--pid", str(program.process.pid), "--name", ".").split()
            return [window for window in windows if window != program.window]
        report = wait_for(report)
        caption = run("xdotool", "getwindowname", report[0]).strip() if report else None
        check(caption == "OstrelTest", f"the error report is captioned {caption!r}")
        if report:
            subprocess.run(["xdotool", "windowactivate", "--sync", report[0], "key", "Return"], capture_output=True)
    finally:
        program.stop()


def case_arguments(folder):
    """Qt's own options on the command line change nothing."""
    executable = copy_of_program(folder)
    shutil.copy2(SIMULATOR, os.path.join(os.path.dirname(executable), "KavroUSB.dll"))
    style = os.path.join(folder, "style.qss")
    with open(style, "w") as sheet:
        sheet.write('QPushButton#LinkButton { qproperty-text: "Hijacked"; }\n')
    arguments = ["-qwindowtitle", "Hijacked", "-qwindowgeometry", "600x400+0+0", "-stylesheet", style,
                 "-reverse", "-name", "Hijacked", "-platform", "offscreen"]
    program = Program(executable, folder, folder, arguments)
    try:
        if not program.find():
            return
        geometry = run("xdotool", "getwindowgeometry", program.window)
        size = next((line.split()[-1] for line in geometry.splitlines() if "Geometry:" in line), None)
        check(size == CLIENT_SIZE, f"with {' '.join(arguments)}: the client area is {size}")
        check(program.node("Link") is not None, "the Link button is captioned Link")
        check(program.window_class() == "OstrelTest", f"the window class is {program.window_class()!r}")
        link = program.node("Link") or program.node("Hijacked")
        if link:
            frame = program.application.getChildAtIndex(0).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            box = link.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            check((box.x - frame.x, box.y - frame.y) == (8, 8), f"the Link button is at {(box.x - frame.x, box.y - frame.y)} (left to right)")
    finally:
        program.stop()


def frame_of(window):
    """The outermost window the window manager put around the window: its place
    and size with its border, as the user sees it."""
    root = run("xwininfo", "-root").split("Window id: ")[1].split()[0]
    frame = window
    while True:
        parent = run("xwininfo", "-children", "-id", frame).split("Parent window id: ")[1].split()[0]
        if parent == root:
            break
        frame = parent
    info = run("xwininfo", "-id", frame)

    def value(label):
        return int(info.split(label + ":")[1].split()[0])
    border = value("Border width")
    # xwininfo gives the outer corner, border included.
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
            value("Width") + 2 * border, value("Height") + 2 * border), frame != window


def case_centred(folder):
    executable = copy_of_program(folder)
    program = Program(executable, folder, folder)
    try:
        if not program.find():
            return
        width, height = (int(v) for v in run("xdotool", "getdisplaygeometry").split())

        def placed():
            (x, y, w, h), framed = frame_of(program.window)
            return framed and h > 153 and (x, y, w, h)
        box = wait_for(placed, 5) or frame_of(program.window)[0]
        x, y, w, h = box
        check(h > 153, f"the window manager framed the window: {w}x{h}")
        time.sleep(0.5)  # a move after the window manager framed it would show now
        x, y, w, h = frame_of(program.window)[0]
        offset = (2 * x + w - width, 2 * y + h - height)  # twice the distance of the centres
        check(abs(offset[0]) <= 2 and abs(offset[1]) <= 2,
              f"the frame {w}x{h}+{x}+{y} is centred on the {width}x{height} screen (off by {offset[0] / 2},{offset[1] / 2})")
    finally:
        program.stop()


def case_close(folder):
    executable = copy_of_program(folder)
    shutil.copy2(SIMULATOR, os.path.join(os.path.dirname(executable), "KavroUSB.dll"))
    program = Program(executable, folder, folder)
    try:
        if not program.find():
            return
        program.outcome("Link", "Linked.")
        program.outcome("Detect", "Detected.")
        program.act("Read continuously", pyatspi.ROLE_CHECK_BOX)
        reads = len(program.calls())
        check(wait_for(lambda: len(program.calls()) > reads + 50), "the device is polled")
        before = len(program.calls())
        # The window manager's close (Alt+F4, bound to f.delete): WM_DELETE_WINDOW.
        subprocess.run(["xdotool", "mousemove", "--window", program.window, "120", "60"], check=True)
        subprocess.run(["xdotool", "key", "alt+F4"], check=True)
        try:
            status = program.process.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"closing the window ended the process with exit status {status}")
        after = program.calls()[before:]
        others = [line for line in after if not line.startswith("DIO_ReadAll 0 -> 0")]
        check(not others, f"after the close only polling reads reached the device ({len(after)}), nothing else: {others}")
    finally:
        program.stop()


with tempfile.TemporaryDirectory() as top:
    os.chmod(top, 0o700)
    installed = "--installed" in CASES
    for case in [case for case in CASES if case != "--installed"]:
        print(f"-- {case}", flush=True)
        folder = os.path.join(top, case)
        os.makedirs(folder)
        if case == "search":
            case_search(folder, installed)
        else:
            globals()["case_" + case](folder)

finish()
