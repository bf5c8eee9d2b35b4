#!/usr/bin/python3
"""Benchmark of ostreltest-cli serve, the instrument server, on the simulated
device beside the program. Prints figures and never fails on one.

    bench/serve_bench.py [--bin build/release/bin] [--trips 20000] [--visa-trips 3000] [--write-trips 1000]
                         [--points 100000] [--memory-points 1000000] [--memory-interval 0.001]
                         [--block-fetches 3] [--idle-seconds 10]
                         [--cpus SERVER,CLIENT | --cpus none] [--round-trips-only] [--trixie DIR]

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

VXI-11 beside the raw socket: the C++ client's round trips over VXI-11's core
channel (serve_roundtrip vxi11: a device_write and a device_read, two RPCs) and
the same PyVISA round trips of `DIG:DATA?` over TCPIP::127.0.0.1::INSTR (found
through serve's portmapper) in the same alternating rounds, and the median
ratios VXI-11/raw socket (the target is at most 2.2); the write then the query over both; and after the memory acquisition the
block of its --memory-points fetched (FETCh? in INTeger) over both, in turn,
--block-fetches times each (over INSTR also without a read termination: with
one, pyvisa-py asks each device_read to end at an LF, and the block holds many).
The whole benchmark runs in a network namespace
of its own (tests/cli/netns.py), where serve's VXI-11 takes its default port
9010 and its portmapper port 111, and HiSLIP its 4880; where none can be made,
it runs without VXI-11, with HiSLIP on a free port, and says so.

HiSLIP beside the raw socket: Debian 12's pyvisa-py has no HiSLIP, so trixie's
pyvisa 1.14.1 and pyvisa-py 0.7.2 (--trixie, the folder scripts/install-deps
--tests unpacks them into, build/pyvisa-trixie by default) run in a process of
their own in each round, and time the raw socket (SOCKET) and HiSLIP
(TCPIP::127.0.0.1::hislip0::INSTR, serve's default port 4880 in the namespace)
one after the other, so that the ratio compares the transports through one
client: `DIG:DATA?` and the write then the query, the median ratios
HiSLIP/SOCKET (the target is at most 1.25); and after the memory acquisition
its block fetched over both, in turn. `DIG:DATA?` goes to the two bare echoes
too, the raw one and serve_roundtrip hislip-echo (a HiSLIP session on plain
sockets that sends each message back), and for each the waits a query are
counted: the voluntary context switches of the client, which gives up the
processor when it asks for a reply that has not come. The C++ client's HiSLIP
mode (serve_roundtrip hislip: a DataEnd, and the Data messages back to the
DataEnd that answers it) times the transport's own cost, to serve and to the
HiSLIP echo, beside its raw socket round trips in the same alternating rounds.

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
above, after an acquisition of --memory-points (1,000,000 take 1000 s at the
instrument's default interval, 1 ms; --memory-interval sets SAMPle:TIMer, and
0, free-running, takes them in under a second for the block's figures) and
after those fetched as a block.

Idle: the server's CPU time over --idle-seconds with four connections open and
silent, beside that of an idle process (sleep).
"""
import argparse
import json
import os
import queue
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pyvisa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from cli import netns  # noqa: E402  (the tests' namespace runner)

SOCKET = "TCPIP::127.0.0.1::{port}::SOCKET"
INSTR = "TCPIP::127.0.0.1::INSTR"
HISLIP = "TCPIP::127.0.0.1::hislip0::INSTR"
HISLIP_AT = "TCPIP::127.0.0.1::hislip0,{port}::INSTR"  # a port other than HiSLIP's 4880
VXI11_PORT = 9010  # serve's default core channel, taken in the benchmark's own namespace
HISLIP_PORT = 4880  # serve's default HiSLIP port, taken in the benchmark's own namespace
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TRIXIE_VERSION = "0.7.2"  # the pyvisa-py of the HiSLIP figures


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


