"""serve as lab automation meets it: the real executable on the simulated device
library (or the faulting one), driven over TCP by PyVISA with pyvisa-py
(Debian's python3-pyvisa, python3-pyvisa-py), by `lxi scpi --raw` (Debian's
lxi-tools) and by plain sockets for what those clients never send (groups
clients, robust, lifecycle). Under Wine the program is stopped with Ctrl-C
(SIGINT, which Wine hands to the program's console handler) and not with
SIGTERM, and its descriptors and memory are read from the Linux process that
Wine runs it in. Every server listens on a free port of 127.0.0.1 unless a
row says otherwise, and is stopped at the end of its test.

Every reply is waited for a few seconds (reply_time()) unless an exchange says
it takes longer (an acquisition, a stop): a reply that does not come in that
time ends the whole test at once, the exchange named, rather than each row
after it waiting in turn (ServeTest.subTest).
"""
import contextlib
import os
import queue
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

from . import netns
from .common import ARGS, HINT, DeviceTest, fault_pattern, writes
from .selftest import PATTERNS

WAIT = 30  # seconds for what takes long by itself: a start under Wine, an acquisition, a stop
LISTENING = re.compile(r"^Listening on (\S+):(\d+)\.$")
VXI11_LISTENING = re.compile(r"^VXI-11 listening on (\S+):(\d+), its abort channel on port (\d+)\.$")
HISLIP_LISTENING = re.compile(r"^HiSLIP listening on (\S+):(\d+)\.$")
WEB_LISTENING = re.compile(r"^Web page at http://(\S+):(\d+)/\.$")
WARNING = ("Warning: open to other machines, with no password and no encryption: anyone who reaches port {} "
           "can drive the outputs.")


def reply_time():
    """Seconds a reply, or a line on standard error, may take on a busy machine
    before it counts as missing: every one takes well under a millisecond
    alone, a few under Wine."""
    return 10 if ARGS.emulator else 3


class NoReply(AssertionError):
    """An exchange that got no reply, or a line that did not come, in its time."""


def unanswered(error):
    """Whether the error is a reply that did not come: ours, or PyVISA's timeout."""
    pyvisa = sys.modules.get("pyvisa")
    if isinstance(error, NoReply):
        return True
    return pyvisa is not None and isinstance(error, pyvisa.errors.VisaIOError) and \
        error.error_code == pyvisa.constants.StatusCode.error_timeout


# A transport on its default port (5025, VXI-11's 9010 with its portmapper
# on 111, HiSLIP's 4880): no port option given, as a user starts serve. Only
# in a network namespace of the row's own (netns.py), where no other row and
# nothing of the machine's holds those ports.
DEFAULT = "default"


def vxi11_options(vxi11):
    """serve's options for VXI-11: off (False), on a free port (True), on
    its default port (DEFAULT) or on the port given. Off unless a test asks
    for it: its default port is fixed (9010) and its portmapper binds port
    111, which only a network namespace of a test's own may do (netns.py)."""
    if vxi11 is False:
        return ["--no-vxi11"]
    if vxi11 == DEFAULT:
        return []
    return ["--vxi11-port", str(0 if vxi11 is True else vxi11)]


def hislip_options(hislip):
    """serve's options for HiSLIP: off (False), on a free port (True), on
    its default port (DEFAULT) or on the port given. Off unless a test asks
    for it: its default port (4880) is fixed, and rows side by side would
    share it."""
    if hislip is False:
        return ["--no-hislip"]
    if hislip == DEFAULT:
        return []
    return ["--hislip-port", str(0 if hislip is True else hislip)]


def web_options(web):
    """serve's options for the web page: off (False), on a free port (True),
    on its default port (DEFAULT) or on the port given. Off unless a test asks
    for it, so that the rows of the other transports see none of its lines."""
    if web is False:
        return ["--no-web"]
    if web == DEFAULT:
        return []
    return ["--web-port", str(0 if web is True else web)]


