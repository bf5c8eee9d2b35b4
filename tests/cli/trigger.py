"""Triggers: watch --trigger and --pre on a counting input and on inputs that
the simulator's control file changes on a schedule, in every format, the VCD
read back by sigrok-cli, and their usage errors (group watch_trigger); serve's
pattern, edge and bus triggers, its pre-trigger samples, the wait and its end,
and FETCh? in parts, through PyVISA over the raw socket (group trigger).

On inputs=counter the k-th read of the device returns k in word 0, so where a
pattern or an edge happens is known to the sample, and the simulator's log
says which reads were made.
"""
import re
import subprocess

from .common import HINT, WATCHED, DeviceTest, parse_csv, parse_text
from .serve import WAIT, ServeTest, reply_time

FORMATS = ["text", "csv", "vcd"]


def vcd_samples(text):
    """watch's VCD with its trigger wire, our own reading: [(time, word0, word1,
    trigger)] at each time stamp but the last, which ends the trace."""
    head, body = text.split("$enddefinitions $end", 1)
    names = dict(re.findall(r"\$var wire 1 (\S+) (w[01]_\d+|trigger) \$end", head))
    assert "trigger" in names.values(), "no trigger wire"
    levels, samples, time_us = dict.fromkeys(names.values(), 0), [], None

    def sample():
        words = [sum(levels[f"w{w}_{b}"] << b for b in range(16)) for w in (0, 1)]
        return (time_us, f"{words[0]:04X}", f"{words[1]:04X}", levels["trigger"])

    for token in body.split():
        if token.startswith("#"):
            if time_us is not None:
                samples.append(sample())
            time_us = int(token[1:])
        elif token[0] in "01" and len(token) > 1:
            levels[names[token[1:]]] = int(token[0])
    return samples


def sigrok_trigger(path):
    """sigrok-cli's reading of the VCD: its channels, and the word 0 it shows
    each time its trigger channel goes to 1."""
    out = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", path, "-O", "csv"], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    channels = re.search(r"^; Channels \(\d+/\d+\): (.*)$", out, re.M).group(1).split(", ")
    rows = [line.split(",") for line in out.splitlines() if line and line[0] in "01"]
    trigger, before, marked = channels.index("trigger"), "0", []
    for row in rows:
        if row[trigger] == "1" and before == "0":
            marked.append(f"{sum(int(row[channels.index(f'w0_{b}')]) << b for b in range(16)):04X}")
        before = row[trigger]
    return channels, marked


