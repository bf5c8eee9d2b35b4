"""serve's VXI-11 transport as VISA and the LXI tools reach it: the real
executable with VXI-11 on, each row in a network namespace of its own
(netns.py), where serve's portmapper takes port 111 and nothing it sends or
broadcasts leaves loopback.

vxi11: pyvisa-py's TCPIP::127.0.0.1::INSTR and ::inst0::INSTR (found through
the portmapper, as every VISA finds an instrument), the lock against another
VXI-11 client and against the raw socket, `lxi scpi` and `lxi discover`,
`rpcinfo` against serve's own portmapper and against Debian's rpcbind, and the
warning when neither can be had.

vxi11_robust: what no ready-made client sends, through the independent client
of rpc.py: records too long, cut short or in one-byte fragments, lengths that
lie, unknown programs, versions and procedures, a thousand links, a client that
stops reading, the abort channel, the errors of the core procedures, service
requests on the client's interrupt channel, and the whole exchange as
Wireshark's dissectors read it.
"""
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from . import netns, rpc
from .common import ARGS
from .serve import WAIT, LoopbackCapture, NoReply, ServeTest, reply_time

INSTR = ["TCPIP::127.0.0.1::INSTR", "TCPIP::127.0.0.1::inst0::INSTR"]
PORTMAPPER_LINE = r"Portmapper listening on 127\.0\.0\.1:111 \(TCP and UDP\)\."
REGISTERED_LINE = r"VXI-11 registered with the portmapper running on this machine\."
WARNING_LINE = r"Warning: VXI-11 clients cannot find the instrument: .*"
LOCKED = '-221,"Settings conflict;locked by another connection"'
NO_ERROR = '0,"No error"'


class Vxi11Test(netns.NamespaceRows, ServeTest):
    def vxi11(self, device=None, *arguments, **settings):
        """serve with VXI-11 on a free port and its portmapper on port 111."""
        return self.serve(device, *arguments, vxi11=True, **settings)

    def instrument(self, resource):
        """A pyvisa-py instrument (VXI-11), each reply waited for reply_time() seconds."""
        import pyvisa

        instrument = pyvisa.ResourceManager("@py").open_resource(
            resource, read_termination="\n", write_termination="\n", timeout=reply_time() * 1000)
        self.addCleanup(instrument.close)
        return instrument

    def connection(self, server, port=None):
        connection = rpc.Connection(port or server.vxi11_port, timeout=reply_time())
        self.addCleanup(connection.close)
        return connection

    def link(self, server, connection=None, **options):
        """A link to inst0 over a connection of its own unless given."""
        error, link = rpc.create_link(connection or self.connection(server), **options)
        self.assertEqual(error, rpc.NO_ERROR, "create_link")
        return link

    def program(self, *arguments, wait=None):
        """Runs a client program (lxi, rpcinfo); a run that does not end in
        its time is a reply that did not come."""
        try:
            return subprocess.run(arguments, capture_output=True, text=True, timeout=wait or WAIT)
        except subprocess.TimeoutExpired:
            raise NoReply(f"{' '.join(arguments)} did not end within {wait or WAIT} s") from None


