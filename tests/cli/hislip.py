"""serve's HiSLIP transport as VISA reaches it: the real executable with
HiSLIP on a free port of 127.0.0.1, driven by Debian trixie's pyvisa 1.14.1
and pyvisa-py 0.7.2 (build/pyvisa-trixie, first on PYTHONPATH: Debian 12's
pyvisa-py has no HiSLIP) and by plain sockets for what no client sends.

hislip: TCPIP::127.0.0.1::hislip0,PORT::INSTR for *IDN?, a write then a
query, device clear; pyvisa-py's HiSLIP client itself
(pyvisa_py.protocols.hislip.Instrument) for the status byte, the trigger and
the exclusive lock, which its VISA session does not offer in 0.7.2; and
replies cut to the size the client names, the FatalError of a stream that
is no HiSLIP or opens no session, the Error of a message that does not
belong, 1,000 sessions one after another.
"""
import socket
import struct
import time

from .serve import WAIT, ServeTest, reply_time

NO_ERROR = '0,"No error"'
RUNNING = '-213,"Init ignored;an acquisition is running"'
LOCKED = '-221,"Settings conflict;locked by another connection"'
HEADER = struct.Struct("!2sBBIQ")


def message(kind, control=0, parameter=0, payload=b""):
    return HEADER.pack(b"HS", kind, control, parameter, len(payload)) + payload


