"""serve's HiSLIP transport as VISA reaches it: the real executable driven by
Debian trixie's pyvisa 1.14.1 and pyvisa-py 0.7.2 (build/pyvisa-trixie, first
on PYTHONPATH: Debian 12's pyvisa-py has no HiSLIP) and by plain sockets for
what no client sends.

hislip: serve with HiSLIP on a free port of 127.0.0.1, every other port free
too (no VXI-11: its portmapper binds 111), outside any namespace:
TCPIP::127.0.0.1::hislip0,PORT::INSTR for *IDN?, a write then a query,
device clear; pyvisa-py's HiSLIP client itself
(pyvisa_py.protocols.hislip.Instrument) for the status byte, the trigger and
the exclusive lock, which its VISA session does not offer in 0.7.2; and
replies cut to the size the client names, the FatalError of a stream that
is no HiSLIP or opens no session, the Error of a message that does not
belong, 1,000 sessions one after another.

hislip_netns: serve as a user starts it, every transport on its default port
(the raw socket 5025, VXI-11 9010 with its portmapper on 111, HiSLIP 4880),
each row in a network namespace of its own (netns.py): the resource exactly
as users write it, TCPIP::127.0.0.1::hislip0::INSTR, for *IDN?, a write then
a query and a binary FETCh? block; the exclusive lock against a VXI-11 link
(TCPIP::127.0.0.1::INSTR, found through the portmapper) and the raw socket,
both ways; a client that vanishes holding the lock; and the whole exchange
of a session as tshark's HiSLIP dissector reads it off lo.
"""
import collections
import importlib.util
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from . import netns
from .common import ARGS
from .serve import DEFAULT, WAIT, LoopbackCapture, ServeTest, reply_time

NO_ERROR = '0,"No error"'
RUNNING = '-213,"Init ignored;an acquisition is running"'
LOCKED = '-221,"Settings conflict;locked by another connection"'
HEADER = struct.Struct("!2sBBIQ")
HISLIP_PORT = 4880
# The resource as users write it: HiSLIP's own port, no ",PORT".
RESOURCE = "TCPIP::127.0.0.1::hislip0::INSTR"


def message(kind, control=0, parameter=0, payload=b""):
    return HEADER.pack(b"HS", kind, control, parameter, len(payload)) + payload


class HislipTest(ServeTest):
    """What the HiSLIP groups share: trixie's pyvisa-py, checked for, and its
    two ways in."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import pyvisa_py

        if pyvisa_py.__version__ != "0.7.2":
            raise AssertionError(f"pyvisa-py {pyvisa_py.__version__} from {pyvisa_py.__file__}, not trixie's 0.7.2: "
                                 "PYTHONPATH must name build/pyvisa-trixie/usr/lib/python3/dist-packages first")

    def resource(self, name):
        """A pyvisa-py INSTR resource, each reply waited for reply_time() seconds."""
        import pyvisa

        instrument = pyvisa.ResourceManager("@py").open_resource(
            name, read_termination="\n", write_termination="\n", timeout=reply_time() * 1000)
        self.addCleanup(instrument.close)
        return instrument

    def client(self, server=None):
        """pyvisa-py's HiSLIP client, below its VISA session: on the server's
        HiSLIP port, or without a server on HiSLIP's own, 4880."""
        from pyvisa_py.protocols import hislip

        port = HISLIP_PORT if server is None else server.hislip_port
        client = hislip.Instrument("127.0.0.1", timeout=reply_time(), port=port)
        self.addCleanup(client.close)
        return client

    def ask(self, client, text):
        """A query through pyvisa-py's client: its reply without the LF."""
        client.send(text.encode() + b"\n")
        return client.receive(1 << 20).decode().rstrip("\n")

    def exactly(self, peer, size):
        """`size` bytes from a socket, each waited for its timeout."""
        received = b""
        while len(received) < size:
            chunk = peer.recv(size - len(received))
            self.assertTrue(chunk, f"the connection closed after {len(received)} of {size} bytes")
            received += chunk
        return received


