"""selftest: every verdict against the fault the simulator is told to have, and
none on a healthy loopback, the hint when every line is faulty (group
selftest); usage errors (selftest_usage); its JUnit report read back by
junitparser (selftest_junit); its progress on a terminal, and nothing of it
in a file or a pipe (selftest_progress).
"""
import fcntl
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time

from .common import ARGS, CONTROL_C_EXIT, DEBIAN_PYTHON, HINT, DeviceTest, read_junit, writes

SUMMARY_ALL_GOOD = "32 lines, 36 patterns: 32 good, 0 faulty\n"
# The patterns selftest writes, in order.
PATTERNS = (["0000", "FFFF"] + [f"{1 << b:04X}" for b in range(16)] + [f"{0xFFFF ^ (1 << b):04X}" for b in range(16)]
            + ["5555", "AAAA"])


def report(total, faulty_lines, patterns="36 patterns", tail=""):
    lines = "line" if total == 1 else "lines"
    text = f"{total} {lines}, {patterns}: {total - len(faulty_lines)} good, {len(faulty_lines)} faulty\n"
    return text + "".join(f"{name:<5} {verdict}\n" for name, verdict in faulty_lines) + tail


def every_line_faulty(settle=1):
    """The sentence that ends a report where every judged line is faulty."""
    return (f"Every line is faulty: the outputs may not be wired back to the inputs, or the board may need longer "
            f"than --settle {settle} ms to follow them.")


EVERY_LINE = [f"w{w}_{b}" for w in (0, 1) for b in range(16)]


