"""play: the steps of its file written in order at their due times (group
play); bad pattern files and options (play_usage); --record, its CSV against
the library's log and its VCD read back by sigrok-cli (play_record).
"""
import os
import re
import shutil
import statistics
import subprocess
import time

from .common import (ARGS, HINT, RECORD_WORDS, WRITE_LOG, DeviceTest, collapse, logged_samples, parse_record_csv,
                     parse_record_vcd, sigrok_words, steps_text, write_pattern, writes, written)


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


def lateness_bounds(device, steps):
    """Bounds on each step's lateness in microseconds, from the log's times
    (each stamped as its call ended), for a play of steps (time in ms, value)
    once: play writes a step no earlier than the call before it ended, and no
    later than its own call ended. The start on the log's clock is taken as in
    lateness(), which puts it at or after the play's own start, so the lower
    bound holds as it is and the upper one within a write's time of the least
    late step. Gives (lower, upper), a list of each for the steps in order."""
    stamped = [(int(line.split(" ", 1)[0]), WRITE_LOG.match(line)) for line in device.calls()]
    ends = [(before[0], at) for before, (at, m) in zip(stamped, stamped[1:]) if m and m.group(4) == "0"]
    assert len(ends) == len(steps), f"{len(ends)} writes for {len(steps)} steps"
    start = min(at - steps[k][0] * 1000 for k, (_, at) in enumerate(ends))
    lower = [max(0, before - start - steps[k][0] * 1000) for k, (before, _) in enumerate(ends)]
    upper = [at - start - steps[k][0] * 1000 for k, (_, at) in enumerate(ends)]
    return lower, upper