class WatchTrigger(DeviceTest):
    """watch --trigger and --pre."""

    def watched(self, device, fmt, *arguments):
        """watch's samples in the format: [(time, (word0, word1))], and for a
        VCD the words of the samples its trigger wire marks."""
        path = f"{device.folder}/trace.{fmt}"
        result = device.run("watch", *arguments, "--output", path)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
        self.assertTrue(WATCHED.fullmatch(result.stderr), f"standard error: {result.stderr!r}")
        with open(path) as f:
            text = f.read()
        if fmt == "text":
            return parse_text(text), None
        if fmt == "csv":
            return parse_csv(text), None
        samples = vcd_samples(text)
        channels, marked = sigrok_trigger(path)
        self.assertEqual(channels[-1], "trigger")
        self.assertEqual([s[1] for s in samples if s[3]], marked, "sigrok-cli marks another sample")
        return [(t, (w0, w1)) for t, w0, w1, _ in samples], marked

    def test_where_the_trigger_falls_on_a_counting_input(self):
        # (name, condition, --pre, --count, the first sample written, the trigger's)
        rows = [
            ("a pattern under a mask, five before it", "0010/00FF", 5, 8, 0x0B, 0x10),
            ("the mask leaves out the value's other bits", "110/FF", 0, 3, 0x10, 0x10),
            ("not equal", "ne:1", 0, 3, 2, 2),
            ("not equal under a mask", "ne:0/18", 1, 3, 7, 8),
            ("a rising edge", "rise:w0_4", 3, 5, 13, 16),
            ("a falling edge", "fall:w0_4", 3, 5, 29, 32),
            ("either edge", "either:w0_5", 2, 4, 30, 32),
            ("the first sample makes no edge", "rise:w0_0", 0, 2, 3, 3),
        ]
        for name, condition, pre, count, first, at in rows:
            for fmt in FORMATS:
                with self.subTest(name, format=fmt):
                    device = self.device(inputs="counter")
                    samples, marked = self.watched(device, fmt, "--trigger", condition, "--pre", str(pre),
                                                   "--count", str(count))
                    # The VCD writes changes only: every counter value changes some line.
                    self.assertEqual([w for _, w in samples], [(f"{k:04X}", "0000") for k in range(first, first + count)])
                    if marked is not None:
                        self.assertEqual(marked, [f"{at:04X}"])
                    times = [t for t, _ in samples]
                    self.assertEqual(times, sorted(set(times)), "time stamps do not grow")
                    # Nothing read after the last sample written.
                    self.assertEqual(len(device.reads()), first + count - 1)

    def test_changes_only_writes_the_triggers_sample(self):
        # With --changes on inputs that never change, the trigger's sample
        # (the third read: two come before it) is written all the same, and
        # the VCD marks it: the first sample, then the trigger's, nothing after.
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                device = self.device(inputs="0010 0000")
                samples, marked = self.watched(device, fmt, "--trigger", "0010/00FF", "--pre", "2", "--changes",
                                               "--count", "5")
                self.assertEqual([w for _, w in samples], [("0010", "0000")] * 2)
                if marked is not None:
                    self.assertEqual(marked, ["0010"])
                self.assertEqual(len(device.reads()), 5)

    def test_the_first_samples_of_the_done_when_example(self):
        device = self.device(inputs="counter")
        result = device.run("watch", "--trigger", "0010/00FF", "--pre", "5", "--count", "8")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([w for _, w in parse_text(result.stdout)],
                         [(f"{k:04X}", "0000") for k in range(0x0B, 0x13)])

    def test_an_edge_on_inputs_changed_on_a_schedule(self):
        # The control file makes w0_3 go high and low every 20 ms; watch must
        # write the reads around the first rise it sees once two are read,
        # exactly as the log has them.
        for condition, rose in [("rise:w0_3", True), ("fall:w0_3", False)]:
            with self.subTest(condition):
                device = self.device()
                samples, reads = self.run_with_pattern(
                    device, ["0000 0000", "0008 0000", "0000 0000"],
                    ["--trigger", condition, "--pre", "2", "--count", "6"], parse_text)
                words = [w for _, w in samples]
                high = [int(w0, 16) & 8 != 0 for w0, _ in reads]
                edge = next(i for i in range(2, len(reads)) if high[i] == rose and high[i - 1] != rose)
                self.assertEqual(words, reads[edge - 2:edge + 4])

    def test_usage_errors(self):
        rows = [
            (["--pre", "3"], "--pre requires --trigger"),
            (["--trigger", "12/x"], "--trigger: '12/x' is not VALUE/MASK (1 to 8 hexadecimal digits each), "
                                    "nor rise:, fall: or either: and a line"),
            (["--trigger", "rise:w1_16"], "--trigger: 'w1_16' is not an input line (w0_0 to w1_15)"),
            (["--trigger", "1", "--pre", "3", "--count", "3"],
             "--pre 3 must be less than --count 3: the trigger's sample is counted too"),
            (["--trigger", "1", "--pre", "1000001"], "--pre: not a whole number from 0 to 1000000: 1000001"),
        ]
        for arguments, message in rows:
            with self.subTest(arguments):
                device = self.device()
                result = device.run("watch", *arguments)
                self.assertOutcome(result, 2, stderr=f"{message}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the library was loaded")