class Clients(Vxi11Test):
    """pyvisa-py, lxi-tools and rpcinfo against serve with VXI-11 on."""

    def test_identity_writes_status_and_clear(self):
        device = self.device(inputs="00FF 1234")
        server = self.vxi11(device)
        server.saw(PORTMAPPER_LINE)
        for resource in INSTR:
            with self.subTest(resource):
                instrument = self.instrument(resource)
                fields = instrument.query("*IDN?").split(",")
                self.assertEqual((fields[0], fields[1], fields[2], len(fields)), ("OstrelTest", "KavroUSB", "0", 4))
                self.assertEqual(instrument.query("DIG:DATA?"), "255,4660")
                # A command without a reply, then a query: each its own message.
                instrument.write("DIG:DATA #HA5A5")
                self.assertEqual(instrument.query("FORM:DIG HEX;:SOUR:DIG:DATA?"), "#HA5A5,#HA5A5")
                self.assertEqual(instrument.query("SYST:ERR?"), NO_ERROR)
                # One word, the other kept; one line set; one input line read.
                instrument.write("DIG:DATA #H00FF,(@2);:DIG:DATA:BIT 0,W0_0")
                self.assertEqual(instrument.query("SOUR:DIG:DATA?;:DIG:DATA:BIT? W0_0,W1_0;:SYST:ERR?"),
                                 f"#HA5A4,#H00FF;1,0;{NO_ERROR}")
                self.assertEqual([line for line in device.calls() if line.startswith("DIO_WriteAll")][-2:],
                                 ["DIO_WriteAll 0 A5A5 00FF -> 0", "DIO_WriteAll 0 A5A4 00FF -> 0"])
                # The status byte through device_readstb: ESB (32) once *OPC
                # has set the event register's bit 0 under *ESE 1; MAV (16)
                # while a reply waits; device_clear drops the reply.
                instrument.write("*CLS;*ESE 1;*OPC")
                self.assertEqual(instrument.read_stb(), 32)
                instrument.write("SYST:VERS?")
                self.assertEqual(instrument.read_stb(), 48)
                instrument.clear()
                self.assertEqual(instrument.read_stb() & 16, 0)
                self.assertEqual(instrument.query("*IDN?").split(",")[0], "OstrelTest")
                instrument.write("*CLS")
        self.assertIn("DIO_WriteAll 0 A5A5 A5A5 -> 0", device.calls())
        server.saw(r"Connection from 127\.0\.0\.1:\d+ opened\.")

    def test_triggers(self):
        # device_trigger (assert_trigger) is the bus trigger of an acquisition
        # that waits for one; a pattern on the counting input keeps its
        # samples from before the trigger: those fetched are the reads around it.
        device = self.device(inputs="counter")
        self.vxi11(device)
        instrument = self.instrument(INSTR[0])
        self.assertEqual(instrument.query("TRIG:SOUR BUS;:ACQ:POIN 3;POIN:PRET 2;:INIT;:STAT:OPER:COND?"), "32")
        instrument.assert_trigger()
        instrument.timeout = WAIT * 1000
        self.assertEqual(instrument.query("*OPC?;:FETC:TRIG:IND?"), "1;2")
        words = [int(w) for w in instrument.query("FETC? (@1)").split(",")]
        self.assertEqual(words, list(range(words[0], words[0] + 3)))
        reply = instrument.query("*RST;TRIG:SOUR PATT;PATT #H110,#HFF;:ACQ:POIN 8;POIN:PRET 5;:INIT;*OPC?;"
                                 ":FETC:TRIG:IND?;:FETC? (@1)").split(";")
        words = [int(w) for w in reply[2].split(",")]
        self.assertEqual(reply[:2], ["1", "5"])
        self.assertEqual((words, words[5] & 0xFF), (list(range(words[0], words[0] + 8)), 0x10))

    def test_a_block_larger_than_a_read(self):
        # 20,000 points (20 s): FETCh? in INTeger is a block of 80,000 bytes,
        # more than one device_read's 65,536 and holding LF bytes, read
        # through both resource names and against the raw socket's reply.
        points = 20000
        server = self.vxi11(inputs="counter")
        raw = self.raw(server)
        self.assertEqual(self.acquire(raw, points), "1")
        text = [int(w) for w in raw.query("FETC?").split(",")]
        self.assertEqual(len(text), 2 * points)
        for resource in INSTR:
            with self.subTest(resource):
                instrument = self.instrument(resource)
                instrument.write("FORM INT")
                words = instrument.query_binary_values("FETC?", datatype="H", is_big_endian=True)
                self.assertEqual(list(words), text)
                self.assertEqual(instrument.query("SYST:ERR?"), NO_ERROR)

    def test_the_lock_between_clients(self):
        device = self.device()
        server = self.vxi11(device)
        first, second = self.instrument(INSTR[0]), self.instrument(INSTR[1])
        raw = self.raw(server)
        import pyvisa

        def refused(call):
            with self.assertRaises(pyvisa.errors.VisaIOError) as caught:
                call()
            self.assertEqual(caught.exception.error_code, pyvisa.constants.StatusCode.error_resource_locked)

        with self.subTest("VXI-11 against VXI-11"):
            first.lock_excl()
            refused(second.lock_excl)
            refused(lambda: second.lock(timeout=100))
            first.unlock()
            second.lock(timeout=100)
            refused(first.lock_excl)
            second.unlock()
        with self.subTest("VXI-11 holding it, the raw socket refused"):
            first.lock_excl()
            self.assertRegex(raw.query("SYST:LOCK:OWN?"), r'^"127\.0\.0\.1:\d+"$')
            self.assertEqual(raw.query("SYST:LOCK:REQ?;:DIG:DATA 5;:SYST:ERR?;:DIG:DATA?"), f"0;{LOCKED};0,0")
            first.write("DIG:DATA 6")
            self.assertEqual(first.query("SYST:ERR?;:SOUR:DIG:DATA?"), f"{NO_ERROR};6,6")
            first.unlock()
            self.assertEqual(raw.query("SYST:LOCK:OWN?"), '"NONE"')
        with self.subTest("the raw socket holding it, VXI-11 refused"):
            self.assertEqual(raw.query("SYST:LOCK:REQ?"), "1")
            first.write("DIG:DATA #H00FF")
            self.assertEqual(first.query("SYST:ERR?"), LOCKED)
            refused(first.lock_excl)
            self.assertEqual(raw.query("DIG:DATA 7;:SYST:ERR?;:SYST:LOCK:REL;:SYST:LOCK:OWN?"), f'{NO_ERROR};"NONE"')
            first.lock_excl()
            first.unlock()
        written = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
        self.assertEqual(written, ["DIO_WriteAll 0 0006 0006 -> 0", "DIO_WriteAll 0 0007 0007 -> 0"])

    def test_a_client_that_vanishes_holding_the_lock(self):
        # A pyvisa-py client in a process of its own takes the lock and is
        # killed: its connection closes, its link goes, and the lock with it.
        server = self.vxi11()
        raw = self.raw(server)
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, pyvisa\n"
             f"i = pyvisa.ResourceManager('@py').open_resource('{INSTR[0]}')\n"
             "i.lock_excl()\nprint('locked', flush=True)\nsys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "locked\n")
        self.assertEqual(raw.query("SYST:LOCK:REQ?"), "0")
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.", wait=WAIT)
        deadline = time.monotonic() + WAIT
        while (owner := raw.query("SYST:LOCK:OWN?")) != '"NONE"':
            self.assertLess(time.monotonic(), deadline, f"the lock still held by {owner} {WAIT} s after its client")
            time.sleep(0.05)
        self.assertEqual(raw.query("SYST:LOCK:REQ?"), "1")

    def test_lxi_scpi(self):
        server = self.vxi11(self.device(inputs="00FF 1234"))
        server.saw(PORTMAPPER_LINE)
        for message, reply in [("*IDN?", r"OstrelTest,KavroUSB,0,\S+"), ("DIG:DATA?", "255,4660"),
                               ("FORM:DIG HEX;:DIG:DATA? (@2)", "#H1234")]:
            with self.subTest(message):
                result = self.program("lxi", "scpi", "-a", "127.0.0.1", "-t", str(reply_time()), message)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, f"^{reply}\n$")

    def test_lxi_discover(self):
        # Its GETPORT goes to every interface's broadcast address: here only
        # lo's, 127.0.0.1:111, where serve's portmapper answers; then it asks
        # the instrument *IDN? over VXI-11.
        server = self.vxi11()
        server.saw(PORTMAPPER_LINE)
        idn = self.raw(server).query("*IDN?")
        result = self.program("lxi", "discover", "-t", str(reply_time()))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, rf"(?m)^\s*Found \"{re.escape(idn)}\" on address 127\.0\.0\.1$")

    def test_rpcinfo_with_its_own_portmapper(self):
        server = self.vxi11()
        server.saw(PORTMAPPER_LINE)
        self.check_rpcinfo(server)
        with self.subTest("GETPORT over UDP"):
            self.assertEqual(rpc.getport(111, rpc.DEVICE_CORE, 1), server.vxi11_port)
            self.assertEqual(rpc.getport(111, rpc.DEVICE_CORE, 1, rpc.IPPROTO_UDP), 0)

    def check_rpcinfo(self, server):
        with self.subTest("rpcinfo -p"):
            result = self.program("rpcinfo", "-p", "127.0.0.1")
            self.assertEqual(result.returncode, 0, result.stderr)
            entries = {tuple(line.split()[:4]) for line in result.stdout.splitlines()[1:]}
            self.assertIn(("395183", "1", "tcp", str(server.vxi11_port)), entries)
            self.assertIn(("100000", "2", "tcp", "111"), entries)
            self.assertIn(("100000", "2", "udp", "111"), entries)
        with self.subTest("rpcinfo -t"):
            result = self.program("rpcinfo", "-t", "127.0.0.1", "395183", "1")
            self.assertEqual((result.returncode, result.stdout), (0, "program 395183 version 1 ready and waiting\n"),
                             result.stderr)

    @netns.as_root
    def test_registered_with_rpcbind(self):
        # Debian's rpcbind holds port 111 first: serve registers its core
        # channel with it, and takes the mapping away when it ends.
        if ARGS.emulator:
            self.skipTest("Linux only: Windows has no portmapper to register with, and serve's Windows build "
                          "does not try")
        rpcbind = subprocess.Popen(["rpcbind", "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(rpcbind.wait)
        self.addCleanup(rpcbind.terminate)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", 111), timeout=1).close()
                break
            except OSError:
                if rpcbind.poll() is not None:
                    self.fail(f"rpcbind ended with status {rpcbind.returncode}: {rpcbind.stderr.read()}")
                self.assertLess(time.monotonic(), deadline, "rpcbind did not listen on port 111")
                time.sleep(0.05)
        server = self.vxi11()
        server.saw(REGISTERED_LINE, wait=WAIT)
        self.check_rpcinfo(server)
        with self.subTest("pyvisa-py through rpcbind"):
            instrument = self.instrument(INSTR[0])
            self.assertEqual(instrument.query("SYST:VERS?"), "1999.0")
            instrument.close()
        self.assertEqual(server.stop(), 0)
        result = self.program("rpcinfo", "-p", "127.0.0.1")
        self.assertNotIn("395183", result.stdout)
        self.assertEqual(self.program("rpcinfo", "-t", "127.0.0.1", "395183", "1").returncode, 1)

    def test_neither_portmapper(self):
        # Port 111 held by something that is no portmapper (it takes
        # connections and closes them, and drops datagrams), and a serve
        # without the capability to bind ports below 1024 and none running:
        # the warning, and both transports go on.
        holders = []

        def hold_port_111():
            tcp = socket.create_server(("127.0.0.1", 111))
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", 111))
            holders.extend([tcp, udp])

            def close_each():
                while True:
                    try:
                        tcp.accept()[0].close()
                    except OSError:
                        return
            threading.Thread(target=close_each, daemon=True).start()

        # Why port 111 could not be bound, in the same words on every system,
        # and what would help there: on Windows, which has no portmapper to
        # register with, only port 111 itself.
        in_use, denied = r"Address already in use", r"Permission denied"
        if ARGS.emulator:
            in_use_help = re.escape("Stop the program that holds port 111.")
            denied_help = re.escape("Let the program bind port 111.")
        else:
            in_use_help = denied_help = r"Run as root, give the program CAP_NET_BIND_SERVICE, or (?:re)?start rpcbind\."
        rows = [("port 111 held by something else", hold_port_111, (), in_use, in_use_help),
                ("no right to bind port 111", lambda: None,
                 ("setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service"), denied, denied_help)]
        for name, arrange, prefix, reason, help in rows:
            with self.subTest(name):
                arrange()
                server = self.serve(None, vxi11=True, prefix=prefix)
                warning = server.saw(WARNING_LINE, wait=WAIT)
                self.assertRegex(warning, rf"^Warning: VXI-11 clients cannot find the instrument: port 111 on "
                                          rf"127\.0\.0\.1 cannot be bound \((?:{reason})[^)]*\), and .*\. "
                                          rf"{help}$")
                self.assertEqual(self.raw(server).query("SYST:VERS?"), "1999.0")
                self.assertEqual(self.link(server).query("SYST:VERS?"), b"1999.0\n")
                self.assertEqual(server.stop(), 0)
                for line in server.rest() + server.seen:
                    self.assertNotRegex(line, f"{PORTMAPPER_LINE}|{REGISTERED_LINE}")
                for holder in holders:
                    if holder.type == socket.SOCK_STREAM:
                        holder.shutdown(socket.SHUT_RDWR)  # which ends the wait in accept(), as close() does not
                    holder.close()
                holders.clear()


class Robust(Vxi11Test):
    """Hostile and heavy use of the core and abort channels, through rpc.py."""

    def alive(self, server):
        """A fresh link answers: the server serves others."""
        self.assertEqual(self.link(server).query("SYST:VERS?"), b"1999.0\n")

    def test_records_beyond_the_bound(self):
        server = self.vxi11()
        rows = [
            ("one mark past 128 KiB", struct.pack(">I", rpc.LAST_FRAGMENT | (128 << 10) + 1)),
            ("fragments adding up past 128 KiB", (struct.pack(">I", 32 << 10) + b"\0" * (32 << 10)) * 5),
        ]
        for name, data in rows:
            with self.subTest(name):
                connection = self.connection(server)
                try:
                    connection.send(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # closed while the data went out
                self.assertTrue(connection.closed_by_server(), "the connection stays open")
                self.alive(server)

    def test_a_record_cut_short(self):
        server = self.vxi11()
        rows = [("the peer closes", socket.SHUT_RDWR), ("the peer stops sending", socket.SHUT_WR)]
        for name, how in rows:
            with self.subTest(name):
                connection = self.connection(server)
                message = rpc.record(rpc.call_message(1, rpc.DEVICE_CORE, 1, rpc.CREATE_LINK,
                                                      rpc.Packer().int(1).bool(False).uint(0).string("inst0").bytes()))
                connection.send(message[:len(message) // 2])
                connection.sock.shutdown(how)
                server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.", wait=WAIT)
                self.alive(server)

    def test_fragments_of_one_byte(self):
        server = self.vxi11()
        connection = self.connection(server)
        call = connection.call
        connection.call = lambda *a, **k: call(*a, fragment=1, **k)
        link = self.link(server, connection)
        self.assertEqual(link.query("*IDN?").split(b",")[0], b"OstrelTest")
        self.assertEqual(link.generic(rpc.DEVICE_READSTB)[0], rpc.NO_ERROR)
        self.assertEqual(link.link_call(rpc.DESTROY_LINK), rpc.NO_ERROR)

    def test_lengths_beyond_the_record(self):
        server = self.vxi11()
        connection = self.connection(server)
        link = self.link(server, connection)
        rows = [
            ("create_link's device name", rpc.CREATE_LINK,
             rpc.Packer().int(1).bool(False).uint(0).opaque(b"inst0", length=1000).bytes()),
            ("device_write's data, past any bound", rpc.DEVICE_WRITE,
             rpc.Packer().int(link.lid).uint(1000).uint(0).int(rpc.END).opaque(b"*IDN?\n", length=0x7FFFFFFF).bytes()),
            ("device_write's data, within the bounds but past the record", rpc.DEVICE_WRITE,
             rpc.Packer().int(link.lid).uint(1000).uint(0).int(rpc.END).opaque(b"*IDN?\n", length=1000).bytes()),
            ("device_read's arguments cut short", rpc.DEVICE_READ, rpc.Packer().int(link.lid).uint(100).bytes()),
            ("an XDR bool of 2", rpc.CREATE_LINK, rpc.Packer().int(1).uint(2).uint(0).string("inst0").bytes()),
        ]
        for name, procedure, arguments in rows:
            with self.subTest(name):
                reply = connection.call(rpc.DEVICE_CORE, 1, procedure, arguments)
                self.assertEqual(reply.stat, ("accepted", rpc.GARBAGE_ARGS))
                self.assertEqual(link.query("SYST:VERS?"), b"1999.0\n")

    def test_unknown_programs_versions_and_procedures(self):
        server = self.vxi11()
        core, abort = self.connection(server), self.connection(server, server.abort_port)
        rows = [
            ("an unknown program", core, 0x0607B5, 1, 0, ("accepted", rpc.PROG_UNAVAIL), None),
            ("the interrupt program", core, rpc.DEVICE_INTR, 1, rpc.DEVICE_INTR_SRQ, ("accepted", rpc.PROG_UNAVAIL), None),
            ("the core program on the abort channel", abort, rpc.DEVICE_CORE, 1, rpc.CREATE_LINK,
             ("accepted", rpc.PROG_UNAVAIL), None),
            ("version 2 of the core", core, rpc.DEVICE_CORE, 2, rpc.CREATE_LINK, ("accepted", rpc.PROG_MISMATCH), (1, 1)),
            ("version 0 of the abort channel", abort, rpc.DEVICE_ASYNC, 0, 1, ("accepted", rpc.PROG_MISMATCH), (1, 1)),
            ("procedure 21 of the core", core, rpc.DEVICE_CORE, 1, 21, ("accepted", rpc.PROC_UNAVAIL), None),
            ("procedure 99 of the core", core, rpc.DEVICE_CORE, 1, 99, ("accepted", rpc.PROC_UNAVAIL), None),
            ("procedure 2 of the abort channel", abort, rpc.DEVICE_ASYNC, 1, 2, ("accepted", rpc.PROC_UNAVAIL), None),
            ("RPC version 3", core, rpc.DEVICE_CORE, 1, rpc.CREATE_LINK, ("denied", rpc.RPC_MISMATCH), (2, 2)),
            ("RPC version 1 on the abort channel", abort, rpc.DEVICE_ASYNC, 1, 1, ("denied", rpc.RPC_MISMATCH), (2, 2)),
        ]
        for name, connection, program, version, procedure, stat, mismatch in rows:
            with self.subTest(name):
                rpc_version = 3 if "RPC version 3" in name else 1 if "RPC version 1" in name else 2
                reply = connection.call(program, version, procedure, rpc_version=rpc_version)
                self.assertEqual((reply.stat, reply.mismatch), (stat, mismatch))
        # Each connection still answers.
        self.assertEqual(self.link(server, core).query("SYST:VERS?"), b"1999.0\n")
        self.assertEqual(abort.call(rpc.DEVICE_ASYNC, 1, 0).stat, ("accepted", rpc.SUCCESS))

    def test_many_links_leave_nothing_behind(self):
        server = self.vxi11()
        watcher = self.link(server)
        self.assertEqual(watcher.query("SYST:VERS?"), b"1999.0\n")
        descriptors, resident = None if ARGS.emulator else server.descriptors(), server.resident_kib()
        for _ in range(1000):
            connection = rpc.Connection(server.vxi11_port, timeout=reply_time())
            error, link = rpc.create_link(connection)
            self.assertEqual(error, rpc.NO_ERROR)
            self.assertEqual(link.lock(), rpc.NO_ERROR)
            self.assertEqual(link.query("DIG:DATA?"), b"0,0\n")
            self.assertEqual(link.link_call(rpc.DESTROY_LINK), rpc.NO_ERROR)
            # And one more on the same connection, left to the connection's end.
            self.assertEqual(rpc.create_link(connection, lock_device=True)[0], rpc.NO_ERROR)
            connection.close()
            server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\.")
        self.assertEqual(watcher.query("SYST:LOCK:OWN?;*OPC?"), b'"NONE";1\n')
        with self.subTest("resident memory"):
            if ARGS.sanitized:
                self.skipTest("under AddressSanitizer freed memory stays resident in its quarantine")
            self.assertLess(server.resident_kib() - resident, 4096)
        with self.subTest("descriptors"):
            if ARGS.emulator:
                self.skipTest("Linux only: under Wine the sockets are held by wineserver, not by the program")
            self.assertEqual(server.descriptors(), descriptors)

    def test_links_per_connection_and_in_all(self):
        # 16 links a connection, 64 in all: one more is out of resources (9),
        # and a link destroyed makes room again.
        server = self.vxi11(None, "--max-clients", "6")
        connections = [self.connection(server) for _ in range(5)]
        links = []
        for number, connection in enumerate(connections[:4]):
            for _ in range(16):
                error, link = rpc.create_link(connection)
                self.assertEqual(error, rpc.NO_ERROR, f"link {len(links) + 1}")
                links.append(link)
            if number == 0:
                self.assertEqual(rpc.create_link(connection)[0], rpc.OUT_OF_RESOURCES, "the 17th on one connection")
        self.assertEqual(rpc.create_link(connections[4])[0], rpc.OUT_OF_RESOURCES, "the 65th")
        self.assertEqual(links[-1].link_call(rpc.DESTROY_LINK), rpc.NO_ERROR)
        error, link = rpc.create_link(connections[4])
        self.assertEqual(error, rpc.NO_ERROR)
        self.assertEqual(link.query("SYST:VERS?"), b"1999.0\n")

    def test_a_client_that_stops_reading(self):
        server = self.vxi11(inputs="counter")
        other = self.link(server)
        self.assertEqual(other.query("ACQ:POIN 1000;:INIT;*OPC?", wait=WAIT), b"1\n")
        greedy = self.connection(server)
        link = self.link(server, greedy)
        # ~10 KB a reply, 4000 of them asked for in calls sent one after the
        # other, no reply ever read: past its bound the server lets it go.
        write = rpc.record(rpc.call_message(7, rpc.DEVICE_CORE, 1, rpc.DEVICE_WRITE, rpc.Packer().int(link.lid)
                                            .uint(1000).uint(0).int(rpc.END).opaque(b"FETC?\n").bytes()))
        read = rpc.record(rpc.call_message(8, rpc.DEVICE_CORE, 1, rpc.DEVICE_READ, rpc.Packer().int(link.lid)
                                           .uint(1 << 20).uint(1000).uint(0).int(0).int(0).bytes()))

        def send():
            try:
                greedy.sock.settimeout(WAIT * 2)
                greedy.sock.sendall((write + read) * 4000)
            except OSError:
                pass  # closed by the server meanwhile
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        server.expect(r"Connection from 127\.0\.0\.1:\d+ closed\b.*", wait=WAIT)
        self.assertTrue(greedy.closed_by_server(wait=WAIT))
        self.assertEqual(other.query("ACQ:COUN?;:SYST:ERR?"), b'1000;0,"No error"\n')

    def test_device_abort(self):
        # A read waiting for *OPC? of a 60 s acquisition, and a lock waiting
        # for another link's: device_abort on the abort channel ends each
        # with error 23, not after their 60 s.
        server = self.vxi11(inputs="counter")

        def aborted(link, waiting):
            """What `waiting` gives when link's abort ends it: the abort sent
            until the call ends (it may not have reached the server at the first)."""
            results = []
            thread = threading.Thread(target=lambda: results.append(waiting()))
            thread.start()
            deadline = time.monotonic() + 3 * reply_time()
            while thread.is_alive() and time.monotonic() < deadline:
                self.assertEqual(rpc.abort(server.abort_port, link.lid, timeout=reply_time()), rpc.NO_ERROR)
                thread.join(0.5)
            self.assertFalse(thread.is_alive(), f"still waiting {3 * reply_time()} s after device_abort")
            return results[0]

        with self.subTest("a waiting read"):
            link = self.link(server)
            self.assertEqual(link.write(b"ACQ:POIN 60000;:INIT;*OPC?\n"), (rpc.NO_ERROR, 27))
            self.assertEqual(aborted(link, lambda: link.read(io_timeout=60000, wait=WAIT + 5))[0], rpc.ABORT)
            self.assertEqual(self.link(server).query("ABOR;:ACQ:COUN?;:SYST:ERR?").split(b";")[1], NO_ERROR.encode() + b"\n")
        with self.subTest("a waiting lock"):
            holder, waiter = self.link(server), self.link(server)
            self.assertEqual(holder.lock(), rpc.NO_ERROR)
            self.assertEqual(aborted(waiter, lambda: waiter.lock(rpc.WAITLOCK, lock_timeout=60000, wait=WAIT + 5)),
                             rpc.ABORT)
            self.assertEqual(holder.link_call(rpc.DEVICE_UNLOCK), rpc.NO_ERROR)

    def test_the_lock_waits(self):
        server = self.vxi11()
        holder, waiter = self.link(server), self.link(server)
        self.assertEqual(holder.lock(), rpc.NO_ERROR)
        with self.subTest("not granted in its time"):
            self.assertEqual(waiter.lock(rpc.WAITLOCK, lock_timeout=200), rpc.DEVICE_LOCKED)
            self.assertEqual(waiter.lock(), rpc.DEVICE_LOCKED)
        with self.subTest("granted once released"):
            timer = threading.Timer(0.3, lambda: holder.link_call(rpc.DEVICE_UNLOCK))
            timer.start()
            self.assertEqual(waiter.lock(rpc.WAITLOCK, lock_timeout=WAIT * 1000, wait=WAIT), rpc.NO_ERROR)
            timer.join()
            self.assertEqual(holder.lock(), rpc.DEVICE_LOCKED)
        with self.subTest("create_link that locks"):
            error, link = rpc.create_link(self.connection(server), lock_device=True, lock_timeout=100)
            self.assertEqual((error, link), (rpc.DEVICE_LOCKED, None))

    def test_errors_of_the_core_procedures(self):
        server = self.vxi11()
        connection = self.connection(server)
        link = self.link(server, connection)
        stranger = rpc.Link(connection, link.lid + 1000, 0, 0)
        rows = [
            ("create_link to inst1", lambda: rpc.create_link(connection, "inst1")[0], rpc.DEVICE_NOT_ACCESSIBLE),
            ("device_docmd", lambda: link.docmd(0x20000)[0], rpc.OPERATION_NOT_SUPPORTED),
            ("unlocking a lock not held", lambda: link.link_call(rpc.DEVICE_UNLOCK), rpc.NO_LOCK_HELD),
            ("destroy_link of an unknown link", lambda: stranger.link_call(rpc.DESTROY_LINK), rpc.INVALID_LINK),
            ("device_write to an unknown link", lambda: stranger.write(b"*RST\n")[0], rpc.INVALID_LINK),
            ("device_read of an unknown link", lambda: stranger.read()[0], rpc.INVALID_LINK),
        ]
        for name, call, error in rows:
            with self.subTest(name):
                self.assertEqual(call(), error)
        self.assertEqual(link.query("SYST:ERR?"), NO_ERROR.encode() + b"\n")
        self.assertEqual(link.link_call(rpc.DESTROY_LINK), rpc.NO_ERROR)
        self.assertEqual(link.link_call(rpc.DESTROY_LINK), rpc.INVALID_LINK)

    def test_service_request(self):
        # The client's own interrupt channel: *SRE 32 and *ESE 1, then an
        # acquisition of 300 points and *OPC; when it ends, bit 0 of the event
        # register sets ESB, which requests service, and device_intr_srq
        # arrives with the handle given.
        server = self.vxi11(inputs="counter")
        interrupts = rpc.InterruptServer()
        self.addCleanup(interrupts.close)
        connection = self.connection(server)
        link = self.link(server, connection)
        self.assertEqual(rpc.create_intr_chan(connection, interrupts.port), rpc.NO_ERROR)
        self.assertEqual(link.enable_srq(True, b"srq-handle"), rpc.NO_ERROR)
        self.assertEqual(link.write(b"*CLS;*SRE 32;*ESE 1;:ACQ:POIN 300;:INIT;*OPC\n")[0], rpc.NO_ERROR)
        try:
            handle = interrupts.handles.get(timeout=WAIT)
        except queue.Empty:
            raise NoReply(f"no device_intr_srq within {WAIT} s; calls {interrupts.calls}") from None
        self.assertEqual(handle, b"srq-handle")
        self.assertEqual(link.query("ACQ:COUN?"), b"300\n")
        error, stb = link.generic(rpc.DEVICE_READSTB)
        self.assertEqual((error, stb & 0x60), (rpc.NO_ERROR, 0x60))
        self.assertEqual(link.enable_srq(False), rpc.NO_ERROR)
        self.assertEqual(rpc.destroy_intr_chan(connection), rpc.NO_ERROR)

    def test_as_wireshark_reads_it(self):
        # Our client's calls and serve's replies, captured on lo and read by
        # tshark's ONC RPC and VXI-11 dissectors: every field where the
        # protocol puts it, nothing malformed.
        server = self.vxi11(self.device(inputs="00FF 1234"))
        capture = os.path.join(self.device().folder, "capture.pcapng")
        with LoopbackCapture(self, capture):
            link = self.link(server)
            self.assertEqual(link.query("DIG:DATA?"), b"255,4660\n")
            self.assertEqual(link.generic(rpc.DEVICE_READSTB)[0], rpc.NO_ERROR)
            self.assertEqual(rpc.create_link(link.connection, "inst1")[0], rpc.DEVICE_NOT_ACCESSIBLE)
            self.assertEqual(link.link_call(rpc.DESTROY_LINK), rpc.NO_ERROR)
        fields = ["rpc.msgtyp", "rpc.procedure", "rpc.state_accept", "vxi11_core.device", "vxi11_core.error",
                  "vxi11_core.data", "vxi11_core.reason", "_ws.malformed"]
        result = self.program("tshark", "-r", capture, "-d", f"tcp.port=={server.vxi11_port},rpc", "-Y", "rpc",
                              "-T", "fields", "-E", "separator=|", *sum((["-e", f] for f in fields), []))
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [dict(zip(fields, line.split("|"))) for line in result.stdout.splitlines()]
        self.assertFalse([r for r in rows if r["_ws.malformed"]], "malformed packets")
        calls = [(r["rpc.procedure"], r["vxi11_core.device"]) for r in rows if r["rpc.msgtyp"] == "0"]
        replies = [(r["rpc.procedure"], r["rpc.state_accept"], r["vxi11_core.error"]) for r in rows
                   if r["rpc.msgtyp"] == "1"]
        self.assertEqual(calls, [("10", "inst0"), ("11", ""), ("12", ""), ("13", ""), ("10", "inst1"), ("23", "")])
        self.assertEqual(replies, [("10", "0", "0"), ("11", "0", "0"), ("12", "0", "0"), ("13", "0", "0"),
                                   ("10", "0", "3"), ("23", "0", "0")])
        read = [r for r in rows if r["rpc.msgtyp"] == "1" and r["rpc.procedure"] == "12"][0]
        self.assertEqual(bytes.fromhex(read["vxi11_core.data"].replace(":", "")), b"255,4660\n")
        self.assertEqual(int(read["vxi11_core.reason"], 0) & rpc.END_REASON, rpc.END_REASON)
