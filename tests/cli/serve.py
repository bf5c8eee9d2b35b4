"""serve as lab automation meets it: the real executable on the simulated device
library (or the faulting one), driven over TCP by PyVISA with pyvisa-py
(Debian's python3-pyvisa, python3-pyvisa-py), by `lxi scpi --raw` (Debian's
lxi-tools) and by plain sockets for what those clients never send (groups
clients, robust, lifecycle). Under Wine the program is stopped with Ctrl-C
(SIGINT, which Wine hands to the program's console handler) and not with
SIGTERM, and its descriptors and memory are read from the Linux process that
Wine runs it in. Every server listens on a free port of 127.0.0.1 and is
stopped at the end of its test.
"""
import os
import queue
import re
import signal
import socket
import subprocess
import threading

from .common import ARGS, DeviceTest, fault_pattern

WAIT = 30  # seconds any single exchange may take on a busy machine before the test fails
LISTENING = re.compile(r"^Listening on 127\.0\.0\.1:(\d+)\.$")


class Server:
    """serve running in a device's folder; its standard error read line by line."""

    def __init__(self, device, *arguments):
        self.process = device.start("serve", "--listen", "127.0.0.1:0", *arguments)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(LISTENING.match(self.expect(LISTENING.pattern)).group(1))

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, pattern):
        """The next line of standard error that matches, waiting for it."""
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r} on standard error; seen {self.seen}")
            if line is None:
                try:
                    ended = f"exit status {self.process.wait(timeout=WAIT)}, standard output {self.process.stdout.read()!r}"
                except subprocess.TimeoutExpired:
                    ended = "its standard error closed, still running"
                raise AssertionError(f"serve ended before {pattern!r} ({ended}); seen {self.seen}")
            self.seen.append(line)
            if re.fullmatch(pattern, line):
                return line

    def stop(self, sig=None):
        """Stops serve with sig (SIGTERM, or Ctrl-C under Wine) and returns its
        status; one that does not end in time is killed and the test fails."""
        if self.process.poll() is None:
            try:
                os.kill(self.pid(), sig or stop_signals()[0])  # the program, not a wrapper of the emulator's
            except ProcessLookupError:
                pass  # ended meanwhile
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"serve did not end within {WAIT} s of its signal; killed")
        return self.process.returncode

    def visa(self):
        import pyvisa  # here, so that the groups without a server need no PyVISA

        manager = pyvisa.ResourceManager("@py")
        instrument = manager.open_resource(f"TCPIP::127.0.0.1::{self.port}::SOCKET", read_termination="\n",
                                           write_termination="\n", timeout=WAIT * 1000)
        return instrument

    def connect(self):
        client = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        return Raw(client)

    def pid(self):
        """The Linux process the program runs in: the one started, or under Wine
        (whose loader becomes the program's process) the one started or a
        descendant of it whose command line names the program."""
        name = os.path.basename(ARGS.cli)
        found, parents = [self.process.pid], {}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except OSError:
                pass  # ended meanwhile
        for pid in found:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    program = f.read().split(b"\0")[0].decode(errors="replace")
            except OSError:
                continue
            if re.split(r"[\\/]", program)[-1] == name:
                return pid
            found += parents.get(pid, [])
        if self.process.poll() is not None:
            return self.process.pid  # ended meanwhile
        raise AssertionError(f"no process of {name} under {self.process.pid}")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid()}/fd"))

    def resident_kib(self):
        with open(f"/proc/{self.pid()}/status") as f:
            return int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M).group(1))


