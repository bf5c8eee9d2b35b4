"""watch: counts, durations, changes, formats, pauses and failing reads (group
watch); its VCD read back by sigrok-cli (vcd); stopped by SIGINT and SIGTERM
with its files complete (interrupt).
"""
import os
import signal
import time

from .common import ARGS, DeviceTest, collapse, parse_csv, parse_text, parse_vcd, sigrok_words, written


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