class SelfTest(DeviceTest):
    """Every verdict from the fault that makes it, and none on a healthy loopback."""

    def test_verdicts(self):
        rows = [
            # name, settings, arguments, status, report
            ("healthy loopback", {}, [], 0, SUMMARY_ALL_GOOD),
            ("healthy loopback, many runs", {}, ["--repeat", "40", "--settle", "0"], 0,
             "32 lines, 36 patterns x 40: 32 good, 0 faulty\n"),
            ("stuck low", {"stuck_low": "0008 0000"}, [], 3, report(32, [("w0_3", "stuck low")])),
            ("stuck high", {"stuck_high": "0000 8000"}, [], 3, report(32, [("w1_15", "stuck high")])),
            ("inverted", {"inverted": "0000 0001"}, [], 3, report(32, [("w1_0", "inverted")])),
            ("bridged, AND", {"bridges": "w1_7+w1_8"}, [], 3,
             report(32, [("w1_7", "bridged with w1_8 (AND)"), ("w1_8", "bridged with w1_7 (AND)")])),
            ("bridged across the words, AND", {"bridges": "w0_2+w1_9"}, [], 3,
             report(32, [("w0_2", "bridged with w1_9 (AND)"), ("w1_9", "bridged with w0_2 (AND)")])),
            ("bridged, OR", {"bridges_or": "w0_0+w0_15"}, [], 3,
             report(32, [("w0_0", "bridged with w0_15 (OR)"), ("w0_15", "bridged with w0_0 (OR)")])),
            # An inverted line of an AND bridge reads the NAND: right only where
            # its own output is high and the other's low (0002, FFFD, AAAA).
            ("wrong otherwise", {"bridges": "w0_1+w0_2", "inverted": "0002 0000"}, [], 3,
             report(32, [("w0_1", "wrong in 33 of 36 patterns, first 0000"),
                         ("w0_2", "bridged with w0_1 (AND)")])),
            ("every fault at once",
             {"stuck_low": "0008 0000", "stuck_high": "0000 8000", "inverted": "0000 0001", "bridges": "w1_7+w1_8",
              "bridges_or": "w0_0+w0_15"}, [], 3,
             report(32, [("w0_0", "bridged with w0_15 (OR)"), ("w0_3", "stuck low"),
                         ("w0_15", "bridged with w0_0 (OR)"), ("w1_0", "inverted"),
                         ("w1_7", "bridged with w1_8 (AND)"), ("w1_8", "bridged with w1_7 (AND)"),
                         ("w1_15", "stuck high")])),
            ("nothing wired back", {"inputs": "0000 0000"}, [], 3,
             report(32, [(line, "stuck low") for line in EVERY_LINE], tail=every_line_faulty() + "\n")),
            # inputs=counter: every read returns the next number, so a line
            # reads differently in two runs of the same pattern.
            ("unstable", {"inputs": "counter"}, ["--repeat", "2", "--lines", "w0_5"], 3,
             report(1, [("w0_5", "unstable, first in pattern 0000")], "36 patterns x 2")),
            ("one run is never unstable", {"inputs": "counter"}, ["--lines", "w0_5"], 3,
             report(1, [("w0_5", "wrong in 15 of 36 patterns, first FFFF")])),
            ("a faulty line not named is not judged", {"stuck_low": "0008 0000"},
             ["--lines", "w0_0-w0_2,w0_4-w1_15"], 0, "31 lines, 36 patterns: 31 good, 0 faulty\n"),
            ("only the named lines", {"stuck_low": "0008 0000", "stuck_high": "0000 8000"},
             ["--lines", "w1_15,w0_3-w0_3"], 3,
             report(2, [("w0_3", "stuck low"), ("w1_15", "stuck high")], tail=every_line_faulty() + "\n")),
            ("settle longer than the device's", {"settle_us": "3000"}, ["--settle", "15"], 0, SUMMARY_ALL_GOOD),
        ]
        for name, settings, arguments, status, text in rows:
            with self.subTest(name):
                device = self.device(**settings)
                self.assertOutcome(device.run("selftest", *arguments), status, text)

    def test_settle_shorter_than_the_device(self):
        # Every read comes before the inputs follow: each shows the pattern
        # before, and no line is judged good.
        device = self.device(settle_us="20000")
        result = device.run("selftest", "--settle", "0")
        self.assertEqual((result.returncode, result.stderr), (3, ""))
        self.assertTrue(result.stdout.startswith("32 lines, 36 patterns: 0 good, 32 faulty\n"), result.stdout)
        self.assertTrue(result.stdout.endswith(f"\n{every_line_faulty(0)}\n"), result.stdout)

    def test_hint_when_every_line_is_faulty(self):
        # The sentence comes when every judged line is faulty, whatever the
        # faults; not when one line is good, nor for a single judged line.
        def stuck_low(lines):
            return [(line, "stuck low") for line in lines]

        hint = every_line_faulty() + "\n"
        rows = [
            # name, settings, arguments, report
            # The inputs follow a write only after a minute: every read of
            # the run, however slow the machine, sees the words before it.
            ("every line the same: the inputs follow long after the 1 ms settle", {"settle_us": "60000000"}, [],
             report(32, stuck_low(EVERY_LINE), tail=hint)),
            ("every line, in two ways", {"inputs": "FFFF 0000"}, [],
             report(32, [(line, "stuck high") for line in EVERY_LINE[:16]] + stuck_low(EVERY_LINE[16:]), tail=hint)),
            ("every named line", {"stuck_low": "FFFF 0000"}, ["--lines", "w0_0-w0_15"],
             report(16, stuck_low(EVERY_LINE[:16]), tail=hint)),
            ("31 of 32 lines", {"stuck_low": "FFF7 FFFF"}, [], report(32, stuck_low(EVERY_LINE[:3] + EVERY_LINE[4:]))),
            ("the one line named", {"stuck_low": "0008 0000"}, ["--lines", "w0_3"], report(1, stuck_low(["w0_3"]))),
            ("the --settle given", {"inputs": "0000 0000"}, ["--settle", "7"],
             report(32, stuck_low(EVERY_LINE), tail=every_line_faulty(7) + "\n")),
        ]
        for name, settings, arguments, text in rows:
            with self.subTest(name):
                device = self.device(**settings)
                self.assertOutcome(device.run("selftest", *arguments), 3, text)

    def test_what_reaches_the_device(self):
        rows = [
            ("once, left low", [], PATTERNS + ["0000"]),
            ("three times, left at 00FF", ["--repeat", "3", "--leave", "ff"], PATTERNS * 3 + ["00FF"]),
        ]
        for name, arguments, written in rows:
            with self.subTest(name):
                device = self.device()
                self.assertEqual(device.run("selftest", *arguments).returncode, 0)
                self.assertEqual([value for _, value in writes(device)], written)
                calls = [c.split(" ")[0] for c in device.calls()]
                # A read after each pattern, none after the last write.
                self.assertEqual(calls, ["ResolveDeviceIndex"] + ["DIO_WriteAll", "DIO_ReadAll"] * (len(written) - 1)
                                 + ["DIO_WriteAll"])

    def test_device_failures(self):
        rows = [
            # name, settings, arguments, sentence, patterns read, last write (the outputs left as asked after a failure)
            ("no device", {"device": "none"}, [], "Error 19 detecting.", 0, None),
            ("a read fails", {"read_error": "5", "read_error_after": "4"}, [], "Error 5 reading.", 4,
             "DIO_WriteAll 0 0000 0000 -> 0"),
            ("a read fails, left at 00FF", {"read_error": "5", "read_error_after": "4"}, ["--leave", "ff"],
             "Error 5 reading.", 4, "DIO_WriteAll 0 00FF 00FF -> 0"),
            ("a write fails", {"write_error": "7", "write_error_after": "3"}, [], "Error 7 writing.", 3,
             "DIO_WriteAll 0 0000 0000 -> 7"),
        ]
        for name, settings, arguments, sentence, read, last_write in rows:
            with self.subTest(name):
                device = self.device(**settings)
                # The report judges no line and says how far the test came.
                report = f"32 lines, 36 patterns: not judged, stopped by an error after {read} of 36 patterns\n"
                self.assertOutcome(device.run("selftest", *arguments), 1, report, sentence + "\n")
                if last_write:
                    self.assertEqual([c for c in device.calls() if c.startswith("DIO_WriteAll")][-1], last_write)


