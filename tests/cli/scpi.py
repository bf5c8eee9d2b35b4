"""scpi as a script meets it: the real executable, alone in a folder without
any device library, sending messages to serve (group scpi) and to small
instruments of the tests' own on 127.0.0.1 that record every byte they get
and answer as each case says (groups scpi_wire, scpi_failures), and refusing
bad command lines before it sends anything (scpi_usage). Every wait is bounded:
a case that would hang fails instead.
"""
import os
import re
import shlex
import socket
import subprocess
import threading
import time

from .common import HINT, Device, DeviceTest
from .serve import NoReply, ServeTest, reply_time

WAIT = 30  # seconds any single run may take on a busy machine before the case fails
NO_REPLY = re.compile(r"No reply to .* within ")
NO_ERROR = b'0,"No error"\n'


class Client:
    """The program in a folder of its own, no device library beside it."""

    def __init__(self):
        self.device = Device(library="")

    def close(self):
        self.device.close()

    def run(self, *arguments):
        """Runs scpi with the arguments; standard output as bytes (a reply may
        be a binary block), standard error as text."""
        result = subprocess.run(self.device.command("scpi", *arguments), env=self.device.environment(),
                                cwd=self.device.folder, capture_output=True, timeout=WAIT)
        result.stderr = result.stderr.decode(errors="replace")
        return result


class Instrument:
    """A raw-socket instrument on 127.0.0.1 (or ::1): it takes connections one
    after another, records every byte it receives, and for each line it
    receives sends what answer(line) gives (bytes, or a list of bytes sent
    apart, a pause between them; None closes the connection)."""

    def __init__(self, answer, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.create_server((host, 0), family=family)
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.received = b""
        self.connections = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.1)
        while not self.stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            with connection:
                self._talk(connection)

    def _talk(self, connection):
        connection.settimeout(0.1)
        pending = b""
        while not self.stopped.is_set():
            try:
                data = connection.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            self.received += data
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                reply = self.answer(line.decode(errors="replace"))
                if reply is None:
                    return
                for i, piece in enumerate(reply if isinstance(reply, list) else [reply]):
                    if i:
                        time.sleep(0.1)
                    try:
                        connection.sendall(piece)
                    except OSError:
                        return

    def close(self):
        self.stopped.set()
        self.thread.join(WAIT)
        self.listener.close()


def scpi_instrument(replies, errors=()):
    """answer() of an instrument that speaks the fence and the error queue as
    SCPI instruments do: *STB? gives 0, SYST:ERR? the entries given and then
    0,"No error"; any other line what replies gives for it (nothing unless
    told)."""
    queue = list(errors)

    def answer(line):
        if line == "*STB?":
            return b"0\n"
        if line == "SYST:ERR?":
            return (queue.pop(0) + "\n").encode() if queue else NO_ERROR
        return replies(line) if callable(replies) else replies.get(line, b"")

    return answer


class ScpiTest(DeviceTest):
    def client(self):
        client = Client()
        self.addCleanup(client.close)
        return client

    def instrument(self, answer, host="127.0.0.1"):
        instrument = Instrument(answer, host)
        self.addCleanup(instrument.close)
        return instrument

    def assertRun(self, result, status, stdout, stderr):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))


