#!/usr/bin/python3
"""Benchmark of serve's web page in real headless Chromium pages (Debian's,
driven through tests/web/driver.mjs), on the simulated device beside the
program. Prints figures and never fails on one.

    bench/web_browser_bench.py [--bin build/release/bin] [--changes 200] [--cpu-seconds 10]
                               [--change-ms 10] [--points 10000] [--wine]

Lamp: from an input change (the simulator's control file renamed into place,
at a random point of the server's 20 ms between reads) to the change of lamp
w0_0 in every page, with 1 and then 4 pages open, each in a browser context
of its own. Each page records, with a MutationObserver on the lamp, the
wall-clock time of the change (performance.timeOrigin + performance.now()),
and the time its next animation frame began; the bench compares them with the
wall-clock time it renamed the file, on the same machine's clock. The figure
holds the wait for the server's next state read (up to 20 ms), the
simulator's look at its control file on that read, the state message over the
WebSocket and the page's handling of it.

CPU: serve's user + system time (/proc/PID/stat) over a fixed window, with no
page open, with 4 pages and steady inputs, and with 4 pages and the inputs
changing every --change-ms.

Acquisition: --points samples at SAMPle:TIMer 0.001 from a raw-socket client
while the 4 pages are open and the inputs change every --change-ms: the
intervals the acquisition passed over, the samples of the 1 ms grid it did
not take, as serve's log says (`Acquisition N: K of M intervals passed
over.`, no line when none) and SAMPle:TIMer:SKIPped? counts; beside them the
samples it holds (ACQuire:COUNt?), which an acquisition that passes intervals
over still fills, later. The same acquisition first with no page and steady
inputs, for comparison.

--wine runs serve of the windows-x64 build under Wine (the browser on Linux);
its CPU is the program's process alone, not the Wine server's.

Everything on 127.0.0.1, on free ports; no VXI-11, no HiSLIP.
"""
import argparse
import json
import os
import queue
import random
import re
import socket
import statistics
import subprocess
import threading
import time

from web_serve import Serve, cpu_seconds, percentile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WEB = os.path.join(SOURCE, "tests", "web")
TARGET_P99_MS = 50

# Installed in each page (the observer once, the records emptied at every
# call): the times lamp w0_0 changed, and a wait for the count-th change that
# settles without polling.
WATCH_LAMP = """(() => {
  const lamp = document.querySelector('[data-testid="lamp-w0_0"]');
  const now = () => performance.timeOrigin + performance.now();
  window.benchSeen = [];
  window.benchFrames = [];
  window.benchWaiters = [];
  if (window.benchObserver) return lamp.dataset.level;
  window.benchObserver = new MutationObserver(() => {
    window.benchSeen.push(now());
    const index = window.benchSeen.length - 1;
    requestAnimationFrame(() => { window.benchFrames[index] = now(); });
    window.benchWaiters = window.benchWaiters.filter((w) => w.count > window.benchSeen.length || (w.done(), false));
  });
  window.benchObserver.observe(lamp, { attributes: true, attributeFilter: ["data-level"] });
  window.benchWait = (count, ms) => new Promise((resolve) => {
    if (window.benchSeen.length >= count) return resolve(window.benchSeen.length);
    const timer = setTimeout(() => resolve(window.benchSeen.length), ms);
    window.benchWaiters.push({ count, done: () => { clearTimeout(timer); resolve(window.benchSeen.length); } });
  });
  return lamp.dataset.level;
})()"""


