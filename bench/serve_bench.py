#!/usr/bin/python3
"""Benchmark of ostreltest-cli serve, the instrument server, on the simulated
device beside the program. Prints figures and never fails on one.

    bench/serve_bench.py [--bin build/release/bin] [--trips 20000] [--visa-trips 3000] [--write-trips 1000]
                         [--points 100000] [--memory-points 1000000] [--idle-seconds 10]
                         [--cpus SERVER,CLIENT | --cpus none] [--round-trips-only]

Round trip: `DIG:DATA?` to the server and the same line to two echo servers
built beside it: a bare one (serve_roundtrip echo: plain sockets, a blocking
thread per client) and one on the server's own event loop (serve_roundtrip
loop-echo: Asio, the server's socket options), from a small C++ client
(serve_roundtrip client) and from PyVISA with pyvisa-py, in alternating rounds
of the same run so that all three see the same machine. Prints the median and
p99 of each and the server's median over each echo's (the target is at most
1.2 times the bare echo's with the C++ client). The servers run on one CPU and
the clients on another (--cpus), so that all three are timed in the same
placement, which moves a loopback round trip by more than the server's work.

A write then a query: with PyVISA (pyvisa-py, which leaves Nagle's algorithm
on), `DIG:DATA #H00FF` then `DIG:DATA?`, against `DIG:DATA?` alone, in
alternating rounds of --write-trips in all: the medians of both and their
ratio (the target is at most 1.25), and the median of the write alone (the
time pyvisa-py takes to send it). A server that acknowledged the command late
would hold the query back by the delayed acknowledgement, 40 ms on Linux.

Acquisition: --points samples while four C++ clients send `DIG:DATA?` as fast
as they can. Samples lost: those asked for and not in the acquisition when it
ended (ACQuire:COUNt? against --points). From FETCh:TIMe?: the 1 ms slots passed
over between the first sample and the last (a tick that comes more than a
period late takes one sample for the slots it spans, the cadence rule of
watch, so a slot passed over makes the acquisition longer, not shorter), and
the lateness of each tick (its interval less 1 ms): p99 and max.

Memory: the server's resident memory before any acquisition, after the one
above, after an acquisition of --memory-points (1,000,000 take 1000 s) and
after those fetched as a block.

Idle: the server's CPU time over --idle-seconds with four connections open and
silent, beside that of an idle process (sleep).
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

import pyvisa


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M).group(1)) / 1024


def start_server(bin_dir):
    folder = tempfile.mkdtemp(prefix="serve-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_")}
    env["KAVROSIM_INPUTS"] = "counter"
    # Without VXI-11, whose fixed port and portmapper (port 111) have no place outside a namespace.
    process = subprocess.Popen([os.path.join(bin_dir, "ostreltest-cli"), "serve", "--listen", "127.0.0.1:0",
                                "--max-clients", "16", "--no-vxi11"], env=env, cwd=folder, stderr=subprocess.PIPE,
                               text=True)
    port = int(re.match(r"Listening on 127\.0\.0\.1:(\d+)\.", process.stderr.readline()).group(1))
    # Its connection lines are not read: drop them so it never blocks on a full pipe.
    subprocess.Popen(["cat"], stdin=process.stderr, stdout=subprocess.DEVNULL)
    return process, port


def client_trips(bin_dir, port, trips, message="DIG:DATA?"):
    out = subprocess.run([os.path.join(bin_dir, "serve_roundtrip"), "client", str(port), str(trips), message],
                         capture_output=True, text=True, check=True).stdout
    return [float(line) for line in out.split()]


def visa_trips(port, trips):
    instrument = pyvisa.ResourceManager("@py").open_resource(
        f"TCPIP::127.0.0.1::{port}::SOCKET", read_termination="\n", write_termination="\n", timeout=30000)
    times = []
    for _ in range(trips):
        start = time.perf_counter()
        instrument.query("DIG:DATA?")
        times.append((time.perf_counter() - start) * 1e6)
    instrument.close()
    return times


def pin(pids, cpus):
    """Every thread of each process onto the CPUs given."""
    for pid in pids:
        for thread in os.listdir(f"/proc/{pid}/task"):
            os.sched_setaffinity(int(thread), cpus)


def round_trip_cpus(text):
    """The CPUs of the servers and of the clients for the round trips: two of
    those this process may use, or the two given, or none (not pinned)."""
    if text == "none":
        return None
    if text:
        server, client = (int(cpu) for cpu in text.split(","))
        return {server}, {client}
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        return None
    return {allowed[-1]}, {allowed[-2]}


def report(name, serve, echo, loop):
    def figures(label, times):
        return f"{label} median {statistics.median(times):6.1f} us  p99 {percentile(times, 0.99):7.1f} us"

    print(f"{name:<19} {figures('serve', serve)}   {figures('echo', echo)}   {figures('loop echo', loop)}   "
          f"serve/echo {statistics.median(serve) / statistics.median(echo):.2f}  "
          f"serve/loop echo {statistics.median(serve) / statistics.median(loop):.2f}")


def write_then_query_trips(port, trips):
    """(a query alone, a write then a query, the write alone) times in us, alternating."""
    instrument = pyvisa.ResourceManager("@py").open_resource(
        f"TCPIP::127.0.0.1::{port}::SOCKET", read_termination="\n", write_termination="\n", timeout=30000)
    alone, after_write, writes = [], [], []
    for _ in range(trips):
        start = time.perf_counter()
        instrument.query("DIG:DATA?")
        alone.append((time.perf_counter() - start) * 1e6)
        start = time.perf_counter()
        instrument.write("DIG:DATA #H00FF")
        written = time.perf_counter()
        instrument.query("DIG:DATA?")
        after_write.append((time.perf_counter() - start) * 1e6)
        writes.append((written - start) * 1e6)
    instrument.close()
    return alone, after_write, writes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/release/bin")
    parser.add_argument("--trips", type=int, default=20000)
    parser.add_argument("--visa-trips", type=int, default=3000)
    parser.add_argument("--write-trips", type=int, default=1000)
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--memory-points", type=int, default=1000000)
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--cpus", default="", metavar="SERVER,CLIENT",
                        help="CPUs of the servers and of the clients during the round trips: two of this "
                             "process's by default, 'none' leaves them to the scheduler")
    parser.add_argument("--round-trips-only", action="store_true", help="time the round trips and stop")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    cpus = round_trip_cpus(args.cpus)

    server, port = start_server(args.bin)
    echo = subprocess.Popen([os.path.join(args.bin, "serve_roundtrip"), "echo"], stdout=subprocess.PIPE, text=True)
    echo_port = int(echo.stdout.readline())
    loop_echo = subprocess.Popen([os.path.join(args.bin, "serve_roundtrip"), "loop-echo"], stdout=subprocess.PIPE,
                                 text=True)
    loop_port = int(loop_echo.stdout.readline())
    try:
        rounds = 5
        ports = {"serve": port, "echo": echo_port, "loop": loop_port}
        cpp = {name: [] for name in ports}
        visa = {name: [] for name in ports}
        # Where a server and its client run changes a loopback round trip by
        # more than the server's own work (two given CPUs of this machine: 19
        # or 25 us for the bare echo), so the three servers share one CPU and
        # their clients another, and each sees the same placement.
        everywhere = os.sched_getaffinity(0)
        if cpus:
            pin([server.pid, echo.pid, loop_echo.pid], cpus[0])
            os.sched_setaffinity(0, cpus[1])
        for _ in range(rounds):
            for name, to in ports.items():
                cpp[name] += client_trips(args.bin, to, args.trips // rounds)
            for name, to in ports.items():
                visa[name] += visa_trips(to, args.visa_trips // rounds)
        if cpus:
            pin([server.pid], everywhere)
            os.sched_setaffinity(0, everywhere)
        where = f"servers on CPU {min(cpus[0])}, clients on CPU {min(cpus[1])}" if cpus else "not pinned"
        print(f"round trips of DIG:DATA? on 127.0.0.1, {rounds} alternating rounds, {where}")
        report("C++ client", cpp["serve"], cpp["echo"], cpp["loop"])
        report("PyVISA (pyvisa-py)", visa["serve"], visa["echo"], visa["loop"])
        alone, after_write, writes = [], [], []
        for _ in range(rounds):
            trips = write_then_query_trips(port, args.write_trips // rounds)
            alone += trips[0]
            after_write += trips[1]
            writes += trips[2]
        print(f"PyVISA (pyvisa-py), {rounds} alternating rounds: DIG:DATA #H00FF then DIG:DATA? median "
              f"{statistics.median(after_write):.1f} us p99 {percentile(after_write, 0.99):.1f} us "
              f"(the write alone {statistics.median(writes):.1f} us), DIG:DATA? alone median "
              f"{statistics.median(alone):.1f} us p99 {percentile(alone, 0.99):.1f} us, median ratio "
              f"{statistics.median(after_write) / statistics.median(alone):.2f}", flush=True)
        if args.round_trips_only:
            return

        before = resident_mib(server.pid)
        print(f"load average before the acquisition: {' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
        loaders = [subprocess.Popen([os.path.join(args.bin, "serve_roundtrip"), "client", str(port), "100000000",
                                     "DIG:DATA?"], stdout=subprocess.DEVNULL) for _ in range(4)]
        instrument = pyvisa.ResourceManager("@py").open_resource(
            f"TCPIP::127.0.0.1::{port}::SOCKET", read_termination="\n", write_termination="\n",
            timeout=int(args.points * 10 + 60000))
        started = time.monotonic()
        instrument.query(f"ACQ:POIN {args.points};:INIT;*OPC?")
        seconds = time.monotonic() - started
        for loader in loaders:
            loader.kill()
            loader.wait()
        times = [int(t) for t in instrument.query("FETC:TIM?").split(",")]
        count = int(instrument.query("ACQ:COUN?"))
        after = resident_mib(server.pid)
        intervals = [b - a for a, b in zip(times, times[1:])]
        late = [max(0, i - 1000) for i in intervals]
        slots = round((times[-1] - times[0]) / 1000) + 1
        print(f"acquisition of {args.points} points with 4 clients querying: {count} samples in {seconds:.1f} s, "
              f"{args.points - count} lost, {max(0, slots - count)} slots of 1 ms passed over; "
              f"tick lateness p99 {percentile(late, 0.99)} us, max {max(late)} us; "
              f"errors {instrument.query('SYST:ERR?')}", flush=True)
        print(f"memory: {before:.1f} MiB before the acquisition, {after:.1f} MiB after {count} points", flush=True)
        if args.memory_points:
            instrument.timeout = int(args.memory_points * 10 + 60000)
            started = time.monotonic()
            instrument.query(f"ACQ:POIN {args.memory_points};:INIT;*OPC?")
            seconds = time.monotonic() - started
            count = int(instrument.query("ACQ:COUN?"))
            acquired = resident_mib(server.pid)
            instrument.write("FORM INT")
            fetched = len(instrument.query_binary_values("FETC?", datatype="H", is_big_endian=True)) // 2
            instrument.write("FORM ASC")
            print(f"memory: {acquired:.1f} MiB after {count} points (in {seconds:.0f} s), "
                  f"{resident_mib(server.pid):.1f} MiB after fetching {fetched} as a block; "
                  f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
        instrument.close()

        idle = [pyvisa.ResourceManager("@py").open_resource(f"TCPIP::127.0.0.1::{port}::SOCKET",
                                                             read_termination="\n", write_termination="\n")
                for _ in range(4)]
        for connection in idle:
            connection.query("*IDN?")
        sleeper = subprocess.Popen(["sleep", str(args.idle_seconds + 5)])
        cpu_server, cpu_sleep = cpu_seconds(server.pid), cpu_seconds(sleeper.pid)
        time.sleep(args.idle_seconds)
        cpu_server, cpu_sleep = cpu_seconds(server.pid) - cpu_server, cpu_seconds(sleeper.pid) - cpu_sleep
        print(f"idle with 4 connections open: {cpu_server * 1000:.0f} ms of CPU in {args.idle_seconds:.0f} s "
              f"(an idle sleep process: {cpu_sleep * 1000:.0f} ms)")
        sleeper.kill()
        for connection in idle:
            connection.close()
    finally:
        echo.kill()
        loop_echo.kill()
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