class Scpi(ServeTest, ScpiTest):
    """scpi against serve, on the simulated device."""

    def ask(self, client, server, *messages):
        """Runs scpi against the server, a reply given the serve suites' time:
        one that does not come ends the test (NoReply), as there."""
        try:
            result = client.run("--address", f"127.0.0.1:{server.port}", "--timeout", str(reply_time()), *messages)
        except subprocess.TimeoutExpired:
            raise NoReply(f"scpi still running {WAIT} s after {messages!r}") from None
        if NO_REPLY.search(result.stderr):
            raise NoReply(f"scpi {messages!r}: {result.stderr.strip()}")
        return result

    def test_replies_and_errors(self):
        rows = [
            # name, messages, standard output, standard error, exit status
            ("replies in order, one a line", ["*IDN?", "DIG:DATA #H00A5", "SOUR:DIG:DATA?", "FORM:DIG HEX;:DIG:DATA?"],
             re.compile(rb"OstrelTest,KavroUSB,0,\S+\n165,165\n#H00A5,#H00A5\n"), "", 0),
            ("whole numbers from 0 to 255, as a status byte would be", ["*CLS", "*STB?", "ACQ:COUN?", "SYST:LOCK:REQ?"],
             b"0\n0\n1\n", "", 0),
            ("the lock held across the messages: one connection", ["SYST:LOCK:REQ?", "SYST:LOCK:OWN?"],
             re.compile(rb'1\n"127\.0\.0\.1:\d+"\n'), "", 0),
            ("an error queue read by the messages themselves", ["DIG:DATA 70000", "SYST:ERR?"],
             b'-222,"Data out of range"\n', "", 0),
            ("a command out of range", ["DIG:DATA 70000"], b"", '-222,"Data out of range"\n', 1),
            ("an unknown query", ["BOGUS?"], b"", '-113,"Undefined header"\n', 1),
            ("a query after a bad command in one message", ["FORM HEX;:DIG:DATA?"], b"",
             '-141,"Invalid character data"\n', 1),
            ("a reply cut short by an unknown query", ["SYST:VERS?;:BOGUS?"], b"1999.0\n",
             '-113,"Undefined header"\n', 1),
            ("errors in the order made, the messages after them sent",
             ["DIG:DATA 70000", "BOGUS?", "DIG:DATA 3", "DIG:DATA?"], b"3,3\n",
             '-222,"Data out of range"\n-113,"Undefined header"\n', 1),
            ("a full error queue, read to its end", ["DIG:DATA 70000"] * 70, b"",
             '-222,"Data out of range"\n' * 63 + '-350,"Queue overflow"\n', 1),
        ]
        server = self.serve(self.device())
        client = self.client()
        for name, messages, stdout, stderr, status in rows:
            with self.subTest(name):
                result = self.ask(client, server, *messages)
                self.assertEqual((result.returncode, result.stderr), (status, stderr))
                if isinstance(stdout, bytes):
                    self.assertEqual(result.stdout, stdout)
                else:
                    self.assertRegex(result.stdout, stdout)

    def test_binary_blocks(self):
        server = self.serve(self.device(inputs="counter"))
        result = self.ask(self.client(), server,
                          "FORM INT;:ACQ:POIN 600;:INIT;*OPC?;:FETC?", "FETC:TIM?", "FORM ASC;:FETC?")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        out = result.stdout
        words, out = block(out, b"1;")
        times, out = block(out, b"")
        self.assertEqual(out.count(b"\n"), 1, "not one line after the blocks")
        text = [int(w) for w in out.decode().rstrip("\n").split(",")]
        self.assertEqual([int.from_bytes(words[i:i + 2], "big") for i in range(0, len(words), 2)], text)
        self.assertEqual(len(times), 600 * 4)
        # Both blocks hold LF bytes, which end no reply inside a block.
        self.assertIn(b"\n", words)
        self.assertIn(b"\n", times)

    def test_the_shell_script_of_the_manual(self):
        """docs/instrument.md's script, run as written against serve."""
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "instrument.md")) as f:
            script = re.search(r"^#+ In a shell script\n.*?^```sh\n(.*?)^```$", f.read(), re.M | re.S).group(1)
        server = self.serve(self.device())
        client = self.client()
        # ostreltest-cli on the PATH, as the script expects it: the program, or
        # under Wine a script that runs it there.
        bin = os.path.join(client.device.folder, "bin")
        os.mkdir(bin)
        with open(os.path.join(bin, "ostreltest-cli"), "w") as f:
            f.write(f"#!/bin/sh\nexec {shlex.join(client.device.command())} \"$@\"\n")
        os.chmod(os.path.join(bin, "ostreltest-cli"), 0o755)
        env = {**client.device.environment(), "PATH": bin + os.pathsep + os.environ["PATH"],
               "DIO": f"127.0.0.1:{server.port}"}
        result = subprocess.run(["sh", "-c", script], env=env, capture_output=True, text=True, timeout=WAIT * 4)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "pattern read back\n", ""))


