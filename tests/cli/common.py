#!/usr/bin/python3
"""ostreltest-cli as a script meets it: the real executable against the simulated
device library beside it, configured by KAVROSIM_* and its control file, with the
library's log as the witness of what reached the device.

    common.py --cli build/default/bin/ostreltest-cli --fixtures build/default/tests/fixtures \
                 [--manual cli/ostreltest-cli.1] GROUP...

For a Windows build under Wine, add --emulator wine --fixture-suffix .dll
--missing-code 126 --not-library-code 193 (the interrupt, manual and binary
groups are Linux-only).

GROUP is commands, usage, watch, vcd, interrupt, manual, binary or fault (the fault group needs
sigrok-cli and Debian's python3-junitparser). Every row of a table
runs as a subtest named after it, so a failure names its row.
"""
import argparse
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from xml.etree import ElementTree

ARGS = None
HINT = "Run with --help for more information."
SAMPLE_TEXT = re.compile(r"^(\d+)\.(\d{6}) ([0-9A-F]{4}) ([0-9A-F]{4})$")
SAMPLE_CSV = re.compile(r"^(\d+),([0-9A-F]{4}),([0-9A-F]{4})$")
READ_LOG = re.compile(r"^DIO_ReadAll \d+ -> 0 ([0-9A-F]{4}) ([0-9A-F]{4})$")


class Device:
    """A folder with the program and a device library beside it, the simulated
    one unless another file is named, and the simulator's settings and log."""

    def __init__(self, library=None):
        self.folder = tempfile.mkdtemp(prefix="ostreltest-cli-")
        self.program = os.path.join(self.folder, os.path.basename(ARGS.cli))
        shutil.copy2(ARGS.cli, self.program)
        source = os.path.join(os.path.dirname(ARGS.cli), "KavroUSB.dll") if library is None else library
        if source:
            shutil.copy2(source, os.path.join(self.folder, "KavroUSB.dll"))
        self.log = os.path.join(self.folder, "device.log")
        self.control = os.path.join(self.folder, "device.control")
        self.settings = {}

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_") and k != "LD_LIBRARY_PATH"}
        env["KAVROSIM_LOG"] = self.log
        env["KAVROSIM_CONTROL"] = self.control
        for key, value in self.settings.items():
            env["KAVROSIM_" + key.upper()] = value
        return env

    def command(self, *arguments):
        return ARGS.emulator + [self.program, *arguments]

    def run(self, *arguments, timeout=30, cwd=None):
        return subprocess.run(self.command(*arguments), env=self.environment(), cwd=cwd or self.folder,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, *arguments):
        return subprocess.Popen(self.command(*arguments), env=self.environment(), cwd=self.folder,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def set_control(self, text):
        # Written aside and renamed, so the library never reads half a file.
        with open(self.control + ".new", "w") as f:
            f.write(text)
        os.replace(self.control + ".new", self.control)

    def calls(self):
        if not os.path.exists(self.log):
            return None
        with open(self.log) as f:
            return f.read().splitlines()

    def reads(self):
        """The words of every successful read, in order."""
        return [tuple(m.groups()) for m in map(READ_LOG.match, self.calls() or []) if m]


# The commands that link and detect first: each stops with the same sentence when that fails.
EVERY_COMMAND = ["detect", "read", "write 1", "watch --count 5"]


class DeviceTest(unittest.TestCase):
    def device(self, library=None, **settings):
        device = Device(library)
        device.settings.update(settings)
        self.addCleanup(device.close)
        return device

    def run_with_pattern(self, device, patterns, arguments, parse):
        """Runs watch while the inputs change through the control file."""
        device.set_control(f"inputs={patterns[0]}\n")
        process = self.start(device, "watch", *arguments)
        stop = threading.Event()

        def change():
            # Until watch ends, however long the program takes to start.
            for pattern in itertools.cycle(patterns[1:]):
                if stop.wait(0.02):
                    return
                device.set_control(f"inputs={pattern}\n")

        changer = threading.Thread(target=change)
        changer.start()
        try:
            stdout, stderr = process.communicate(timeout=60)
        finally:
            stop.set()
            changer.join()
        self.assertEqual((process.returncode, stderr), (0, ""))
        return parse(stdout), device.reads()

    def start(self, device, *arguments):
        """Starts the program; a test that fails leaves it killed, not running."""
        process = device.start(*arguments)

        def end():
            if process.poll() is None:
                process.kill()
                process.communicate()

        self.addCleanup(end)
        return process

    def stop(self, process, sig, path, stderr=re.compile("")):
        """Sends sig to the running program, which must end with status 0, nothing
        on standard output and standard error as the pattern says (nothing unless
        told), its file at path complete to the last line; returns the file's text."""
        process.send_signal(sig)
        stdout, errors = process.communicate(timeout=20)
        self.assertEqual((process.returncode, stdout), (0, ""))
        self.assertTrue(stderr.fullmatch(errors), f"standard error: {errors!r}")
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), "the last line is cut")
        return text

    def assertOutcome(self, result, status, stdout="", stderr=""):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))


def collapse(samples):
    """The samples without those equal to the one before."""
    return [s for i, s in enumerate(samples) if i == 0 or s != samples[i - 1]]


def parse_text(output):
    samples = []
    for line in output.splitlines():
        m = SAMPLE_TEXT.match(line)
        assert m, f"not a text sample: {line!r}"
        samples.append((int(m.group(1)) * 1000000 + int(m.group(2)), (m.group(3), m.group(4))))
    return samples