class Raw:
    """A plain TCP client: bytes out, lines back."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"closed by the server; had {self.pending[:80]!r}")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def query(self, message):
        self.send(message + "\n")
        return self.line()

    def closed_by_server(self):
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class ServeTest(DeviceTest):
    def serve(self, device=None, *arguments, **settings):
        device = device or self.device(**settings)
        server = Server(device, *arguments)
        self.addCleanup(server.stop)
        return server

    def visa(self, server):
        instrument = server.visa()
        self.addCleanup(instrument.close)
        return instrument

    def raw(self, server):
        client = server.connect()
        self.addCleanup(client.close)
        return client


class Clients(ServeTest):
    """PyVISA and lxi against the simulated device."""

    def test_identity_words_and_writes(self):
        device = self.device(inputs="00FF 1234")
        instrument = self.visa(self.serve(device))
        fields = instrument.query("*IDN?").split(",")
        self.assertEqual((fields[0], fields[2], len(fields)), ("OstrelTest", "0", 4))
        for message, reply in [
            ("DIG:DATA?", "255,4660"),
            ("SENS:DIG:DATA:WORD? (@2)", "4660"),
            ("FORM:DIG HEX;:DIG:DATA?;:DIG:DATA:LWOR?", "#H00FF,#H1234;#H123400FF"),
            ("DIG:DATA #HA5A5;:SOUR:DIG:DATA?", "#HA5A5"),
            ("SYST:ERR?;:SYST:VERS?;:SYST:DEV:IND?", '0,"No error";1999.0;0'),
        ]:
            with self.subTest(message):
                self.assertEqual(instrument.query(message), reply)
        self.assertIn("DIO_WriteAll 0 A5A5 A5A5 -> 0", device.calls())

    def test_acquisition_in_ascii_and_blocks(self):
        device = self.device(inputs="counter")
        instrument = self.visa(self.serve(device))
        self.assertEqual(instrument.query("ACQ:POIN 300;:INIT;*OPC?;:ACQ:COUN?"), "1;300")
        words = [int(w) for w in instrument.query("FETC?").split(",")]
        # Each sample is one read of the counter: consecutive, none lost, none twice.
        counts = [low + (high << 16) for low, high in zip(words[0::2], words[1::2])]
        self.assertEqual(counts, list(range(counts[0], counts[0] + 300)))
        times = [int(t) for t in instrument.query("FETC:TIM?").split(",")]
        self.assertEqual(len(times), 300)
        self.assertTrue(all(a < b for a, b in zip(times, times[1:])), "times do not rise")
        instrument.write("FORM INT")
        self.assertEqual(list(instrument.query_binary_values("FETC?", datatype="H", is_big_endian=True)), words)
        instrument.write("FORM:BORD SWAP")
        self.assertEqual(list(instrument.query_binary_values("FETC?", datatype="H", is_big_endian=False)), words)
        self.assertEqual(list(instrument.query_binary_values("FETC:TIM?", datatype="I")), times)
        self.assertEqual(instrument.query("SYST:ERR?"), '0,"No error"')

    def test_selftest_and_faults(self):
        rows = [
            ({}, "0", []),
            ({"stuck_low": "0008 0000"}, "1", ['103,"w0_3 stuck low"']),
            ({"stuck_high": "0000 8000", "inverted": "0001 0000"}, "1",
             ['100,"w0_0 inverted"', '131,"w1_15 stuck high"']),
            ({"read_error": "5"}, "1", ['-240,"Hardware error;Error 5 reading."']),
        ]
        for settings, verdict, errors in rows:
            with self.subTest(str(settings)):
                device = self.device(**settings)
                instrument = self.visa(self.serve(device))
                instrument.write("DIG:DATA #H00A5")
                self.assertEqual(instrument.query("*TST?"), verdict)
                found = []
                while (entry := instrument.query("SYST:ERR?")) != '0,"No error"':
                    found.append(entry)
                self.assertEqual(found, errors)
                # The outputs get back the value they had before the test.
                writes = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
                self.assertEqual(writes[-1], "DIO_WriteAll 0 00A5 00A5 -> 0")

    def test_device_errors_leave_the_server_up(self):
        segfault = fault_pattern("read")
        rows = [
            ("read error", None, {"read_error": "5"}, "DIG:DATA?", re.escape('-240,"Hardware error;Error 5 reading."')),
            ("write error", None, {"write_error": "7"}, "DIG:DATA 1", re.escape('-240,"Hardware error;Error 7 writing."')),
            ("fault in a read", ("DIO_ReadAll", "read"), {}, "DIG:DATA?", f'-240,"Hardware error;{segfault}"'),
            ("fault in a sample", ("DIO_ReadAll", "read"), {}, "INIT;*OPC?", f'-240,"Hardware error;{segfault}"'),
        ]
        for name, fault, settings, message, error in rows:
            with self.subTest(name):
                device = self.device(os.path.join(ARGS.fixtures, "Faulting" + ARGS.fixture_suffix) if fault else None, **settings)
                if fault:
                    base = device.environment
                    device.environment = lambda base=base, fault=fault: {
                        **base(), "FAULTING_ENTRY": fault[0], "FAULTING_KIND": fault[1], "FAULTING_AFTER": "0"}
                client = self.raw(self.serve(device))
                self.assertRegex(client.query(message + ";:SYST:ERR?"), f"^(1;)?{error}$")
                self.assertEqual(client.query("SYST:ERR?;:SYST:VERS?"), '0,"No error";1999.0')

    def test_two_clients_and_the_lock(self):
        device = self.device()
        server = self.serve(device)
        first, second = self.visa(server), self.visa(server)
        self.assertEqual(first.query("SYST:LOCK:REQ?"), "1")
        owner = second.query("SYST:LOCK:OWN?")
        self.assertRegex(owner, r'^"127\.0\.0\.1:\d+"$')
        self.assertEqual(second.query("SYST:LOCK:REQ?;:DIG:DATA 5;:SYST:ERR?;:DIG:DATA?"),
                         '0;-221,"Settings conflict;locked by another connection";0,0')
        first.close()
        server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.")
        self.assertEqual(second.query("SYST:LOCK:OWN?;REQ?;:DIG:DATA 5;:DIG:DATA?"), '"NONE";1;5,5')

    def test_lxi(self):
        server = self.serve(self.device(inputs="00FF 1234"))
        for message, reply in [("*IDN?", r"OstrelTest,KavroUSB,0,\S+"), ("DIG:DATA?", "255,4660"),
                               ("FORM:DIG BIN;:DIG:DATA? (@1)", "#B0000000011111111")]:
            with self.subTest(message):
                result = subprocess.run(["lxi", "scpi", "--address", "127.0.0.1", "--port", str(server.port), "--raw",
                                         message], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, f"^{reply}\n$")


class Robust(ServeTest):
    """Bad input and load: the server stays up, its memory and descriptors bounded."""

    def test_bad_input(self):
        client = self.raw(self.serve())
        rows = [
            ("a line past 64 KiB", b"A" * 70000 + b"\n", '-363,"Input buffer overrun"'),
            ("past 64 KiB, the rest to its LF dropped", b"B" * 200000 + b"\n", '-363,"Input buffer overrun"'),
            ("a NUL", b"SYST:VERS?\x00\n", '-101,"Invalid character"'),
            ("a byte above ASCII", b"SYST:VERS?\xff\n", '-101,"Invalid character"'),
            ("empty lines", b"\n\r\n\n", '0,"No error"'),
            ("CR LF", b"FOO\r\n", '-113,"Undefined header"'),
        ]
        for name, data, error in rows:
            with self.subTest(name):
                client.send(data)
                self.assertEqual(client.query("SYST:ERR?;:SYST:ERR?"), error + ';0,"No error"')

    def test_a_client_that_never_reads(self):
        device = self.device(inputs="counter")
        server = self.serve(device)
        other = self.raw(server)
        self.assertEqual(other.query("ACQ:POIN 2000;:INIT;:ACQ:POIN?"), "2000")
        greedy = self.raw(server)
        greedy.send("ACQ:POIN 1000;:INIT;*OPC?\n")
        # ~10 KB per reply, never read: past the bound the server lets it go.
        greedy.send("FETC?\n" * 4000)
        server.expect(r"Connection from 127\.0\.0\.1:\d+ closed: its replies went unread \(\d+ bytes waiting\)\.")
        self.assertTrue(greedy.closed_by_server())
        self.assertEqual(other.query("*OPC?;:ACQ:COUN?;:SYST:ERR?"), '1;2000;0,"No error"')

    def test_a_client_that_vanishes(self):
        server = self.serve(self.device(inputs="counter"))
        watcher = self.raw(server)
        rows = [
            ("while its *OPC? waits", 500, "ACQ:POIN 500;:INIT;*OPC?\n"),
            ("while its reply of about a megabyte goes out", 2000, "ACQ:POIN 2000;:INIT;*OPC?" + ";:FETC?" * 50 + "\n"),
        ]
        for name, points, message in rows:
            with self.subTest(name):
                gone = server.connect()
                gone.send(message)
                gone.close()
                server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.")
                # The acquisition goes on to its end without the client.
                self.assertEqual(watcher.query("*OPC?;:ACQ:COUN?;:SYST:ERR?"), f'1;{points};0,"No error"')

    def test_many_connections_leave_nothing_behind(self):
        server = self.serve()
        client = self.raw(server)
        self.assertEqual(client.query("SYST:VERS?"), "1999.0")
        descriptors, resident = None if ARGS.emulator else server.descriptors(), server.resident_kib()
        for _ in range(1000):
            other = server.connect()
            self.assertEqual(other.query("SYST:LOCK:REQ?;:DIG:DATA?"), "1;0,0")
            other.close()
            # Its end seen by the server before the next one, however slow the machine.
            server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.")
        self.assertEqual(client.query("SYST:LOCK:OWN?;*OPC?"), '"NONE";1')  # every one is gone
        with self.subTest("resident memory"):
            if ARGS.sanitized:
                # AddressSanitizer keeps freed memory in quarantine, so the
                # resident size grows without a leak; LeakSanitizer checks
                # for leaks there when the program ends.
                self.skipTest("under AddressSanitizer freed memory stays resident in its quarantine")
            self.assertLess(server.resident_kib() - resident, 4096)
        with self.subTest("descriptors"):
            if ARGS.emulator:
                # Wine keeps a Windows program's sockets in its server process,
                # shared by every program of the prefix; the program's own
                # process holds no descriptor for them.
                self.skipTest("Linux only: under Wine the sockets are held by wineserver, not by the program")
            self.assertEqual(server.descriptors(), descriptors)

    def test_max_clients(self):
        server = self.serve(None, "--max-clients", "2")
        first, second = self.raw(server), self.raw(server)
        self.assertEqual(first.query("SYST:VERS?"), "1999.0")
        self.assertEqual(second.query("SYST:VERS?"), "1999.0")
        third = self.raw(server)
        server.expect(r"Connection from 127\.0\.0\.1:\d+ refused: 2 clients already\.")
        self.assertTrue(third.closed_by_server())
        first.close()
        server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.")
        self.assertEqual(self.raw(server).query("SYST:VERS?"), "1999.0")


class Lifecycle(DeviceTest):
    """Start, failure to start, and stop."""

    def test_cannot_start(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        rows = [
            ("no device", {"device": "none"}, [], 1, "Error 19 detecting.\n"),
            ("port in use", {}, ["--listen", f"127.0.0.1:{port}"], 1,
             f"Cannot listen on 127.0.0.1:{port}: Address already in use.\n"),
            ("no address", {}, ["--listen", "5025"], 2, None),
            ("IPv6 without brackets", {}, ["--listen", "::1:5025"], 2, None),
            ("no clients", {}, ["--max-clients", "0"], 2, None),
        ]
        for name, settings, arguments, status, stderr in rows:
            with self.subTest(name):
                result = self.device(**settings).run("serve", *arguments)
                self.assertEqual((result.returncode, result.stdout), (status, ""))
                if stderr is not None:
                    self.assertEqual(result.stderr, stderr)

    def test_stop(self):
        for sig in stop_signals():
            with self.subTest(sig.name):
                device = self.device(inputs="counter")
                server = Server(device)
                self.addCleanup(server.stop)
                client = server.connect()
                self.addCleanup(client.close)
                self.assertEqual(client.query("DIG:DATA 7;:ACQ:POIN 1000000;:INIT;:SOUR:DIG:DATA?"), "7")
                server.expect(r"Connection from 127\.0\.0\.1:\d+ opened\.")
                self.assertEqual(server.stop(sig), 0)
                server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.")
                self.assertTrue(client.closed_by_server())
                # The outputs stay as they were: nothing but 7 was written.
                writes = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
                self.assertEqual(writes, ["DIO_WriteAll 0 0007 0007 -> 0"])


def stop_signals():
    """The signals that stop serve: SIGTERM and SIGINT; under Wine SIGINT
    alone, the Ctrl-C that Windows programs get (Windows has no SIGTERM)."""
    return [signal.SIGINT] if ARGS.emulator else [signal.SIGTERM, signal.SIGINT]
