"""serve's web page as a browser meets it: the real executable with the page on
a free port of 127.0.0.1 (no VXI-11: its portmapper binds 111), driven by
Python's http.client for HTTP and by Debian's python3-websocket
(websocket-client) for the page's WebSocket, with the simulator's log and
control file as the witnesses of the device, and sigrok-cli reading the VCD
download.

web: the LXI identification against *IDN? and the transports that are on;
every route's status and headers; the Host check (DNS rebinding) and the
WebSocket's Origin check; the bounds on a header, a body and a WebSocket
message; a message that is no command; the hello and state messages, the
inputs followed as the control file changes them; a write and a line set
from the page; another client's lock refusing the page's write; *TST? with a
stuck line; an acquisition and both of its downloads.
"""
import http.client
import json
import os
import socket
import struct
import tempfile
import time
import xml.etree.ElementTree as ElementTree

from .common import sigrok_words
from .serve import WARNING, ServeTest, WAIT, reply_time

LXI = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"
LOCKED = '-221,"Settings conflict;locked by another connection"'
POLICY = 1008  # the WebSocket's close code for a message that breaks the rules
TOO_BIG = 1009


def websocket_module():
    import websocket  # here, so that the other groups need no WebSocket client
    return websocket


class Web(ServeTest):
    def page(self, **settings):
        """serve with its web page on a free port, and the device."""
        device = self.device(**settings)
        return device, self.serve(device, web=True)

    def request(self, server, path, method="GET", host=None, headers=(), body=None, address="127.0.0.1"):
        """One request on a connection of its own to `address`: (status,
        headers as a dict with lower-case names, body)."""
        connection = http.client.HTTPConnection(address, server.web_port, timeout=reply_time())
        try:
            return self._request(connection, path, method, host, headers, body)
        finally:
            connection.close()

    def _request(self, connection, path, method, host, headers, body):
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        here = f"[{connection.host}]" if ":" in connection.host else connection.host
        connection.putheader("Host", host if host is not None else f"{here}:{connection.port}")
        for name, value in headers:
            connection.putheader(name, value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()

    def websocket(self, server, origin=None, host=None, suppress_origin=False):
        websocket = websocket_module()
        here = f"127.0.0.1:{server.web_port}"
        options = {"timeout": reply_time(), "suppress_origin": suppress_origin,
                   "origin": origin if origin is not None else f"http://{host or here}"}
        if host is not None:
            options["host"] = host
        socket_ = websocket.create_connection(f"ws://{here}/ws", **options)
        self.addCleanup(socket_.close)
        return socket_

    def next_of(self, page, kind, wait=None):
        """The next message of the kind, those of other kinds skipped."""
        page.settimeout(wait or reply_time())
        while True:
            message = json.loads(page.recv())
            if message["type"] == kind:
                return message

    def state_where(self, page, condition):
        """The first state message that meets the condition."""
        while True:
            state = self.next_of(page, "state")
            if condition(state):
                return state

    def scpi(self, page, text, number=1, wait=None):
        page.send(json.dumps({"type": "scpi", "id": number, "text": text}))
        reply = self.next_of(page, "reply", wait)
        self.assertEqual(reply["id"], number)
        return reply

    def close_code(self, page):
        """The code of the close frame the server sends, text frames before it
        skipped; None when the connection ends without one."""
        websocket = websocket_module()
        page.settimeout(reply_time())
        try:
            while True:
                # The frames as they come, none answered by the client itself.
                frame = page.recv_frame()
                if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
                    try:
                        page.close()  # answered, so that the server lets the page go
                    except OSError:
                        pass  # the server has closed already
                    return struct.unpack("!H", frame.data[:2])[0] if len(frame.data) >= 2 else None
        except (websocket.WebSocketConnectionClosedException, ConnectionResetError):
            return None

    def test_identification(self):
        # The four fields of *IDN? from a raw-socket client, and one Interface
        # for each transport that is on.
        for name, hislip in [("raw socket only", False), ("with HiSLIP", True)]:
            with self.subTest(name):
                device = self.device()
                server = self.serve(device, hislip=hislip, web=True)
                identity = self.raw(server).query("*IDN?").split(",")
                status, headers, body = self.request(server, "/lxi/identification")
                self.assertEqual((status, headers["content-type"]), (200, "text/xml"))
                root = ElementTree.fromstring(body)
                self.assertEqual(root.tag, LXI + "LXIDevice")
                fields = [root.findtext(LXI + field) for field in
                          ("Manufacturer", "Model", "SerialNumber", "FirmwareRevision")]
                self.assertEqual(fields, identity)
                expected = [f"TCPIP::127.0.0.1::{server.port}::SOCKET"]
                if hislip:
                    expected.append(f"TCPIP::127.0.0.1::hislip0,{server.hislip_port}::INSTR")
                expected.append(f"http://127.0.0.1:{server.web_port}/")
                addresses = [interface.findtext(LXI + "InstrumentAddressString")
                             for interface in root.findall(LXI + "Interface")]
                self.assertEqual(addresses, expected)

    def test_listen_addresses(self):
        # The page on the --listen address, warning beyond loopback; the
        # resource strings name the address listened on, or on every network
        # the host the request named. Connections go to loopback only.
        rows = [
            # --listen, the line's address, the one connected to, warns, the resources' host
            ("127.0.0.1:0", "127.0.0.1", "127.0.0.1", False, "127.0.0.1"),
            ("0.0.0.0:0", "0.0.0.0", "127.0.0.1", True, "127.0.0.1"),
            ("[::1]:0", "[::1]", "::1", False, "[::1]"),
            ("[::]:0", "[::]", "::1", True, "[::1]"),
        ]
        for listen, address, connected, warns, host in rows:
            with self.subTest(listen):
                server = self.serve(self.device(), listen=listen, web=True)
                line = server.saw(r"^Web page at http://\S+/\.$")
                self.assertEqual(line, f"Web page at http://{address}:{server.web_port}/.")
                status, _, body = self.request(server, "/lxi/identification", address=connected)
                self.assertEqual(status, 200)
                addresses = [interface.findtext(LXI + "InstrumentAddressString")
                             for interface in ElementTree.fromstring(body).findall(LXI + "Interface")]
                self.assertEqual(addresses, [f"TCPIP::{host}::{server.port}::SOCKET",
                                             f"http://{host}:{server.web_port}/"])
                # Every line there is, once serve has stopped.
                server.stop()
                server.rest()  # read into server.seen
                warnings = [line for line in server.seen if line.startswith("Warning")]
                self.assertEqual(warnings, [WARNING.format(server.port), WARNING.format(server.web_port)]
                                 if warns else [])

    def test_routes(self):
        _, server = self.page()
        rows = [
            # path, method, status, content type, what the body holds
            ("/", "GET", 200, "text/html; charset=utf-8", b"<script src=\"/app.js\""),
            ("/app.js", "GET", 200, "text/javascript; charset=utf-8", b"WebSocket"),
            ("/style.css", "GET", 200, "text/css; charset=utf-8", b"body"),
            ("/lxi/identification", "GET", 200, "text/xml", b"<LXIDevice"),
            ("/?x=1", "GET", 200, "text/html; charset=utf-8", b"<!DOCTYPE html>"),
            ("/lxi", "GET", 301, "text/plain; charset=utf-8", b""),
            ("/nothing", "GET", 404, "text/plain; charset=utf-8", b"the page is at /"),
            ("/../../etc/passwd", "GET", 404, "text/plain; charset=utf-8", b""),
            ("/page/app.js", "GET", 404, "text/plain; charset=utf-8", b""),
            ("/acquisition.csv", "GET", 404, "text/plain; charset=utf-8", b"No acquisition has been made"),
            ("/acquisition.vcd", "GET", 404, "text/plain; charset=utf-8", b"No acquisition has been made"),
            ("/ws", "GET", 404, "text/plain; charset=utf-8", b""),
            ("/", "POST", 405, "text/plain; charset=utf-8", b"WebSocket"),
            ("/", "PUT", 405, "text/plain; charset=utf-8", b""),
            ("/", "DELETE", 405, "text/plain; charset=utf-8", b""),
            ("/", "OPTIONS", 405, "text/plain; charset=utf-8", b""),
        ]
        for path, method, status, kind, content in rows:
            with self.subTest(f"{method} {path}"):
                got, headers, body = self.request(server, path, method)
                self.assertEqual((got, headers.get("content-type")), (status, kind))
                self.assertIn(content, body)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                self.assertEqual(headers.get("cache-control"), "no-store")
                self.assertEqual([name for name in headers if name.startswith("access-control-")], [])
                policy = headers.get("content-security-policy", "")
                self.assertIn("default-src 'none'", policy)
                for directive in ("script-src 'self'", "style-src 'self'",
                                  f"connect-src 'self' ws://127.0.0.1:{server.web_port}"):
                    self.assertIn(directive, policy)
                if status == 301:
                    self.assertEqual(headers.get("location"), "/")
                if status == 405:
                    self.assertEqual(headers.get("allow"), "GET, HEAD")
        with self.subTest("HEAD: GET's headers, no body"):
            _, got, body = self.request(server, "/app.js")
            status, headers, nothing = self.request(server, "/app.js", "HEAD")
            self.assertEqual((status, nothing, headers["content-length"]), (200, b"", str(len(body))))

    def test_host_header(self):
        # Only this machine's names and addresses: a page of another site whose
        # name resolves here (DNS rebinding) is refused, and so is a foreign
        # address.
        _, server = self.page()
        port = server.web_port
        rows = [
            (f"127.0.0.1:{port}", 200),
            ("127.0.0.1", 200),
            (f"localhost:{port}", 200),
            ("localhost", 200),
            (f"{socket.gethostname()}:{port}", 200),
            (socket.gethostname(), 200),
            (f"evil.example:{port}", 421),
            ("evil.example", 421),
            (f"localhost.evil.example:{port}", 421),
            (f"{socket.gethostname()}.evil.example", 421),
            (f"203.0.113.5:{port}", 421),
            ("[2001:db8::1]", 421),
            ("127.0.0.1:99999", 421),
            ("", 400),
        ]
        for host, status in rows:
            with self.subTest(host):
                got, _, body = self.request(server, "/", host=host)
                self.assertEqual(got, status, body)
                if status != 200:
                    self.assertNotIn(b"<script", body)
        with self.subTest("a WebSocket with a foreign Host"):
            websocket = websocket_module()
            with self.assertRaises(websocket.WebSocketBadStatusException) as refused:
                self.websocket(server, host=f"evil.example:{port}")
            self.assertEqual(refused.exception.status_code, 421)

    def test_origin_at_upgrade(self):
        websocket = websocket_module()
        _, server = self.page()
        port = server.web_port
        rows = [
            ("missing", None, 403),
            ("another site", "http://evil.example", 403),
            ("another port", f"http://127.0.0.1:{port + 1 if port < 65535 else 1}", 403),
            ("another scheme", f"https://127.0.0.1:{port}", 403),
            ("the host without its port", "http://127.0.0.1", 403),
            ("a file", "null", 403),
            ("its own page", f"http://127.0.0.1:{port}", 101),
        ]
        for name, origin, status in rows:
            with self.subTest(name):
                if status == 101:
                    page = self.websocket(server, origin=origin)
                    self.assertEqual(self.next_of(page, "hello")["type"], "hello")
                    continue
                with self.assertRaises(websocket.WebSocketBadStatusException) as refused:
                    self.websocket(server, origin=origin or "", suppress_origin=origin is None)
                self.assertEqual(refused.exception.status_code, status)

    def test_bounds(self):
        server = self.serve(self.device(), "--max-clients", "8", web=True)
        rows = [
            ("a header of 7 KiB", [("X-Filler", "x" * 7 * 1024)], None, 200),
            ("a header over 8 KiB", [("X-Filler", "x" * 9 * 1024)], None, 431),
            ("a body of 60 KiB", [], b"x" * 60 * 1024, 200),
            ("a body over 64 KiB", [], b"x" * 65 * 1024, 413),
        ]
        for name, headers, body, status in rows:
            with self.subTest(name):
                try:
                    got, _, _ = self.request(server, "/", headers=headers, body=body)
                except (BrokenPipeError, ConnectionResetError) as error:
                    self.fail(f"no answer: {error}")
                self.assertEqual(got, status)
        messages = [
            # name, what the page sends, close code (None: the connection stays)
            ("a message of 60 KiB", json.dumps({"type": "scpi", "id": 1, "text": "*IDN?" + " " * 60 * 1024}), None),
            ("a message over 64 KiB", json.dumps({"type": "scpi", "id": 1, "text": " " * 65 * 1024}), TOO_BIG),
            ("not JSON", "DIG:DATA #H00FF", POLICY),
            ("JSON but no object", "[1,2]", POLICY),
            ("an unknown type", json.dumps({"type": "fetch", "id": 1, "text": "*IDN?"}), POLICY),
            ("no id", json.dumps({"type": "scpi", "text": "*IDN?"}), POLICY),
            ("binary", b"\x00\x01", POLICY),
        ]
        for name, message, code in messages:
            with self.subTest(name):
                page = self.websocket(server)
                self.next_of(page, "hello")
                if isinstance(message, bytes):
                    page.send_binary(message)
                else:
                    page.send(message)
                if code is None:
                    self.assertEqual(self.next_of(page, "reply")["text"].split(",")[0], "OstrelTest")
                else:
                    self.assertEqual(self.close_code(page), code)
        with self.subTest("the server goes on"):
            self.assertEqual(self.raw(server).query("*IDN?").split(",")[0], "OstrelTest")

    def test_hello_and_state(self):
        device, server = self.page(inputs="00FF 1234")
        page = self.websocket(server)
        hello = self.next_of(page, "hello")
        self.assertEqual(hello["identity"], dict(zip(("manufacturer", "model", "serial", "firmware"),
                                                     self.raw(server).query("*IDN?").split(","))))
        self.assertEqual(hello["host"], socket.gethostname())
        self.assertEqual(hello["addresses"], ["127.0.0.1"])
        self.assertEqual(hello["resources"], [
            {"transport": "raw", "resource": f"TCPIP::127.0.0.1::{server.port}::SOCKET"},
            {"transport": "web", "resource": f"http://127.0.0.1:{server.web_port}/"}])
        state = self.next_of(page, "state")
        self.assertEqual(state, {"type": "state", "inputs": [0x00FF, 0x1234], "outputs": [0, 0], "lock": "",
                                 "acquisition": "idle"})
        # The lamps follow the inputs as the control file changes them; only
        # changes are sent.
        for inputs in [(0x8001, 0x0000), (0x0000, 0xFFFF), (0x00FF, 0x1234)]:
            with self.subTest(f"inputs {inputs[0]:04X} {inputs[1]:04X}"):
                device.set_control(f"inputs={inputs[0]:04X} {inputs[1]:04X}\n")
                state = self.next_of(page, "state")
                self.assertEqual(state["inputs"], list(inputs))
        with self.subTest("nothing sent while nothing changes"):
            websocket = websocket_module()
            page.settimeout(0.3)
            with self.assertRaises(websocket.WebSocketTimeoutException):
                page.recv()
        with self.subTest("the device read only while a page is open"):
            reads = len(device.reads())
            time.sleep(0.1)
            self.assertGreater(len(device.reads()), reads)
            page.close()
            server.expect(r"^Web page from 127\.0\.0\.1:\d+ closed\.$")
            reads = len(device.reads())
            time.sleep(0.3)
            self.assertEqual(len(device.reads()), reads)

    def test_writes_and_lines(self):
        # Each command from the page runs in its own session and reaches the
        # device; the state follows.
        device, server = self.page()
        page = self.websocket(server)
        rows = [
            # command, reply, the write logged, outputs after
            ("DIG:DATA #H00FF,(@1)", "", "00FF 0000", [0x00FF, 0]),
            ("SOUR:DIG:DATA #H1234,(@2)", "", "00FF 1234", [0x00FF, 0x1234]),
            ("DIG:DATA:BIT 1,W0_8", "", "01FF 1234", [0x01FF, 0x1234]),
            ("DIG:DATA:BIT 0,W1_2;:FORM:DIG HEX;:SOUR:DIG:DATA?", "#H01FF,#H1230", "01FF 1230", [0x01FF, 0x1230]),
        ]
        for number, (command, reply, write, outputs) in enumerate(rows, 1):
            with self.subTest(command):
                answer = self.scpi(page, command, number)
                self.assertEqual((answer["text"], answer["errors"]), (reply, []))
                self.assertEqual([line for line in device.calls() if line.startswith("DIO_WriteAll")][-1],
                                 f"DIO_WriteAll 0 {write} -> 0")
                self.state_where(page, lambda state: state["outputs"] == outputs)
        with self.subTest("an error comes with its command and stays queued"):
            answer = self.scpi(page, "DIG:DATA:BIT 1,W2_0", 10)
            self.assertEqual(answer["text"], "")
            self.assertEqual(len(answer["errors"]), 1)
            self.assertEqual(self.scpi(page, "SYST:ERR?", 11)["text"], answer["errors"][0])

    def test_lock_of_another_client(self):
        device, server = self.page()
        page = self.websocket(server)
        other = self.raw(server)
        self.assertEqual(other.query("SYST:LOCK:REQ?"), "1")
        owner = other.query("SYST:LOCK:OWN?").strip('"')
        self.state_where(page, lambda state: state["lock"] == owner)
        answer = self.scpi(page, "DIG:DATA #H00FF,(@1)")
        self.assertEqual(answer["errors"], [LOCKED])
        self.assertFalse([line for line in device.calls() if line.startswith("DIO_WriteAll")])
        # Freed, the page takes the lock itself and writes.
        other.send("SYST:LOCK:REL\n")
        self.state_where(page, lambda state: state["lock"] == "")
        answer = self.scpi(page, "SYST:LOCK:REQ?;:DIG:DATA #H00FF,(@1)", 2)
        self.assertEqual((answer["text"], answer["errors"]), ("1", []))
        self.assertEqual(other.query("DIG:DATA 5;:SYST:ERR?"), LOCKED)

    def test_selftest_with_a_stuck_line(self):
        rows = [
            ({}, "0", []),
            ({"stuck_low": "0008 0000"}, "1", ['103,"w0_3 stuck low"']),
        ]
        for settings, verdict, errors in rows:
            with self.subTest(str(settings)):
                _, server = self.page(**settings)
                page = self.websocket(server)
                answer = self.scpi(page, "*TST?", wait=WAIT)
                self.assertEqual((answer["text"], answer["errors"]), (verdict, errors))

    def test_acquisition_and_downloads(self):
        device, server = self.page(inputs="counter")
        page = self.websocket(server)
        answer = self.scpi(page, "ACQ:POIN 200;:SAMP:TIM 0.001;:TRIG:SOUR IMM;:INIT;:ACQ:POIN?", 1)
        self.assertEqual((answer["text"], answer["errors"]), ("200", []))
        self.assertEqual(self.scpi(page, "*OPC?", 2, wait=WAIT)["text"], "1")
        self.state_where(page, lambda state: state["acquisition"] == "done")
        words = [int(w) for w in self.scpi(page, "FETC?", 3)["text"].split(",")]
        times = [int(t) for t in self.scpi(page, "FETC:TIM?", 4)["text"].split(",")]
        samples = [(time_us, (f"{low:04X}", f"{high:04X}"))
                   for time_us, low, high in zip(times, words[0::2], words[1::2])]
        self.assertEqual(len(samples), 200)
        with self.subTest("the page's state reads left the sampling alone"):
            # Each sample is one read of the counter: consecutive, none lost,
            # none read between them for the page.
            counts = [low + (high << 16) for low, high in zip(words[0::2], words[1::2])]
            self.assertEqual(counts, list(range(counts[0], counts[0] + 200)))
        with self.subTest("CSV"):
            status, headers, body = self.request(server, "/acquisition.csv")
            self.assertEqual((status, headers["content-type"]), (200, "text/csv; charset=utf-8"))
            self.assertEqual(headers["content-disposition"], 'attachment; filename="acquisition.csv"')
            lines = body.decode().splitlines()
            self.assertEqual(lines[0], "time_us,word0,word1")
            self.assertEqual(lines[1:], [f"{t},{w0},{w1}" for t, (w0, w1) in samples])
        with self.subTest("VCD read by sigrok-cli"):
            status, headers, body = self.request(server, "/acquisition.vcd")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-disposition"], 'attachment; filename="acquisition.vcd"')
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "acquisition.vcd")
                with open(path, "wb") as f:
                    f.write(body)
                _, rows = sigrok_words(path)
            # One row a microsecond from the first sample: each sample's words
            # at its time, from its first to its last.
            first = samples[0][0]
            for time_us, levels in samples:
                self.assertEqual(rows[time_us - first], levels, f"at {time_us} us")

    def test_a_command_that_waits(self):
        # *OPC? waits for an acquisition that waits for its bus trigger. The
        # page's socket is read all the while: what it sends meanwhile runs
        # after it, in order, and a page that goes is let go at once, with the
        # lock it held. A download meanwhile is refused, not cut short.
        device, server = self.page()
        raw = self.raw(server)
        page = self.websocket(server)
        self.assertEqual(self.scpi(page, "TRIG:SOUR BUS;:ACQ:POIN 5;:INIT", 1)["errors"], [])
        for number, text in [(2, "*OPC?"), (3, "ACQ:COUN?"), (4, "SYST:VERS?")]:
            page.send(json.dumps({"type": "scpi", "id": number, "text": text}))
        with self.subTest("a download while the acquisition runs"):
            status, _, body = self.request(server, "/acquisition.csv")
            self.assertEqual((status, body), (409, b"An acquisition is running: download it once it is done (*OPC?).\n"))
        with self.subTest("commands sent meanwhile run after it, in order"):
            self.assertEqual(raw.query("*TRG;:SYST:ERR?"), '0,"No error"')
            replies = [self.next_of(page, "reply", wait=WAIT) for _ in range(3)]
            self.assertEqual([(r["id"], r["text"]) for r in replies], [(2, "1"), (3, "5"), (4, "1999.0")])
        with self.subTest("a page that goes while its command waits"):
            self.assertEqual(self.scpi(page, "SYST:LOCK:REQ?;:ACQ:POIN 5;:INIT", 5)["text"], "1")
            page.send(json.dumps({"type": "scpi", "id": 6, "text": "*OPC?"}))
            time.sleep(0.2)  # *OPC? taken up and waiting
            page.close()
            server.expect(r"^Web page from 127\.0\.0\.1:\d+ closed\.$")
            # Its lock went with it: another client may write.
            self.assertEqual(raw.query("DIG:DATA 1;:SYST:ERR?"), '0,"No error"')
        with self.subTest("more commands than are held while one waits"):
            page = self.websocket(server)
            self.assertEqual(self.scpi(page, "ABOR;:TRIG:SOUR BUS;:ACQ:POIN 5;:INIT", 7)["errors"], [])
            page.send(json.dumps({"type": "scpi", "id": 8, "text": "*OPC?"}))
            for number in range(9, 9 + 65):
                page.send(json.dumps({"type": "scpi", "id": number, "text": "SYST:VERS?"}))
            self.assertEqual(self.close_code(page), POLICY)
            raw.query("ABOR;*OPC?")

    def test_pages_bounded(self):
        # --max-clients pages at once; one closed, its place is free again.
        websocket = websocket_module()
        server = self.serve(self.device(), "--max-clients", "1", web=True)
        first = self.websocket(server)
        self.next_of(first, "hello")
        server.expect(r"^Web page from 127\.0\.0\.1:\d+ opened\.$")
        with self.assertRaises(websocket.WebSocketBadStatusException) as refused:
            self.websocket(server)
        self.assertEqual(refused.exception.status_code, 503)
        server.expect(r"^Web page from 127\.0\.0\.1:\d+ refused: 1 pages already\.$")
        first.close()
        server.expect(r"^Web page from 127\.0\.0\.1:\d+ closed\.$")
        self.assertEqual(self.next_of(self.websocket(server), "hello")["type"], "hello")