class Hislip(ServeTest):
    """pyvisa-py 0.7.2 and plain sockets against serve with HiSLIP on."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import pyvisa_py

        if pyvisa_py.__version__ != "0.7.2":
            raise AssertionError(f"pyvisa-py {pyvisa_py.__version__} from {pyvisa_py.__file__}, not trixie's 0.7.2: "
                                 "PYTHONPATH must name build/pyvisa-trixie/usr/lib/python3/dist-packages first")

    def hislip(self, device=None, **settings):
        return self.serve(device, hislip=True, **settings)

    def instrument(self, server):
        """A pyvisa-py INSTR resource over HiSLIP, each reply waited for reply_time() seconds."""
        import pyvisa

        instrument = pyvisa.ResourceManager("@py").open_resource(
            f"TCPIP::127.0.0.1::hislip0,{server.hislip_port}::INSTR", read_termination="\n",
            write_termination="\n", timeout=reply_time() * 1000)
        self.addCleanup(instrument.close)
        return instrument

    def client(self, server):
        """pyvisa-py's HiSLIP client, below its VISA session."""
        from pyvisa_py.protocols import hislip

        client = hislip.Instrument("127.0.0.1", timeout=reply_time(), port=server.hislip_port)
        self.addCleanup(client.close)
        return client

    def ask(self, client, text):
        """A query through pyvisa-py's client: its reply without the LF."""
        client.send(text.encode() + b"\n")
        return client.receive(1 << 20).decode().rstrip("\n")

    def test_identity_writes_and_clear(self):
        device = self.device(inputs="00FF 1234")
        server = self.hislip(device)
        instrument = self.instrument(server)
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
        # Device clear during a long *OPC? (a 20 s acquisition): the waiting
        # query is abandoned, its reply never comes, the session goes on.
        instrument.write("ACQ:POIN 20000;:INIT;*OPC?")
        time.sleep(0.2)
        instrument.clear()
        self.assertEqual(instrument.query("*IDN?").split(",")[0], "OstrelTest")
        self.assertEqual(instrument.query("ABOR;:SYST:ERR?"), NO_ERROR)
        self.assertIn("DIO_WriteAll 0 A5A5 A5A5 -> 0", device.calls())
        server.saw(r"HiSLIP connection from 127\.0\.0\.1:\d+ opened\.")

    def test_status_byte_and_trigger(self):
        server = self.hislip()
        client = self.client(server)
        rows = [
            # what is sent first, the status byte then: ESB (32) once *OPC has
            # set the event register's bit 0 under *ESE 1; MAV (16) for a
            # reply sent and not yet delivered
            ("nothing", "*CLS", 0),
            ("*OPC under *ESE 1", "*CLS;*ESE 1;*OPC", 32),
        ]
        for name, sent, status in rows:
            with self.subTest(name):
                client.send(sent.encode() + b"\n")
                self.assertEqual(client.async_status_query(), status)
        with self.subTest("a reply not yet delivered"):
            client.send(b"*CLS;SYST:VERS?\n")
            time.sleep(0.2)
            self.assertEqual(client.async_status_query() & 16, 16)
            self.assertRegex(client.receive(1024).decode(), r"^\d{4}\.\d\n$")
            # The status query after its delivery says so (RMT): MAV clear.
            self.assertEqual(client.async_status_query() & 16, 0)
        with self.subTest("trigger"):
            # The trigger is *TRG: it starts an acquisition (of 20 s here),
            # so that another *TRG meanwhile is refused, on either side.
            raw = self.raw(server)
            self.assertEqual(raw.query("*CLS;ACQ:POIN 20000;:SYST:ERR?"), NO_ERROR)
            client.send(b"*CLS\n")
            client.trigger()
            self.assertEqual(self.ask(client, "SYST:ERR?"), NO_ERROR)
            self.assertEqual(raw.query("*TRG;:SYST:ERR?"), RUNNING)
            client.trigger()
            self.assertEqual(self.ask(client, "SYST:ERR?;:ABOR"), RUNNING)

    def test_triggers(self):
        # HiSLIP's Trigger message is the bus trigger of an acquisition that
        # waits for one; a pattern on the counting input keeps its samples
        # from before the trigger, fetched in HiSLIP's Data messages.
        device = self.device(inputs="counter")
        client = self.client(self.hislip(device))
        client._sync.settimeout(WAIT)
        self.assertEqual(self.ask(client, "TRIG:SOUR BUS;:ACQ:POIN 3;POIN:PRET 2;:INIT;:STAT:OPER:COND?"), "32")
        client.trigger()
        self.assertEqual(self.ask(client, "*OPC?;:FETC:TRIG:IND?"), "1;2")
        words = [int(w) for w in self.ask(client, "FETC? (@1)").split(",")]
        self.assertEqual(words, list(range(words[0], words[0] + 3)))
        reply = self.ask(client, "*RST;TRIG:SOUR PATT;PATT #H110,#HFF;:ACQ:POIN 8;POIN:PRET 5;:INIT;*OPC?;"
                                 ":FETC:TRIG:IND?;:FETC? (@1)").split(";")
        words = [int(w) for w in reply[2].split(",")]
        self.assertEqual(reply[:2], ["1", "5"])
        self.assertEqual((words, words[5] & 0xFF), (list(range(words[0], words[0] + 8)), 0x10))

    def test_the_exclusive_lock(self):
        device = self.device()
        server = self.hislip(device)
        first, second = self.client(server), self.client(server)
        raw = self.raw(server)
        with self.subTest("HiSLIP against HiSLIP"):
            self.assertEqual(first.async_lock_request(timeout=0), "success")
            # Lock info is the instrument's: an exclusive lock is held, by
            # one session, whichever session asks.
            self.assertEqual([self.lock_info(first), self.lock_info(second)], [(1, 1), (1, 1)])
            self.assertEqual(second.async_lock_request(timeout=0), "failure")
            self.assertEqual(second.async_lock_request(timeout=0.2), "failure")
            self.assertEqual(first.async_lock_request(timeout=0), "error")
            self.assertEqual(second.async_lock_release(), "error")
            self.assertEqual(first.async_lock_release(), "success")
            self.assertEqual(second.async_lock_request(timeout=0), "success")
            self.assertEqual(second.async_lock_release(), "success")
        with self.subTest("a request that waits for the release"):
            self.assertEqual(first.async_lock_request(timeout=0), "success")
            first._async.settimeout(WAIT)
            second._async.settimeout(WAIT)
            second._async.sendall(message(4, 1, int(WAIT * 1000)))
            time.sleep(0.3)
            self.assertEqual(first.async_lock_release(), "success")
            from pyvisa_py.protocols import hislip

            self.assertEqual(hislip.AsyncLockResponse(second._async).lock_response, "success")
            self.assertEqual(second.async_lock_release(), "success")
        with self.subTest("HiSLIP holding it, the raw socket refused"):
            self.assertEqual(first.async_lock_request(timeout=0), "success")
            self.assertRegex(raw.query("SYST:LOCK:OWN?"), r'^"127\.0\.0\.1:\d+"$')
            self.assertEqual(raw.query("SYST:LOCK:REQ?;:DIG:DATA 5;:SYST:ERR?"), f"0;{LOCKED}")
            first.send(b"DIG:DATA 6\n")
            self.assertEqual(self.ask(first, "SYST:ERR?;:SOUR:DIG:DATA?"), f"{NO_ERROR};6,6")
            self.assertEqual(first.async_lock_release(), "success")
            self.assertEqual(raw.query("SYST:LOCK:OWN?"), '"NONE"')
        with self.subTest("the raw socket holding it, HiSLIP refused"):
            self.assertEqual(raw.query("SYST:LOCK:REQ?"), "1")
            self.assertEqual(first.async_lock_request(timeout=0), "failure")
            self.assertEqual(raw.query("SYST:LOCK:REL;:SYST:LOCK:OWN?"), '"NONE"')
        with self.subTest("a session that closes holding it"):
            self.assertEqual(second.async_lock_request(timeout=0), "success")
            second.close()
            deadline = time.monotonic() + WAIT
            while (owner := raw.query("SYST:LOCK:OWN?")) != '"NONE"':
                self.assertLess(time.monotonic(), deadline, f"the lock still held by {owner} {WAIT} s after its session")
                time.sleep(0.05)
        written = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
        self.assertEqual(written, ["DIO_WriteAll 0 0006 0006 -> 0"])

    def test_the_shared_lock(self):
        # Sessions that give the same key share the lock: each may change the
        # device, and it keeps everyone else off, the raw socket included; no
        # exclusive lock is granted while another session shares it.
        device = self.device()
        server = self.hislip(device)
        first, second, third = self.client(server), self.client(server), self.client(server)
        raw = self.raw(server)
        with self.subTest("two sharers, the others kept off"):
            self.assertEqual(first.async_lock_request(timeout=0, lock_string="bench"), "success")
            self.assertEqual(second.async_lock_request(timeout=0, lock_string="bench"), "success")
            self.assertEqual(second.async_lock_request(timeout=0, lock_string="bench"), "error")
            self.assertEqual(self.lock_info(third), (0, 2))
            self.assertEqual(third.async_lock_request(timeout=0, lock_string="other"), "failure")
            self.assertEqual(third.async_lock_request(timeout=0), "failure")
            self.assertEqual(first.async_lock_request(timeout=0), "failure")
            self.assertEqual(raw.query("SYST:LOCK:REQ?;:DIG:DATA 5;:SYST:ERR?"), f"0;{LOCKED}")
            self.assertRegex(raw.query("SYST:LOCK:OWN?"), r'^"127\.0\.0\.1:\d+, 127\.0\.0\.1:\d+"$')
            for client, value in [(first, 6), (second, 7)]:
                client.send(f"DIG:DATA {value}\n".encode())
                self.assertEqual(self.ask(client, "SYST:ERR?"), NO_ERROR)
            third.send(b"DIG:DATA 8\n")
            self.assertEqual(self.ask(third, "SYST:ERR?"), LOCKED)
        with self.subTest("a request that waits for the last sharer"):
            third._async.settimeout(WAIT)
            third._async.sendall(message(4, 1, int(WAIT * 1000)))
            time.sleep(0.3)
            self.assertEqual(second.async_lock_release(), "success shared")
            self.assertEqual(second.async_lock_release(), "error")
            self.assertEqual(raw.query("SYST:LOCK:REQ?"), "0")
            first.close()  # the last sharer, gone without a release
            from pyvisa_py.protocols import hislip

            self.assertEqual(hislip.AsyncLockResponse(third._async).lock_response, "success")
            self.assertEqual(self.lock_info(second), (1, 1))
        with self.subTest("exclusive and shared held by one session"):
            self.assertEqual(third.async_lock_request(timeout=0, lock_string="bench"), "success")
            self.assertEqual(second.async_lock_request(timeout=0, lock_string="bench"), "failure")
            self.assertEqual(third.async_lock_release(), "success")
            self.assertEqual(self.lock_info(second), (0, 1))
            self.assertEqual(third.async_lock_release(), "success shared")
            self.assertEqual(raw.query("SYST:LOCK:REQ?;:SYST:LOCK:REL;:SYST:LOCK:OWN?"), '1;"NONE"')
        written = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
        self.assertEqual(written, ["DIO_WriteAll 0 0006 0006 -> 0", "DIO_WriteAll 0 0007 0007 -> 0"])

    def test_a_release_after_what_it_follows(self):
        # The write sent before the release runs under the lock, however the
        # two channels' messages reach the server: here the write waits in
        # *WAI for a 0.5 s acquisition, and another behind it, while the
        # release is already there and another session waits for the lock.
        device = self.device()
        server = self.hislip(device)
        first, second = self.client(server), self.client(server)
        self.assertEqual(first.async_lock_request(timeout=0), "success")
        second._async.settimeout(WAIT)
        second._async.sendall(message(4, 1, int(WAIT * 1000)))
        first.send(b"ACQ:POIN 500;:INIT;*WAI;:DIG:DATA 9\n")
        first.send(b"DIG:DATA 10\n")
        first._async.settimeout(WAIT)
        self.assertEqual(first.async_lock_release(), "success")
        from pyvisa_py.protocols import hislip

        self.assertEqual(hislip.AsyncLockResponse(second._async).lock_response, "success")
        self.assertEqual(self.ask(first, "SYST:ERR?"), NO_ERROR)
        written = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
        self.assertEqual(written, ["DIO_WriteAll 0 0009 0009 -> 0", "DIO_WriteAll 0 000A 000A -> 0"])

    def test_interrupted(self):
        # A new message while the reply to the one before is not taken whole
        # (no RMT-delivered): Interrupted on the sync channel after that reply,
        # AsyncInterrupted on the async channel, each with the new message's
        # id, and the new message answered. With RMT-delivered, neither.
        server = self.hislip()
        sync, channel = self.open_session(server)
        sync.sendall(message(7, 0, 0xFFFFFF00, b"*IDN?\n"))
        sync.sendall(message(7, 0, 0xFFFFFF02, b"SYST:ERR?\n"))
        kinds = []
        while not kinds or kinds[-1][:2] != (7, 0xFFFFFF02):
            _, kind, _, parameter, length = HEADER.unpack(self.exactly(sync, HEADER.size))
            kinds.append((kind, parameter, self.exactly(sync, length)[:10]))
        self.assertEqual([kind[:2] for kind in kinds], [(7, 0xFFFFFF00), (13, 0xFFFFFF02), (7, 0xFFFFFF02)])
        self.assertEqual(kinds[-1][2], NO_ERROR.encode()[:10])
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1:4], (14, 0, 0xFFFFFF02))
        sync.sendall(message(7, 1, 0xFFFFFF04, b"*STB?\n"))
        _, kind, _, parameter, length = HEADER.unpack(self.exactly(sync, HEADER.size))
        self.assertEqual((kind, parameter, self.exactly(sync, length)), (7, 0xFFFFFF04, b"0\n"))
        channel.sendall(message(21, 1))  # AsyncStatusQuery: nothing else came before its answer
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1:3], (22, 0))

    def test_service_request(self):
        # AsyncServiceRequest as the status byte's RQS rises, with the status
        # byte: here when *OPC's event (through *ESE and *SRE) comes at the
        # end of a 0.2 s acquisition, not before; once a rise, again after
        # *CLS has let it fall.
        server = self.hislip()
        sync, channel = self.open_session(server)
        for number, identifier in enumerate([0xFFFFFF00, 0xFFFFFF04]):
            with self.subTest(rise=number):
                sync.sendall(message(7, 1, identifier, b"*CLS;*ESE 1;*SRE 32;:ACQ:POIN 200;:INIT;*OPC\n"))
                channel.settimeout(WAIT)
                _, kind, control, _, length = HEADER.unpack(self.exactly(channel, HEADER.size))
                self.assertEqual((kind, control, length), (20, 0x60, 0))
                channel.sendall(message(21, 1))
                self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1:3], (22, 0x60))
                # The acquisition had ended when the request came.
                sync.sendall(message(7, 1, identifier + 2, b"ACQ:COUN?\n"))
                _, kind, _, _, length = HEADER.unpack(self.exactly(sync, HEADER.size))
                self.assertEqual((kind, self.exactly(sync, length)), (7, b"200\n"))

    def lock_info(self, client):
        """AsyncLockInfo's answer: (an exclusive lock held, sessions holding a lock)."""
        client._async.sendall(message(24))
        _, kind, control, parameter, length = HEADER.unpack(self.exactly(client._async, HEADER.size))
        self.assertEqual((kind, length), (25, 0))
        return control, parameter

    def test_fatal_errors(self):
        server = self.hislip()
        rows = [
            # name, bytes sent on a new connection, FatalError's code
            ("a bad prologue", b"XS" + bytes(14), 1),
            ("an unknown type", HEADER.pack(b"HS", 60, 0, 0, 0), 1),
            ("a payload beyond the bound", HEADER.pack(b"HS", 0, 0, 0x01000000, 1 << 40), 1),
            ("another sub-address", message(0, 0, 0x01000000, b"hislip7"), 3),
            ("an async channel for no session", message(17, 0, 0xBEEF), 3),
            ("Data before Initialize", message(6, 0, 0, b"*IDN?\n"), 3),
        ]
        for name, sent, code in rows:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", server.hislip_port), timeout=reply_time()) as peer:
                    peer.sendall(sent)
                    received = b""
                    while chunk := peer.recv(4096):
                        received += chunk
                    prologue, kind, control, _, length = HEADER.unpack_from(received)
                    self.assertEqual((prologue, kind, control), (b"HS", 2, code), received)
                    self.assertEqual(len(received), HEADER.size + length)
        with self.subTest("a sync channel whose async channel never opens"):
            with socket.create_connection(("127.0.0.1", server.hislip_port), timeout=WAIT) as peer:
                peer.sendall(message(0, 0, 0x01000000, b"hislip0"))
                received = b""
                while chunk := peer.recv(4096):
                    received += chunk
                kinds = []
                while received:
                    _, kind, control, _, length = HEADER.unpack_from(received)
                    kinds.append((kind, control))
                    received = received[HEADER.size + length:]
                # InitializeResponse, then FatalError "channels not established".
                self.assertEqual(kinds, [(1, 0), (2, 2)])
        # The server goes on serving.
        self.assertEqual(self.instrument(server).query("*IDN?").split(",")[0], "OstrelTest")

    def open_session(self, server):
        """A session's two channels over plain sockets, initialized."""
        sync = socket.create_connection(("127.0.0.1", server.hislip_port), timeout=reply_time())
        self.addCleanup(sync.close)
        sync.sendall(message(0, 0, 0x01000000, b"hislip0"))
        _, kind, _, parameter, _ = HEADER.unpack(self.exactly(sync, HEADER.size))
        self.assertEqual(kind, 1)
        channel = socket.create_connection(("127.0.0.1", server.hislip_port), timeout=reply_time())
        self.addCleanup(channel.close)
        channel.sendall(message(17, 0, parameter & 0xFFFF))
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1], 18)
        return sync, channel

    def exactly(self, peer, size):
        received = b""
        while len(received) < size:
            chunk = peer.recv(size - len(received))
            self.assertTrue(chunk, f"the connection closed after {len(received)} of {size} bytes")
            received += chunk
        return received

    def test_errors_that_keep_the_session(self):
        server = self.hislip()
        sync, channel = self.open_session(server)
        rows = [
            # name, channel, message, Error's code
            ("a vendor's own type on the sync channel", sync, message(130, 0, 0, b"x"), 3),
            ("a vendor's own type on the async channel", channel, message(200), 3),
            ("an async message on the sync channel", sync, message(21), 1),
            ("a sync message on the async channel", channel, message(6, 0, 0, b"*IDN?\n"), 1),
            ("AsyncLock with control code 7", channel, message(4, 7), 2),
            ("AsyncMaximumMessageSize without its size", channel, message(15, 0, 0, b"abc"), 0),
        ]
        for name, peer, sent, code in rows:
            with self.subTest(name):
                peer.sendall(sent)
                _, kind, control, _, length = HEADER.unpack(self.exactly(peer, HEADER.size))
                self.exactly(peer, length)
                self.assertEqual((kind, control), (3, code))
        with self.subTest("the session goes on"):
            sync.sendall(message(7, 0, 0xFFFFFF00, b"*IDN?\n"))
            _, kind, _, parameter, length = HEADER.unpack(self.exactly(sync, HEADER.size))
            self.assertEqual((kind, parameter), (7, 0xFFFFFF00))
            self.assertRegex(self.exactly(sync, length), rb"^OstrelTest,KavroUSB,0,\S+\n$")

    def test_a_thousand_sessions(self):
        # One after another, each with a query; then a payload cut short by
        # a client that leaves. Every session goes with its channels.
        server = self.hislip()
        for number in range(1000):
            sync, channel = self.open_session(server)
            sync.sendall(message(7, 0, number, b"SYST:ERR?\n"))
            _, kind, _, parameter, length = HEADER.unpack(self.exactly(sync, HEADER.size))
            self.assertEqual((kind, parameter, self.exactly(sync, length)), (7, number, NO_ERROR.encode() + b"\n"))
            sync.close()
            channel.close()
        sync, channel = self.open_session(server)
        sync.sendall(HEADER.pack(b"HS", 7, 0, 0, 100) + b"*IDN")
        sync.close()
        channel.settimeout(WAIT)
        self.assertEqual(channel.recv(16), b"", "the async channel closes with its sync channel")
        # Nothing of theirs is left: the server serves on.
        self.assertEqual(self.instrument(server).query("*IDN?").split(",")[0], "OstrelTest")

    def test_replies_cut_to_the_clients_size(self):
        # AsyncMaximumMessageSize: the server's bound back (1 MiB), and each
        # reply in Data messages of at most the client's size, the last one
        # DataEnd, every one with the query's message id.
        server = self.hislip()
        sync, channel = self.open_session(server)
        for size in [8, 1, 1 << 20]:
            with self.subTest(size=size):
                channel.sendall(message(15, 0, 0, struct.pack("!Q", size)))
                _, kind, _, _, length = HEADER.unpack(self.exactly(channel, HEADER.size))
                self.assertEqual((kind, struct.unpack("!Q", self.exactly(channel, length))[0]), (16, 1 << 20))
                # RMT-delivered: the reply before has been taken whole.
                sync.sendall(message(7, 1, 0x1234, b"*IDN?\n"))
                pieces = []
                while not pieces or pieces[-1][0] != 7:
                    _, kind, _, parameter, length = HEADER.unpack(self.exactly(sync, HEADER.size))
                    self.assertEqual((kind in (6, 7), parameter), (True, 0x1234))
                    pieces.append((kind, self.exactly(sync, length)))
                reply = b"".join(payload for _, payload in pieces)
                self.assertRegex(reply, rb"^OstrelTest,KavroUSB,0,\S+\n$")
                self.assertEqual([len(payload) for _, payload in pieces[:-1]], [size] * (len(pieces) - 1))
                self.assertEqual(len(pieces), -(-len(reply) // size))