def csv_samples(text, header, sample):
    """A CSV trace under its header: (time, (the words...)) for each row."""
    lines = text.splitlines()
    assert lines and lines[0] == header, f"no CSV header: {lines[:1]}"
    samples = []
    for line in lines[1:]:
        m = sample.match(line)
        assert m, f"not a CSV sample: {line!r}"
        samples.append((int(m.group(1)), m.groups()[1:]))
    return samples


def parse_csv(output):
    return csv_samples(output, "time_us,word0,word1", SAMPLE_CSV)


def read_vcd(text, words):
    """Our own reading of a VCD: its wires ({identifier: name}), the named words
    at each time stamp, and the final time stamp."""
    body = text.split("$enddefinitions $end", 1)
    assert len(body) == 2, "no $enddefinitions"
    names = dict(re.findall(r"\$var wire 1 (\S+) ((?:out|w[01])_\d+) \$end", body[0]))
    levels, samples, time_us = {name: 0 for name in names.values()}, [], None
    for token in body[1].split():
        if token.startswith("#"):
            if time_us is not None:
                samples.append((time_us, words_of(levels, words)))
            time_us = int(token[1:])
        elif token[0] in "01" and len(token) > 1:
            levels[names[token[1:]]] = int(token[0])
    # The last stamp ends the trace and carries no change of its own; the
    # stamps before it each begin a sample.
    return names, samples, time_us


def parse_vcd(text):
    """watch's VCD: its wires, the samples as (time, (word0, word1)) and the
    final time stamp."""
    return read_vcd(text, ("w0", "w1"))


def words_of(levels, words=("out", "w0", "w1")):
    """The named words from {wire name such as w0_3: level}, as hexadecimal."""
    values = dict.fromkeys(words, 0)
    for name, level in levels.items():
        word, bit = name.split("_")
        values[word] |= level << int(bit)
    return tuple(f"{values[w]:04X}" for w in words)


def sigrok_words(path, words=("w0", "w1")):
    """The trace as an independent reader sees it: sigrok-cli's channels and its
    rows, one per microsecond from the first time stamp, as the named words
    (watch's two words unless told; play's recording adds out)."""
    out = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", path, "-O", "csv"], capture_output=True, text=True,
                         timeout=300, check=True).stdout
    lines = [line for line in out.splitlines() if not line.startswith(";")]
    channels = re.search(r"^; Channels \(\d+/\d+\): (.*)$", out, re.M).group(1).split(", ")
    assert lines[0].startswith("META samplerate: 1000000"), lines[0]
    lines_of = {}  # rows repeat: each distinct line is decoded once

    def decode(line):
        return words_of(dict(zip(channels, map(int, line.split(",")))), words)

    rows = [lines_of.get(line) or lines_of.setdefault(line, decode(line)) for line in lines[2:]]
    return channels, rows


RECORD_WORDS = ("out", "w0", "w1")


def steps_text(steps):
    return "".join(f"{t} {v}\n" for t, v in steps)


def write_pattern(device, text):
    """A pattern file in the device's folder, where the program runs: the text,
    or (time, value) steps. Its name is relative to that folder."""
    with open(os.path.join(device.folder, "pattern.txt"), "w") as f:
        f.write(text if isinstance(text, str) else steps_text(text))
    return "pattern.txt"


# Reads a JUnit report with junitparser, a JUnit consumer from Debian, and prints
# what it found as JSON: the report's tests, failures and errors, and each suite
# with its test cases and their results.
JUNIT_READER = """
import json, sys
from junitparser import JUnitXml
xml = JUnitXml.fromfile(sys.argv[1])
suites = []
for suite in xml:
    cases = []
    for case in suite:
        results = [[type(r).__name__, r.message, r.type, r.text] for r in case.result]
        cases.append([case.classname, case.name, results])
    suites.append([suite.name, suite.tests, suite.failures, suite.errors, cases])
print(json.dumps([xml.tests, xml.failures, xml.errors, suites]))
"""
# The interpreter running the suites: Debian's, which sees the Debian package
# python3-junitparser (tests/CMakeLists.txt).
DEBIAN_PYTHON = sys.executable


def read_junit(path):
    """junitparser's run on the report at path; its output is JUNIT_READER's JSON."""
    return subprocess.run([DEBIAN_PYTHON, "-c", JUNIT_READER, path], capture_output=True, text=True, timeout=60)