def fixed_ports(listen, vxi11, hislip, web=False):
    """What of serve's options binds a port that is not free for the taking:
    a --listen without a port (5025) or with one of the defaults, VXI-11 on
    at all (its portmapper binds 111), HiSLIP on its default port."""
    fixed = []
    port = None if listen is None else re.fullmatch(r"(?:\[[^]]*\]|[^:\[\]]*):(\d+)", listen)
    if port is None or int(port.group(1)) in (5025, 9010, 4880):
        fixed.append("the raw socket on " + ("port 5025" if port is None else f"port {port.group(1)}"))
    if vxi11 is not False:
        fixed.append("VXI-11's portmapper on port 111")
    if hislip == DEFAULT or hislip in (4880, 5025, 9010):
        fixed.append("HiSLIP on port 4880" if hislip == DEFAULT else f"HiSLIP on port {hislip}")
    if web == DEFAULT or web in (4880, 5025, 8080, 9010):
        fixed.append("the web page on port 8080" if web == DEFAULT else f"the web page on port {web}")
    return fixed


class Server:
    """serve running in a device's folder, listening on `listen` (a free port of
    127.0.0.1 unless told; None: no --listen, serve's own 127.0.0.1:5025),
    its standard error read line by line; `prefix` is a command to start it
    with, such as unshare. With `vxi11` (see vxi11_options) it also gives the
    core and abort channels' ports, with `hislip` (see hislip_options)
    HiSLIP's port, with `web` (see web_options) the web page's. What binds a fixed port (fixed_ports) starts only in a
    network namespace: this process's, or one that `prefix` makes."""

    def __init__(self, device, *arguments, listen="127.0.0.1:0", prefix=(), vxi11=False, hislip=False, web=False):
        fixed = fixed_ports(listen, vxi11, hislip, web)
        if fixed and not netns.makes_namespace(prefix):
            netns.require_loopback_only(f"serve with {' and '.join(fixed)}")
        command = device.command("serve", *(["--listen", listen] if listen is not None else []),
                                 *vxi11_options(vxi11), *hislip_options(hislip),
                                 *web_options(web), *arguments)
        self.process = subprocess.Popen([*prefix, *command], env=device.environment(), cwd=device.folder,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        found = LISTENING.match(self.expect(LISTENING.pattern, wait=WAIT))
        self.address, self.port = found.group(1), int(found.group(2))
        self.vxi11_port = self.abort_port = None
        if vxi11 is not False:
            found = VXI11_LISTENING.match(self.saw(VXI11_LISTENING.pattern, wait=WAIT))
            self.vxi11_port, self.abort_port = int(found.group(2)), int(found.group(3))
        self.hislip_port = None
        if hislip is not False:
            found = HISLIP_LISTENING.match(self.saw(HISLIP_LISTENING.pattern, wait=WAIT))
            self.hislip_port = int(found.group(2))
        self.web_port = None
        if web is not False:
            found = WEB_LISTENING.match(self.saw(WEB_LISTENING.pattern, wait=WAIT))
            self.web_port = int(found.group(2))

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, pattern, wait=None):
        """The next line of standard error that matches, waiting for it at most
        `wait` seconds (reply_time() unless told) for each line."""
        wait = wait or reply_time()
        while True:
            try:
                line = self.lines.get(timeout=wait)
            except queue.Empty:
                raise NoReply(f"no line matching {pattern!r} on standard error within {wait} s; seen {self.seen}")
            if line is None:
                try:
                    ended = f"exit status {self.process.wait(timeout=WAIT)}, standard output {self.process.stdout.read()!r}"
                except subprocess.TimeoutExpired:
                    ended = "its standard error closed, still running"
                raise AssertionError(f"serve ended before {pattern!r} ({ended}); seen {self.seen}")
            self.seen.append(line)
            if re.fullmatch(pattern, line):
                return line

    def saw(self, pattern, wait=None):
        """The first line of standard error so far that matches, or else the
        next one (expect)."""
        for line in self.seen:
            if re.fullmatch(pattern, line):
                return line
        return self.expect(pattern, wait)

    def rest(self):
        """Every line of standard error not read yet, once serve has ended."""
        self.process.wait(timeout=WAIT)
        lines = []
        while (line := self.lines.get(timeout=WAIT)) is not None:
            lines.append(line)
        self.lines.put(None)
        self.seen += lines
        return lines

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
        """A PyVISA instrument on the server (pyvisa-py), waiting reply_time()
        seconds for a reply unless its timeout is raised."""
        import pyvisa  # here, so that the groups without a server need no PyVISA

        manager = pyvisa.ResourceManager("@py")
        instrument = manager.open_resource(f"TCPIP::127.0.0.1::{self.port}::SOCKET", read_termination="\n",
                                           write_termination="\n", timeout=reply_time() * 1000)
        return instrument

    def connect(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        client = socket.socket(family)
        client.settimeout(reply_time())
        client.connect((host, self.port))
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
    """A plain TCP client: bytes out, lines back, each line waited for
    reply_time() seconds unless told."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""
        self.last = None  # the last message sent, which a missing reply names

    def send(self, data):
        data = data if isinstance(data, bytes) else data.encode()
        self.last = data[:80]
        self.sock.sendall(data)

    def line(self, wait=None):
        """The next line, without its LF."""
        wait = wait or reply_time()
        self.sock.settimeout(wait)
        searched = 0
        while (end := self.pending.find(b"\n", searched)) < 0:
            searched = len(self.pending)
            try:
                chunk = self.sock.recv(1 << 20)
            except TimeoutError:
                raise NoReply(f"no reply to {self.last!r} within {wait} s; had {self.pending[:80]!r}") from None
            if not chunk:
                raise AssertionError(f"closed by the server; had {self.pending[:80]!r}")
            self.pending += chunk
        line, self.pending = self.pending[:end], self.pending[end + 1:]
        return line.decode()

    def query(self, message, wait=None):
        self.send(message + "\n")
        return self.line(wait)

    def rest(self, wait=None):
        """What the server sends until it closes the connection, which it must
        do within `wait` seconds of each piece."""
        wait = wait or reply_time()
        self.sock.settimeout(wait)
        received = self.pending
        try:
            while chunk := self.sock.recv(1 << 20):
                received += chunk
        except ConnectionResetError:
            pass
        except TimeoutError:
            raise NoReply(f"the connection still open {wait} s after {self.last!r}; had {received[:80]!r}") from None
        self.pending = b""
        return received

    def closed_by_server(self, wait=None):
        self.rest(wait)
        return True

    def close(self):
        self.sock.close()


class LoopbackCapture:
    """tshark writing what crosses lo to a capture file (pcapng) for the
    exchange inside `with`, in a network namespace with lo alone. tshark
    prints a line for each packet as it writes it (-P -l): a datagram of the
    test's own to a port where nothing listens (9 before, 4 after), sent until
    its line comes, shows the capture running before the exchange and written
    out after it."""

    def __init__(self, test, path):
        self.test, self.path = test, path

    def __enter__(self):
        netns.require_loopback_only("a capture that marks its ends with datagrams")
        self.tshark = subprocess.Popen(["tshark", "-i", "lo", "-w", self.path, "-P", "-l"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, encoding="utf-8", errors="replace")
        self.test.addCleanup(self.tshark.kill)
        self.printed = queue.Queue()
        threading.Thread(target=lambda: [self.printed.put(line) for line in self.tshark.stdout], daemon=True).start()
        self.probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.test.addCleanup(self.probe.close)
        self.mark(9)
        return self

    def __exit__(self, kind, error, trace):
        if kind is None:
            self.mark(4)
        self.tshark.terminate()
        self.tshark.wait(WAIT)
        return False

    def mark(self, port):
        """A datagram to the port until tshark shows it."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            self.probe.sendto(b"mark", ("127.0.0.1", port))
            try:
                while True:
                    if re.search(rf"(?:→|->) {port} Len=4\b", self.printed.get(timeout=0.2)):
                        return
            except queue.Empty:
                continue
        raise NoReply(f"tshark showed no datagram of the test's within {WAIT} s")


class ServeTest(DeviceTest):
    @contextlib.contextmanager
    def subTest(self, *args, **params):
        """A row as unittest runs it, except that a reply that did not come
        ends the whole test after its row: the server is taken to answer no
        more, and every row after it would wait in vain."""
        missing = []
        with super().subTest(*args, **params):
            try:
                yield
            except Exception as error:
                if unanswered(error):
                    missing.append(error)
                raise
        if missing:
            raise NoReply(f"the test ends at its first missing reply: {missing[0]}") from None

    def serve(self, device=None, *arguments, listen="127.0.0.1:0", prefix=(), vxi11=False, hislip=False, web=False,
              **settings):
        device = device or self.device(**settings)
        server = Server(device, *arguments, listen=listen, prefix=prefix, vxi11=vxi11, hislip=hislip, web=web)
        self.addCleanup(server.stop)
        return server

    def acquire(self, client, points):
        """Starts an acquisition and gives the reply of *OPC? at its end, waited
        for as long as an acquisition may take. Its start is answered first, at
        once, so that a server that answers nothing is found out in seconds."""
        self.assertEqual(client.query(f"ACQ:POIN {points};:INIT;:ACQ:POIN?"), str(points))
        # A millisecond a point, up to three on a busy machine.
        return client.query("*OPC?", wait=WAIT + 3 * points / 1000)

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
            ("DIG:DATA #HA5A5;:SOUR:DIG:DATA?", "#HA5A5,#HA5A5"),
            ("SYST:ERR?;:SYST:VERS?;:SYST:DEV:IND?", '0,"No error";1999.0;0'),
        ]:
            with self.subTest(message):
                self.assertEqual(instrument.query(message), reply)
        self.assertIn("DIO_WriteAll 0 A5A5 A5A5 -> 0", device.calls())

    def test_each_word_and_each_line(self):
        # Through PyVISA over the raw socket: one word written with the other
        # kept (0000 before anything), a line set and cleared with the rest of
        # its word kept, the words last written, and one input line read as the
        # inputs change through the simulator's control file.
        device = self.device()
        device.set_control("inputs=0008 0000\n")
        instrument = self.visa(self.serve(device))
        for message, reply, write in [
            ("DIG:DATA #H00FF,(@2)", None, "0000 00FF"),
            ("DIG:DATA:BIT 1,W0_3", None, "0008 00FF"),
            ("DIG:DATA:BIT 0,0,(@2);:SOUR:DIG:DATA?", "8,254", "0008 00FE"),
            ("DIG:DATA #H1234,(@1);:FORM:DIG HEX;:SOUR:DIG:DATA? (@2,1)", "#H00FE,#H1234", "1234 00FE"),
            ("SOUR:DIG:DATA:BIT? W1_1,W1_0;:SYST:ERR?", '1,0;0,"No error"', None),
            ("DIG:DATA:BIT? W0_3;BIT? 3,(@2)", "1;0", None),
        ]:
            with self.subTest(message):
                if reply is None:
                    instrument.write(message)
                    self.assertEqual(instrument.query("SYST:ERR?"), '0,"No error"')
                else:
                    self.assertEqual(instrument.query(message), reply)
                if write is not None:
                    self.assertEqual([line for line in device.calls() if line.startswith("DIO_WriteAll")][-1],
                                     f"DIO_WriteAll 0 {write} -> 0")
        device.set_control("inputs=FFF7 FFFF\n")
        self.assertEqual(instrument.query("DIG:DATA:BIT? W0_3,W0_2"), "0,1")

    def test_acquisition_in_ascii_and_blocks(self):
        device = self.device(inputs="counter")
        instrument = self.visa(self.serve(device))
        # Its start answered at once, then its end waited for (0.3 s, longer on a busy machine).
        self.assertEqual(instrument.query("ACQ:POIN 300;:INIT;:ACQ:POIN?"), "300")
        instrument.timeout = WAIT * 1000
        self.assertEqual(instrument.query("*OPC?;:ACQ:COUN?"), "1;300")
        instrument.timeout = reply_time() * 1000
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

    def test_sample_times(self):
        # FETCh:TIMe? in microseconds from the start, against the simulator's
        # log, which stamps each read as it ends (microseconds since loading),
        # and against the wall clock of the exchange that waited for the end.
        device = self.device(inputs="counter", log_time="1")
        client = self.raw(self.serve(device))
        points = 1000
        started = time.monotonic()
        self.assertEqual(self.acquire(client, points), "1")
        elapsed = (time.monotonic() - started) * 1e6
        words = [int(w) for w in client.query("FETC?").split(",")]
        times = [int(t) for t in client.query("FETC:TIM?").split(",")]
        counts = [low + (high << 16) for low, high in zip(words[0::2], words[1::2])]
        # The counter numbers the reads: the stamp of the read that gave each sample.
        stamps = {}
        for line in device.calls():
            m = re.match(r"^(\d+) DIO_ReadAll \d+ -> 0 ([0-9A-F]{4}) ([0-9A-F]{4})$", line)
            if m:
                stamps[int(m.group(2), 16) + (int(m.group(3), 16) << 16)] = int(m.group(1))
        span, logged = times[-1] - times[0], stamps[counts[-1]] - stamps[counts[0]]
        self.assertEqual(len(times), points)
        self.assertLessEqual(abs(span - logged), logged // 10 + 20000,
                             f"the samples span {span} us, their reads in the device's log {logged} us")
        # A sample a millisecond at most: 1000 span about a second, and no
        # more than the exchange that waited for them.
        self.assertTrue((points - 1) * 900 <= span <= elapsed, f"{points} samples span {span} us in {elapsed:.0f} us")

    def test_sample_interval(self):
        # SAMPle:TIMer through PyVISA: its replies, the samples' times against
        # it (none before its interval, each in an interval of its own), and
        # SAMPle:TIMer:SKIPped? as those times count the intervals passed over;
        # free-running, the same points span well under half what they span at
        # 1 ms. Reads of 300 us every 100 us pass intervals over, and the log
        # says how many when the acquisition ends.
        def intervals(times, interval_us):
            k = None
            for t in times:
                k = t // interval_us if k is None else max(k + 1, t // interval_us)
            return k + 1

        points, spans = 400, {}
        rows = [("every 100 us", "100 US", "1.000000E-04", 100, {}),
                ("every 0.25 ms", "0.00025", "2.500000E-04", 250, {}),
                ("every 1 ms, the default", "DEF", "1.000000E-03", 1000, {}),
                ("free-running", "MIN", "0.000000E+00", 0, {}),
                ("reads of 300 us every 100 us", "0.1 MS", "1.000000E-04", 100, {"latency_us": "300"})]
        for name, setting, reply, interval_us, settings in rows:
            with self.subTest(name):
                server = self.serve(inputs="counter", **settings)
                instrument = self.visa(server)
                self.assertEqual(instrument.query(f"SAMP:TIM {setting};TIM?"), reply)
                self.assertEqual(instrument.query(f"ACQ:POIN {points};:INIT;:ACQ:POIN?"), str(points))
                # At most 0.4 s of samples: an interval a thousand times too
                # long fails here in seconds rather than after minutes.
                instrument.timeout = 10000
                self.assertEqual(instrument.query("*OPC?;:ACQ:COUN?"), f"1;{points}")
                instrument.timeout = reply_time() * 1000
                times = [int(t) for t in instrument.query("FETC:TIM?").split(",")]
                skipped = int(instrument.query("SAMP:TIM:SKIP?"))
                self.assertEqual(instrument.query("SYST:ERR?"), '0,"No error"')
                spans[name] = times[-1] - times[0]
                if interval_us:
                    for k, t in enumerate(times):
                        self.assertGreaterEqual(t, k * interval_us, f"sample {k} before its interval")
                    self.assertEqual(skipped, intervals(times, interval_us) - points, times[:20])
                else:
                    self.assertEqual(skipped, 0)
                    self.assertEqual(times, sorted(times))
                    self.assertLess(spans[name] * 2, spans["every 1 ms, the default"], spans)
                if settings:
                    self.assertGreater(skipped, 0, "slow reads passed no interval over")
                    server.expect(rf"Acquisition 1: {skipped} of {skipped + points} intervals passed over\.")

    def test_a_late_tick_takes_one_sample(self):
        # The device's reads become slow (20 ms each) for a while during the
        # acquisition: each late tick takes one sample, and the ticks passed
        # over are not made up afterwards in a burst. Making them up takes
        # the hundreds of ticks passed over back to back; a late tick takes
        # one sample, and only the next tick may follow it closely. A timer
        # under Wine at load also fires a few times in a row after a stall of
        # its own (runs of up to four samples seen, twenty such runs in one
        # acquisition), so only a long run counts.
        device = self.device(inputs="counter")
        client = self.raw(self.serve(device))
        points = 1500
        self.assertEqual(client.query(f"ACQ:POIN {points};:INIT;:ACQ:POIN?"), str(points))

        def taken(least):
            deadline = time.monotonic() + WAIT
            while (count := int(client.query("ACQ:COUN?"))) < least:
                self.assertLess(time.monotonic(), deadline, f"{count} samples, not {least}, in {WAIT} s")
                time.sleep(0.005)
            return count

        slow_from = taken(200)
        device.set_control("latency_us=20000\n")
        taken(slow_from + 15)
        device.set_control("")
        self.assertEqual(client.query("*OPC?;:ACQ:COUN?", wait=WAIT), f"1;{points}")
        times = [int(t) for t in client.query("FETC:TIM?").split(",")]
        slow = [b - a for a, b in zip(times, times[1:]) if b - a >= 15000]
        self.assertGreaterEqual(len(slow), 5, "the reads did not become slow")
        longest, run, at = 0, 0, 0
        for i in range(1, len(times)):
            run = run + 1 if times[i] - times[i - 1] < 250 else 0
            if run > longest:
                longest, at = run, i
        self.assertLess(longest, 20, f"{longest + 1} samples each within 250 us of the one before, to sample {at}: "
                        f"{times[at - min(longest, 8):at + 1]}")

    def test_a_write_then_a_query(self):
        # pyvisa-py keeps Nagle's algorithm on: a query after a command that
        # has no reply goes out once that command is acknowledged, which the
        # server does at once, not after the delayed acknowledgement's 40 ms.
        # Compared within this run: a write then a query against a query alone.
        if ARGS.emulator:
            self.skipTest("Wine refuses SIO_TCP_SET_ACK_FREQUENCY (WSAEOPNOTSUPP): its sockets, Linux sockets held by "
                          "its server, delay their acknowledgements whatever the program asks")
        instrument = self.visa(self.serve())
        instrument.write("DIG:DATA #H00FF")
        alone, after_write = [], []
        for _ in range(25):
            started = time.perf_counter()
            self.assertEqual(instrument.query("DIG:DATA?"), "255,255")
            alone.append(time.perf_counter() - started)
            started = time.perf_counter()
            instrument.write("DIG:DATA #H00FF")
            self.assertEqual(instrument.query("DIG:DATA?"), "255,255")
            after_write.append(time.perf_counter() - started)
        alone, after_write = statistics.median(alone) * 1e6, statistics.median(after_write) * 1e6
        self.assertLess(after_write, 5 * alone, f"medians: {after_write:.0f} us after a write, {alone:.0f} us alone")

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

    def test_a_wait_ended_from_another_connection(self):
        # The acquisition would take 1000 s: only the other connection's
        # ABORt or *RST ends the wait within a reply's time.
        server = self.serve()
        waiter, other = self.raw(server), self.raw(server)
        for wait, stop, reply in [("*OPC?", "ABOR", r"1;\d+"), ("*WAI", "ABOR", r"\d+"),
                                  ("*OPC?", "*RST", "1;0"), ("*WAI", "*RST", "0")]:
            with self.subTest(wait=wait, stop=stop):
                waiter.send(f"ACQ:POIN MAX;:INIT;{wait};:ACQ:COUN?\n")
                # Running, so the waiter's message, run whole before the
                # other's, waits.
                deadline = time.monotonic() + WAIT
                while other.query("STAT:OPER:COND?") != "16":
                    self.assertLess(time.monotonic(), deadline, "the acquisition did not start")
                other.send(stop + "\n")
                self.assertRegex(waiter.line(), f"^{reply}$")
                self.assertEqual(waiter.query("SYST:ERR?;:STAT:OPER:COND?"), '0,"No error";0')

    def test_lxi(self):
        server = self.serve(self.device(inputs="00FF 1234"))
        for message, reply in [("*IDN?", r"OstrelTest,KavroUSB,0,\S+"), ("DIG:DATA?", "255,4660"),
                               ("FORM:DIG BIN;:DIG:DATA? (@1)", "#B0000000011111111")]:
            with self.subTest(message):
                result = subprocess.run(["lxi", "scpi", "--address", "127.0.0.1", "--port", str(server.port),
                                         "--timeout", str(reply_time()), "--raw", message],
                                        capture_output=True, text=True, timeout=WAIT)
                if result.returncode != 0 and "Timeout" in result.stderr:
                    raise NoReply(f"lxi got no reply to {message!r} within {reply_time()} s: {result.stderr!r}")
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
        # ~10 KB per reply, never read: past the bound the server lets it go,
        # once it has made 16 MiB of replies, which on two busy cores under the
        # sanitizers takes more than WAIT.
        greedy.send("FETC?\n" * 4000)
        server.expect(r"Connection from 127\.0\.0\.1:\d+ closed: its replies went unread \(\d+ bytes waiting\)\.",
                      wait=3 * WAIT)
        self.assertTrue(greedy.closed_by_server())
        self.assertEqual(other.query("*OPC?;:ACQ:COUN?;:SYST:ERR?", wait=WAIT), '1;2000;0,"No error"')

    def test_a_client_that_reads_its_replies(self):
        # More than 16 MiB of replies in all, each read before the next query:
        # none waits unread, and the client stays.
        server = self.serve(self.device(inputs="counter"))
        client = self.raw(server)
        self.assertEqual(self.acquire(client, 1000), "1")
        message, received = ";:".join(["FETC?"] * 20), 0
        while received <= 17 << 20:
            received += len(client.query(message)) + 1
        self.assertEqual(client.query("SYST:ERR?"), '0,"No error"')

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
                # Seen once its *OPC? is over: meanwhile the server reads nothing from it.
                server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.", wait=WAIT)
                # The acquisition goes on to its end without the client.
                self.assertEqual(watcher.query("*OPC?;:ACQ:COUN?;:SYST:ERR?", wait=WAIT), f'1;{points};0,"No error"')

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