class SelfTestUsage(DeviceTest):
    """Usage errors: one line and the hint, status 2, the library not even loaded."""

    def test_usage_errors(self):
        lines_error = "--lines: not a list of input lines such as w0_0-w0_15,w1_3: "
        rows = [
            ("line of no word", ["--lines", "w2_0"], lines_error + "w2_0"),
            ("line past 15", ["--lines", "w0_16"], lines_error + "w0_16"),
            ("falling range", ["--lines", "w0_3-w0_1"], lines_error + "w0_3-w0_1"),
            ("empty item", ["--lines", "w0_3,"], lines_error + "w0_3,"),
            ("empty list", ["--lines", ""], lines_error),
            ("settle -1", ["--settle", "-1"], "--settle: not a whole number from 0 to 60000: -1"),
            ("settle too long", ["--settle", "60001"], "--settle: not a whole number from 0 to 60000: 60001"),
            ("repeat 0", ["--repeat", "0"], "--repeat: not a whole number from 1 to 100000: 0"),
            ("unknown format", ["--format", "csv"], "--format: csv not in {text,junit}"),
            ("leave not hexadecimal", ["--leave", "xyz"], "'$xyz' is not a valid integer value."),
            ("an argument", ["now"], "The following argument was not expected: now"),
        ]
        for name, arguments, message in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run("selftest", *arguments), 2, "", f"{message}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_report_that_cannot_be_written(self):
        device = self.device()
        path = os.path.join(device.folder, "missing", "report.xml")
        result = device.run("selftest", "--output", path)
        self.assertOutcome(result, 1, "", f"Cannot write to '{path}': No such file or directory.\n")
        self.assertIsNone(device.calls(), "the device library was loaded")