class Commands(DeviceTest):
    """Every command, every sentence and exit status."""

    def test_commands_that_succeed(self):
        rows = [
            ("detect prints the index", {}, ["detect"], "0\n", ["ResolveDeviceIndex 4294967293 -> 0"]),
            ("detect, largest index", {"device": "4294967294"}, ["detect"], "4294967294\n",
             ["ResolveDeviceIndex 4294967293 -> 4294967294"]),
            ("read prints the words", {"inputs": "00ff 1234"}, ["read"], "00FF 1234\n",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 0 00FF 1234"]),
            ("read on device 7", {"device": "7", "inputs": "ABCD 0001"}, ["read"], "ABCD 0001\n",
             ["ResolveDeviceIndex 4294967293 -> 7", "DIO_ReadAll 7 -> 0 ABCD 0001"]),
            ("write sends both words", {}, ["write", "12ab"], "",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 12AB 12AB -> 0"]),
        ]
        for name, settings, arguments, stdout, calls in rows:
            with self.subTest(name):
                device = self.device(**settings)
                self.assertOutcome(device.run(*arguments), 0, stdout)
                self.assertEqual(device.calls(), calls)

    def test_values_to_write(self):
        # The window's conversion of "$" + VALUE; the low 16 bits go to both words.
        rows = [
            ("FFFFFFFF, the largest", "FFFFFFFF", "FFFF"),
            ("lower case", "ffffffff", "FFFF"),
            ("mixed case", "aBc", "0ABC"),
            ("one digit", "0", "0000"),
            ("leading zeros beyond eight digits", "000000000012", "0012"),
            ("above 16 bits", "1FFFF", "FFFF"),
            ("sign bit", "80000000", "0000"),
        ]
        for name, value, word in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run("write", value), 0)
                self.assertEqual(device.calls()[-1], f"DIO_WriteAll 0 {word} {word} -> 0")

    def test_failures(self):
        fixtures = ARGS.fixtures
        missing = "Failed to get proc addresses."
        rows = [
            # name, library (None: the simulator, "": none), settings, commands, sentence, calls made
            ("no library", "", {}, EVERY_COMMAND,
             f"Error {ARGS.missing_code} loading library.", None),
            ("not a library", os.path.join(fixtures, "NotALibrary.txt"), {}, EVERY_COMMAND,
             f"Error {ARGS.not_library_code} loading library.", None),
            ("no ResolveDeviceIndex", os.path.join(fixtures, "Missing_resolve" + ARGS.fixture_suffix), {},
             EVERY_COMMAND, missing, None),
            ("no DIO_ReadAll", os.path.join(fixtures, "Missing_read" + ARGS.fixture_suffix), {},
             EVERY_COMMAND, missing, None),
            ("no DIO_WriteAll", os.path.join(fixtures, "Missing_write" + ARGS.fixture_suffix), {},
             EVERY_COMMAND, missing, None),
            ("no device", None, {"device": "none"}, EVERY_COMMAND, "Error 19 detecting.",
             ["ResolveDeviceIndex 4294967293 -> 4294967295"]),
            ("no device, another reason", None, {"device": "none", "detect_error": "5"}, ["detect"],
             "Error 5 detecting.", ["ResolveDeviceIndex 4294967293 -> 4294967295"]),
            ("read fails", None, {"read_error": "5"}, ["read"], "Error 5 reading.",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 5"]),
            ("read fails, code 2147483648", None, {"read_error": "2147483648"}, ["read"],
             "Error 2147483648 reading.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 2147483648"]),
            ("read fails, code 4294967295", None, {"read_error": "4294967295"}, ["read"],
             "Error 4294967295 reading.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 4294967295"]),
            ("write fails", None, {"write_error": "5"}, ["write 1"], "Error 5 writing.",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 0001 0001 -> 5"]),
            ("write fails, code 2147483648", None, {"write_error": "2147483648"}, ["write FFFF"],
             "Error 2147483648 writing.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 FFFF FFFF -> 2147483648"]),
            ("watch, first read fails", None, {"read_error": "2147483648"}, ["watch --count 5"],
             "Error 2147483648 reading.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 2147483648"]),
        ]
        for name, library, settings, commands, sentence, calls in rows:
            for command in commands:
                with self.subTest(f"{name}: {command}"):
                    device = self.device(library, **settings)
                    result = device.run(*command.split())
                    self.assertOutcome(result, 1, "", sentence + "\n")
                    self.assertEqual(device.calls(), calls)

    def test_the_working_directory_is_not_searched(self):
        # Started from a folder that holds a KavroUSB.dll, with none beside it.
        device = self.device("")
        planted = self.device()
        result = device.run("read", cwd=os.path.dirname(planted.program))
        self.assertOutcome(result, 1, "", f"Error {ARGS.missing_code} loading library.\n")
        self.assertIsNone(planted.calls())
        self.assertIsNone(device.calls())

    def test_paths_that_begin_with_a_slash(self):
        # A file named by its absolute path, with forward slashes: on Windows
        # too a path (on the current drive), not an option.
        rows = [
            ("play FILE --record FILE", ["play", "P", "--record", "R"], "R"),
            ("watch --output FILE", ["watch", "--count", "3", "--output", "R"], "R"),
            ("selftest --output FILE", ["selftest", "--output", "R"], "R"),
        ]
        for name, arguments, made in rows:
            with self.subTest(name):
                device = self.device()
                paths = {"P": f"{device.folder}/pattern.txt", "R": f"{device.folder}/made.txt"}
                with open(paths["P"], "w") as f:
                    f.write("0 1\n")
                result = device.run(*[paths.get(a, a) for a in arguments])
                # play may say that a step came late on a busy machine.
                self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
                self.assertRegex(result.stderr, r"^(play: .*\n)?$")
                self.assertTrue(written(paths[made]), "nothing written to the file")

    def test_help_and_version(self):
        device = self.device()
        version = device.run("--version")
        self.assertOutcome(version, 0, "ostreltest-cli 1.0.0\n")
        for arguments in (["--help"], ["-h"], ["watch", "--help"]):
            with self.subTest(" ".join(arguments)):
                result = device.run(*arguments)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn("--interval", result.stdout)
        self.assertIsNone(device.calls())


