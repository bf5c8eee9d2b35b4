#!/usr/bin/python3
"""ostreltest-cli as a bench instrument, through the real executable against the
simulated device library beside it: selftest's verdicts against the faults the
simulator is told to have, its report read back by a JUnit consumer, and play's
timed writes and recording, with the library's log as the witness.

    selftest.py --cli build/default/bin/ostreltest-cli GROUP...

For a Windows build under Wine, add --emulator wine: the interrupt group then
sends SIGINT only, which Wine hands to the program as the console's Ctrl-C. GROUP is selftest, selftest_usage, junit, play, play_usage, record
or interrupt. Every row of a table runs as a subtest named after it.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import unittest

# The Device fixture, the trace and pattern files' helpers, sigrok's and
# junitparser's reading come from common.py.
import common as cli_check
DeviceTest, HINT = cli_check.DeviceTest, cli_check.HINT
collapse, parse_record_csv, write_pattern = cli_check.collapse, cli_check.parse_record_csv, cli_check.write_pattern

WRITE_LOG = re.compile(r"^(?:(\d+) )?DIO_WriteAll \d+ ([0-9A-F]{4}) ([0-9A-F]{4}) -> (\d+)$")
SUMMARY_ALL_GOOD = "32 lines, 36 patterns: 32 good, 0 faulty\n"
# The patterns selftest writes, in order.
PATTERNS = (["0000", "FFFF"] + [f"{1 << b:04X}" for b in range(16)] + [f"{0xFFFF ^ (1 << b):04X}" for b in range(16)]
            + ["5555", "AAAA"])


def writes(device):
    """(time in us or None, value) of every successful write, in order."""
    found = []
    for line in device.calls() or []:
        m = WRITE_LOG.match(line)
        if m and m.group(4) == "0":
            assert m.group(2) == m.group(3), f"words differ: {line}"
            found.append((int(m.group(1)) if m.group(1) else None, m.group(2)))
    return found


# play's closing line when a step was written more than 1 ms after its due time.
LATENESS = re.compile(r"play: (\d+) of (\d+) steps written late, the latest by (\d+\.\d) ms\n")
# What play may say on standard error when it succeeds: nothing, or how late it was.
PLAYED = re.compile(f"(?:{LATENESS.pattern})?")


def lateness(written, steps):
    """Each write's lateness in microseconds: its time in the log less its step's
    due time, both from the play's start. The start on the log's clock is taken
    as the earliest write's time less its due time, so the least late write is
    at 0. written is writes(device), one for each of steps (time in ms, value)."""
    start = min(at - steps[k][0] * 1000 for k, (at, _) in enumerate(written))
    return [at - start - steps[k][0] * 1000 for k, (at, _) in enumerate(written)]


def overrun(written, steps):
    """How much longer than its pattern the play took, in microseconds, from the
    first write to the last. A machine too busy to keep up with the pattern
    (a load of 15 on two cores can make a 3 ms write take 70 ms) leaves every
    step later than the one before, however they are scheduled."""
    return (written[-1][0] - written[0][0]) - (steps[-1][0] - steps[0][0]) * 1000


def report(total, faulty_lines, patterns="36 patterns"):
    lines = "line" if total == 1 else "lines"
    text = f"{total} {lines}, {patterns}: {total - len(faulty_lines)} good, {len(faulty_lines)} faulty\n"
    return text + "".join(f"{name:<5} {verdict}\n" for name, verdict in faulty_lines)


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
             report(32, [(f"w{w}_{b}", "stuck low") for w in (0, 1) for b in range(16)])),
            # inputs=counter: every read returns the next number, so a line
            # reads differently in two runs of the same pattern.
            ("unstable", {"inputs": "counter"}, ["--repeat", "2", "--lines", "w0_5"], 3,
             report(1, [("w0_5", "unstable, first in pattern 0000")], "36 patterns x 2")),
            ("one run is never unstable", {"inputs": "counter"}, ["--lines", "w0_5"], 3,
             report(1, [("w0_5", "wrong in 15 of 36 patterns, first FFFF")])),
            ("a faulty line not named is not judged", {"stuck_low": "0008 0000"},
             ["--lines", "w0_0-w0_2,w0_4-w1_15"], 0, "31 lines, 36 patterns: 31 good, 0 faulty\n"),
            ("only the named lines", {"stuck_low": "0008 0000", "stuck_high": "0000 8000"},
             ["--lines", "w1_15,w0_3-w0_3"], 3, report(2, [("w0_3", "stuck low"), ("w1_15", "stuck high")])),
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
        found = cli_check.read_junit(path)
        self.assertEqual(found.returncode, 0, found.stderr)
        verified = subprocess.run([cli_check.DEBIAN_PYTHON, "-m", "junitparser", "verify", path],
                                  capture_output=True, text=True, timeout=60)
        tests, failed, _, suites = json.loads(found.stdout)
        return (tests, failed, suites), verified.returncode

    def test_report(self):
        every_line = [f"w{w}_{b}" for w in (0, 1) for b in range(16)]
        rows = [
            # name, settings, arguments, status, the lines in the report, {line: [message, type]} of its failures
            ("healthy", {}, [], 0, every_line, {}),
            ("two faults", {"stuck_low": "0008 0000", "bridges": "w1_7+w1_8"}, [], 3, every_line,
             {"w0_3": ["stuck low", "stuck low"], "w1_7": ["bridged with w1_8 (AND)", "bridged (AND)"],
              "w1_8": ["bridged with w1_7 (AND)", "bridged (AND)"]}),
            ("named lines only", {"stuck_high": "0000 0004"}, ["--lines", "w1_0-w1_3"], 3,
             [f"w1_{b}" for b in range(4)], {"w1_2": ["stuck high", "stuck high"]}),
            # inputs=counter: w0_5 reads differently in the two runs of 0000.
            ("unstable", {"inputs": "counter"}, ["--repeat", "2", "--lines", "w0_5"], 3, ["w0_5"],
             {"w0_5": ["unstable, first in pattern 0000", "unstable"]}),
        ]
        for name, settings, arguments, status, lines, failures in rows:
            with self.subTest(name):
                device = self.device(**settings)
                path = os.path.join(device.folder, "report.xml")
                self.assertOutcome(device.run("selftest", "--format", "junit", "--output", path, *arguments), status)
                (tests, failed, suites), verify_status = self.read_back(path)
                self.assertEqual((tests, failed), (len(lines), len(failures)))
                self.assertEqual(len(suites), 1)
                suite_name, suite_tests, suite_failures, suite_errors, cases = suites[0]
                self.assertEqual((suite_name, suite_tests, suite_failures, suite_errors),
                                 ("selftest", len(lines), len(failures), 0))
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


def logged_samples(device):
    """(out, word0, word1) of every read in the log, out being the value last written before it."""
    samples, out = [], None
    for line in device.calls():
        m = WRITE_LOG.match(line)
        if m:
            out = m.group(2)
            continue
        m = READ_LOG.match(line.split(" ", 1)[1] if line[0].isdigit() else line)
        if m:
            samples.append((out, *m.groups()))
    return samples


READ_LOG = cli_check.READ_LOG

class PlayTest(DeviceTest):
    def assertPlayed(self, result):
        """Status 0, nothing on standard output, and on standard error nothing
        or the line saying how late steps were (a busy machine makes some late)."""
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertTrue(PLAYED.fullmatch(result.stderr), f"standard error: {result.stderr!r}")


class Play(PlayTest):
    """play: the steps of the file, in order, at their due times."""

    def play(self, steps, *arguments, timeout=60, **settings):
        device = self.device(log_time="1", **settings)
        result = device.run("play", write_pattern(device, steps), *arguments, timeout=timeout)
        return device, result

    def test_steps_in_order(self):
        # Steps 60 ms apart: even on a busy machine no tick comes so late that
        # it passes a step over.
        steps = [(0, "1"), (60, "00ff"), (120, "ABCD"), (180, "0")]
        values = ["0001", "00FF", "ABCD", "0000"]
        rows = [
            ("once", [], values),
            ("three times", ["--repeat", "3", "--period", "240"], values * 3),
            ("comments and blank lines", [], values),
        ]
        for name, arguments, expected in rows:
            with self.subTest(name):
                text = cli_check.steps_text(steps)
                if name.startswith("comments"):
                    text = "# a pattern\n\n" + text.replace("\n", "   # step\n", 1) + "\n\n"
                device, result = self.play(text, *arguments)
                self.assertPlayed(result)
                self.assertEqual([v for _, v in writes(device)], expected)
                self.assertEqual(device.reads(), [], "play without --record reads nothing")

    def test_standard_input(self):
        device = self.device()
        process = subprocess.run(device.command("play", "-"), input="0 12\n30 34\n", env=device.environment(),
                                 cwd=device.folder, capture_output=True, text=True, timeout=60)
        self.assertPlayed(process)
        self.assertEqual([v for _, v in writes(device)], ["0012", "0034"])

    def test_due_times_do_not_drift(self):
        # Each write takes 3 ms, so ticks are missed; the steps stay on their
        # absolute times all the same. Times are from the simulator's log,
        # counted from the first write (due at 0).
        steps = [(t, f"{t // 10:04X}") for t in range(0, 1001, 10)]
        device, result = self.play(steps, latency_us="3000")
        self.assertPlayed(result)
        written = writes(device)
        indexes = [int(v, 16) for _, v in written]
        self.assertEqual(indexes, list(range(len(steps))), "steps missing, repeated or out of order")
        # A busy machine makes a few writes late, but the last twenty steps
        # are, as most steps are, hardly later than the first twenty: no
        # lateness has added up (3 ms a step would be 300 ms by the end).
        if overrun(written, steps) > 500000:
            self.skipTest(f"the machine could not keep up: the 1 s pattern took {overrun(written, steps) + 1000000} us")
        late = lateness(written, steps)
        first, last = statistics.median(late[:20]), statistics.median(late[-20:])
        self.assertLess(last - first, 20000, f"the schedule drifted: {first} us late at first, {last} us at the end")

    def test_the_first_period_starts_at_once(self):
        # Two plays a second apart: the first step of the first play comes
        # right after the device is found, a whole period before that of the
        # second (not a period after the start).
        device, result = self.play([(0, "1"), (10, "2")], "--repeat", "2", "--period", "1000")
        self.assertPlayed(result)
        written = writes(device)
        self.assertEqual([v for _, v in written], ["0001", "0002"] * 2)
        found = int(next(line for line in device.calls() if "ResolveDeviceIndex" in line).split(" ")[0])
        first, second = written[0][0] - found, written[2][0] - written[0][0]
        self.assertLess(first, second / 2, f"the first play began {first} us after the device was found")

    def test_a_slow_device_delays_steps_and_drops_none(self):
        # 1000 steps 2 ms apart. For a moment every write takes 30 ms: the
        # steps that fall due meanwhile are written late, each once and in
        # order, play says how many were late and by how much at most, and the
        # steps after them are back on their own times.
        steps = [(2 * k, f"{k:04X}") for k in range(1000)]
        for name, arguments in (("without a recording", []), ("recorded", ["--record", "record.csv"])):
            with self.subTest(name):
                device = self.device(log_time="1")
                process = self.start(device, "play", write_pattern(device, steps), *arguments)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and len(writes(device)) < 50:
                    time.sleep(0.01)
                device.set_control("latency_us=30000\n")
                time.sleep(0.2)
                device.set_control("")
                stdout, stderr = process.communicate(timeout=60)
                self.assertEqual((process.returncode, stdout), (0, ""))
                written = writes(device)
                self.assertEqual([v for _, v in written], [v for _, v in steps], "steps missing or out of order")
                said = LATENESS.fullmatch(stderr)
                self.assertTrue(said, f"no line about late steps: {stderr!r}")
                count, total, latest = int(said.group(1)), int(said.group(2)), float(said.group(3))
                # The step due just after a slow write began waits for it.
                self.assertEqual(total, len(steps))
                self.assertTrue(1 <= count <= total and latest >= 25, stderr)
                if arguments:
                    # A read follows every write: the recording shows every step.
                    with open(os.path.join(device.folder, "record.csv")) as f:
                        recorded = parse_record_csv(f.read())
                    self.assertEqual(collapse([out for _, (out, _, _) in recorded]), [v for _, v in steps])
                with self.subTest("back on time"):
                    # The last 200 steps, long after the slow moment, unless the
                    # machine could not keep up with the pattern at all.
                    if overrun(written, steps) > 1000000:
                        self.skipTest(f"the machine could not keep up: {overrun(written, steps)} us over the pattern")
                    late = lateness(written, steps)
                    settled = statistics.median(late[-200:])
                    self.assertLess(settled, max(late) / 2, f"still {settled} us late at the end, {max(late)} at most")

    def test_a_write_that_fails_ends_play(self):
        device, result = self.play([(0, "1"), (60, "2"), (120, "3"), (180, "4")], write_error="5",
                                   write_error_after="2")
        self.assertOutcome(result, 1, "", "Error 5 writing.\n")
        self.assertEqual([v for _, v in writes(device)], ["0001", "0002"])


class PlayUsage(PlayTest):
    """A bad pattern file, or bad options: status 2 and no device call."""

    def test_bad_pattern_files(self):
        # The message follows the file's name: ":LINE: what is wrong", or ": no steps".
        rows = [
            ("one field", "0 1\n10\n", ":2: expected TIME VALUE, found 1 fields"),
            ("three fields", "0 1\n10 2 3\n", ":2: expected TIME VALUE, found 3 fields"),
            ("negative time", "-1 1\n", ":1: TIME is not a whole number of milliseconds from 0 to 2147483647: -1"),
            ("fractional time", "0 1\n1.5 2\n",
             ":2: TIME is not a whole number of milliseconds from 0 to 2147483647: 1.5"),
            ("time too large", "2147483648 1\n",
             ":1: TIME is not a whole number of milliseconds from 0 to 2147483647: 2147483648"),
            ("time not rising", "0 1\n# same time\n0 2\n", ":3: TIME 0 is not after 0, the time of the step before"),
            ("time falling", "0 1\n20 2\n10 3\n", ":3: TIME 10 is not after 20, the time of the step before"),
            ("value not hexadecimal", "0 1\n10 xyz\n", ":2: '$xyz' is not a valid integer value."),
            ("value with 0x", "0 0x12\n", ":1: '$0x12' is not a valid integer value."),
            ("value of 33 bits", "0 1FFFFFFFF\n", ":1: '$1FFFFFFFF' is not a valid integer value."),
            ("a bad line after good ones", "0 1\n10 2\n20 3\n30 G\n", ":4: '$G' is not a valid integer value."),
            ("empty file", "", ": no steps"),
            ("only comments", "# nothing\n\n  # here\n", ": no steps"),
        ]
        for name, text, message in rows:
            with self.subTest(name):
                device = self.device()
                path = write_pattern(device, text)
                self.assertOutcome(device.run("play", path), 2, "", f"{path}{message}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_usage_errors(self):
        rows = [
            ("no file", [], "FILE is required"),
            ("repeat without a period", ["P", "--repeat", "2"], "--repeat other than 1 needs --period"),
            ("endless without a period", ["P", "--repeat", "0"], "--repeat other than 1 needs --period"),
            ("period not longer than the last step", ["P", "--repeat", "2", "--period", "30"],
             "--period: 30 is not longer than the last step's time, 30"),
            ("period 0", ["P", "--repeat", "2", "--period", "0"],
             "--period: not a whole number from 1 to 2147483647: 0"),
            ("more plays than can be counted", ["P", "--repeat", "18446744073709551615", "--period", "31"],
             "--repeat: 18446744073709551615 plays are more than can be counted; use 0 to play until interrupted"),
            ("repeat -1", ["P", "--repeat", "-1"], "--repeat: not a whole number from 0 to 18446744073709551615: -1"),
            ("format without a record", ["P", "--format", "vcd"], "--format requires --record"),
            ("unknown format", ["P", "--record", "r", "--format", "text"], "--format: text not in {csv,vcd}"),
        ]
        for name, arguments, message in rows:
            with self.subTest(name):
                device = self.device()
                path = write_pattern(device, "0 1\n30 2\n")
                arguments = [path if a == "P" else a for a in arguments]
                self.assertOutcome(device.run("play", *arguments), 2, "", f"{message}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_files_that_cannot_be_used(self):
        device = self.device()
        self.assertOutcome(device.run("play", "missing.txt"), 1, "",
                           "Cannot read 'missing.txt': No such file or directory.\n")
        pattern = write_pattern(device, "0 1\n")
        record = os.path.join(device.folder, "missing", "record.csv")
        self.assertOutcome(device.run("play", pattern, "--record", record), 1, "",
                           f"Cannot write to '{record}': No such file or directory.\n")
        self.assertIsNone(device.calls(), "the device library was loaded")


class Record(PlayTest):
    """--record: every tick's inputs beside the value written, read back by sigrok-cli for VCD."""

    STEPS = [(0, "0001"), (20, "8000"), (40, "FFFF"), (60, "5A5A"), (80, "0000")]

    def assertPlayedInOrder(self, outputs, steps):
        # Every step, once and in order, however late a tick comes.
        self.assertEqual(outputs, steps, "steps missing or out of order")

    def record(self, fmt, *arguments, steps=STEPS, **settings):
        device = self.device(**settings)
        pattern = write_pattern(device, steps)
        path = os.path.join(device.folder, "record." + fmt)
        self.assertPlayed(device.run("play", pattern, "--record", path, "--format", fmt, *arguments))
        with open(path) as f:
            return device, path, f.read()

    def test_csv(self):
        rows = [
            ("healthy loopback", {}),
            ("a stuck line and a bridge", {"stuck_high": "0000 0100", "bridges": "w0_0+w0_15"}),
            ("fixed inputs", {"inputs": "1234 5678"}),
        ]
        for name, settings in rows:
            with self.subTest(name):
                device, _, text = self.record("csv", "--repeat", "2", "--period", "100", **settings)
                rows_read = parse_record_csv(text)
                # One row per read, with the value last written beside it.
                self.assertEqual([words for _, words in rows_read], logged_samples(device))
                times = [t for t, _ in rows_read]
                self.assertEqual(times, sorted(set(times)), "time stamps do not grow")
                self.assertPlayedInOrder(collapse([out for _, (out, _, _) in rows_read]),
                                         [v for _, v in self.STEPS] * 2)
                # The recording lasts to the end of the last period.
                self.assertGreaterEqual(times[-1], 199000 - 1000)

    def test_times_count_from_the_start(self):
        # The first step is due 50 ms after the start, and a timer never fires
        # early: its sample is stamped 50 ms or later, not at 0.
        for fmt in ("csv", "vcd"):
            with self.subTest(fmt):
                _, _, text = self.record(fmt, steps=[(50, "0001"), (60, "0002")])
                samples = parse_record_csv(text) if fmt == "csv" else cli_check.parse_record_vcd(text)[0]
                self.assertEqual(samples[0][1][0], "0001")
                self.assertGreaterEqual(samples[0][0], 50000, "the first sample is not stamped from the start")

    def test_vcd_read_back_by_sigrok(self):
        device, path, text = self.record("vcd", stuck_low="0000 0001")
        channels, rows = cli_check.sigrok_words(path, cli_check.RECORD_WORDS)
        self.assertEqual(channels, [f"out_{b}" for b in range(16)] + [f"w{w}_{b}" for w in (0, 1) for b in range(16)])
        samples = logged_samples(device)
        self.assertEqual(collapse(rows), collapse(samples))
        self.assertPlayedInOrder(collapse([r[0] for r in rows]), [v for _, v in self.STEPS])
        self.assertTrue(any(r[2] != r[0] for r in rows), "the stuck line shows nowhere")