def block(data, before):
    """The data of the definite-length block after `before` at the start of
    data, and what follows it."""
    assert data.startswith(before + b"#"), data[:40]
    data = data[len(before) + 1:]
    digits = int(data[:1])
    length = int(data[1:1 + digits])
    start = 1 + digits
    return data[start:start + length], data[start + length + 1:]


class Wire(ScpiTest):
    """What scpi sends and how it cuts replies, against an instrument of the
    test's own that records every byte."""

    def test_which_messages_get_a_reply(self):
        # Only a message with a query is followed by the fence, *STB?; every
        # run ends by reading the error queue.
        rows = [
            ("*IDN?", True),
            ("DIG:DATA 5", False),
            ("FORM HEX;:DIG:DATA?", True),
            ("  :DIG:DATA? (@1)  ", True),
            ("MEAS:VOLT? MAX;", True),
            ("*RST;*OPC?", True),
            ("SYST:BEEP;", False),
            ("DIG:DATA #H3F", False),
            ('DISP:TEXT "who?"', False),
            ('DISP:TEXT "a; *IDN? b"', False),
            ("DISP:TEXT 'a; *IDN? b'", False),
            ('DISP:TEXT "say ""hi""; *IDN? b"', False),
            ("TRAC:DATA #17a;:B? 1", False),
            ("TRAC:DATA #17a;:B? 1;:TRAC:DATA?", True),
            ("TRAC:DATA #13a\nb", False),
        ]
        for message, query in rows:
            with self.subTest(message):
                instrument = self.instrument(scpi_instrument({message: b"R\n"} if query else {}))
                result = self.client().run("--address", f"127.0.0.1:{instrument.port}", message)
                self.assertRun(result, 0, b"R\n" if query else b"", "")
                sent = message.encode() + b"\n" + (b"*STB?\n" if query else b"") + b"SYST:ERR?\n"
                self.assertEqual(instrument.received, sent)

    def test_replies_as_printed(self):
        large = bytes(range(256)) * 8192  # 2 MiB, LF bytes among them
        rows = [
            ("a block holding LF", b"#15a\nb\nc\n", b"#15a\nb\nc\n"),
            ("blocks among other replies", b"1;#14\n\n\n\n;#13\r\n\r;2\n", b"1;#14\n\n\n\n;#13\r\n\r;2\n"),
            ("a block of 2 MiB", b"#7" + str(len(large)).encode() + large + b"\n",
             b"#7" + str(len(large)).encode() + large + b"\n"),
            ("a block coming in pieces", [b"#", b"1", b"3a\n", b"b\n"], b"#13a\nb\n"),
            ("CR LF", b"1.5\r\n", b"1.5\n"),
            ("a CR that is a block's last byte", b"#12a\r\n", b"#12a\r\n"),
            ("a '#' in a string", b'"#15";2\n', b'"#15";2\n'),
            ("an indefinite-length block", b"#0abc\n", b"#0abc\n"),
            ("a hexadecimal number", b"#H1F\n", b"#H1F\n"),
            ("a '#' and a digit, then the reply's end", b"#5\n", b"#5\n"),
            ("a whole number", b"42\n", b"42\n"),
            ("an empty reply", b"\n", b"\n"),
        ]
        for name, reply, printed in rows:
            with self.subTest(name):
                # *IDN? after it: its reply is found where the first one ended.
                instrument = self.instrument(scpi_instrument({"DATA?": reply, "*IDN?": b"Fake\n"}))
                result = self.client().run("--address", f"127.0.0.1:{instrument.port}", "DATA?", "*IDN?")
                self.assertRun(result, 0, printed + b"Fake\n", "")

    def test_a_status_byte_as_the_reply(self):
        # A reply that could be the fence's status byte is told apart by the
        # error queue: a second status byte follows a reply, an entry none.
        rows = [
            ("a reply", {"ACQ:COUN?": b"7\n"}, [], 0, b"7\n", ""),
            ("no reply, an error", {}, ['-113,"Undefined header"'], 1, b"", '-113,"Undefined header"\n'),
            ("a reply and an earlier error", {"ACQ:COUN?": b"7\n"}, ['-222,"Data out of range"'], 1, b"7\n",
             '-222,"Data out of range"\n'),
            ("no reply and no error", {}, [], 1, b"", 'No reply to "ACQ:COUN?", and no error from the instrument.\n'),
        ]
        for name, replies, errors, status, stdout, stderr in rows:
            with self.subTest(name):
                instrument = self.instrument(scpi_instrument(replies, errors))
                result = self.client().run("--address", f"127.0.0.1:{instrument.port}", "ACQ:COUN?")
                self.assertRun(result, status, stdout, stderr)
                # The message and its fence, SYST:ERR? to tell, and the end's.
                self.assertEqual(instrument.received, b"ACQ:COUN?\n*STB?\nSYST:ERR?\nSYST:ERR?\n")

    def test_addresses(self):
        rows = [("127.0.0.1", "127.0.0.1:{}"), ("localhost", "localhost:{}")]
        if socket.has_ipv6:
            rows.append(("::1", "[::1]:{}"))
        for host, address in rows:
            with self.subTest(address):
                try:
                    instrument = self.instrument(scpi_instrument({"*IDN?": b"Fake\n"}), host)
                except OSError as error:
                    self.skipTest(f"no {host} here: {error}")
                result = self.client().run("--address", address.format(instrument.port), "*IDN?")
                self.assertRun(result, 0, b"Fake\n", "")


