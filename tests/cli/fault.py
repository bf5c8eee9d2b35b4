"""A device library that faults inside its calls, under every command: the
platform's message, status 1, and every sample read before the fault written
out (group fault).
"""
import itertools
import json
import os
from xml.etree import ElementTree

from .common import (ARGS, EVERY_COMMAND, RECORD_WORDS, DeviceTest, collapse, fault_pattern, parse_csv,
                     parse_record_csv, parse_record_vcd, parse_text, parse_vcd, read_junit, sigrok_words,
                     write_pattern, written)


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