class JUnit(DeviceTest):
    """The JUnit report as a JUnit consumer reads it."""

    def read_back(self, path):
        found = read_junit(path)
        self.assertEqual(found.returncode, 0, found.stderr)
        verified = subprocess.run([DEBIAN_PYTHON, "-m", "junitparser", "verify", path],
                                  capture_output=True, text=True, timeout=60)
        tests, failed, _, suites = json.loads(found.stdout)
        return (tests, failed, suites), verified.returncode

    def test_report(self):
        rows = [
            # name, settings, arguments, status, the lines in the report, {line: [message, type]} of its failures,
            # the suite's properties
            ("healthy", {}, [], 0, EVERY_LINE, {}, {}),
            ("two faults", {"stuck_low": "0008 0000", "bridges": "w1_7+w1_8"}, [], 3, EVERY_LINE,
             {"w0_3": ["stuck low", "stuck low"], "w1_7": ["bridged with w1_8 (AND)", "bridged (AND)"],
              "w1_8": ["bridged with w1_7 (AND)", "bridged (AND)"]}, {}),
            ("named lines only", {"stuck_high": "0000 0004"}, ["--lines", "w1_0-w1_3"], 3,
             [f"w1_{b}" for b in range(4)], {"w1_2": ["stuck high", "stuck high"]}, {}),
            # inputs=counter: w0_5 reads differently in the two runs of 0000.
            ("unstable", {"inputs": "counter"}, ["--repeat", "2", "--lines", "w0_5"], 3, ["w0_5"],
             {"w0_5": ["unstable, first in pattern 0000", "unstable"]}, {}),
            # Every line faulty: the text's closing sentence, as a property.
            ("every line faulty", {"inputs": "0000 0000"}, ["--settle", "2"], 3, EVERY_LINE,
             {line: ["stuck low", "stuck low"] for line in EVERY_LINE}, {"hint": every_line_faulty(2)}),
        ]
        for name, settings, arguments, status, lines, failures, properties in rows:
            with self.subTest(name):
                device = self.device(**settings)
                path = os.path.join(device.folder, "report.xml")
                self.assertOutcome(device.run("selftest", "--format", "junit", "--output", path, *arguments), status)
                (tests, failed, suites), verify_status = self.read_back(path)
                self.assertEqual((tests, failed), (len(lines), len(failures)))
                self.assertEqual(len(suites), 1)
                suite_name, suite_tests, suite_failures, suite_errors, suite_properties, cases = suites[0]
                self.assertEqual((suite_name, suite_tests, suite_failures, suite_errors, suite_properties),
                                 ("selftest", len(lines), len(failures), 0, properties))
                self.assertEqual([case[1] for case in cases], lines)
                for classname, line, results in cases:
                    expected = ([["Failure", failures[line][0], failures[line][1], f"{line}: {failures[line][0]}"]]
                                if line in failures else [])
                    self.assertEqual((classname, results), ("selftest", expected), line)
                # verify: a non-zero status exactly when a test case failed.
                self.assertEqual(verify_status != 0, bool(failures))

    def test_report_on_standard_output(self):
        device = self.device(stuck_low="0008 0000")
        result = device.run("selftest", "--format", "junit")
        self.assertEqual((result.returncode, result.stderr), (3, ""))
        path = os.path.join(device.folder, "stdout.xml")
        with open(path, "w") as f:
            f.write(result.stdout)
        (tests, failed, _), _ = self.read_back(path)
        self.assertEqual((tests, failed), (32, 1))