def overrun(written, steps):
    """How much longer than its pattern the play took, in microseconds, from the
    first write to the last. A machine too busy to keep up with the pattern
    (a load of 15 on two cores can make a 3 ms write take 70 ms) leaves every
    step later than the one before, however they are scheduled."""
    return (written[-1][0] - written[0][0]) - (steps[-1][0] - steps[0][0]) * 1000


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
                text = steps_text(steps)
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
        # lateness has added up (3 ms a step would be 300 ms by the end, some
        # 270 ms between the two medians). The bound leaves room for a loaded
        # machine under Wine, where 23 ms has been seen without any drift.
        if overrun(written, steps) > 500000:
            self.skipTest(f"the machine could not keep up: the 1 s pattern took {overrun(written, steps) + 1000000} us")
        late = lateness(written, steps)
        first, last = statistics.median(late[:20]), statistics.median(late[-20:])
        self.assertLess(last - first, 100000, f"the schedule drifted: {first} us late at first, {last} us at the end")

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
                process = self.start_killed_at_end(device, "play", write_pattern(device, steps), *arguments)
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
                # Each step's lateness runs from its own due time, as the log's
                # times bound it: the latest within the log's bounds (with the
                # 0.05 ms of rounding, and above a millisecond for the start's
                # place on the log's clock), the count between the steps late
                # for certain and those that may be (half a millisecond for it).
                lower, upper = lateness_bounds(device, steps)
                self.assertTrue(max(lower) - 60 <= latest * 1000 <= max(upper) + 1060,
                                f"{stderr!r}; by the log from {max(lower)} to {max(upper)} us")
                certainly, maybe = sum(us > 1000 for us in lower), sum(us > 500 for us in upper)
                self.assertTrue(certainly <= count <= maybe,
                                f"{stderr!r}; by the log {certainly} steps late for certain, {maybe} at most")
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
            ("csv into a .vcd name", ["P", "--record", "r.vcd", "--format", "csv"],
             "--format csv contradicts --record 'r.vcd': a file ending in .vcd is written as vcd"),
            ("vcd into a .CSV name", ["P", "--record", "r.CSV", "--format", "vcd"],
             "--format vcd contradicts --record 'r.CSV': a file ending in .CSV is written as csv"),
        ]
        for name, arguments, message in rows:
            with self.subTest(name):
                device = self.device()
                path = write_pattern(device, "0 1\n30 2\n")
                arguments = [path if a == "P" else a for a in arguments]
                self.assertOutcome(device.run("play", *arguments), 2, "", f"{message}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")
                self.assertEqual(sorted(os.listdir(device.folder)), sorted([os.path.basename(device.program),
                                                                           "KavroUSB.dll", path]), "a file was made")

    def test_a_recording_onto_its_own_pattern(self):
        # The same file however it is named, refused before the recording
        # empties it and before the device is reached; on Windows the case of
        # a name does not matter. Standard input read from the pattern's file
        # is the pattern's file too (Wine gives no identity for it).
        pattern = "0 1\n30 2\n"
        rows = [
            ("the same name", "pattern.txt", None, True),
            ("./ before it", "./pattern.txt", None, True),
            ("its absolute path", "ABSOLUTE", None, True),
            ("another hard link", "link.txt", lambda name, full, link: os.link(full, link), True),
            ("a symbolic link", "symbolic.txt", lambda name, full, link: os.symlink(name, link), True),
            ("another case on Windows", "PATTERN.TXT", None, bool(ARGS.emulator)),
            ("standard input from it", "STDIN", None, not ARGS.emulator),
        ]
        for name, record, make, applies in rows:
            with self.subTest(name):
                if not applies:
                    self.skipTest("names differ by case on Linux" if "case" in name
                                  else "Wine gives a redirected standard input no volume")
                device = self.device()
                path = write_pattern(device, pattern)
                full = os.path.join(device.folder, path)
                if make:
                    make(path, full, os.path.join(device.folder, record))
                source, stdin = path, None
                if record == "ABSOLUTE":
                    record = full
                elif record == "STDIN":
                    source, record, stdin = "-", path, open(full)
                try:
                    result = subprocess.run(device.command("play", source, "--record", record), stdin=stdin,
                                            env=device.environment(), cwd=device.folder, capture_output=True,
                                            text=True, timeout=60)
                finally:
                    if stdin:
                        stdin.close()
                self.assertOutcome(result, 2, "", f"--record: '{record}' is the pattern's own file, which the "
                                   f"recording would overwrite\n{HINT}\n")
                self.assertEqual(written(full), pattern, "the pattern was changed")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_recordings_beside_the_pattern(self):
        # Files that are not the pattern's, however alike: recorded, the
        # pattern left as it was.
        pattern = "0 1\n30 2\n"
        rows = [
            # name, the recording, made first as a copy of the pattern, the pattern from standard input
            ("a new file", "new.csv", False, False),
            ("a copy of the pattern", "copy.txt", True, False),
            ("another case on Linux", "PATTERN.TXT", True, False),
            ("the pattern from standard input", "new.csv", False, True),
        ]
        for name, record, copy, from_standard_input in rows:
            with self.subTest(name):
                if "case" in name and ARGS.emulator:
                    self.skipTest("on Windows another case names the same file")
                device = self.device()
                path = write_pattern(device, pattern)
                if copy:
                    shutil.copy(os.path.join(device.folder, path), os.path.join(device.folder, record))
                if from_standard_input:
                    result = subprocess.run(device.command("play", "-", "--record", record), input=pattern,
                                            env=device.environment(), cwd=device.folder, capture_output=True,
                                            text=True, timeout=60)
                else:
                    result = device.run("play", path, "--record", record)
                self.assertPlayed(result)
                self.assertEqual(written(os.path.join(device.folder, path)), pattern, "the pattern was changed")
                recorded = parse_record_csv(written(os.path.join(device.folder, record)))
                self.assertEqual(collapse([out for _, (out, _, _) in recorded]), ["0001", "0002"])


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
                samples = parse_record_csv(text) if fmt == "csv" else parse_record_vcd(text)[0]
                self.assertEqual(samples[0][1][0], "0001")
                self.assertGreaterEqual(samples[0][0], 50000, "the first sample is not stamped from the start")

    def test_vcd_read_back_by_sigrok(self):
        device, path, text = self.record("vcd", stuck_low="0000 0001")
        channels, rows = sigrok_words(path, RECORD_WORDS)
        self.assertEqual(channels, [f"out_{b}" for b in range(16)] + [f"w{w}_{b}" for w in (0, 1) for b in range(16)])
        samples = logged_samples(device)
        self.assertEqual(collapse(rows), collapse(samples))
        self.assertPlayedInOrder(collapse([r[0] for r in rows]), [v for _, v in self.STEPS])
        self.assertTrue(any(r[2] != r[0] for r in rows), "the stuck line shows nowhere")

    def recorded_steps(self, fmt, text):
        """The values written, as the recording in that format shows them."""
        samples = parse_record_csv(text) if fmt == "csv" else parse_record_vcd(text)[0]
        return collapse([out for _, (out, _, _) in samples])

    def test_the_format_from_the_file_name(self):
        # --format, else the name's ending (.csv or .vcd, in any case), else csv.
        rows = [
            ("r.vcd", [], "vcd"),
            ("R.VCD", [], "vcd"),
            ("r.Vcd", [], "vcd"),
            ("r.csv", [], "csv"),
            ("r.txt", [], "csv"),
            ("no ending", [], "csv"),
            ("r.txt, --format vcd", ["--format", "vcd"], "vcd"),
            ("r.vcd, --format vcd", ["--format", "vcd"], "vcd"),
        ]
        for name, arguments, fmt in rows:
            with self.subTest(name):
                device = self.device()
                record = name.split(",")[0].replace("no ending", "r")
                self.assertPlayed(device.run("play", write_pattern(device, self.STEPS), "--record", record, *arguments))
                text = written(os.path.join(device.folder, record))
                self.assertEqual(text.startswith("$date "), fmt == "vcd", text[:40])
                self.assertPlayedInOrder(self.recorded_steps(fmt, text), [v for _, v in self.STEPS])

    def test_standard_output(self):
        # "-" is standard output, beside a pattern from a file or from
        # standard input; no file named "-" is made.
        rows = [
            ("--record -", False, [], "csv"),
            ("--record - --format vcd", False, ["--format", "vcd"], "vcd"),
            ("play - --record -", True, [], "csv"),
        ]
        for name, from_standard_input, arguments, fmt in rows:
            with self.subTest(name):
                device = self.device()
                source = "-" if from_standard_input else write_pattern(device, self.STEPS)
                result = subprocess.run(device.command("play", source, "--record", "-", *arguments),
                                        input=steps_text(self.STEPS) if from_standard_input else None,
                                        env=device.environment(), cwd=device.folder, capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(PLAYED.fullmatch(result.stderr), result.stderr)
                self.assertPlayedInOrder(self.recorded_steps(fmt, result.stdout), [v for _, v in self.STEPS])
                self.assertFalse(os.path.exists(os.path.join(device.folder, "-")), "a file named - was made")
