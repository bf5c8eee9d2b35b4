"""watch: counts, durations, changes, formats and files, pauses and the
intervals passed over, a terminal, failing reads (group watch); its VCD read
back by sigrok-cli (vcd); stopped by SIGINT and SIGTERM with its files
complete (interrupt).
"""
import os
import pty
import re
import select
import signal
import subprocess
import time

from .common import (ARGS, HINT, WATCHED, DeviceTest, collapse, parse_csv, parse_text, parse_vcd, sigrok_words,
                     written)


def passed_over(times, interval_ms, duration_s=None):
    """What watch says on standard error at the end of a run whose samples were
    read at times (us from the start): interval k is due k intervals after the
    start; a sample belongs to the latest interval due when it was read, or the
    one after its sample before's; the run spans the intervals to its last
    sample's, and with a duration that ran out every one due within it.
    Free-running (interval 0) passes none over."""
    interval_us, k = round(interval_ms * 1000), None
    if not times or interval_us == 0:
        return ""
    for t in times:
        k = t // interval_us if k is None else max(k + 1, t // interval_us)
    spanned = k + 1
    if duration_s is not None:
        spanned = max(spanned, -(-round(duration_s * 1e6) // interval_us))
    missed = spanned - len(times)
    return f"watch: {missed} of {spanned} intervals passed over\n" if missed else ""


def arrivals(fd, process, device, timeout=60):
    """Reads fd, the program's standard output, to its end: the text, and for
    each line the number of reads in the device's log when it arrived."""
    text, at_arrival = b"", []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # a terminal whose other end has closed
            break
        if not chunk:
            break
        text += chunk
        at_arrival += [len(device.reads())] * chunk.count(b"\n")
    return text.decode(), at_arrival


def terminal_text(text):
    """The text a terminal shows: without carriage returns, and without the
    control sequences a console may send (Wine's draws a blank as "erase to
    the end of the line, one column right")."""
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).replace("\r", "")


class Watch(DeviceTest):
    """watch: counts, durations, changes, formats, a read that fails."""

    def check_counter(self, samples, count, interval_ms):
        # inputs=counter: sample k holds k, so consecutive values mean no read
        # was lost or repeated. The pacer never wakes early, so sample k (from
        # 0) cannot be stamped before k intervals. Free-running (interval 0),
        # several reads may fall in one microsecond.
        self.assertEqual([words for _, words in samples], [(f"{k & 0xFFFF:04X}", "0000") for k in range(1, count + 1)])
        times = [t for t, _ in samples]
        self.assertEqual(times, sorted(set(times)) if interval_ms else sorted(times), "time stamps do not grow")
        for k, t in enumerate(times):
            self.assertGreaterEqual(t, k * round(interval_ms * 1000), f"sample {k} stamped before its period")

    def assertWatched(self, result, samples, interval_ms, duration_s=None):
        """Status 0, and on standard error what the samples' times say about
        the intervals passed over: nothing when none was."""
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, passed_over([t for t, _ in samples], interval_ms, duration_s))

    def test_count_with_each_format(self):
        for fmt, parse in (("text", parse_text), ("csv", parse_csv)):
            for interval in (1, 7):
                with self.subTest(f"{fmt}, every {interval} ms"):
                    device = self.device(inputs="counter")
                    result = device.run("watch", "--count", "50", "--interval", str(interval), "--format", fmt)
                    self.assertWatched(result, parse(result.stdout), interval)
                    self.check_counter(parse(result.stdout), 50, interval)
                    self.assertEqual(len(device.reads()), 50, "reads made")
        with self.subTest("vcd"):
            device = self.device(inputs="counter")
            result = device.run("watch", "--count", "50", "--format", "vcd")
            self.assertEqual(result.returncode, 0)
            self.assertTrue(WATCHED.fullmatch(result.stderr), result.stderr)
            names, samples, end = parse_vcd(result.stdout)
            self.assertEqual(sorted(names.values()), sorted(f"w{w}_{b}" for w in (0, 1) for b in range(16)))
            self.check_counter(samples, 50, 1)
            self.assertGreater(end, samples[-1][0], "no end time after the last sample")

    def test_output_files_and_their_formats(self):
        # --format, else the file name's ending (.csv, .vcd, in any case), else
        # text; "-" is standard output, as no --output is.
        vcd = lambda text: parse_vcd(text)[1]
        rows = [
            ("samples.txt: text", "samples.txt", [], parse_text),
            ("no ending: text", "samples", [], parse_text),
            ("samples.csv: csv", "samples.csv", [], parse_csv),
            ("SAMPLES.VCD: vcd", "SAMPLES.VCD", [], vcd),
            ("samples.Csv: csv", "samples.Csv", [], parse_csv),
            ("a hidden .vcd: text", ".vcd", [], parse_text),
            ("samples.txt, --format csv", "samples.txt", ["--format", "csv"], parse_csv),
            ("samples.vcd, --format vcd", "samples.vcd", ["--format", "vcd"], vcd),
            ("- : standard output, text", "-", [], parse_text),
            ("- : standard output, --format csv", "-", ["--format", "csv"], parse_csv),
        ]
        for name, file, arguments, parse in rows:
            with self.subTest(name):
                device = self.device(inputs="counter")
                result = device.run("watch", "--count", "3", "--output", file, *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(WATCHED.fullmatch(result.stderr), result.stderr)
                if file == "-":
                    text = result.stdout
                    self.assertFalse(os.path.exists(os.path.join(device.folder, "-")), "a file named - was made")
                else:
                    self.assertEqual(result.stdout, "")
                    text = written(os.path.join(device.folder, file))
                self.check_counter(parse(text), 3, 1)

    def test_a_format_that_contradicts_the_file_name(self):
        rows = [
            ("csv into .vcd", "trace.vcd", "csv", ".vcd", "vcd"),
            ("vcd into .CSV", "trace.CSV", "vcd", ".CSV", "csv"),
            ("text into .csv", "trace.csv", "text", ".csv", "csv"),
        ]
        for name, file, fmt, ending, named in rows:
            with self.subTest(name):
                device = self.device()
                result = device.run("watch", "--count", "3", "--output", file, "--format", fmt)
                self.assertOutcome(result, 2, "", f"--format {fmt} contradicts --output '{file}': a file ending in "
                                   f"{ending} is written as {named}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")
                self.assertFalse(os.path.exists(os.path.join(device.folder, file)), "the file was made")

    def test_duration(self):
        device = self.device(inputs="counter")
        result = device.run("watch", "--duration", "0.2", "--interval", "10", "--format", "csv")
        samples = parse_csv(result.stdout)
        self.assertWatched(result, samples, 10, 0.2)
        # Sample k comes no earlier than k * 10 ms, and none at 200 ms or later.
        self.assertTrue(1 <= len(samples) <= 20, f"{len(samples)} samples in 0.2 s at 10 ms")
        self.assertLess(samples[-1][0], 200000)
        self.check_counter(samples, len(samples), 10)
        self.assertEqual(len(device.reads()), len(samples))
        # A duration shorter than the interval ends watch at its end, after the
        # one sample taken at the start (not a minute later, at the next tick),
        # however short it is: one that rounds to no microsecond at all too.
        rows = [("0.3 s, every minute", "0.3", "60000"), ("1e-9 s", "1e-9", "1"), ("0.4 us", "0.0000004", "1"),
                ("0.5 ms", "0.0005", "1")]
        for name, duration, interval in rows:
            with self.subTest(name):
                device = self.device(inputs="counter")
                result = device.run("watch", "--duration", duration, "--interval", interval, "--format", "csv",
                                    timeout=20)
                samples = parse_csv(result.stdout)
                self.assertWatched(result, samples, int(interval), float(duration))
                self.assertEqual(len(samples), 1)
                self.check_counter(samples, 1, int(interval))

    def test_durations_out_of_range(self):
        # (0 and nan are in the usage table of commands.py.)
        rows = [("-1", "-1"), ("inf", "inf"), ("1e10", "1e10"),
                ("just over 31 years", "1000000000.5"), ("not a number", "ten")]
        for name, duration in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run("watch", "--duration", duration), 2, "",
                                   f"--duration: SECONDS must be a number above 0 and at most 1000000000: "
                                   f"{duration}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_intervals_passed_over(self):
        # Reads slower than the interval: each late tick takes one sample, and
        # at the end one line says how many intervals of the run went without
        # one, as the samples' own times say.
        rows = [
            ("reads of 2.5 ms every 1 ms, 10 samples", {"latency_us": "2500"}, ["--count", "10"], 1, None),
            ("reads of 25 ms every 10 ms for 0.3 s", {"latency_us": "25000"}, ["--duration", "0.3", "--interval", "10"],
             10, 0.3),
            ("reads of 45 ms every 20 ms, 6 samples", {"latency_us": "45000"}, ["--count", "6", "--interval", "20"],
             20, None),
        ]
        for name, settings, arguments, interval, duration in rows:
            with self.subTest(name):
                device = self.device(inputs="counter", **settings)
                result = device.run("watch", *arguments, "--format", "csv")
                samples = parse_csv(result.stdout)
                self.assertWatched(result, samples, interval, duration)
                self.assertRegex(result.stderr, r"^watch: [1-9]\d* of \d+ intervals passed over\n$")
                self.check_counter(samples, len(samples), interval)
                self.assertEqual(len(device.reads()), len(samples))
                if duration:
                    # Every interval due within the duration counts, those after
                    # the last sample too.
                    self.assertIn(f" of {round(duration * 1000) // interval} intervals", result.stderr)

    def test_intervals_below_a_millisecond_and_free_running(self):
        # Fractions of a millisecond: each sample in an interval of its own and
        # never before it, the passed-over report as the stamps say, every
        # interval of the duration counted.
        rows = [("every 0.25 ms", "0.25", 0.25), ("every 0.1 ms", "0.1", 0.1), ("every 1.5 ms", "1.5", 1.5),
                ("every .5 ms", ".5", 0.5)]
        for name, interval, interval_ms in rows:
            with self.subTest(name):
                device = self.device(inputs="counter")
                result = device.run("watch", "--duration", "0.3", "--interval", interval, "--format", "csv")
                samples = parse_csv(result.stdout)
                self.assertWatched(result, samples, interval_ms, 0.3)
                self.check_counter(samples, len(samples), interval_ms)
                self.assertEqual(len(device.reads()), len(samples))
                self.assertLess(samples[-1][0], 300000)
                spanned = round(300 / interval_ms)
                self.assertLessEqual(len(samples), spanned)
                self.assertRegex(result.stderr, rf"^(watch: \d+ of {spanned} intervals passed over\n)?$")
        # Free-running: every read kept, none passed over, and the device
        # answers far faster than every 0.5 ms: the same count of samples
        # spans less than half the time it spans at 1 ms (a wide margin within
        # one run; the simulated read takes microseconds).
        spans = {}
        for name, interval in (("every 1 ms", "1"), ("min", "min"), ("0, free-running too", "0")):
            with self.subTest(name):
                device = self.device(inputs="counter")
                result = device.run("watch", "--count", "300", "--interval", interval, "--format", "csv")
                samples = parse_csv(result.stdout)
                free = interval != "1"
                self.assertWatched(result, samples, 0 if free else 1)
                self.check_counter(samples, 300, 0 if free else 1)
                self.assertEqual(len(device.reads()), 300)
                spans[name] = samples[-1][0] - samples[0][0]
                if free:
                    self.assertLess(spans[name] * 2, spans["every 1 ms"], spans)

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
                process = self.start_killed_at_end(device, "watch", "--interval", str(interval_ms),
                                                   "--count", str(count), "--format", "csv")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and len(device.reads()) < 5:
                    time.sleep(0.02)
                self.assertGreaterEqual(len(device.reads()), 5, "watch did not start reading")
                hold(device, process)
                stdout, stderr = process.communicate(timeout=60)
                times = [t for t, _ in parse_csv(stdout)]
                # The periods of the pause are passed over, and said so.
                self.assertEqual((process.returncode, stderr), (0, passed_over(times, interval_ms)))
                self.assertNotEqual(stderr, "", "the pause passed no interval over")
                pauses = [k for k in range(1, len(times)) if times[k] - times[k - 1] >= pause_s * 500000]
                self.assertTrue(pauses, "no pause between two samples")
                end = times[pauses[-1]]
                # The first sample after the pause, and at most the next period's
                # own, which may fall just after it.
                crowd = [t for t in times if end <= t < end + interval_ms * 1000]
                self.assertLessEqual(len(crowd), 2, f"{len(crowd)} samples within {interval_ms} ms after the pause")
                self.check_counter(parse_csv(stdout), count, interval_ms)

    def test_a_terminal_gets_each_sample_as_it_is_read(self):
        # On a terminal each line is written as its sample is read; into a
        # pipe (or a file) lines wait up to a second to be written together.
        # Samples 300 ms apart: on a terminal, line k arrives before the log
        # holds read k + 3 (two intervals of slack for a slow reader); in a
        # pipe the first line waits for the fourth read (the 1 s rule).
        interval, count = 300, 8
        for kind in ("terminal", "pipe"):
            with self.subTest(kind):
                device = self.device(inputs="counter")
                if kind == "terminal":
                    reader, writer = pty.openpty()
                else:
                    reader, writer = os.pipe()
                process = subprocess.Popen(device.command("watch", "--interval", str(interval), "--count", str(count)),
                                           env=device.environment(), cwd=device.folder, stdin=subprocess.DEVNULL,
                                           stdout=writer, stderr=subprocess.PIPE)
                os.close(writer)
                try:
                    text, at_arrival = arrivals(reader, process, device)
                    stderr = process.communicate(timeout=60)[1].decode()
                finally:
                    os.close(reader)
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
                samples = parse_text(terminal_text(text))
                self.assertEqual(process.returncode, 0, stderr)
                self.assertTrue(WATCHED.fullmatch(stderr), stderr)
                self.check_counter(samples, count, interval)
                self.assertEqual(len(at_arrival), count)
                if kind == "terminal":
                    late = [(k, n) for k, n in enumerate(at_arrival) if n > k + 3]
                    self.assertEqual(late, [], f"lines (k, reads when it came) held back: {at_arrival}")
                else:
                    self.assertGreaterEqual(at_arrival[0], 4, f"the pipe's lines were not gathered: {at_arrival}")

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
        result = vcd_device.run("watch", "--count", "300", "--format", "vcd", "--output", path)
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertTrue(WATCHED.fullmatch(result.stderr), result.stderr)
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
        process = self.start_killed_at_end(device, "watch", "--format", fmt, "--output", path)
        try:
            # Samples reach the file while watch runs (it flushes at least
            # once a second); stop it once a hundred have.
            marker = "#" if fmt == "vcd" else "\n"
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and written(path).count(marker) < 100:
                time.sleep(0.05)
            self.assertGreaterEqual(written(path).count(marker), 100, "samples not written while watch ran")
            text = self.stop(process, sig, path, WATCHED)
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
