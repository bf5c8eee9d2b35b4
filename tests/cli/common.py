"""What every suite of the package shares: the program run in a folder of its
own beside a device library (the simulated one, configured by KAVROSIM_* and
its control file, or a broken one from the fixtures), the library's log as the
witness of what reached the device, the readers of the traces the program
writes (text, CSV, VCD, and VCD as sigrok-cli reads it) and of its JUnit
reports (through junitparser), and the one command line that runs groups of
cases (main).
"""
import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

# The command line's options, filled in by main().
ARGS = argparse.Namespace()
HINT = "Run with --help for more information."
# Windows' status of a console program that Ctrl-C ends, STATUS_CONTROL_C_EXIT;
# Wine passes on its low 8 bits as the process's exit status.
CONTROL_C_EXIT = 0xC000013A
SAMPLE_TEXT = re.compile(r"^(\d+)\.(\d{6}) ([0-9A-F]{4}) ([0-9A-F]{4})$")
SAMPLE_CSV = re.compile(r"^(\d+),([0-9A-F]{4}),([0-9A-F]{4})$")
WRITE_LOG = re.compile(r"^(?:(\d+) )?DIO_WriteAll \d+ ([0-9A-F]{4}) ([0-9A-F]{4}) -> (\d+)$")
READ_LOG = re.compile(r"^DIO_ReadAll \d+ -> 0 ([0-9A-F]{4}) ([0-9A-F]{4})$")
# What watch may say on standard error when it succeeds: nothing, or how many
# intervals it passed over (a busy machine makes some ticks late).
WATCHED = re.compile(r"(?:watch: [1-9]\d* of \d+ intervals passed over\n)?")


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
        process = self.start_killed_at_end(device, "watch", *arguments)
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
        self.assertEqual(process.returncode, 0)
        self.assertTrue(WATCHED.fullmatch(stderr), f"standard error: {stderr!r}")
        return parse(stdout), device.reads()

    def start_killed_at_end(self, device, *arguments):
        """Starts the program, and kills it when the test ends with it still running
        (a test that fails), so none is left behind."""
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


RECORD_CSV = re.compile(r"^(\d+),([0-9A-F]{4}),([0-9A-F]{4}),([0-9A-F]{4})$")


def parse_record_csv(text):
    """play's recording: (time, (out, word0, word1)) for each sample."""
    return csv_samples(text, "time_us,out,word0,word1", RECORD_CSV)


def parse_record_vcd(text):
    """play's recording as a VCD: the samples as (time, (out, word0, word1))
    and the final time stamp."""
    return read_vcd(text, ("out", "w0", "w1"))[1:]


def written(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def steps_text(steps):
    return "".join(f"{t} {v}\n" for t, v in steps)


def write_pattern(device, text):
    """A pattern file in the device's folder, where the program runs: the text,
    or (time, value) steps. Its name is relative to that folder."""
    with open(os.path.join(device.folder, "pattern.txt"), "w") as f:
        f.write(text if isinstance(text, str) else steps_text(text))
    return "pattern.txt"


def writes(device):
    """(time in us or None, value) of every successful write, in order."""
    found = []
    for line in device.calls() or []:
        m = WRITE_LOG.match(line)
        if m and m.group(4) == "0":
            assert m.group(2) == m.group(3), f"words differ: {line}"
            found.append((int(m.group(1)) if m.group(1) else None, m.group(2)))
    return found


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


# Reads a JUnit report with junitparser, a JUnit consumer from Debian, and prints
# what it found as JSON: the report's tests, failures and errors, and each suite
# with its properties ({name: value}) and its test cases and their results.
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
    properties = {p.name: p.value for p in suite.properties()}
    suites.append([suite.name, suite.tests, suite.failures, suite.errors, properties, cases])
print(json.dumps([xml.tests, xml.failures, xml.errors, suites]))
"""
# The interpreter running the suites: Debian's, which sees the Debian package
# python3-junitparser (tests/CMakeLists.txt).
DEBIAN_PYTHON = sys.executable


def read_junit(path):
    """junitparser's run on the report at path; its output is JUNIT_READER's JSON."""
    return subprocess.run([DEBIAN_PYTHON, "-c", JUNIT_READER, path], capture_output=True, text=True, timeout=60)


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


def main(groups):
    """Runs the named groups of cases ({name: TestCase class}) and exits with
    status 0 when every case passed, 1 otherwise."""
    parser = argparse.ArgumentParser(prog="python3 -m cli", description="ostreltest-cli through the real executable.")
    parser.add_argument("--cli", required=True, help="the program")
    parser.add_argument("--emulator", default="", help="a command to run the program with, such as tests/win32/wine/run")
    parser.add_argument("--fixtures", default="", help="the folder of the broken device libraries")
    parser.add_argument("--fixture-suffix", default=".so", help="the broken libraries' suffix (Windows: .dll)")
    parser.add_argument("--manual", default="", help="the manual page (the manual group)")
    parser.add_argument("--missing-code", default="2", help="the load error of a missing library (Windows: 126)")
    parser.add_argument("--not-library-code", default="8", help="the load error of a file that is none (Windows: 193)")
    parser.add_argument("--sanitized", action="store_true", help="the program is built with AddressSanitizer")
    parser.add_argument("--only", metavar="CLASS.TEST", help="run only this test of the groups (netns.py runs each "
                        "of its rows so); exits with 77 when it is skipped, its reason on the last line")
    parser.add_argument("groups", nargs="+", choices=groups, metavar="GROUP", help=", ".join(groups))
    parser.parse_args(namespace=ARGS)
    ARGS.cli = os.path.abspath(ARGS.cli)
    ARGS.emulator = ARGS.emulator.split()
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(groups[g]) for g in ARGS.groups)
    if ARGS.only:
        chosen = [t for group in suite for t in group if f"{type(t).__name__}.{t._testMethodName}" == ARGS.only]
        if not chosen:
            parser.error(f"--only: no test {ARGS.only} in {', '.join(ARGS.groups)}")
        suite = unittest.TestSuite(chosen)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    whole = [reason for test, reason in result.skipped if ARGS.only and test is chosen[0]]
    # A group skipped whole before any of its tests ran (what it needs is not
    # here): CTest reports it skipped, with the reason, rather than passed.
    if not whole and result.testsRun == 0 and result.skipped:
        whole = [result.skipped[0][1]]
    if whole and result.wasSuccessful():
        print(f"skipped: {whole[0]}", file=sys.stderr)
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