class Hislip(HislipTest):
    """pyvisa-py 0.7.2 and plain sockets against serve with HiSLIP on a free port."""

    def hislip(self, device=None, **settings):
        return self.serve(device, hislip=True, **settings)

    def instrument(self, server):
        return self.resource(f"TCPIP::127.0.0.1::hislip0,{server.hislip_port}::INSTR")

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
        raw, deadline = self.raw(server), time.monotonic() + reply_time()
        while raw.query("STAT:OPER:COND?") != "16":  # the acquisition started: *OPC? waits
            self.assertLess(time.monotonic(), deadline, "the acquisition did not start")
            time.sleep(0.01)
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
            # set the event register's bit 0 under *ESE 1. The status query
            # comes on the other channel, so *OPC?'s reply, taken first, says
            # that the message ran; it was delivered, so MAV is clear.
            ("nothing", "*CLS;*OPC?", 0),
            ("*OPC under *ESE 1", "*CLS;*ESE 1;*OPC;*OPC?", 32),
        ]
        for name, sent, status in rows:
            with self.subTest(name):
                self.assertEqual(self.ask(client, sent), "1")
                self.assertEqual(client.async_status_query(), status)
        with self.subTest("a reply not yet delivered"):
            client.send(b"*CLS;SYST:VERS?\n")
            # The reply on its way to the client: sent, and not yet taken.
            self.assertEqual(select.select([client._sync], [], [], WAIT)[0], [client._sync], "no reply")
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
        # The writes sent before the release run under the lock, however the
        # two channels' messages reach the server, while another session
        # waits for the lock: behind a write that waits in *WAI for a 0.5 s
        # acquisition, with another behind it, the release already there; or
        # with the release there before either write has come.
        from pyvisa_py.protocols import hislip

        rows = [
            # name, the two writes, whether they are sent after the release
            ("the first write waits in *WAI", ["ACQ:POIN 500;:INIT;*WAI;:DIG:DATA 9", "DIG:DATA 10"], False),
            ("the release before the writes", ["DIG:DATA 9", "DIG:DATA 10"], True),
        ]
        for name, writes, release_first in rows:
            with self.subTest(name):
                device = self.device()
                server = self.hislip(device)
                first, second = self.client(server), self.client(server)
                self.assertEqual(first.async_lock_request(timeout=0), "success")
                second._async.settimeout(WAIT)
                second._async.sendall(message(4, 1, int(WAIT * 1000)))
                first._async.settimeout(WAIT)
                if release_first:
                    # AsyncLock release after the second write's id
                    # (0xFFFFFF02): the writes, not yet sent, are on their
                    # way, and the lock stays first's for half a second.
                    first._async.sendall(message(4, 0, 0xFFFFFF02))
                    self.assertEqual(select.select([second._async], [], [], 0.5)[0], [],
                                     "the lock granted before the writes it follows came")
                for write in writes:
                    first.send(write.encode() + b"\n")
                if release_first:
                    self.assertEqual(hislip.AsyncLockResponse(first._async).lock_response, "success")
                else:
                    self.assertEqual(first.async_lock_release(), "success")
                self.assertEqual(hislip.AsyncLockResponse(second._async).lock_response, "success")
                self.assertEqual(self.ask(first, "SYST:ERR?"), NO_ERROR)
                written = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
                self.assertEqual(written, ["DIO_WriteAll 0 0009 0009 -> 0", "DIO_WriteAll 0 000A 000A -> 0"])

    def test_a_device_clear_while_messages_wait(self):
        # A message waits in *OPC? for a 30 s acquisition, another behind it,
        # so that serve reads no more of the sync channel: the device clear
        # drops both and serve reads on, so that DeviceClearComplete is
        # answered at once, and the next message is the first answered.
        server = self.hislip()
        sync, channel = self.open_session(server)
        # In one piece, so that the first one runs once the others are there.
        sync.sendall(message(7, 0, 0xFFFFFF00, f"ACQ:POIN {WAIT * 1000};:INIT;*OPC?\n".encode())
                     + message(7, 0, 0xFFFFFF02, b"*IDN?\n") + message(7, 0, 0xFFFFFF04, b"SYST:VERS?\n"))
        raw = self.raw(server)
        deadline = time.monotonic() + WAIT
        while raw.query("STAT:OPER:COND?") != "16":
            self.assertLess(time.monotonic(), deadline, "the acquisition did not start")
        channel.sendall(message(19))  # AsyncDeviceClear
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1], 23)
        sync.sendall(message(8))  # DeviceClearComplete
        self.assertEqual(HEADER.unpack(self.exactly(sync, HEADER.size))[1], 9)
        sync.sendall(message(7, 0, 0xFFFFFF00, b"ACQ:COUN?;:ABOR;:SYST:ERR?\n"))
        _, kind, _, parameter, length = HEADER.unpack(self.exactly(sync, HEADER.size))
        self.assertEqual((kind, parameter), (7, 0xFFFFFF00))
        self.assertRegex(self.exactly(sync, length).decode(), rf"^\d+;{NO_ERROR}\n$")

    def test_a_release_during_a_device_clear(self):
        # Between AsyncDeviceClear and DeviceClearComplete the sync channel's
        # messages are dropped: a release that names one as the last sent
        # has nothing to wait for, and is answered at once.
        device = self.device()
        server = self.hislip(device)
        sync, channel = self.open_session(server)
        channel.sendall(message(4, 1, 0))  # AsyncLock: the exclusive lock, at once
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1:3], (5, 1))
        channel.sendall(message(19))  # AsyncDeviceClear
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1], 23)
        sync.sendall(message(7, 0, 0xFFFFFF00, b"DIG:DATA 5\n"))
        channel.sendall(message(4, 0, 0xFFFFFF00))  # the release, after that message
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1:3], (5, 1))
        sync.sendall(message(8))  # DeviceClearComplete
        self.assertEqual(HEADER.unpack(self.exactly(sync, HEADER.size))[1], 9)
        # The lock is free, and the write dropped by the clear never ran.
        sync.sendall(message(7, 0, 0xFFFFFF00, b"SYST:LOCK:OWN?;:SYST:ERR?\n"))
        _, kind, _, _, length = HEADER.unpack(self.exactly(sync, HEADER.size))
        self.assertEqual((kind, self.exactly(sync, length)), (7, f'"NONE";{NO_ERROR}\n'.encode()))
        self.assertEqual([line for line in device.calls() if line.startswith("DIO_WriteAll")], [])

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
        # Both waits at once: a sync channel whose async channel never opens,
        # and a connection that never says which channel it is. Each is
        # closed after 5 s: InitializeResponse, then FatalError "channels not
        # established"; FatalError "invalid initialization".
        rows = [("a sync channel whose async channel never opens", message(0, 0, 0x01000000, b"hislip0"),
                 [(1, 0), (2, 2)]),
                ("a connection that sends nothing", b"", [(2, 3)])]
        peers = []
        for _, sent, _ in rows:
            peer = socket.create_connection(("127.0.0.1", server.hislip_port), timeout=5 + 2 * reply_time())
            self.addCleanup(peer.close)
            peer.sendall(sent)
            peers.append(peer)
        for (name, _, expected), peer in zip(rows, peers):
            with self.subTest(name):
                received = b""
                while chunk := peer.recv(4096):
                    received += chunk
                kinds = []
                while received:
                    _, kind, control, _, length = HEADER.unpack_from(received)
                    kinds.append((kind, control))
                    received = received[HEADER.size + length:]
                self.assertEqual(kinds, expected)
        # The server goes on serving.
        self.assertEqual(self.instrument(server).query("*IDN?").split(",")[0], "OstrelTest")

    def open_session(self, server, receive_buffer=None):
        """A session's two channels over plain sockets, initialized; the sync
        channel's socket with a receive buffer of that many bytes, if told."""
        sync = socket.socket()
        self.addCleanup(sync.close)
        sync.settimeout(reply_time())
        if receive_buffer:
            sync.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sync.connect(("127.0.0.1", server.hislip_port))
        sync.sendall(message(0, 0, 0x01000000, b"hislip0"))
        _, kind, _, parameter, _ = HEADER.unpack(self.exactly(sync, HEADER.size))
        self.assertEqual(kind, 1)
        channel = socket.create_connection(("127.0.0.1", server.hislip_port), timeout=reply_time())
        self.addCleanup(channel.close)
        channel.sendall(message(17, 0, parameter & 0xFFFF))
        self.assertEqual(HEADER.unpack(self.exactly(channel, HEADER.size))[1], 18)
        return sync, channel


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

    def test_a_client_that_stops_reading(self):
        # A session whose client sends query after query and reads nothing:
        # past the bound on unread replies (16 MiB) its connection closes at
        # once, the replies dropped; and one that is closed with its replies
        # still queued (a FatalError for a bad header behind them) is closed
        # within a few seconds, whatever waits. Either way the server keeps
        # no socket of theirs, and a stop meanwhile ends it at once.
        queries = b";".join([b"*IDN?"] * 10000) + b"\n"  # some 280 KB of replies
        unread, fatal = r"its replies went unread \(\d+ bytes waiting\)\.", r'the message does not start with "HS"'
        rows = [
            # name, messages of queries sent, what follows, the close logged, serve stopped then
            ("past the bound", 80, b"", unread, False),
            ("a FatalError behind its replies", 20, b"XS" + bytes(14), fatal, False),
            ("serve stopped as it closes", 20, b"XS" + bytes(14), fatal, True),
        ]
        for name, messages, after, why, stop in rows:
            with self.subTest(name):
                server = self.hislip()
                descriptors = None if ARGS.emulator else server.descriptors()
                sync, _ = self.open_session(server, receive_buffer=4096)
                for number in range(messages):
                    sync.sendall(message(7, 0, 0xFFFFFF00 + 2 * number, queries))
                sync.sendall(after)
                server.expect(rf"HiSLIP connection from 127\.0\.0\.1:{sync.getsockname()[1]} closed: {why}",
                              wait=WAIT)
                if stop:
                    self.assertEqual(server.stop(), 0)
                    continue
                if ARGS.emulator:
                    continue  # Wine's server holds the sockets, not the program's process (serve.py)
                # The close waits 2 s at most for what was queued to go.
                wait = 2 + 2 * reply_time()
                deadline = time.monotonic() + wait
                while (left := server.descriptors() - descriptors) != 0:
                    if time.monotonic() > deadline:
                        self.fail(f"{left} descriptors left {wait} s after the close")
                    time.sleep(0.05)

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


