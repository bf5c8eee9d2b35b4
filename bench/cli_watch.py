#!/usr/bin/python3
"""Benchmark of ostreltest-cli watch: `watch --interval 1 --duration S --output FILE`
on the simulated device beside the program, with steady and with changing inputs,
in each format. Prints samples per second and the CPU time the program used
(user + system, from the kernel's accounting of the finished child) as a share
of one core. Never fails on a figure.

    bench/cli_watch.py [--cli build/release/bin/ostreltest-cli] [--seconds 10] [--runs 1]

First, for reference, bench/timer_floor (built beside the program) waits for the
same 1 ms timer doing nothing else: what the wake-ups alone cost on this machine.

Samples are counted in the output: lines of text and CSV, time stamps of a VCD
whose every sample changes. A VCD of steady inputs holds one sample, so that
case counts the reads in the device's log instead, whose writing is then part
of the CPU figure.
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

CASES = [
    # name, inputs, format, counted from the log
    ("steady, text", "00FF 1234", "text", False),
    ("steady, csv", "00FF 1234", "csv", False),
    ("steady, vcd (log on)", "00FF 1234", "vcd", True),
    ("changing (counter), text", "counter", "text", False),
    ("changing (counter), csv", "counter", "csv", False),
    ("changing (counter), vcd", "counter", "vcd", False),
]


def run(cli, seconds, inputs, fmt, use_log, folder):
    output = os.path.join(folder, "trace." + fmt)
    log = os.path.join(folder, "device.log")
    if os.path.exists(log):
        os.remove(log)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_")}
    env["KAVROSIM_INPUTS"] = inputs
    if use_log:
        env["KAVROSIM_LOG"] = log
    started = time.monotonic()
    process = subprocess.Popen([cli, "watch", "--interval", "1", "--duration", str(seconds), "--format", fmt,
                                "--output", output], env=env)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"watch ended with status {process.returncode}")
    with open(output) as f:
        text = f.read()
    if use_log:
        with open(log) as f:
            samples = sum(1 for line in f if line.startswith("DIO_ReadAll"))
    elif fmt == "vcd":
        samples = len(re.findall(r"^#", text, re.M)) - 1  # the last stamp is the end
    else:
        samples = text.count("\n") - (fmt == "csv")
    cpu = usage.ru_utime + usage.ru_stime
    return samples / seconds, 100 * cpu / wall, cpu / max(samples, 1) * 1e6


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--cli", default=os.path.join(here, "..", "build", "release", "bin", "ostreltest-cli"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    print(f"ostreltest-cli watch --interval 1 --duration {args.seconds:g} --output FILE, "
          f"{args.runs} run(s) per case, medians; load average {os.getloadavg()[0]:.2f} at the start")
    print(f"{'case':28} {'samples/s':>10} {'CPU % of a core':>16} {'CPU per sample':>15}")
    floor = os.path.join(os.path.dirname(args.cli), "timer_floor")
    if os.path.exists(floor):
        # The same wake-ups with no work at all: the machine's own share.
        figures = []
        for _ in range(args.runs):
            started = time.monotonic()
            ticks, cpu = subprocess.run([floor, str(args.seconds)], capture_output=True, text=True,
                                        check=True).stdout.split()
            wall = time.monotonic() - started
            figures.append((int(ticks) / wall, 100 * float(cpu) / wall, float(cpu) / int(ticks) * 1e6))
        rate, cpu, per_tick = (statistics.median(column) for column in zip(*figures))
        print(f"{'reference: bare 1 ms timerfd':28} {rate:10.1f} {cpu:16.2f} {per_tick:12.1f} us")
    with tempfile.TemporaryDirectory() as folder:
        for name, inputs, fmt, use_log in CASES:
            figures = [run(args.cli, args.seconds, inputs, fmt, use_log, folder) for _ in range(args.runs)]
            rate, cpu, per_sample = (statistics.median(column) for column in zip(*figures))
            print(f"{name:28} {rate:10.1f} {cpu:16.2f} {per_sample:12.1f} us")


if __name__ == "__main__":
    main()
