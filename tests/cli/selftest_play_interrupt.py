"""selftest and an endless play stopped by SIGINT or SIGTERM (group
selftest_play_interrupt): selftest before its first pass is done, and after
some passes, whose verdicts it reports. Under Wine, SIGINT only, which Wine
hands to the program as the console's Ctrl-C.
"""
import json
import os
import signal
import time

from .common import (ARGS, CONTROL_C_EXIT, RECORD_WORDS, DeviceTest, collapse, logged_samples, parse_record_csv, read_junit,
                     sigrok_words, write_pattern, writes, written)
from .play import PLAYED
from .selftest import PATTERNS



class Interrupt(DeviceTest):
    """SIGINT or SIGTERM during an endless play: a complete recording, status 0;
    during selftest: a report that judges the complete passes (nothing before
    the first), the outputs left, the signal's status. Under Wine, SIGINT is the
    console's Ctrl-C; SIGTERM has no Windows counterpart."""

    def signals(self):
        return (signal.SIGINT,) if ARGS.emulator else (signal.SIGINT, signal.SIGTERM)

    def ended(self, sig):
        """The status of a program that sig ends, as a shell reports it (128 +
        the signal's number); on Windows as Ctrl-C ends a console program."""
        return CONTROL_C_EXIT & 0xFF if ARGS.emulator else -sig

    def wait_for_reads(self, device, count):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(device.reads()) < count:
            time.sleep(0.02)
        self.assertGreaterEqual(len(device.reads()), count, "the test did not come so far")

    def test_stop_requests(self):
        for sig in self.signals():
            for fmt in ("csv", "vcd"):
                with self.subTest(f"{sig.name}, {fmt}"):
                    device = self.device()
                    pattern = write_pattern(device, "0 1\n5 2\n")
                    path = os.path.join(device.folder, "record." + fmt)
                    process = self.start_killed_at_end(device, "play", pattern, "--repeat", "0", "--period", "10",
                                                       "--record", path, "--format", fmt)
                    # Samples reach the file while play runs (it flushes at
                    # least once a second); stop it once forty have.
                    marker = "#" if fmt == "vcd" else "\n"
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and written(path).count(marker) < 40:
                        time.sleep(0.05)
                    self.assertGreaterEqual(written(path).count(marker), 40,
                                            "samples not recorded while play ran")
                    text = self.stop(process, sig, path, PLAYED)
                    samples = logged_samples(device)
                    if fmt == "csv":
                        self.assertEqual([words for _, words in parse_record_csv(text)], samples)
                    else:
                        rows = sigrok_words(path, RECORD_WORDS)[1]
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
                process = self.start_killed_at_end(device, "selftest", *settle, "--leave", "5a", *arguments)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and len(writes(device)) < 3:
                    time.sleep(0.02)
                process.send_signal(sig)
                stdout, stderr = process.communicate(timeout=20)
                # Ended by the signal, as a shell reports it (128 + the signal's
                # number); on Windows as Ctrl-C ends a console program.
                self.assertEqual((process.returncode, stderr), (self.ended(sig), ""))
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
                found = read_junit(path)
                self.assertEqual(found.returncode, 0, found.stderr)
                tests, failures, errors, suites = json.loads(found.stdout)
                self.assertEqual((tests, failures, errors), (32, 0, 32))
                for _, line, results in suites[0][-1]:
                    self.assertEqual(results, [["Error", progress, "interrupted", f"not judged, {progress}"]], line)

    def test_selftest_judges_the_complete_passes(self):
        # Three passes, 40 ms a pattern (each call takes 20 ms). w0_3 is stuck
        # low all along; once the second pass is under way every line is made
        # to read low, and the test is stopped there: the verdicts are those
        # of the first pass alone, and the report says how far the test came.
        rows = [(sig, fmt) for sig in self.signals() for fmt in ("text", "junit")]
        for sig, fmt in rows:
            with self.subTest(f"{sig.name}, {fmt}"):
                device = self.device(latency_us="20000", stuck_low="0008 0000")
                path = os.path.join(device.folder, "report.xml")
                arguments = ["--format", fmt, "--output", path] if fmt == "junit" else []
                process = self.start_killed_at_end(device, "selftest", "--repeat", "3", "--settle", "0",
                                                   "--leave", "5a", *arguments)
                self.wait_for_reads(device, len(PATTERNS) + 2)
                device.set_control("stuck_low=FFFF FFFF\n")
                self.wait_for_reads(device, len(device.reads()) + 2)
                process.send_signal(sig)
                stdout, stderr = process.communicate(timeout=20)
                self.assertEqual((process.returncode, stderr), (self.ended(sig), ""))
                reads = device.reads()
                read = len(reads)
                # Stopped within the second pass, which read all low after the change.
                self.assertTrue(len(PATTERNS) < read < 2 * len(PATTERNS), f"{read} patterns read")
                self.assertIn(("0000", "0000"), reads[len(PATTERNS) + 1:])
                self.assertEqual(writes(device)[-1][1], "005A")
                progress = f"interrupted after 1 of 3 passes, {read} of 108 patterns"
                if fmt == "text":
                    self.assertEqual(stdout, "32 lines, 36 patterns x 3: 31 good, 1 faulty\nw0_3  stuck low\n"
                                             f"{progress}: judged from the complete passes\n")
                    continue
                self.assertEqual(stdout, "")
                found = read_junit(path)
                self.assertEqual(found.returncode, 0, found.stderr)
                tests, failures, errors, suites = json.loads(found.stdout)
                # Each line's verdict, and one more case for the passes not done.
                self.assertEqual((tests, failures, errors), (33, 1, 1))
                cases = {line: results for _, line, results in suites[0][-1]}
                self.assertEqual(cases.pop("w0_3"), [["Failure", "stuck low", "stuck low", "w0_3: stuck low"]])
                self.assertEqual(cases.pop("passes"), [["Error", progress, "interrupted",
                                                        f"{progress}: the lines are judged from the complete passes"]])
                self.assertEqual(cases, {line: [] for line in cases})
                self.assertEqual(len(cases), 31)