def start_server(bin_dir, vxi11):
    """serve on a free port of 127.0.0.1, with VXI-11 and HiSLIP on their
    default ports (only inside a namespace of its own), or without VXI-11 and
    with HiSLIP on a free port. Its raw socket's port and HiSLIP's."""
    folder = tempfile.mkdtemp(prefix="serve-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_")}
    env["KAVROSIM_INPUTS"] = "counter"
    process = subprocess.Popen([os.path.join(bin_dir, "ostreltest-cli"), "serve", "--listen", "127.0.0.1:0",
                                "--no-mdns", "--max-clients", "16"] + ([] if vxi11 else ["--no-vxi11", "--hislip-port", "0"]),
                               env=env, cwd=folder, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def read():
        # Every line, to the end, so that serve never blocks on a full pipe.
        for line in process.stderr:
            lines.put(line)
        lines.put("")

    threading.Thread(target=read, daemon=True).start()
    port, hislip, waiting = None, None, {"raw", "hislip", "portmapper"} if vxi11 else {"raw", "hislip"}
    while waiting:
        try:
            line = lines.get(timeout=30)
        except queue.Empty:
            raise RuntimeError(f"serve said nothing of {' or '.join(sorted(waiting))} within 30 s") from None
        if not line:
            raise RuntimeError(f"serve ended with status {process.wait()} before it listened")
        if match := re.match(r"Listening on 127\.0\.0\.1:(\d+)\.", line):
            port = int(match.group(1))
            waiting.discard("raw")
        elif match := re.match(r"HiSLIP listening on 127\.0\.0\.1:(\d+)\.", line):
            hislip = int(match.group(1))
            waiting.discard("hislip")
        elif line.startswith(("Portmapper listening", "VXI-11 registered", "Warning: VXI-11")):
            print(line.strip())
            waiting.discard("portmapper")
    return process, port, hislip


def client_trips(bin_dir, port, trips, message="DIG:DATA?", mode="client"):
    out = subprocess.run([os.path.join(bin_dir, "serve_roundtrip"), mode, str(port), str(trips), message],
                         capture_output=True, text=True, check=True).stdout
    return [float(line) for line in out.split()]


def open_visa(resource, timeout=30000):
    return pyvisa.ResourceManager("@py").open_resource(resource, read_termination="\n", write_termination="\n",
                                                        timeout=timeout)


def visa_trips(port, trips):
    """PyVISA round trips of DIG:DATA? to a raw socket's port, or to a resource
    (INSTR: over VXI-11)."""
    instrument = open_visa(port if isinstance(port, str) else SOCKET.format(port=port))
    times = timed_queries(instrument, trips)
    instrument.close()
    return times


def timed_queries(instrument, trips):
    times = []
    for _ in range(trips):
        start = time.perf_counter()
        instrument.query("DIG:DATA?")
        times.append((time.perf_counter() - start) * 1e6)
    return times


def visa_trips_and_waits(resources, trips):
    """For each resource: the round trips of DIG:DATA? as visa_trips() gives
    them and the times a query that this process gave up the processor
    (voluntary context switches: a reply not there yet when the client asked
    for it). All are opened first and warmed up, so that none pays for the
    process's first queries."""
    instruments = {name: open_visa(to) for name, to in resources.items()}
    for instrument in instruments.values():
        timed_queries(instrument, 100)
    result = {}
    for name, instrument in instruments.items():
        waits = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
        times = timed_queries(instrument, trips)
        result[name] = {"times": times, "waits": (resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - waits) / trips}
        instrument.close()
    return result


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


def write_then_query_trips(resource, trips):
    """(a query alone, a write then a query, the write alone) times in us, alternating."""
    instrument = open_visa(resource)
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


def block_times(resources, points, fetches, plain=()):
    """The times of FETCh? of the acquisition's points as an INTeger block
    over each resource in turn, `fetches` times each; over those named in
    `plain` also without a read termination, as "NAME without a termination
    character"."""
    clients = {name: open_visa(resource, timeout=600000) for name, resource in resources.items()}
    for name in plain:
        # With a read termination, pyvisa-py asks each device_read to end at
        # an LF (termChar), and a block of samples holds many; without one,
        # each read takes up to its 20 KiB.
        clients[f"{name} without a termination character"] = open_visa(resources[name], timeout=600000)
        clients[f"{name} without a termination character"].read_termination = None
    times = {name: [] for name in clients}
    for client in clients.values():
        client.write("FORM INT")
    for _ in range(fetches):
        for name, client in clients.items():
            started = time.perf_counter()
            words = client.query_binary_values("FETC?", datatype="H", is_big_endian=True)
            times[name].append(time.perf_counter() - started)
            assert len(words) == 2 * points, f"{len(words)} words over {name}, not {2 * points}"
    for client in clients.values():
        client.close()
    return times


def report_blocks(client, times, points, fetches):
    """Prints the medians of block_times() and their ratios to SOCKET's."""
    size = 4 * points
    figures = ", ".join(f"{name} median {statistics.median(t) * 1000:.0f} ms "
                        f"({size / statistics.median(t) / 1e6:.0f} MB/s)" for name, t in times.items())
    ratio = "".join(f", {name}/SOCKET {statistics.median(t) / statistics.median(times['SOCKET']):.2f}"
                    for name, t in times.items() if name != "SOCKET")
    print(f"{client}: FETCh? of {points} points as a block of {size} bytes, {fetches} each in turn: {figures}{ratio}",
          flush=True)


def trixie_path(folder):
    """The folder of trixie's pyvisa and pyvisa-py, or None when they are not
    unpacked there."""
    packages = os.path.join(os.path.abspath(folder), "usr", "lib", "python3", "dist-packages")
    return packages if os.path.isfile(os.path.join(packages, "pyvisa_py", "protocols", "hislip.py")) else None


def trixie_job(packages, job):
    """Runs one job of visa_worker() with trixie's pyvisa-py first on the
    path (a process of its own: a process imports one pyvisa) and gives back
    its results."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([packages, *filter(None, [os.environ.get("PYTHONPATH")])])}
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--visa-worker", json.dumps(job)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the pyvisa-py {TRIXIE_VERSION} client ended with status {done.returncode}: "
                           f"{done.stderr.strip()}")
    return json.loads(done.stdout)


def visa_worker(text):
    """One job of trixie_job(), in this process's pyvisa-py (which must be
    trixie's): the figures on standard output as JSON."""
    import pyvisa_py

    if pyvisa_py.__version__ != TRIXIE_VERSION:
        sys.exit(f"pyvisa-py {pyvisa_py.__version__} from {pyvisa_py.__file__}, not {TRIXIE_VERSION}")
    job = json.loads(text)
    if job["job"] == "trips":
        result = visa_trips_and_waits(job["resources"], job["trips"])
    elif job["job"] == "pairs":
        result = {name: write_then_query_trips(to, job["trips"]) for name, to in job["resources"].items()}
    else:
        result = block_times(job["resources"], job["points"], job["fetches"])
    json.dump(result, sys.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/release/bin")
    parser.add_argument("--trips", type=int, default=20000)
    parser.add_argument("--visa-trips", type=int, default=3000)
    parser.add_argument("--write-trips", type=int, default=1000)
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--memory-points", type=int, default=1000000)
    parser.add_argument("--memory-interval", default="0.001", metavar="SECONDS",
                        help="the memory acquisition's sample interval (SAMPle:TIMer): 0 runs free")
    parser.add_argument("--block-fetches", type=int, default=3, help="fetches of the memory acquisition's block "
                        "over each of SOCKET, INSTR and HiSLIP")
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--cpus", default="", metavar="SERVER,CLIENT",
                        help="CPUs of the servers and of the clients during the round trips: two of this "
                             "process's by default, 'none' leaves them to the scheduler")
    parser.add_argument("--round-trips-only", action="store_true", help="time the round trips and stop")
    parser.add_argument("--trixie", default=os.environ.get("OSTREL_PYVISA_TRIXIE_DIR",
                                                           os.path.join(ROOT, "build", "pyvisa-trixie")),
                        help="the folder of trixie's pyvisa and pyvisa-py (HiSLIP's client), as scripts/install-deps "
                             "--tests unpacks them")
    parser.add_argument("--visa-worker", metavar="JOB", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.visa_worker:
        visa_worker(args.visa_worker)
        return
    args.bin = os.path.abspath(args.bin)
    if not netns.inside():
        # Again, in a network namespace of its own, where VXI-11's fixed port
        # and the portmapper's 111 are free and nothing leaves loopback.
        why = netns.refusal()
        if not why:
            command = netns.command([sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
            sys.exit(subprocess.run(command, env={**os.environ, "OSTREL_NETNS": "1"}).returncode)
        print(f"no network namespace ({why}): without VXI-11, HiSLIP on a free port")
    vxi11 = netns.inside()
    cpus = round_trip_cpus(args.cpus)
    trixie = trixie_path(args.trixie)
    if not trixie:
        print(f"no pyvisa-py {TRIXIE_VERSION} in {args.trixie} (scripts/install-deps --tests unpacks it there): "
              "HiSLIP with the C++ client only")

    server, port, hislip_port = start_server(args.bin, vxi11)
    hislip = {"SOCKET": SOCKET.format(port=port),
              "HiSLIP": HISLIP if hislip_port == HISLIP_PORT else HISLIP_AT.format(port=hislip_port)}
    echo = subprocess.Popen([os.path.join(args.bin, "serve_roundtrip"), "echo"], stdout=subprocess.PIPE, text=True)
    echo_port = int(echo.stdout.readline())
    loop_echo = subprocess.Popen([os.path.join(args.bin, "serve_roundtrip"), "loop-echo"], stdout=subprocess.PIPE,
                                 text=True)
    loop_port = int(loop_echo.stdout.readline())
    hislip_echo = subprocess.Popen([os.path.join(args.bin, "serve_roundtrip"), "hislip-echo"], stdout=subprocess.PIPE,
                                   text=True)
    hislip_echo_port = int(hislip_echo.stdout.readline())
    # Both transports to serve, and to their bare echoes.
    echoes = {"SOCKET echo": SOCKET.format(port=echo_port), "HiSLIP echo": HISLIP_AT.format(port=hislip_echo_port)}
    try:
        rounds = 5
        ports = {"serve": port, "echo": echo_port, "loop": loop_port}
        cpp = {name: [] for name in ports}
        visa = {name: [] for name in ports}
        visa_ports = {**ports, "instr": INSTR} if vxi11 else ports
        visa["instr"] = []
        # Where a server and its client run changes a loopback round trip by
        # more than the server's own work (two given CPUs of this machine: 19
        # or 25 us for the bare echo), so the three servers share one CPU and
        # their clients another, and each sees the same placement.
        everywhere = os.sched_getaffinity(0)
        if cpus:
            pin([server.pid, echo.pid, loop_echo.pid, hislip_echo.pid], cpus[0])
            os.sched_setaffinity(0, cpus[1])
        cpp["vxi11"], cpp["hislip"], cpp["hislip echo"] = [], [], []
        trixie_trips = {name: [] for name in {**hislip, **echoes}}
        trixie_sleeps = {name: [] for name in trixie_trips}
        for _ in range(rounds):
            for name, to in ports.items():
                cpp[name] += client_trips(args.bin, to, args.trips // rounds)
            if vxi11:
                cpp["vxi11"] += client_trips(args.bin, VXI11_PORT, args.trips // rounds, mode="vxi11")
            cpp["hislip"] += client_trips(args.bin, hislip_port, args.trips // rounds, mode="hislip")
            cpp["hislip echo"] += client_trips(args.bin, hislip_echo_port, args.trips // rounds, mode="hislip")
            for name, to in visa_ports.items():
                visa[name] += visa_trips(to, args.visa_trips // rounds)
            if trixie:
                job = {"job": "trips", "resources": {**hislip, **echoes}, "trips": args.visa_trips // rounds}
                for name, figures in trixie_job(trixie, job).items():
                    trixie_trips[name] += figures["times"]
                    trixie_sleeps[name].append(figures["waits"])
        if cpus:
            pin([server.pid], everywhere)
            os.sched_setaffinity(0, everywhere)
        where = f"servers on CPU {min(cpus[0])}, clients on CPU {min(cpus[1])}" if cpus else "not pinned"
        print(f"round trips of DIG:DATA? on 127.0.0.1, {rounds} alternating rounds, {where}")
        report("C++ client", cpp["serve"], cpp["echo"], cpp["loop"])
        report("PyVISA (pyvisa-py)", visa["serve"], visa["echo"], visa["loop"])
        if vxi11:
            print(f"C++ client over VXI-11 (device_write, device_read) median {statistics.median(cpp['vxi11']):6.1f} us"
                  f"  p99 {percentile(cpp['vxi11'], 0.99):7.1f} us   VXI-11/raw socket "
                  f"{statistics.median(cpp['vxi11']) / statistics.median(cpp['serve']):.2f} (two round trips)")
            print(f"PyVISA over VXI-11 (INSTR) median {statistics.median(visa['instr']):6.1f} us  p99 "
                  f"{percentile(visa['instr'], 0.99):7.1f} us   INSTR/SOCKET "
                  f"{statistics.median(visa['instr']) / statistics.median(visa['serve']):.2f} (target at most 2.2)")
        median = {name: statistics.median(times) for name, times in cpp.items() if times}
        print(f"C++ client over HiSLIP (DataEnd, DataEnd) serve median {median['hislip']:6.1f} us  p99 "
              f"{percentile(cpp['hislip'], 0.99):7.1f} us   HiSLIP echo median {median['hislip echo']:6.1f} us  "
              f"p99 {percentile(cpp['hislip echo'], 0.99):7.1f} us   HiSLIP/raw socket "
              f"{median['hislip'] / median['serve']:.2f}  serve/HiSLIP echo {median['hislip'] / median['hislip echo']:.2f}"
              f"  (raw socket: serve/echo {median['serve'] / median['echo']:.2f})")
        if trixie:
            median = {name: statistics.median(times) for name, times in trixie_trips.items()}
            figures = "   ".join(f"{name} median {median[name]:6.1f} us  p99 {percentile(times, 0.99):7.1f} us  "
                                 f"{statistics.mean(trixie_sleeps[name]):.2f} waits a query"
                                 for name, times in trixie_trips.items())
            print(f"PyVISA (pyvisa-py {TRIXIE_VERSION}), HiSLIP at {hislip['HiSLIP']}: {figures}", flush=True)
            print(f"PyVISA (pyvisa-py {TRIXIE_VERSION}) HiSLIP/SOCKET {median['HiSLIP'] / median['SOCKET']:.2f} "
                  f"(target at most 1.25)  HiSLIP echo/SOCKET {median['HiSLIP echo'] / median['SOCKET']:.2f}  "
                  f"HiSLIP/HiSLIP echo {median['HiSLIP'] / median['HiSLIP echo']:.2f}  "
                  f"SOCKET/SOCKET echo {median['SOCKET'] / median['SOCKET echo']:.2f}", flush=True)
        pairs = {"SOCKET": SOCKET.format(port=port), **({"INSTR": INSTR} if vxi11 else {})}
        paired = {name: ([], [], []) for name in pairs}
        trixie_paired = {name: ([], [], []) for name in hislip}
        for _ in range(rounds):
            for name, resource in pairs.items():
                for kept, trips in zip(paired[name], write_then_query_trips(resource, args.write_trips // rounds)):
                    kept += trips
            if trixie:
                job = {"job": "pairs", "resources": hislip, "trips": args.write_trips // rounds}
                for name, figures in trixie_job(trixie, job).items():
                    for kept, trips in zip(trixie_paired[name], figures):
                        kept += trips
        clients = [("", paired)] + ([(f" {TRIXIE_VERSION}", trixie_paired)] if trixie else [])
        for version, name, (alone, after_write, writes) in ((v, n, f) for v, p in clients for n, f in p.items()):
            print(f"PyVISA (pyvisa-py{version}) {name}, {rounds} alternating rounds: DIG:DATA #H00FF then DIG:DATA? median "
                  f"{statistics.median(after_write):.1f} us p99 {percentile(after_write, 0.99):.1f} us "
                  f"(the write alone {statistics.median(writes):.1f} us), DIG:DATA? alone median "
                  f"{statistics.median(alone):.1f} us p99 {percentile(alone, 0.99):.1f} us, median ratio "
                  f"{statistics.median(after_write) / statistics.median(alone):.2f}", flush=True)
        if vxi11:
            socket_pair, instr_pair = (statistics.median(paired[n][1]) for n in ("SOCKET", "INSTR"))
            print(f"the write then the query, INSTR/SOCKET {instr_pair / socket_pair:.2f}", flush=True)
        if trixie:
            socket_pair, hislip_pair = (statistics.median(trixie_paired[n][1]) for n in ("SOCKET", "HiSLIP"))
            print(f"the write then the query with pyvisa-py {TRIXIE_VERSION}, HiSLIP/SOCKET "
                  f"{hislip_pair / socket_pair:.2f} (target at most 1.25)", flush=True)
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
            instrument.query(f"SAMP:TIM {args.memory_interval};:ACQ:POIN {args.memory_points};:INIT;*OPC?")
            seconds = time.monotonic() - started
            count = int(instrument.query("ACQ:COUN?"))
            acquired = resident_mib(server.pid)
            instrument.write("FORM INT")
            fetched = len(instrument.query_binary_values("FETC?", datatype="H", is_big_endian=True)) // 2
            instrument.write("FORM ASC")
            print(f"memory: {acquired:.1f} MiB after {count} points (in {seconds:.1f} s, SAMPle:TIMer {args.memory_interval} s), "
                  f"{resident_mib(server.pid):.1f} MiB after fetching {fetched} as a block; "
                  f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
            report_blocks("PyVISA (pyvisa-py)", block_times(pairs, count, args.block_fetches,
                                                            ["INSTR"] if vxi11 else []), count, args.block_fetches)
            if trixie:
                job = {"job": "blocks", "resources": hislip, "points": count, "fetches": args.block_fetches}
                report_blocks(f"PyVISA (pyvisa-py {TRIXIE_VERSION})", trixie_job(trixie, job), count,
                              args.block_fetches)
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
        hislip_echo.kill()
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