class Usage(DeviceTest):
    """Usage errors: one line and the hint, status 2, and nothing reaches the
    device (the library is not even loaded: its log is never created)."""

    def test_usage_errors(self):
        rows = [
            ("no command", [], "A command is required: detect, read, write, watch, selftest, play or serve"),
            ("unknown command", ["bogus"], "Unknown command: bogus"),
            ("unknown option", ["--bogus"], "The following argument was not expected: --bogus"),
            ("option of watch given to read", ["read", "--changes"], "The following argument was not expected: --changes"),
            ("argument to detect", ["detect", "0"], "The following argument was not expected: 0"),
            ("write without a value", ["write"], "VALUE is required"),
            ("write with two values", ["write", "1", "2"], "The following argument was not expected: 2"),
            ("interval 0", ["watch", "--interval", "0"], "--interval: not a whole number from 1 to 2147483647: 0"),
            ("interval -1", ["watch", "--interval", "-1"], "--interval: not a whole number from 1 to 2147483647: -1"),
            ("interval 1.5", ["watch", "--interval", "1.5"], "--interval: not a whole number from 1 to 2147483647: 1.5"),
            ("interval without a number", ["watch", "--interval"], "--interval: 1 required MS missing"),
            ("count 0", ["watch", "--count", "0"], "--count: not a whole number from 1 to 18446744073709551615: 0"),
            ("count too large", ["watch", "--count", "18446744073709551616"],
             "--count: not a whole number from 1 to 18446744073709551615: 18446744073709551616"),
            ("duration 0", ["watch", "--duration", "0"], "--duration: SECONDS must be a number above 0: 0"),
            ("duration nan", ["watch", "--duration", "nan"], "--duration: SECONDS must be a number above 0: nan"),
            ("count and duration", ["watch", "--count", "1", "--duration", "1"], "--count excludes --duration"),
            ("unknown format", ["watch", "--format", "xml"], "--format: xml not in {text,csv,vcd}"),
            ("output without a file", ["watch", "--output"], "--output: 1 required FILE missing"),
        ]
        for name, arguments, message in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run(*arguments), 2, "", f"{message}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_values_that_are_not_hexadecimal(self):
        rows = [
            ("letters", "xyz"),
            ("empty", ""),
            ("0x prefix", "0x12"),
            ("33 bits", "1FFFFFFFF"),
            ("nine significant digits", "100000000"),
            ("leading blank", " 12"),
            ("trailing blank", "12 "),
            ("plus sign", "+1"),
            ("a second dollar", "$12"),
            ("non-ASCII letter", "1\u00e9"),
        ]
        for name, value in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run("write", value), 2, "",
                                   f"'${value}' is not a valid integer value.\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_output_that_cannot_be_written(self):
        device = self.device()
        path = os.path.join(device.folder, "missing", "trace.vcd")
        result = device.run("watch", "--count", "1", "--output", path)
        self.assertOutcome(result, 1, "", f"Cannot write to '{path}': No such file or directory.\n")
        self.assertIsNone(device.calls(), "the device library was loaded")
        if ARGS.emulator or not os.path.exists("/dev/full"):
            return
        # A full disk: the failure is reported, not lost with the buffer.
        rows = [
            ("read to a full standard output", ["read"], "standard output"),
            ("watch to a full standard output", ["watch", "--count", "3"], "standard output"),
            ("watch to a full file", ["watch", "--count", "3", "--output", "/dev/full"], "'/dev/full'"),
        ]
        for name, arguments, target in rows:
            with self.subTest(name):
                with open("/dev/full", "w") as full:
                    result = subprocess.run(device.command(*arguments), env=device.environment(), stdout=full,
                                            stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"Cannot write to {target}: No space left on device.\n"))