class Trigger(ServeTest):
    """serve's triggers through PyVISA over the raw socket."""

    def counting(self):
        device = self.device(inputs="counter")
        instrument = self.visa(self.serve(device))
        return device, instrument

    def fetched(self, instrument):
        words = [int(w) for w in instrument.query("FETC? (@1)").split(",")]
        index = int(instrument.query("FETC:TRIG:IND?"))
        times = [int(t) for t in instrument.query("FETC:TIM?").split(",")]
        self.assertEqual(int(instrument.query("FETC:TRIG:TIM?")), times[index])
        self.assertEqual(instrument.query("SYST:ERR?"), '0,"No error"')
        return words, index

    def test_pattern_and_edge_with_pre_trigger_samples(self):
        # (name, settings, pre, points, whether a read's count k makes the trigger, given the one before):
        # each trigger 16 reads in or more (16 ms), so that the query after INIT sees the wait
        rows = [
            ("a pattern under a mask", "TRIG:SOUR PATT;PATT #H110,#HFF", 5, 8, lambda k, b: k & 0xFF == 0x10),
            ("not equal", "TRIG:SOUR PATT;PATT 0,#H180;PATT:COND NEQ", 2, 4, lambda k, b: k & 0x180 != 0),
            ("a falling edge", "TRIG:SOUR EDGE;EDGE:LINE W0_4;SLOP NEG", 3, 6,
             lambda k, b: b & 0x10 and not k & 0x10),
        ]
        for name, settings, pre, points, triggers in rows:
            with self.subTest(name):
                device, instrument = self.counting()
                self.assertEqual(instrument.query(f"*RST;{settings};:ACQ:POIN {points};POIN:PRET {pre};:INIT;"
                                                  ":STAT:OPER:COND?"), "32")
                instrument.timeout = WAIT * 1000
                self.assertEqual(instrument.query("*OPC?"), "1")
                instrument.timeout = reply_time() * 1000
                words, index = self.fetched(instrument)
                self.assertEqual(index, pre)
                # The trigger's sample is the first read, once `pre` are read,
                # that meets the condition; those kept are the reads around it.
                reads = [int(w0, 16) for w0, _ in device.reads()]
                at = next(i for i in range(pre, len(reads)) if triggers(reads[i], reads[i - 1] if i else None))
                self.assertEqual(words, reads[at - pre:at - pre + points])

    def test_a_bus_trigger_and_the_wait(self):
        device, instrument = self.counting()
        self.assertEqual(instrument.query("TRIG:SOUR BUS;:ACQ:POIN 3;POIN:PRET 2;:INIT;:STAT:OPER:COND?"), "32")
        instrument.write("*TRG")  # pyvisa-py has no assert_trigger on a socket
        instrument.timeout = WAIT * 1000
        self.assertEqual(instrument.query("*OPC?;:STAT:OPER:COND?;:ACQ:COUN?"), "1;0;3")
        instrument.timeout = reply_time() * 1000
        words, index = self.fetched(instrument)
        self.assertEqual((index, words), (2, list(range(words[0], words[0] + 3))))
        # ABORt from another connection ends the wait of *OPC?; nothing is left to fetch.
        server = self.serve(self.device(inputs="counter"))
        other, waiting = self.visa(server), self.raw(server)
        self.assertEqual(waiting.query("TRIG:SOUR PATT;PATT 0;:INIT;:STAT:OPER:COND?"), "32")
        waiting.send("*OPC?\n")
        other.write("ABOR")
        self.assertEqual(waiting.line(wait=WAIT), "1")
        self.assertEqual(waiting.query("STAT:OPER:COND?;:FETC?;:SYST:ERR?"),
                         '0;-230,"Data corrupt or stale;the acquisition ended before its trigger"')

    def test_intervals_passed_over_while_it_waits(self):
        # Reads of 300 us every 100 us, the pattern 64 reads in: the log's
        # count of intervals is of every read, those before the trigger that
        # were not kept included, with the ones passed over.
        device = self.device(inputs="counter", latency_us="300")
        server = self.serve(device)
        instrument = self.visa(server)
        instrument.timeout = WAIT * 1000
        self.assertEqual(instrument.query("SAMP:TIM 100 US;:TRIG:SOUR PATT;PATT 64;:ACQ:POIN 10;:INIT;*OPC?;"
                                          ":FETC:TRIG:IND?"), "1;0")
        skipped, reads = int(instrument.query("SAMP:TIM:SKIP?")), len(device.reads())
        self.assertEqual(reads, 64 + 9)
        server.saw(rf"Acquisition 1: {skipped} of {skipped + reads} intervals passed over\.")

    def test_fetch_before_any_acquisition_and_in_parts(self):
        device, instrument = self.counting()
        self.assertEqual(instrument.query("FETC?;:SYST:ERR?"), '-230,"Data corrupt or stale;no acquisition"')
        # 1500 points fetched in parts of at most 200 while they are taken.
        self.assertEqual(instrument.query("ACQ:POIN 1500;:INIT;:ACQ:POIN?"), "1500")
        parts, start = [], 0
        while start < 1500:
            text = instrument.query(f"FETC? (@1),{start},200")
            if text:
                part = [int(w) for w in text.split(",")]
                parts += part
                start += len(part)
        instrument.timeout = WAIT * 1000
        self.assertEqual(instrument.query("*OPC?"), "1")
        whole = [int(w) for w in instrument.query("FETC? (@1)").split(",")]
        self.assertEqual(parts, whole)
        self.assertEqual(whole, list(range(whole[0], whole[0] + 1500)))
        instrument.write("FORM INT")
        self.assertEqual(list(instrument.query_binary_values("FETC? (@2),1000,500", datatype="H",
                                                             is_big_endian=True)), [0] * 500)
