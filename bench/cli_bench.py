#!/usr/bin/python3
"""Benchmark of ostreltest-cli as a bench instrument, on the simulated device
beside the program. Prints figures and never fails on one.

    bench/cli_bench.py [--cli build/release/bin/ostreltest-cli] [--seconds 60] [--step-ms 2] [--runs 20]

play: a pattern with a step every --step-ms milliseconds for --seconds, each
step a value of its own. The simulated device stamps every write in its log
(log_time=1); a write's lateness is its time from the first write (step 0, due
at 0) less its due time. Prints the steps written (every one, in order, is the
rule), those more than 1 ms late by the log and play's own line about them, the
p50, p99 and max lateness, and the drift: the median lateness of the last
second less that of the first.

selftest: the wall time of the whole program (load, link, 36 patterns, report)
and the test's own time, from its first write to its last in the simulator's
log, with --settle 0 and --settle 1, medians of --runs runs.
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

WRITE = re.compile(r"^(\d+) DIO_WriteAll \d+ ([0-9A-F]{4}) [0-9A-F]{4} -> 0$")


def environment(log):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_")}
    env["KAVROSIM_LOG"] = log
    env["KAVROSIM_LOG_TIME"] = "1"
    return env


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def bench_play(cli, seconds, step_ms, folder):
    steps = int(seconds * 1000 // step_ms) + 1
    pattern = os.path.join(folder, "pattern.txt")
    with open(pattern, "w") as f:
        f.writelines(f"{k * step_ms} {k & 0xFFFF:04X}\n" for k in range(steps))
    log = os.path.join(folder, "play.log")
    played = subprocess.run([cli, "play", pattern], env=environment(log), check=True, stderr=subprocess.PIPE,
                            text=True)
    written = []
    with open(log) as f:
        for line in f:
            m = WRITE.match(line)
            if m:
                written.append((int(m.group(1)), int(m.group(2), 16)))
    first = written[0][0]
    # Values repeat after 65536 steps; the writes come in order, so each is
    # the first step at or after the one before with that value.
    lateness, step = [], 0
    for at, value in written:
        while step & 0xFFFF != value:
            step += 1
        lateness.append((step * step_ms * 1000, at - first - step * step_ms * 1000))
        step += 1
    late = [us for _, us in lateness]
    end = lateness[-1][0]
    first_second = [us for due, us in lateness if due < 1000000]
    last_second = [us for due, us in lateness if due > end - 1000000]
    in_order = [value for _, value in written] == [k & 0xFFFF for k in range(steps)]
    print(f"play, a step every {step_ms} ms for {seconds:g} s: {len(written)} of {steps} steps written"
          f"{', in order' if in_order else ', NOT ALL IN ORDER'}, "
          f"{sum(1 for _, us in lateness if us > 1000)} more than 1 ms late by the log")
    print(f"  play said: {played.stderr.strip() or '(nothing: no step more than 1 ms late)'}")
    print(f"  lateness p50 {statistics.median(late):7.0f} us   p99 {percentile(late, 0.99):7.0f} us   "
          f"max {max(late):7.0f} us")
    print(f"  drift over the run (median lateness, last second less first): "
          f"{statistics.median(last_second) - statistics.median(first_second):+.0f} us; "
          f"last write {lateness[-1][1]:+.0f} us from its due time")


def bench_selftest(cli, runs, folder):
    log = os.path.join(folder, "selftest.log")
    for settle in (0, 1):
        walls, own = [], []
        for _ in range(runs):
            if os.path.exists(log):
                os.remove(log)
            started = time.monotonic()
            subprocess.run([cli, "selftest", "--settle", str(settle)], env=environment(log), check=True,
                           stdout=subprocess.DEVNULL)
            walls.append(time.monotonic() - started)
            with open(log) as f:
                stamps = [int(m.group(1)) for m in map(WRITE.match, f) if m]
            own.append((stamps[-1] - stamps[0]) / 1e6)
        print(f"selftest --settle {settle}: program {statistics.median(walls) * 1000:6.1f} ms "
              f"(max {max(walls) * 1000:.1f}), the test itself {statistics.median(own) * 1e6:6.0f} us "
              f"(max {max(own) * 1e6:.0f}), "
              f"median of {runs}")


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--cli", default=os.path.join(here, "..", "build", "release", "bin", "ostreltest-cli"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--step-ms", type=int, default=2)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f} at the start")
    with tempfile.TemporaryDirectory() as folder:
        bench_selftest(args.cli, args.runs, folder)
        bench_play(args.cli, args.seconds, args.step_ms, folder)


if __name__ == "__main__":
    main()