class Watch(DeviceTest):
    """watch: counts, durations, changes, formats, a read that fails."""

    def check_counter(self, samples, count, interval_ms):
        # inputs=counter: sample k holds k, so consecutive values mean no read
        # was lost or repeated. A periodic timer never fires early, so sample k
        # (from 0) cannot be stamped before k intervals.
        self.assertEqual([words for _, words in samples], [(f"{k & 0xFFFF:04X}", "0000") for k in range(1, count + 1)])
        times = [t for t, _ in samples]
        self.assertEqual(times, sorted(set(times)), "time stamps do not grow")
        for k, t in enumerate(times):
            self.assertGreaterEqual(t, k * interval_ms * 1000, f"sample {k} stamped before its period")

    def test_count_with_each_format(self):
        for fmt, parse in (("text", parse_text), ("csv", parse_csv)):
            for interval in (1, 7):
                with self.subTest(f"{fmt}, every {interval} ms"):
                    device = self.device(inputs="counter")
                    result = device.run("watch", "--count", "50", "--interval", str(interval), "--format", fmt)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.check_counter(parse(result.stdout), 50, interval)
                    self.assertEqual(len(device.reads()), 50, "reads made")
        with self.subTest("vcd"):
            device = self.device(inputs="counter")
            result = device.run("watch", "--count", "50", "--format", "vcd")
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            names, samples, end = parse_vcd(result.stdout)
            self.assertEqual(sorted(names.values()), sorted(f"w{w}_{b}" for w in (0, 1) for b in range(16)))
            self.check_counter(samples, 50, 1)
            self.assertGreater(end, samples[-1][0], "no end time after the last sample")

    def test_default_format_is_text_and_output_goes_to_the_file(self):
        device = self.device(inputs="counter")
        path = os.path.join(device.folder, "samples.txt")
        self.assertOutcome(device.run("watch", "--count", "3", "--output", path), 0)
        with open(path) as f:
            self.check_counter(parse_text(f.read()), 3, 1)

    def test_duration(self):
        device = self.device(inputs="counter")
        result = device.run("watch", "--duration", "0.2", "--interval", "10", "--format", "csv")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        samples = parse_csv(result.stdout)
        # Sample k comes no earlier than k * 10 ms, and none at 200 ms or later.
        self.assertTrue(1 <= len(samples) <= 20, f"{len(samples)} samples in 0.2 s at 10 ms")
        self.assertLess(samples[-1][0], 200000)
        self.check_counter(samples, len(samples), 10)
        self.assertEqual(len(device.reads()), len(samples))
        # A duration shorter than the interval ends watch at its end, after the
        # one sample taken at the start (not a minute later, at the next tick).
        device = self.device(inputs="counter")
        result = device.run("watch", "--duration", "0.3", "--interval", "60000", "--format", "csv", timeout=20)
        self.assertEqual((result.returncode, len(parse_csv(result.stdout))), (0, 1))

    def test_changes(self):
        rows = [
            ("steady inputs: the first sample only", {"inputs": "00FF 1234"}, "40", 1),
            ("steady 0000 0000: the first sample only", {"inputs": "0000 0000"}, "40", 1),
            ("a counter: every sample", {"inputs": "counter"}, "40", 40),
        ]
        for name, settings, count, expected in rows:
            with self.subTest(name):
                device = self.device(**settings)
                result = device.run("watch", "--changes", "--count", count, "--format", "csv")
                self.assertEqual(result.returncode, 0)
                samples = parse_csv(result.stdout)
                self.assertEqual(len(samples), expected)
                self.assertEqual(len(device.reads()), int(count))
        with self.subTest("inputs changing while watched"):
            device = self.device()
            patterns = ["0001 8000", "0001 8000", "FFFF 0000", "FFFF 0000", "1234 ABCD", "0001 8000"]
            samples, reads = self.run_with_pattern(device, patterns, ["--changes", "--format", "csv", "--count", "400"],
                                                  parse_csv)
            self.assertEqual([w for _, w in samples], collapse(reads))
            self.assertGreater(len(samples), 1, "the pattern never changed the inputs")

    def test_a_pause_makes_one_sample_not_a_burst(self):
        # The periods missed while watch is held up make one sample, as the
        # window's missed ticks make one tick; then it goes on at its interval.
        # A sample for each missed period would crowd just after the pause.
        interval_ms, pause_s, count = 50, 1.0, 40

        def slow_read(device, process):
            device.set_control(f"inputs=counter\nlatency_us={int(pause_s * 1000000)}\n")
            time.sleep(pause_s / 2)  # the next read takes the whole pause; the one after it none
            device.set_control("inputs=counter\n")

        def stop_and_continue(device, process):
            process.send_signal(signal.SIGSTOP)
            time.sleep(pause_s)
            process.send_signal(signal.SIGCONT)

        rows = [("one slow read", slow_read, True),
                ("held by SIGSTOP and SIGCONT", stop_and_continue, not ARGS.emulator)]
        for name, hold, applies in rows:
            with self.subTest(name):
                if not applies:
                    self.skipTest("no signals under the emulator")
                device = self.device()
                device.set_control("inputs=counter\n")
                process = self.start(device, "watch", "--interval", str(interval_ms), "--count", str(count),
                                     "--format", "csv")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and len(device.reads()) < 5:
                    time.sleep(0.02)
                self.assertGreaterEqual(len(device.reads()), 5, "watch did not start reading")
                hold(device, process)
                stdout, stderr = process.communicate(timeout=60)
                self.assertEqual((process.returncode, stderr), (0, ""))
                times = [t for t, _ in parse_csv(stdout)]
                pauses = [k for k in range(1, len(times)) if times[k] - times[k - 1] >= pause_s * 500000]
                self.assertTrue(pauses, "no pause between two samples")
                end = times[pauses[-1]]
                # The first sample after the pause, and at most the next period's
                # own, which may fall just after it.
                crowd = [t for t in times if end <= t < end + interval_ms * 1000]
                self.assertLessEqual(len(crowd), 2, f"{len(crowd)} samples within {interval_ms} ms after the pause")
                self.check_counter(parse_csv(stdout), count, interval_ms)

    def test_a_read_that_fails_ends_watch_after_the_samples_before_it(self):
        for fmt in ("text", "csv", "vcd"):
            with self.subTest(fmt):
                device = self.device(inputs="counter", read_error="2147483648", read_error_after="3")
                path = os.path.join(device.folder, "trace")
                result = device.run("watch", "--format", fmt, "--output", path)
                self.assertOutcome(result, 1, "", "Error 2147483648 reading.\n")
                with open(path) as f:
                    text = f.read()
                samples = {"text": parse_text, "csv": parse_csv, "vcd": lambda t: parse_vcd(t)[1]}[fmt](text)
                self.assertEqual([w for _, w in samples], [("0001", "0000"), ("0002", "0000"), ("0003", "0000")])
                if fmt == "vcd":
                    self.assertEqual(sigrok_words(path)[1][-1], ("0003", "0000"))