class Failures(ScpiTest):
    """An instrument that does not answer, answers too much, or goes away."""

    def test_failures(self):
        def silent(line):
            return b""

        def endless_errors(line):
            return b'-100,"Command error"\n' if line == "SYST:ERR?" else b""

        idn, fenced = "*IDN?", b"*IDN?\n*STB?\n"
        rows = [
            # name, message, the instrument's answer, standard output, standard error, what it received
            ("no reply", idn, silent, b"", 'No reply to "*IDN?" within 0.5 s.\n', fenced),
            ("a reply without its end", idn, lambda line: b"Fake," if line == idn else b"", b"",
             'The reply to "*IDN?" did not end within 0.5 s.\n', fenced),
            ("a reply and no fence", idn, lambda line: b"Fake\n" if line == idn else b"", b"Fake\n",
             'No reply to "*STB?" (sent after "*IDN?") within 0.5 s.\n', fenced),
            ("closed before the reply", idn, lambda line: None, b"",
             '127.0.0.1:{port} closed the connection before the reply to "*IDN?".\n', fenced),
            ("two replies to one message", idn, scpi_instrument({idn: b"Fake\nMore\n"}), b"Fake\n",
             'The instrument sent more than one reply to "*IDN?".\n', fenced),
            ("no error queue", "DIG:DATA 1", silent, b"", 'No reply to "SYST:ERR?" within 0.5 s.\n',
             b"DIG:DATA 1\nSYST:ERR?\n"),
            ("an error queue that does not empty", "DIG:DATA 1", endless_errors, b"",
             '-100,"Command error"\n' * 65 + "The error queue still held entries after 65 of them.\n",
             b"DIG:DATA 1\n" + b"SYST:ERR?\n" * 65),
            ("no error entry", "DIG:DATA 1", scpi_instrument({}, ["garbage"]), b"",
             'The reply to SYST:ERR? is no error entry: "garbage".\n', b"DIG:DATA 1\nSYST:ERR?\n"),
        ]
        for name, message, answer, stdout, stderr, received in rows:
            with self.subTest(name):
                instrument = self.instrument(answer)
                result = self.client().run("--address", f"127.0.0.1:{instrument.port}", "--timeout", "0.5", message)
                self.assertRun(result, 1, stdout, stderr.format(port=instrument.port))
                self.assertEqual(instrument.received, received)

    def test_a_reply_that_keeps_coming(self):
        # The timeout bounds each wait for the next bytes, not the whole
        # reply: 30 pieces 0.1 s apart pass a timeout of 2 s.
        instrument = self.instrument(scpi_instrument({"FETC?": [b"1,"] * 29 + [b"1\n"]}))
        result = self.client().run("--address", f"127.0.0.1:{instrument.port}", "--timeout", "2", "FETC?")
        self.assertRun(result, 0, b"1," * 29 + b"1\n", "")

    def test_cannot_connect(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]  # bound, not listening: connections are refused
        self.addCleanup(closed.close)
        result = self.client().run("--address", f"127.0.0.1:{port}", "*IDN?")
        self.assertRun(result, 1, b"", f"Cannot connect to 127.0.0.1:{port}: Connection refused.\n")