class Screen:
    """What a terminal shows of what a program writes to it: its rows of text,
    and the row where the cursor is at each carriage return, one for each time
    a line rewritten in place is shown. It knows what a Linux program writes
    and what Wine's console makes of it (cursor moves and erasing, cursor
    shown and hidden); any other escape sequence fails the test that meets it."""

    SEQUENCE = re.compile(r"\x1b\[([?0-9;]*)([A-Za-z@])|\x1b\][^\x07]*\x07|\x1b.|[\x00-\x1f]|[^\x00-\x1f\x1b]+")

    def __init__(self):
        self.rows, self.row, self.column, self.returns = [[]], 0, 0, []

    def line(self, row):
        return "".join(self.rows[row]).rstrip()

    def text(self):
        """The rows shown, without trailing blanks and blank rows."""
        return "\n".join(self.line(r) for r in range(len(self.rows))).rstrip("\n")

    def put(self, char):
        cells = self.rows[self.row]
        cells.extend(" " * (self.column + 1 - len(cells)))
        cells[self.column] = char
        self.column += 1

    def feed(self, text):
        for m in self.SEQUENCE.finditer(text):
            token, final = m.group(0), m.group(2)
            if final:
                params = m.group(1)
                count = int(params) if params.isdigit() else 1
                cells = self.rows[self.row]
                if final == "K" and params in ("", "0"):
                    del cells[self.column:]
                elif final == "C":
                    self.column += count
                elif final == "D":
                    self.column = max(0, self.column - count)
                elif final in "hlm" and params in ("?25", "0", ""):
                    pass  # the cursor shown or hidden, plain text
                else:
                    raise AssertionError(f"unknown sequence on the terminal: {token!r}")
            elif token == "\r":
                self.returns.append(self.line(self.row))
                self.column = 0
            elif token == "\n":
                self.row += 1
                self.rows.extend([] for _ in range(self.row + 1 - len(self.rows)))
            elif token == "\b":
                self.column = max(0, self.column - 1)
            elif token.startswith("\x1b]") or token == "\x07":
                pass  # a window title, a bell
            elif token[0] in "\x1b" or len(token) == 1 and token < " ":
                raise AssertionError(f"unknown control on the terminal: {token!r}")
            else:
                for char in token:
                    self.put(char)


PROGRESS = re.compile(r"selftest: (\d+) of (\d+) passes, (?:(\d+) h (\d\d) min|(\d+) min (\d\d) s|(\d+) s) left")


def seconds_left(match):
    h, hm, m, ms, s = (int(g) if g else 0 for g in match.groups()[2:])
    return h * 3600 + hm * 60 + m * 60 + ms + s