class Vcd(DeviceTest):
    """The VCD read back by sigrok-cli gives the values of the same samples."""

    def test_vcd_and_csv_of_the_same_samples(self):
        # inputs=counter makes sample k the same in both runs.
        device = self.device(inputs="counter")
        csv = parse_csv(device.run("watch", "--count", "300", "--format", "csv").stdout)
        vcd_device = self.device(inputs="counter")
        path = os.path.join(vcd_device.folder, "trace.vcd")
        self.assertOutcome(vcd_device.run("watch", "--count", "300", "--format", "vcd", "--output", path), 0)
        with open(path) as f:
            _, samples, end = parse_vcd(f.read())
        channels, rows = sigrok_words(path)
        self.assertEqual(channels, [f"w{w}_{b}" for w in (0, 1) for b in range(16)])
        start = samples[0][0]
        self.assertEqual(len(rows), end - start, "rows from the first time stamp to the end")
        # Every sample's words, read by sigrok at the sample's own time.
        self.assertEqual([rows[t - start] for t, _ in samples], [words for _, words in csv])
        self.assertEqual(collapse(rows), [words for _, words in csv])

    def test_every_input_line(self):
        # Patterns that set and clear each of the 32 lines alone and together,
        # changed through the control file while watched; the simulator's log
        # says what each read returned.
        patterns = ["0000 0000", "FFFF FFFF", "A5C3 3C5A", "5A3C C3A5", "0001 0000", "8000 0000", "0000 0001",
                    "0000 8000", "FFFF 0000", "0000 FFFF"]
        device = self.device()
        path = os.path.join(device.folder, "trace.vcd")
        samples, reads = self.run_with_pattern(device, patterns,
                                                ["--format", "vcd", "--output", path, "--count", "600"],
                                                parse=lambda _: None)
        channels, rows = sigrok_words(path)
        self.assertEqual(collapse(rows), collapse(reads))
        self.assertGreaterEqual(len(set(reads)), 5, "the pattern hardly changed the inputs")