# Points of the block row's acquisition, sampled as fast as the simulated
# device answers (SAMPle:TIMer MIN): well under a second. Its FETCh? in
# INTeger is a block of 400,000 bytes, many of pyvisa's reads (20 KiB) and,
# in messages of 1 KiB, 391 Data messages; the counter's words hold LF bytes.
# A block of 1,000,000 points over HiSLIP is the benchmark's
# (bench/serve_bench.py).
POINTS = 100000
# A pyvisa-py client in a process of its own that takes the lock, says how
# that went and waits to be killed.
HOLDER = """import sys
from pyvisa_py.protocols import hislip
client = hislip.Instrument("127.0.0.1", timeout={timeout})
print(client.async_lock_request(timeout=0), flush=True)
sys.stdin.read()
"""


# A transport's way to the lock: take it at once (whether it got it),
# release it, set the outputs and give SYST:ERR? after.
Side = collections.namedtuple("Side", "take release write")


def reset(sock):
    """Closes a socket with a reset (SO_LINGER 0), no orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def tshark_reader():
    """tests/hislip/tshark_check.py, whose read() the tshark row shares."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "hislip", "tshark_check.py")
    spec = importlib.util.spec_from_file_location("tshark_check", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class DefaultPorts(netns.NamespaceRows, HislipTest):
    """serve on its default ports, each row in a network namespace of its own."""

    def defaults(self, device=None, **settings):
        """serve as a user starts it: no --listen, no port option."""
        server = self.serve(device, listen=None, vxi11=DEFAULT, hislip=DEFAULT, **settings)
        self.assertEqual((server.address, server.port, server.vxi11_port, server.hislip_port),
                         ("127.0.0.1", 5025, 9010, HISLIP_PORT))
        return server

    def test_identity_writes_and_a_block(self):
        device = self.device(inputs="counter")
        server = self.defaults(device)
        instrument = self.resource(RESOURCE)
        fields = instrument.query("*IDN?").split(",")
        self.assertEqual((fields[0], fields[1], fields[2], len(fields)), ("OstrelTest", "KavroUSB", "0", 4))
        # A command without a reply, then a query: each its own message.
        instrument.write("DIG:DATA #HA5A5")
        self.assertEqual(instrument.query("FORM:DIG HEX;:SOUR:DIG:DATA?"), "#HA5A5,#HA5A5")
        self.assertIn("DIO_WriteAll 0 A5A5 A5A5 -> 0", device.calls())
        # FETCh? as a block (FORMat INTeger) against the raw socket's text of
        # the same samples: in one DataEnd, and in Data messages of the 1 KiB
        # the client names.
        raw = self.raw(server)
        self.assertEqual(raw.query("SAMP:TIM MIN;:SYST:ERR?"), NO_ERROR)
        self.assertEqual(self.acquire(raw, POINTS), "1")
        text = [int(w) for w in raw.query("FETC?").split(",")]
        self.assertEqual(len(text), 2 * POINTS)
        self.assertIn(10, [w >> 8 for w in text] + [w & 0xFF for w in text], "no LF byte in the block")
        import pyvisa

        size = pyvisa.constants.ResourceAttribute.tcpip_hislip_max_message_kb
        instrument.write("FORM INT")
        for name, kib in [("in one message", 1024), ("in messages of 1 KiB", 1)]:
            with self.subTest(name):
                instrument.set_visa_attribute(size, kib)
                words = instrument.query_binary_values("FETC?", datatype="H", is_big_endian=True)
                self.assertEqual(list(words), text)
                self.assertEqual(instrument.query("SYST:ERR?"), NO_ERROR)

    def test_the_lock_against_vxi11_and_the_raw_socket(self):
        # Whoever holds the exclusive lock, through HiSLIP's AsyncLock,
        # VXI-11's device_lock or SYSTem:LOCK, the others cannot take it and
        # their DIG:DATA fails with -221; once released, the other gets it.
        import pyvisa

        device = self.device()
        server = self.defaults(device)
        client, link, raw = self.client(), self.resource("TCPIP::127.0.0.1::INSTR"), self.raw(server)

        def take_link():
            try:
                link.lock_excl(timeout=0)
                return True
            except pyvisa.errors.VisaIOError as error:
                self.assertEqual(error.error_code, pyvisa.constants.StatusCode.error_resource_locked)
                return False

        sides = {
            "HiSLIP": Side(lambda: client.async_lock_request(timeout=0) == "success",
                           lambda: self.assertEqual(client.async_lock_release(), "success"),
                           lambda value: self.ask(client, f"DIG:DATA {value};:SYST:ERR?")),
            "VXI-11": Side(take_link, link.unlock, lambda value: link.query(f"DIG:DATA {value};:SYST:ERR?")),
            "the raw socket": Side(lambda: raw.query("SYST:LOCK:REQ?") == "1",
                                   lambda: self.assertEqual(raw.query("SYST:LOCK:REL;:SYST:LOCK:OWN?"), '"NONE"'),
                                   lambda value: raw.query(f"DIG:DATA {value};:SYST:ERR?")),
        }
        rows = [("HiSLIP", "VXI-11"), ("HiSLIP", "the raw socket"), ("VXI-11", "HiSLIP"), ("the raw socket", "HiSLIP")]
        for number, (holder, other) in enumerate(rows, 1):
            with self.subTest(f"{holder} holding it, {other} refused"):
                holding, refused = sides[holder], sides[other]
                self.assertTrue(holding.take(), f"{holder} did not get the free lock")
                self.assertFalse(refused.take(), f"{other} got the lock {holder} holds")
                self.assertEqual(refused.write(0x100 + number), LOCKED)
                self.assertEqual(holding.write(number), NO_ERROR)
                holding.release()
                self.assertTrue(refused.take(), f"{other} did not get the lock {holder} released")
                refused.release()
        written = [line for line in device.calls() if line.startswith("DIO_WriteAll")]
        self.assertEqual(written, [f"DIO_WriteAll 0 000{n} 000{n} -> 0" for n in range(1, len(rows) + 1)])

    def test_a_client_that_vanishes_holding_the_lock(self):
        # A session holding the lock goes without a word (HiSLIP has no
        # goodbye): its process killed, its channels closed or reset, one of
        # them alone closed. Another session's request, waiting meanwhile,
        # is granted, and the lock is that session's.
        server = self.defaults()
        raw = self.raw(server)

        def killed():
            holder = subprocess.Popen([sys.executable, "-c", HOLDER.format(timeout=reply_time())],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
            self.assertEqual(holder.stdout.readline(), "success\n")
            return lambda: holder.send_signal(signal.SIGKILL)

        def in_process(vanish):
            def hold():
                holder = self.client()
                self.assertEqual(holder.async_lock_request(timeout=0), "success")
                return lambda: vanish(holder)
            return hold

        rows = [
            ("its process killed", killed),
            ("both channels closed", in_process(lambda holder: holder.close())),
            ("both channels reset", in_process(lambda holder: [reset(holder._sync), reset(holder._async)])),
            ("its sync channel closed", in_process(lambda holder: holder._sync.close())),
            ("its async channel closed", in_process(lambda holder: holder._async.close())),
        ]
        wait = 3 * reply_time()
        for name, hold in rows:
            with self.subTest(name):
                vanish = hold()
                waiter = self.client()
                self.assertEqual(waiter.async_lock_request(timeout=0), "failure")
                waiter.timeout = wait + reply_time()
                answers = []
                thread = threading.Thread(target=lambda: answers.append(waiter.async_lock_request(timeout=wait)))
                thread.start()
                time.sleep(0.2)  # the request on its way: it waits for the lock
                vanish()
                thread.join(wait + reply_time())
                self.assertEqual(answers, ["success"], f"the lock not granted within {wait} s of its holder's end")
                self.assertEqual(raw.query("SYST:LOCK:OWN?"), f'"127.0.0.1:{waiter._sync.getsockname()[1]}"')
                self.assertEqual(waiter.async_lock_release(), "success")
                waiter.close()  # within --max-clients: 4 sessions at once

    def test_as_tshark_reads_it(self):
        # A session of pyvisa-py's client through most of what HiSLIP has,
        # captured on lo and read by tshark's HiSLIP dissector (port 4880 is
        # HiSLIP's to it): every message of each channel and direction of the
        # types sent, in order, Data messages of the sizes each end asked
        # for, nothing malformed.
        from pyvisa_py.protocols import hislip

        server = self.defaults(self.device(inputs="00FF 1234"))
        capture = os.path.join(self.device().folder, "capture.pcapng")
        # 200 queries in one message of 2,399 bytes, which serve's bound
        # (1 MiB) lets the client send as one DataEnd; their reply of 1,400
        # bytes in Data messages of the 1,024 bytes the client asked for.
        many = ";:".join(["SYST:VERS?"] * 200)
        with LoopbackCapture(self, capture):
            client = self.client()
            self.assertEqual(self.ask(client, "ACQ:POIN 5;:DIG:DATA?"), "255,4660")
            client.trigger()
            # A reply taken whole first, so that the status query's
            # RMT-delivered follows it: a query on the async channel may
            # overtake the Trigger on the sync channel.
            self.assertEqual(self.ask(client, "SYST:ERR?"), NO_ERROR)
            self.assertEqual(client.async_status_query() & 16, 0)
            self.assertEqual(client.async_lock_request(timeout=0), "success")
            self.assertEqual(client.async_lock_info(), 1)
            client.async_remote_local_control("enableRemote")
            self.assertEqual(client.async_lock_release(), "success")
            client.max_msg_size = 1024
            self.assertEqual(self.ask(client, many), ";".join(["1999.0"] * 200))
            client.device_clear()
            self.assertEqual(self.ask(client, "*IDN?").split(",")[0], "OstrelTest")
            # Last, what pyvisa-py's client leaves unread on the async
            # channel: a service request (*OPC's event through *ESE and
            # *SRE), and a query sent while the reply before is not taken,
            # which interrupts that reply on both channels.
            client.send(b"*CLS;*ESE 1;*SRE 32;*OPC\n")
            client.send(b"*IDN?\n")
            self.assertEqual(self.ask(client, "SYST:ERR?"), NO_ERROR)
            ports = {client._sync.getsockname()[1]: "sync", client._async.getsockname()[1]: "async"}
            arrived = self.exactly(client._async, 2 * HEADER.size)
            self.assertEqual([HEADER.unpack_from(arrived, at)[1] for at in (0, HEADER.size)], [20, 14])
            client.close()
        fields = ["tcp.srcport", "tcp.dstport", "hislip.messagetype", "hislip.payloadlength", "_ws.malformed",
                  "hislip.wrongprologue"]
        messages = {}
        for row in tshark_reader().read(capture, fields, "hislip"):
            self.assertEqual((row["_ws.malformed"], row["hislip.wrongprologue"]), ([], []), row)
            source, destination = int(row["tcp.srcport"][0]), int(row["tcp.dstport"][0])
            way = f"{ports[source]} from the client" if source in ports else f"{ports[destination]} from serve"
            self.assertEqual(HISLIP_PORT, destination if source in ports else source)
            for kind, length in zip(row["hislip.messagetype"], row["hislip.payloadlength"], strict=True):
                messages.setdefault(way, []).append((hislip.MESSAGETYPE_STR[int(kind, 0)], int(length)))
        rows = [
            ("sync from the client", [("Initialize", 7), ("DataEnd", 22), ("Trigger", 0), ("DataEnd", 10),
                                      ("DataEnd", len(many) + 1),
                                      ("DeviceClearComplete", 0), ("DataEnd", 6), ("DataEnd", 25),
                                      ("DataEnd", 6), ("DataEnd", 10)]),
            ("sync from serve", [("InitializeResponse", 0), ("DataEnd", 9), ("DataEnd", len(NO_ERROR) + 1), ("Data", 1024), ("DataEnd", 1400 - 1024),
                                 ("DeviceClearAcknowledge", 0), ("DataEnd", None), ("DataEnd", None),
                                 ("Interrupted", 0), ("DataEnd", len(NO_ERROR) + 1)]),
            ("async from the client", [("AsyncInitialize", 0), ("AsyncMaxMsgSize", 8), ("AsyncStatusQuery", 0),
                                       ("AsyncLock", 0), ("AsyncLockInfo", 0), ("AsyncRemoteLocalControl", 0),
                                       ("AsyncLock", 0), ("AsyncMaxMsgSize", 8), ("AsyncDeviceClear", 0)]),
            ("async from serve", [("AsyncInitializeResponse", 0), ("AsyncMaxMsgSizeResponse", 8),
                                  ("AsyncStatusResponse", 0), ("AsyncLockResponse", 0), ("AsyncLockInfoResponse", 0),
                                  ("AsyncRemoteLocalResponse", 0), ("AsyncLockResponse", 0),
                                  ("AsyncMaxMsgSizeResponse", 8), ("AsyncDeviceClearAcknowledge", 0),
                                  ("AsyncServiceRequest", 0), ("AsyncInterrupted", 0)]),
        ]
        for way, expected in rows:
            with self.subTest(way):
                read = messages.get(way, [])
                # The identity's length (None) is the server's to choose.
                lengths = [length for _, length in expected] + [0] * (len(read) - len(expected))
                self.assertEqual([(kind, got if length is not None else None)
                                  for (kind, got), length in zip(read, lengths)], expected)
