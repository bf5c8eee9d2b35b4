#!/usr/bin/python3
"""Benchmark of serve's web page on the simulated device beside the program.
Prints figures and never fails on one.

    bench/web_bench.py [--bin build/release/bin] [--trips 2000] [--changes 50] [--idle-seconds 5]

Round trip: `DIG:DATA?` over the page's WebSocket (Debian's python3-websocket)
and over the raw socket, in alternating rounds, medians and p99. State: from a
change of the simulated inputs (the control file rewritten) to the state
message that shows it, median and largest, each change at a random point of
the server's 20 ms between reads (the simulator looks at its control file on
each read). Idle: the
server's CPU time per second with no page open and with one page open and
nothing changing (the state is read 50 times a second for it).
Everything on 127.0.0.1, on free ports; no VXI-11, no HiSLIP.
"""
import argparse
import json
import os
import random
import socket
import statistics
import time

import websocket

from web_serve import Serve, cpu_seconds, percentile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/release/bin")
    parser.add_argument("--trips", type=int, default=2000)
    parser.add_argument("--changes", type=int, default=50)
    parser.add_argument("--idle-seconds", type=float, default=5)
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)

    server = Serve(args.bin)
    try:
        raw_port, web_port = server.raw_port, server.web_port
        idle = {}
        start = cpu_seconds(server.pid)
        time.sleep(args.idle_seconds)
        idle["no page"] = (cpu_seconds(server.pid) - start) / args.idle_seconds

        here = f"127.0.0.1:{web_port}"
        page = websocket.create_connection(f"ws://{here}/ws", origin=f"http://{here}", timeout=10)
        page.recv()  # hello
        page.recv()  # the first state
        start = cpu_seconds(server.pid)
        time.sleep(args.idle_seconds)
        idle["one page"] = (cpu_seconds(server.pid) - start) / args.idle_seconds

        raw = socket.create_connection(("127.0.0.1", raw_port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = raw.makefile("rb")
        trips = {"WebSocket": [], "raw socket": []}
        for number in range(args.trips):
            started = time.perf_counter()
            page.send(json.dumps({"type": "scpi", "id": number, "text": "DIG:DATA?"}))
            while json.loads(page.recv())["type"] != "reply":
                pass
            trips["WebSocket"].append(time.perf_counter() - started)
            started = time.perf_counter()
            raw.sendall(b"DIG:DATA?\n")
            reader.readline()
            trips["raw socket"].append(time.perf_counter() - started)

        delays = []
        for change in range(args.changes):
            # At a random point of the server's 20 ms, not just after the read
            # that sent the last state.
            time.sleep(random.uniform(0, 0.025))
            word = (change * 37 + 1) & 0xFFFF
            started = time.perf_counter()
            server.set_inputs(f"{word:04X} 0000")
            while True:
                message = json.loads(page.recv())
                if message["type"] == "state" and message["inputs"][0] == word:
                    break
            delays.append(time.perf_counter() - started)

        for name, values in trips.items():
            print(f"round trip DIG:DATA? over the {name}: median {statistics.median(values) * 1e6:.0f} us, "
                  f"p99 {percentile(values, 0.99) * 1e6:.0f} us ({len(values)} trips)")
        print(f"WebSocket over raw socket, medians: "
              f"{statistics.median(trips['WebSocket']) / statistics.median(trips['raw socket']):.2f}")
        print(f"inputs changed to the state message: median {statistics.median(delays) * 1e3:.1f} ms, "
              f"largest {max(delays) * 1e3:.1f} ms ({len(delays)} changes)")
        for name, share in idle.items():
            print(f"server CPU, idle, {name}: {share * 1e3:.1f} ms a second")
    finally:
        server.close()


if __name__ == "__main__":
    main()