def written(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Interrupt(DeviceTest):
    """SIGINT or SIGTERM during watch: a complete output, status 0."""

    def test_stop_requests(self):
        rows = [(sig, fmt) for sig in (signal.SIGINT, signal.SIGTERM) for fmt in ("csv", "vcd", "text")]
        for sig, fmt in rows:
            with self.subTest(f"{sig.name}, {fmt}"):
                self.stop_watch(sig, fmt)

    def stop_watch(self, sig, fmt):
        device = self.device(inputs="counter")
        path = os.path.join(device.folder, "trace")
        process = self.start(device, "watch", "--format", fmt, "--output", path)
        try:
            # Samples reach the file while watch runs (it flushes at least
            # once a second); stop it once a hundred have.
            marker = "#" if fmt == "vcd" else "\n"
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and written(path).count(marker) < 100:
                time.sleep(0.05)
            self.assertGreaterEqual(written(path).count(marker), 100, "samples not written while watch ran")
            text = self.stop(process, sig, path)
            if fmt == "vcd":
                _, samples, end = parse_vcd(text)
                self.assertEqual(collapse(sigrok_words(path)[1]), [w for _, w in samples])
            else:
                samples = (parse_csv if fmt == "csv" else parse_text)(text)
            reads = device.reads()
            self.assertEqual([w for _, w in samples], reads, "every sample read is in the file")
            self.assertGreater(len(reads), 100)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()


class Manual(unittest.TestCase):
    """--help and the manual page name the same commands and options."""

    def test_help_and_manual_agree(self):
        help_text = subprocess.run(ARGS.emulator + [ARGS.cli, "--help"], capture_output=True, text=True).stdout
        with open(ARGS.manual) as f:
            manual = f.read()
        commands_in_help = set(re.findall(r"^(\w+)$", help_text.split("Commands:", 1)[1], re.M))
        options_in_help = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", help_text))
        section = lambda name: re.search(rf"^\.SH {name}\n(.*?)(?=^\.SH )", manual, re.M | re.S).group(1)
        commands_in_manual = set(re.findall(r"^\.TP\n\.BI? (\w+)", section("COMMANDS"), re.M))
        options_in_manual = set()
        for line in re.findall(r"^\.TP\n(.*)$", section("OPTIONS"), re.M):
            names = re.findall(r"(?:\\-){1,2}[a-z](?:[a-z]|\\-)*", line)
            options_in_manual |= set(o.replace("\\-", "-") for o in names)
        synopsis = section("SYNOPSIS").replace("\\-", "-")
        self.assertEqual(commands_in_help, {"detect", "read", "write", "watch", "selftest", "play", "serve"})
        self.assertEqual(commands_in_manual, commands_in_help)
        self.assertEqual(options_in_manual, options_in_help)
        for option in options_in_help - {"-h"}:
            self.assertIn(option, synopsis, "an option missing from the synopsis")
        for command in commands_in_help:
            self.assertIn(f"ostreltest-cli {command}", synopsis)
        # The commands that Ctrl-C stops, as the manual describes them, are
        # those that --help tells how to stop ("Stop watch or play with Ctrl-C").
        entries = re.split(r"^\.TP\n\.BI? ", section("COMMANDS"), flags=re.M)[1:]
        stopped_in_manual = {entry.split()[0] for entry in entries if "Ctrl-C" in entry}
        stopped_in_help = set(re.findall(r"\w+", " ".join(re.findall(r"^Stop (.*) with Ctrl-C", help_text, re.M))))
        self.assertEqual(stopped_in_help - {"or"}, stopped_in_manual)


class Binary(unittest.TestCase):
    """The program in the build tree finds the device library beside itself
    through RUNPATH $ORIGIN, exactly: no empty entry, which would name the
    working directory."""

    def test_runpath_is_the_programs_folder(self):
        dynamic = subprocess.run(["readelf", "-d", ARGS.cli], capture_output=True, text=True, check=True).stdout
        paths = re.findall(r"\((RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
        self.assertEqual(paths, [("RUNPATH", "$ORIGIN")])


def fault_pattern(kind):
    """The platform's message for a fault of the given kind (read, write,
    divide) inside the device library, as a regular expression."""
    if ARGS.fixture_suffix == ".dll":
        address, null = "[0-9A-F]{8}(?:[0-9A-F]{8})?", "0{8}(?:0{8})?"
        memory = "Access violation"
    else:
        address, null = "0x[0-9a-f]+", "0x0"
        memory = "Segmentation fault"
    where = f" at address {address} in module 'KavroUSB\\.dll'\\."
    return {"read": f"{memory}{where} Read of address {null}\\.",
            "write": f"{memory}{where} Write of address {null}\\.",
            "divide": f"Integer divide by zero{where}"}[kind]


class Fault(DeviceTest):
    """A device library that faults inside its call: the command ends with the
    platform's message on standard error and status 1, and watch first writes
    out every sample it read."""

    def faulting(self, entry, kind, after=0):
        """The faulting library beside the program, told where and how to fault;
        it logs every call to the device's log as the call begins."""
        device = self.device(os.path.join(ARGS.fixtures, "Faulting" + ARGS.fixture_suffix))
        settings = {"FAULTING_ENTRY": entry, "FAULTING_KIND": kind, "FAULTING_AFTER": str(after),
                    "FAULTING_LOG": device.log}
        base = device.environment
        device.environment = lambda: {**base(), **settings}
        return device

    def test_every_command(self):
        rows = [("ResolveDeviceIndex", command) for command in EVERY_COMMAND]
        rows += [("DIO_ReadAll", "read"), ("DIO_ReadAll", "watch --count 5"), ("DIO_WriteAll", "write 1")]
        for (entry, command), kind in itertools.product(rows, ("read", "write", "divide")):
            with self.subTest(f"{kind} in {entry}: {command}"):
                result = self.faulting(entry, kind).run(*command.split())
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertRegex(result.stderr, f"^{fault_pattern(kind)}\\n$")

    def test_watch_writes_every_sample_first(self):
        # The library faults on its 101st read; the hundred before are in the output.
        expected = [(f"{n:04X}", f"{n:04X}") for n in range(1, 101)]
        for fmt, to_file in (("csv", True), ("vcd", True), ("text", True), ("text", False)):
            with self.subTest(f"{fmt}, {'file' if to_file else 'standard output'}"):
                device = self.faulting("DIO_ReadAll", "read", after=100)
                path = os.path.join(device.folder, "trace")
                result = device.run("watch", "--format", fmt, *(["--output", path] if to_file else []))
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, f"^{fault_pattern('read')}\\n$")
                text = written(path) if to_file else result.stdout
                self.assertTrue(text.endswith("\n"), "the last line is cut")
                if fmt == "vcd":
                    _, samples, end = parse_vcd(text)
                    # The end stamp follows the last sample (a clock value lost
                    # in the fault would put it anywhere).
                    self.assertTrue(samples and 0 <= end - samples[-1][0] < 10000000, f"trace ends at {end}")
                    self.assertEqual(collapse(sigrok_words(path)[1]), [w for _, w in samples])
                else:
                    samples = (parse_csv if fmt == "csv" else parse_text)(text)
                self.assertEqual([w for _, w in samples], expected)

    def test_play_records_every_sample_first(self):
        # play --record against a library that faults on a read or a write:
        # every sample before the fault is in the file, the trace ended.
        steps = [(0, "0001"), (40, "0002"), (80, "0003"), (5000, "0004")]
        rows = [(entry, kind, fmt) for entry, kind in (("DIO_ReadAll", "read"), ("DIO_WriteAll", "write"))
                for fmt in ("csv", "vcd")]
        for entry, kind, fmt in rows:
            with self.subTest(f"{kind} in {entry}, {fmt}"):
                # The 101st read, or the third write (the step due at 80 ms).
                after = 100 if entry == "DIO_ReadAll" else 2
                device = self.faulting(entry, kind, after=after)
                pattern = write_pattern(device, steps)
                path = os.path.join(device.folder, f"record.{fmt}")
                result = device.run("play", pattern, "--record", path, "--format", fmt)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertRegex(result.stderr, f"^{fault_pattern(kind)}\\n$")
                text = written(path)
                self.assertTrue(text.endswith("\n"), "the last line is cut")
                if fmt == "vcd":
                    samples, end = parse_record_vcd(text)
                    self.assertTrue(samples and 0 <= end - samples[-1][0] < 10000000, f"trace ends at {end}")
                    self.assertEqual(collapse(sigrok_words(path, RECORD_WORDS)[1]), collapse([s for _, s in samples]))
                else:
                    samples = parse_record_csv(text)
                words = [int(w0, 16) for _, (_, w0, w1) in samples]
                # The fixture reads the number of its call: every read is there, in order.
                self.assertEqual(words, list(range(1, len(words) + 1)))
                self.assertTrue(all(w0 == w1 for _, (_, w0, w1) in samples))
                if entry == "DIO_ReadAll":
                    self.assertEqual(len(words), 100)
                outs = [out for _, (out, _, _) in samples]
                self.assertEqual(outs, sorted(outs), "steps out of order")
                self.assertLessEqual(set(outs), {v for _, v in steps})
                if entry == "DIO_WriteAll":
                    # Each of the two writes that succeeded is followed by a read.
                    self.assertEqual(len(set(outs)), after)

    def test_selftest_reports_the_error(self):
        # selftest against a library that faults: status 1, the message, and a
        # report that judges no line and says how far the test came.
        rows = [
            # entry, kind, faults after, arguments, lines named, patterns read (of 36 per run), and
            # the writes tried from there on: the pattern whose write or read faulted, then the
            # outputs left as asked, tried once
            ("DIO_WriteAll", "write", 5, [], 32, "5 of 36", ["0008", "0000"]),
            ("DIO_WriteAll", "write", 5, ["--leave", "A5"], 32, "5 of 36", ["0008", "00A5"]),
            ("DIO_ReadAll", "read", 11, [], 32, "11 of 36", ["0200", "0000"]),
            ("DIO_ReadAll", "read", 11, ["--leave", "A5"], 32, "11 of 36", ["0200", "00A5"]),
            ("DIO_ReadAll", "divide", 40, ["--repeat", "2", "--lines", "w1_0-w1_3"], 4, "40 of 72", ["0004", "0000"]),
            ("ResolveDeviceIndex", "read", 0, [], 32, "0 of 36", []),
        ]
        for (entry, kind, after, arguments, lines, progress, left), fmt, to_file in itertools.product(
                rows, ("text", "junit"), (True, False)):
            with self.subTest(f"{kind} in {entry} after {after} {' '.join(arguments)}, {fmt}, "
                              f"{'file' if to_file else 'standard output'}"):
                device = self.faulting(entry, kind, after=after)
                path = os.path.join(device.folder, "report")
                result = device.run("selftest", "--format", fmt, *arguments, *(["--output", path] if to_file else []))
                # One message: a fault of the write that leaves the outputs low
                # after a fault of DIO_WriteAll changes nothing.
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, f"^{fault_pattern(kind)}\\n$")
                report = written(path) if to_file else result.stdout
                self.assertEqual(result.stdout, "" if to_file else report)
                tried = [line.split(" ")[1] for line in device.calls() if line.startswith("DIO_WriteAll")]
                self.assertEqual(tried[int(progress.split(" ")[0]):], left)
                stopped = f"not judged, stopped by an error after {progress} patterns"
                if fmt == "text":
                    patterns = "36 patterns x 2" if "--repeat" in arguments else "36 patterns"
                    self.assertEqual(report, f"{lines} lines, {patterns}: {stopped}\n")
                    continue
                message = result.stderr[:-1]
                suite = ElementTree.fromstring(report.encode()).find("testsuite")
                self.assertEqual([suite.get(a) for a in ("tests", "failures", "errors")], [str(lines), "0", str(lines)])
                cases = suite.findall("testcase")
                self.assertEqual(len(cases), lines)
                for case in cases:
                    self.assertEqual([(e.tag, e.get("message"), e.text) for e in case],
                                     [("error", message, f"{stopped}: {message}")], case.get("name"))
                # A JUnit consumer from Debian reads it as a run that errored.
                if not to_file:
                    with open(path, "w") as f:
                        f.write(report)
                consumer = read_junit(path)
                self.assertEqual((consumer.returncode, consumer.stderr), (0, ""))
                tests, failures, errors, suites = json.loads(consumer.stdout)
                errored = sum(1 for suite in suites for case in suite[-1] if any(r[0] == "Error" for r in case[2]))
                self.assertEqual((tests, errors, failures, errored), (lines, lines, 0, lines))