class Lifecycle(ServeTest):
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
            ("a port alone", {}, ["--listen", "5025"], 2,
             f"--listen: a port alone: write 127.0.0.1:5025 (this machine) or 0.0.0.0:5025 (every network): 5025\n{HINT}\n"),
            ("an IPv6 address and a port without brackets", {}, ["--listen", "::1:5025"], 2,
             f"--listen: an address and a port, or an IPv6 address? Write [::1]:5025 or [::1:5025]: ::1:5025\n{HINT}\n"),
            ("an empty port", {}, ["--listen", "0.0.0.0:"], 2, None),
            ("a port out of range", {}, ["--listen", "127.0.0.1:65536"], 2, None),
            ("IPv4 in brackets", {}, ["--listen", "[127.0.0.1]:5025"], 2, None),
            ("no clients", {}, ["--max-clients", "0"], 2, None),
        ]
        for name, settings, arguments, status, stderr in rows:
            with self.subTest(name):
                result = self.device(**settings).run("serve", *arguments)
                self.assertEqual((result.returncode, result.stdout), (status, ""))
                if stderr is not None:
                    self.assertEqual(result.stderr, stderr)

    def test_listen_addresses(self):
        # Any address but loopback warns, in one line. Where the port is named
        # it is 0 (a free one); connections go to loopback only.
        rows = [
            # --listen, the address it listens on, the one connected to, whether it warns
            ("0.0.0.0:0", "0.0.0.0", "127.0.0.1", True),
            ("[::]:0", "[::]", "127.0.0.1", True),  # IPv4 clients too
            ("127.0.0.1:0", "127.0.0.1", "127.0.0.1", False),
            ("[::1]:0", "[::1]", "::1", False),
        ]
        for listen, address, host, warns in rows:
            with self.subTest(listen):
                server = self.serve(None, listen=listen)
                self.assertEqual(server.address, address)
                self.assertEqual(server.connect(host).query("SYST:VERS?"), "1999.0")
                server.expect(r"Connection from \S+ opened\.")
                warnings = [line for line in server.seen if line.startswith("Warning")]
                self.assertEqual(warnings, [WARNING.format(server.port)] if warns else [])
        # Without a port, 5025: in a network namespace of its own, where that
        # port is free and nothing else sees it.
        rows = [("0.0.0.0", "0.0.0.0", True), ("[::]", "[::]", True), ("::", "[::]", True), ("::1", "[::1]", False),
                ("[::1]", "[::1]", False)]
        for listen, address, warns in rows:
            with self.subTest(f"{listen}, in a network namespace"):
                if ARGS.emulator:
                    self.skipTest("Linux only: Wine's server, which holds the program's sockets, is outside the "
                                  "program's network namespace")
                if netns.refusal():
                    self.skipTest(f"no network namespace: {netns.refusal()}")
                server = self.serve(None, listen=listen, prefix=netns.command([]))
                self.assertEqual((server.address, server.port), (address, 5025))
                self.assertEqual(server.stop(), 0)
                self.assertEqual(server.rest(), [WARNING.format(5025)] if warns else [])

    def test_stop_during_selftest(self):
        # Each device call takes 150 ms. The request comes while *TST? runs:
        # the test goes no further than the pattern it is at, the outputs get
        # back the value they had, no verdict is sent, and the server ends.
        for sig in stop_signals():
            with self.subTest(sig.name):
                device = self.device(latency_us="150000")
                server = self.serve(device)
                client = self.raw(server)
                self.assertEqual(client.query("DIG:DATA #H00A5;:SOUR:DIG:DATA?"), "165,165")
                client.send("*TST?\n")
                deadline = time.monotonic() + WAIT
                while time.monotonic() < deadline and len(writes(device)) < 4:
                    time.sleep(0.02)
                signalled = len(writes(device)) - 1  # patterns written when the request comes
                self.assertGreaterEqual(signalled, 3, "*TST? did not start")
                self.assertEqual(server.stop(sig), 0)
                self.assertEqual(client.rest(), b"")
                written, read = [value for _, value in writes(device)], len(device.reads())
                self.assertEqual((written[0], written[-1]), ("00A5", "00A5"))
                self.assertIn(written[1:-1], (PATTERNS[:read], PATTERNS[:read + 1]))
                self.assertLessEqual(len(written) - 2, signalled + 2, f"{read} patterns read after the request")

    def test_stop(self):
        for sig in stop_signals():
            with self.subTest(sig.name):
                device = self.device(inputs="counter")
                server = self.serve(device)
                client = self.raw(server)
                self.assertEqual(client.query("DIG:DATA 7;:ACQ:POIN 1000000;:INIT;:SOUR:DIG:DATA?"), "7,7")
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
