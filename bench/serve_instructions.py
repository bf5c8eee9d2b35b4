#!/usr/bin/python3
"""What one query costs ostreltest-cli serve in instructions, counted by
callgrind, which gives the same count run after run where a time would not.
Prints figures and never fails on one.

    bench/serve_instructions.py [--bin build/release/bin] [--queries 5000] [--message DIG:DATA?]

Each server runs under callgrind twice, once answering 1000 queries from the
C++ client (serve_roundtrip client) and once 1000 + --queries; what the second
run spent beyond the first, over --queries, is one query's cost, without what
starting and stopping cost. The same for the two echo servers of
bench/serve_bench.py (the bare one and the one on the server's event loop), and
for the parts of the server's query that callgrind names: the line's way
through the connection (Connection::Received), the SCPI session
(Session::Execute), the device read through the guarded boundary
(LinkedDevice::Read) and, inside it, the simulated library's entry point
(DIO_ReadAll). Then the same query over HiSLIP (serve_roundtrip hislip), to
the server and to the bare HiSLIP echo (serve_roundtrip hislip-echo), with the
message's way through the connection (HislipStream::Received) and the
sessions (HislipSessions::Receive) before the SCPI session. Counts are of
user-space instructions only: the system calls' own work in the kernel is not
in them.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from cli import netns  # noqa: E402  (the tests' namespace runner)

BASE = 1000

# Each inside the one before it.
SESSION = [
    ("Session::Execute: the SCPI session", "scpi::Session::Execute"),
    ("LinkedDevice::Read: the device read, guarded", "LinkedDevice::Read("),
    ("DIO_ReadAll: the simulated library", ":DIO_ReadAll "),
]
PARTS = [("Connection::Received: the line through the connection", "Connection::Received("), *SESSION]
HISLIP_PARTS = [
    ("HislipStream::Received: the message through the connection", "HislipStream::Received("),
    ("HislipSessions::Receive: the message through its session", "HislipSessions::Receive("),
    *SESSION,
]


def profile(command, port_of, client, mode, queries, message, env=None):
    """The callgrind file of `command` while the client (serve_roundtrip in
    `mode`) sends `queries` queries."""
    out = tempfile.mktemp(prefix="serve-callgrind-")
    process = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + command,
                               env=env, cwd=tempfile.mkdtemp(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    port = port_of(process)
    subprocess.run([client, mode, str(port), str(queries), message], stdout=subprocess.DEVNULL, check=True)
    time.sleep(0.5)
    process.terminate()
    process.communicate()
    return out


def inclusive(path):
    """Every function's inclusive count, by callgrind_annotate's name for it,
    and the whole program's (all threads)."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                          capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in text.splitlines():
        match = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.*)$", line)
        if match:
            counts[match.group(2)] = counts.get(match.group(2), 0) + int(match.group(1).replace(",", ""))
    with open(path) as f:
        total = sum(int(v) for v in re.findall(r"^summary: (\d+)", f.read(), re.M))
    os.unlink(path)
    return total, counts


def part(counts, marker):
    return sum(v for name, v in counts.items() if marker in name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/release/bin")
    parser.add_argument("--queries", type=int, default=5000)
    parser.add_argument("--message", default="DIG:DATA?")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not netns.inside():
        # Again, in a network namespace of its own with lo alone, so that
        # nothing it sends can leave loopback.
        why = netns.refusal()
        if not why:
            command = netns.command([sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
            sys.exit(subprocess.run(command, env={**os.environ, "OSTREL_NETNS": "1"}).returncode)
        print(f"no network namespace ({why}): on free ports of 127.0.0.1 only")
    client = os.path.join(args.bin, "serve_roundtrip")

    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_")}
    env["KAVROSIM_INPUTS"] = "counter"

    def listening(process, what="Listening"):
        for line in process.stderr:
            match = re.match(what + r" on 127\.0\.0\.1:(\d+)\.", line)
            if match:
                return int(match.group(1))
        raise RuntimeError("the server did not start")

    def hislip_listening(process):
        # The raw socket's line comes first; serve logs every connection, so
        # stderr is read on to its end meanwhile.
        port = listening(process, "HiSLIP listening")
        threading.Thread(target=process.stderr.read, daemon=True).start()
        return port

    def printed(process):
        return int(process.stdout.readline())

    serve = [os.path.join(args.bin, "ostreltest-cli"), "serve", "--listen", "127.0.0.1:0", "--no-mdns"]
    servers = [
        # Without VXI-11, whose fixed port and portmapper (port 111) have no place outside a network
        # namespace, and HiSLIP only on a free port: this benchmark binds nothing but free ports of 127.0.0.1.
        ("serve", serve + ["--no-vxi11", "--no-hislip"], listening, env, "client", PARTS),
        ("echo", [client, "echo"], printed, None, "client", []),
        ("loop echo", [client, "loop-echo"], printed, None, "client", []),
        ("serve over HiSLIP", serve + ["--no-vxi11", "--hislip-port", "0"], hislip_listening, env, "hislip",
         HISLIP_PARTS),
        ("HiSLIP echo", [client, "hislip-echo"], printed, None, "hislip", []),
    ]
    print(f"instructions a query ({args.message}, callgrind, user space), over {args.queries} queries:")
    for name, command, port_of, environment, mode, parts in servers:
        few = inclusive(profile(command, port_of, client, mode, BASE, args.message, environment))
        many = inclusive(profile(command, port_of, client, mode, BASE + args.queries, args.message, environment))
        print(f"  {name:<68} {(many[0] - few[0]) / args.queries:6.0f}")
        for depth, (label, marker) in enumerate(parts):
            spent = (part(many[1], marker) - part(few[1], marker)) / args.queries
            print(f"  {'  ' * depth}of which in {label:<{56 - 2 * depth}} {spent:6.0f}")


if __name__ == "__main__":
    main()