RECORD_CSV = re.compile(r"^(\d+),([0-9A-F]{4}),([0-9A-F]{4}),([0-9A-F]{4})$")


def parse_record_csv(text):
    """play's recording: (time, (out, word0, word1)) for each sample."""
    return csv_samples(text, "time_us,out,word0,word1", RECORD_CSV)


def parse_record_vcd(text):
    """play's recording as a VCD: the samples as (time, (out, word0, word1))
    and the final time stamp."""
    return read_vcd(text, ("out", "w0", "w1"))[1:]


GROUPS = {"commands": Commands, "usage": Usage, "watch": Watch, "vcd": Vcd, "interrupt": Interrupt,
          "manual": Manual, "binary": Binary}
GROUPS["fault"] = Fault


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixtures", default="")
    parser.add_argument("--fixture-suffix", default=".so")
    parser.add_argument("--manual", default="")
    parser.add_argument("--emulator", default="", help="a command to run the program with, such as wine")
    parser.add_argument("--missing-code", default="2", help="the load error of a missing library (Windows: 126)")
    parser.add_argument("--not-library-code", default="8", help="the load error of a file that is none (Windows: 193)")
    parser.add_argument("groups", nargs="+", choices=sorted(GROUPS))
    ARGS = parser.parse_args()
    ARGS.cli = os.path.abspath(ARGS.cli)
    ARGS.emulator = ARGS.emulator.split()
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[g]) for g in ARGS.groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