# Windows' status of a console program that Ctrl-C ends, STATUS_CONTROL_C_EXIT;
# Wine passes on its low 8 bits as the process's exit status.
CONTROL_C_EXIT = 0xC000013A


class Interrupt(DeviceTest):
    """SIGINT or SIGTERM during an endless play: a complete recording, status 0;
    during selftest: a report that judges nothing, the outputs left, the signal's
    status. Under Wine, SIGINT is the console's Ctrl-C; SIGTERM has no Windows
    counterpart."""

    def signals(self):
        return (signal.SIGINT,) if cli_check.ARGS.emulator else (signal.SIGINT, signal.SIGTERM)

    def test_stop_requests(self):
        for sig in self.signals():
            for fmt in ("csv", "vcd"):
                with self.subTest(f"{sig.name}, {fmt}"):
                    device = self.device()
                    pattern = write_pattern(device, "0 1\n5 2\n")
                    path = os.path.join(device.folder, "record." + fmt)
                    process = self.start(device, "play", pattern, "--repeat", "0", "--period", "10", "--record",
                                         path, "--format", fmt)
                    # Samples reach the file while play runs (it flushes at
                    # least once a second); stop it once forty have.
                    marker = "#" if fmt == "vcd" else "\n"
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and cli_check.written(path).count(marker) < 40:
                        time.sleep(0.05)
                    self.assertGreaterEqual(cli_check.written(path).count(marker), 40,
                                            "samples not recorded while play ran")
                    text = self.stop(process, sig, path, PLAYED)
                    samples = logged_samples(device)
                    if fmt == "csv":
                        self.assertEqual([words for _, words in parse_record_csv(text)], samples)
                    else:
                        rows = cli_check.sigrok_words(path, cli_check.RECORD_WORDS)[1]
                        self.assertEqual(collapse(rows), collapse(samples))

    def test_selftest_stops_before_the_next_pattern(self):
        # The request comes while a pattern settles (300 ms from each write to
        # its read), or inside the device's calls (each takes 150 ms), and the
        # test goes no further than the pattern it is at.
        ways = [("settling", ["--settle", "300"], {}), ("in a device call", ["--settle", "0"], {"latency_us": "150000"})]
        rows = [(way, sig, fmt) for way in ways for sig in self.signals() for fmt in ("text", "junit")]
        for (way, settle, settings), sig, fmt in rows:
            with self.subTest(f"{way}, {sig.name}, {fmt}"):
                device = self.device(**settings)
                path = os.path.join(device.folder, "report.xml")
                arguments = ["--format", fmt, "--output", path] if fmt == "junit" else []
                process = self.start(device, "selftest", *settle, "--leave", "5a", *arguments)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and len(writes(device)) < 3:
                    time.sleep(0.02)
                process.send_signal(sig)
                stdout, stderr = process.communicate(timeout=20)
                # Ended by the signal, as a shell reports it (128 + the signal's
                # number); on Windows as Ctrl-C ends a console program.
                ended = CONTROL_C_EXIT & 0xFF if cli_check.ARGS.emulator else -sig
                self.assertEqual((process.returncode, stderr), (ended, ""))
                read = len(device.reads())
                written = [value for _, value in writes(device)]
                # The pattern that was settling is written, not read; then the outputs are left.
                self.assertIn(written[:-1], (PATTERNS[:read], PATTERNS[:read + 1]))
                self.assertEqual(written[-1], "005A")
                self.assertTrue(2 <= read < len(PATTERNS), f"{read} patterns read")
                progress = f"interrupted after {read} of 36 patterns"
                if fmt == "text":
                    self.assertEqual(stdout, f"32 lines, 36 patterns: not judged, {progress}\n")
                    continue
                self.assertEqual(stdout, "")
                found = cli_check.read_junit(path)
                self.assertEqual(found.returncode, 0, found.stderr)
                tests, failures, errors, suites = json.loads(found.stdout)
                self.assertEqual((tests, failures, errors), (32, 0, 32))
                for _, line, results in suites[0][-1]:
                    self.assertEqual(results, [["Error", progress, "interrupted", f"not judged, {progress}"]], line)


GROUPS = {"selftest": SelfTest, "selftest_usage": SelfTestUsage, "junit": JUnit, "play": Play, "play_usage": PlayUsage,
          "record": Record, "interrupt": Interrupt}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--emulator", default="", help="a command to run the program with, such as wine")
    parser.add_argument("groups", nargs="+", choices=sorted(GROUPS))
    args = parser.parse_args()
    args.cli = os.path.abspath(args.cli)
    args.emulator = args.emulator.split()
    cli_check.ARGS = args
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[g]) for g in args.groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