class Progress(DeviceTest):
    """selftest's progress on standard error: shown on a terminal, rewritten in
    place at most a few times a second, and gone before the report; nothing of
    it in a file or a pipe. The terminal is a pseudo-terminal read as a person
    would see it (under Wine, the console that Wine makes of it)."""

    def on_terminal(self, device, arguments, report_too, ctrl_c_after=None):
        """Runs selftest with standard error on a terminal (standard output too
        when report_too, else a pipe); after ctrl_c_after progress lines, types
        Ctrl-C. Returns the status, standard output (None when on the terminal),
        the screen, and the seconds the run took."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
        started = time.monotonic()
        # The terminal is the program's controlling terminal, so that Ctrl-C
        # typed on it interrupts the program as in a shell.
        process = subprocess.Popen(device.command("selftest", *arguments), env=device.environment(),
                                   cwd=device.folder, stdin=slave, stdout=slave if report_too else subprocess.PIPE,
                                   stderr=slave, start_new_session=True,
                                   preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait()))
        screen, data, typed = Screen(), b"", False
        deadline = started + 120
        while time.monotonic() < deadline:
            ready = select.select([master], [], [], 0.05)[0]
            chunk = b""
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # every end of the terminal's other side closed
                    break
            data += chunk
            if chunk:
                # Whole characters only; the rest waits for the next read.
                text = data.decode(errors="ignore") if data[-1] < 0x80 else None
                if text is not None:
                    screen.feed(text)
                    data = b""
            if ctrl_c_after and not typed and sum(map(bool, map(PROGRESS.fullmatch, screen.returns))) >= ctrl_c_after:
                os.write(master, b"\x03")
                typed = True
            if not chunk and process.poll() is not None:
                break
        stdout = None if report_too else process.stdout.read().decode()
        if not report_too:
            process.stdout.close()
        status = process.wait(timeout=20)
        return status, stdout, screen, time.monotonic() - started

    def assertProgress(self, screen, passes, seconds):
        """The progress lines shown: at least one, each a count of passes and
        the time left, the count never going back, at most five a second."""
        shown = [m for m in map(PROGRESS.fullmatch, screen.returns) if m]
        self.assertTrue(shown, f"no progress among {screen.returns}")
        done = [int(m.group(1)) for m in shown]
        self.assertEqual({int(m.group(2)) for m in shown}, {passes})
        self.assertEqual(done, sorted(done))
        self.assertLessEqual(len(shown), 5 * seconds + 1, "rewritten more often than a few times a second")
        # A pass takes 36 settling waits of 1 ms at least: at least half of
        # that for each pass left.
        for m in shown:
            self.assertGreaterEqual(seconds_left(m), (passes - int(m.group(1))) * 0.018, m.group(0))
        return done

    def test_ctrl_c_on_the_terminal(self):
        # The progress, then Ctrl-C typed on the terminal (which a Linux
        # terminal echoes as ^C after the line): the report on standard output
        # and nothing else on the terminal, whether the report goes there too,
        # as in a shell, or to a pipe.
        for report_too in (True, False):
            with self.subTest("report on the terminal" if report_too else "report to a pipe"):
                device = self.device()
                status, stdout, screen, seconds = self.on_terminal(device, ["--repeat", "1000"], report_too,
                                                                   ctrl_c_after=3)
                self.assertEqual(status, CONTROL_C_EXIT & 0xFF if ARGS.emulator else -signal.SIGINT)
                read = len(device.reads())
                done = self.assertProgress(screen, 1000, seconds)
                self.assertLessEqual(done[-1], read // 36)
                report = (f"32 lines, 36 patterns x 1000: 32 good, 0 faulty\ninterrupted after {read // 36} of 1000 "
                          f"passes, {read} of 36000 patterns: judged from the complete passes\n")
                self.assertEqual((stdout, screen.text()), (None, report[:-1]) if report_too else (report, ""))

    def test_cleared_at_the_end(self):
        # 50 passes of 36 ms at least: long enough to be shown. The report to a
        # pipe; what stays on the terminal is nothing.
        device = self.device()
        status, stdout, screen, seconds = self.on_terminal(device, ["--repeat", "50"], False)
        self.assertEqual((status, stdout), (0, "32 lines, 36 patterns x 50: 32 good, 0 faulty\n"))
        self.assertProgress(screen, 50, seconds)
        self.assertEqual(screen.text(), "")

    def test_not_shown_for_a_short_run(self):
        device = self.device()
        status, stdout, screen, _ = self.on_terminal(device, [], False)
        self.assertEqual((status, stdout, screen.text(), screen.returns), (0, SUMMARY_ALL_GOOD, "", []))

    def test_nothing_in_a_file_or_a_pipe(self):
        # The same long run with standard error in a pipe or a file: nothing there.
        for where in ("pipe", "file"):
            with self.subTest(where):
                device = self.device()
                path = os.path.join(device.folder, "stderr.txt")
                with open(path, "w") as errors:
                    result = subprocess.run(device.command("selftest", "--repeat", "50"), env=device.environment(),
                                            cwd=device.folder, capture_output=where == "pipe", timeout=60, text=True,
                                            **({} if where == "pipe" else {"stderr": errors, "stdout": subprocess.PIPE}))
                stderr = result.stderr if where == "pipe" else open(path).read()
                self.assertEqual((result.returncode, result.stdout, stderr),
                                 (0, "32 lines, 36 patterns x 50: 32 good, 0 faulty\n", ""))