class Usage(ScpiTest):
    """Usage errors: one line and the hint, status 2, nothing sent (the
    instrument named is never even connected to)."""

    def test_usage_errors(self):
        rows = [
            ("no message", [], "MESSAGE is required"),
            ("an empty message", [""], "MESSAGE: an empty message"),
            ("a blank message", ["*IDN?", "  "], "MESSAGE: an empty message"),
            ("a line feed", ["*RST\n*IDN?"],
             'MESSAGE: a line feed, which ends a message on a raw socket, outside a block: "*RST.*IDN?"'),
            ("a line feed in a string", ['DISP:TEXT "a\nb"'],
             'MESSAGE: a line feed, which ends a message on a raw socket, outside a block: "DISP:TEXT "a.b""'),
            ("IPv6 without brackets", ["--address", "::1", "*IDN?"], None),
            ("no host", ["--address", ":5025", "*IDN?"], None),
            ("no port after the colon", ["--address", "127.0.0.1:", "*IDN?"], None),
            ("port 0", ["--address", "127.0.0.1:0", "*IDN?"], None),
            ("port 65536", ["--address", "127.0.0.1:65536", "*IDN?"], None),
            ("port not a number", ["--address", "127.0.0.1:50x", "*IDN?"], None),
            ("an open bracket", ["--address", "[::1", "*IDN?"], None),
            ("no colon after the bracket", ["--address", "[::1]5025", "*IDN?"], None),
            ("an empty address", ["--address", "", "*IDN?"], None),
        ] + [
            (f"timeout {name}", ["--timeout", value, "*IDN?"],
             f"--timeout: SECONDS must be a number from 0.001 to 86400: {value}")
            for name, value in [("0", "0"), ("below a millisecond", "0.0009"), ("-1", "-1"), ("nan", "nan"),
                                ("inf", "inf"), ("of more than a day", "86401"), ("not a number", "5s"),
                                ("without a number", "")]
        ]
        instrument = self.instrument(scpi_instrument({"*IDN?": b"Fake\n"}))
        client = self.client()
        for name, arguments, message in rows:
            with self.subTest(name):
                if "--address" in arguments:
                    result = client.run(*arguments)
                    address = arguments[arguments.index("--address") + 1]
                    message = ("--address: not HOST[:PORT], such as 127.0.0.1, 127.0.0.1:5025 or [::1]:5025: "
                               + address)
                else:
                    result = client.run("--address", f"127.0.0.1:{instrument.port}", *arguments)
                self.assertRun(result, 2, b"", f"{message}\n{HINT}\n")
        self.assertEqual((instrument.connections, instrument.received), (0, b""))