class Pages:
    """tests/web/driver.mjs under node: one Chromium, a context per page."""

    def __init__(self):
        env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
        self.process = subprocess.Popen(["node", os.path.join(WEB, "driver.mjs")], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.answers = queue.Queue()
        self.next_id = 1
        self.names = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def __call__(self, op, **request):
        request.update(op=op, id=self.next_id, timeout=request.get("timeout", 10000))
        self.next_id += 1
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        try:
            answer = self.answers.get(timeout=request["timeout"] / 1000 + 20)
        except queue.Empty:
            raise SystemExit(f"the browser did not answer {op}") from None
        if answer is None or "error" in answer:
            raise SystemExit(f"the browser failed {op}: {answer and answer['error']}")
        return answer["value"]

    def open(self, url):
        name = f"page{len(self.names) + 1}"
        self("open", name=name, url=url)
        # The first state has come once the lamp shows a level.
        self("wait", name=name, testid="lamp-w0_0", matches="^(high|low)$", attr="data-level")
        self.names.append(name)

    def watch(self):
        """Starts the records in every page; answers the lamp's level in each."""
        return {self("evaluate", name=name, expression=WATCH_LAMP) for name in self.names}

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


WARM_UP = 10


def lamp_latency(server, pages, changes):
    """Per page, the delays (ms) from each rename to the lamp's change and to
    the next frame's start after it; the first WARM_UP changes, while freshly
    opened pages settle, are not counted."""
    levels = pages.watch()
    if len(levels) != 1:
        raise SystemExit(f"the pages' lamps differ before the changes: {levels}")
    high_first = levels == {"low"}  # each change turns the lamp over, whatever the last round left it at
    written = []
    for change in range(1, WARM_UP + changes + 1):
        time.sleep(random.uniform(0, 0.02))
        written.append(server.set_inputs("0001 0000" if (change % 2 == 1) == high_first else "0000 0000"))
        for name in pages.names:
            seen = pages("evaluate", name=name, expression=f"window.benchWait({change}, 2000)")
            if seen < change:
                shown = pages("evaluate", name=name, expression="document.querySelector('[data-testid=\"input-w0\"]')"
                                                                 ".textContent")
                raise SystemExit(f"{name} did not show change {change} within 2 s: input word 0 shows {shown}")
    time.sleep(0.1)  # the last frames
    delays = {}
    for name in pages.names:
        seen = pages("evaluate", name=name, expression="[window.benchSeen, window.benchFrames]")
        delays[name] = ([at - w for at, w in zip(seen[0], written)][WARM_UP:],
                        [at - w for at, w in list(zip(seen[1], written))[WARM_UP:] if at is not None])
    return delays


class Changing:
    """The inputs changed every `period` seconds by a thread, until stopped."""

    def __init__(self, server, period):
        self.stop = threading.Event()

        def run():
            word = 0
            while not self.stop.wait(period):
                word = (word + 1) & 0xFFFF
                server.set_inputs(f"{word:04X} 0000")

        self.thread = threading.Thread(target=run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()


def cpu_share(server, seconds):
    start = cpu_seconds(server.pid)
    time.sleep(seconds)
    return (cpu_seconds(server.pid) - start) / seconds


def acquisition(server, points):
    """Runs `points` samples at 1 ms from a raw-socket client; answers the
    samples held, the intervals SKIPped? counts, and serve's log line or None."""
    raw = socket.create_connection(("127.0.0.1", server.raw_port), timeout=points / 1000 + 60)
    reader = raw.makefile("rb")

    def query(text):
        raw.sendall(text.encode() + b"\n")
        return reader.readline().decode().strip()

    logged = len(server.log)
    raw.sendall(f"SAMP:TIM 0.001;:ACQ:POIN {points};:INIT\n".encode())
    done = query("*OPC?")
    held = query("ACQ:COUN?")
    skipped = query("SAMP:TIM:SKIP?")
    errors = query("SYST:ERR?")
    raw.close()
    time.sleep(0.2)  # the log line is written as the acquisition ends
    line = next((l for l in server.log[logged:] if re.search(r"intervals passed over\.$", l)), None)
    return done, held, skipped, errors, line


def summary(values):
    return f"median {statistics.median(values):.1f} ms, p99 {percentile(values, 0.99):.1f} ms, " \
           f"largest {max(values):.1f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", help="the build's programs (build/release/bin)")
    parser.add_argument("--changes", type=int, default=200, help="input changes timed to the lamps, per case")
    parser.add_argument("--cpu-seconds", type=float, default=10, help="the window of each CPU figure")
    parser.add_argument("--change-ms", type=float, default=10, help="the changing input's period")
    parser.add_argument("--points", type=int, default=10000, help="the 1 ms acquisition's samples")
    parser.add_argument("--wine", action="store_true",
                        help="serve of the windows-x64 build under Wine (its --bin build/windows-x64/bin by default);"
                             " the browser stays on Linux")
    args = parser.parse_args()
    emulator = ()
    if args.wine:
        args.bin = args.bin or "build/windows-x64/bin"
        emulator = (os.path.join(SOURCE, "tests", "win32", "wine", "run"),
                    os.path.join(os.path.abspath(os.path.dirname(args.bin)), "wineprefix-bench"), "win64")
    args.bin = os.path.abspath(args.bin or "build/release/bin")

    server = Serve(args.bin, emulator=emulator)
    pages = None
    try:
        cpu = {"no page": cpu_share(server, args.cpu_seconds)}
        alone = acquisition(server, args.points)
        pages = Pages()
        results = []
        for count in (1, 4):
            while len(pages.names) < count:
                pages.open(server.url)
            delays = lamp_latency(server, pages, args.changes)
            lamp = [d for seen, _ in delays.values() for d in seen]
            frame = [d for _, frames in delays.values() for d in frames]
            results.append((count, lamp, frame))
        time.sleep(0.5)
        cpu["4 pages, steady inputs"] = cpu_share(server, args.cpu_seconds)
        with Changing(server, args.change_ms / 1000):
            cpu[f"4 pages, inputs changing every {args.change_ms:g} ms"] = cpu_share(server, args.cpu_seconds)
            acquired = acquisition(server, args.points)

        print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; "
              f"serve {'under Wine, x64' if args.wine else 'on Linux'}")
        for count, lamp, frame in results:
            print(f"input change to lamp w0_0, {count} page{'s' if count > 1 else ''}: {summary(lamp)} "
                  f"({len(lamp)} changes seen; target p99 under {TARGET_P99_MS} ms)")
            print(f"  to the start of the next frame: {summary(frame)}")
        print("  (the server's next state read, up to 20 ms away; the simulator's look at its control file;"
              f" the state message; the page's handling; the first {WARM_UP} changes not counted)")
        for name, share in cpu.items():
            print(f"server CPU, {name}: {share * 1e3:.1f} ms a second ({share * 100:.2f} % of a CPU)")
        for case, (done, held, skipped, errors, line) in (("no page, steady inputs", alone),
                                                           ("4 pages open, inputs changing every "
                                                            f"{args.change_ms:g} ms", acquired)):
            passed = int(re.match(r"Acquisition \d+: (\d+) of", line).group(1)) if line else 0
            print(f"acquisition of {args.points} points at 1 ms, {case}: {passed} intervals passed over "
                  f"(expected 0); serve's log: {line or 'no line, none passed over'}; SAMP:TIM:SKIP? {skipped}; "
                  f"samples held (ACQ:COUN?) {held} of {args.points}; *OPC? {done}; SYST:ERR? {errors}")
    finally:
        if pages:
            pages.close()
        server.close()


if __name__ == "__main__":
    main()
