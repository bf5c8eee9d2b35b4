"""selftest and an endless play stopped by SIGINT or SIGTERM (group
selftest_play_interrupt). Under Wine, SIGINT only, which Wine hands to the
program as the console's Ctrl-C.
"""
import json
import os
import signal
import time

from .common import (ARGS, RECORD_WORDS, DeviceTest, collapse, logged_samples, parse_record_csv, read_junit,
                     sigrok_words, write_pattern, writes, written)
from .play import PLAYED
from .selftest import PATTERNS


# Windows' status of a console program that Ctrl-C ends, STATUS_CONTROL_C_EXIT;
# Wine passes on its low 8 bits as the process's exit status.
CONTROL_C_EXIT = 0xC000013A


class Interrupt(DeviceTest):
    """SIGINT or SIGTERM during an endless play: a complete recording, status 0;
    during selftest: a report that judges nothing, the outputs left, the signal's
    status. Under Wine, SIGINT is the console's Ctrl-C; SIGTERM has no Windows
    counterpart."""

    def signals(self):
        return (signal.SIGINT,) if ARGS.emulator else (signal.SIGINT, signal.SIGTERM)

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
                process = self.start(device, "selftest", *settle, "--leave", "5a", *arguments)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and len(writes(device)) < 3:
                    time.sleep(0.02)
                process.send_signal(sig)
                stdout, stderr = process.communicate(timeout=20)
                # Ended by the signal, as a shell reports it (128 + the signal's
                # number); on Windows as Ctrl-C ends a console program.
                ended = CONTROL_C_EXIT & 0xFF if ARGS.emulator else -sig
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
                found = read_junit(path)
                self.assertEqual(found.returncode, 0, found.stderr)
                tests, failures, errors, suites = json.loads(found.stdout)
                self.assertEqual((tests, failures, errors), (32, 0, 32))
                for _, line, results in suites[0][-1]:
                    self.assertEqual(results, [["Error", progress, "interrupted", f"not judged, {progress}"]], line)
