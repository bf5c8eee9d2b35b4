"""The instrument's web page in a real browser (group web_browser): serve with
its web page on a free port of 127.0.0.1, Debian's Chromium driven by
Playwright (tests/web/driver.mjs under node, playwright-core from
tests/web/package-lock.json), the simulator's control file changing the inputs
and its log the witness of what the page wrote. Under Wine the same Linux
browser opens the Windows program's page.

Without node, Chromium or the installed playwright-core the whole group is
skipped with the reason (scripts/install-deps --tests installs them).

OSTREL_SCREENSHOTS=FOLDER also saves the manual's pictures of the page there
(scripts/screenshot-web).
"""
import http.client
import http.server
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

from .common import ARGS, parse_csv, words_of
from .serve import WAIT, ServeTest, reply_time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WEB = os.path.join(SOURCE, "tests", "web")
WEB_PAGE = re.compile(r"^Web page at (http://\S+/)\.$")
CHROMIUM = os.environ.get("OSTREL_CHROMIUM", "/usr/bin/chromium")
LINE = re.compile(r"w[01]_(\d|1[0-5])")
LOCKED = '-221,"Settings conflict;locked by another connection"'
WRITE = re.compile(r"^(?:\d+ )?DIO_WriteAll \d+ ([0-9A-F]{4}) ([0-9A-F]{4}) -> 0$")


def writes(device):
    """(word 0, word 1) of every write that reached the device, in order."""
    return [m.groups() for m in map(WRITE.match, device.calls() or []) if m]


def long_wait():
    """Milliseconds for what takes long by itself in the browser: a self-test,
    serve started again and the page connecting to it; under Wine WAIT."""
    return (WAIT if ARGS.emulator else 10) * 1000


def node_modules():
    """Where `npm ci` put playwright-core (scripts/install-deps --tests): beside
    the driver, where node's module resolution finds it."""
    folder = os.path.join(WEB, "node_modules")
    return folder if os.path.isfile(os.path.join(folder, "playwright-core", "package.json")) else None


def missing():
    """Why the browser cannot run here, or None."""
    if shutil.which("node") is None:
        return "no node on PATH (Debian's nodejs)"
    version = subprocess.run(["node", "--version"], capture_output=True, text=True, timeout=WAIT).stdout.strip()
    if not re.fullmatch(r"v(\d+)\..*", version) or int(version[1:].split(".")[0]) < 20:
        return f"node {version or '(no version)'} is older than playwright-core's 20"
    if not os.access(CHROMIUM, os.X_OK):
        return f"no Chromium at {CHROMIUM} (Debian's chromium)"
    if node_modules() is None:
        return "playwright-core is not installed in tests/web/node_modules (scripts/install-deps --tests)"
    return None


def sigrok_lines(path):
    """sigrok-cli's reading of a VCD: its channels, and each distinct row's
    input words from the 32 lines alone (the acquisition's trace may mark its
    trigger on a wire of its own)."""
    out = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", path, "-O", "csv"], capture_output=True, text=True,
                         timeout=300, check=True).stdout
    channels = re.search(r"^; Channels \(\d+/\d+\): (.*)$", out, re.M).group(1).split(", ")
    rows = {line for line in out.splitlines()[1:] if not line.startswith(";")}
    rows -= {line for line in rows if not re.fullmatch(r"[01](,[01])*", line)}  # the sample rate's line
    levels = [dict(zip(channels, map(int, row.split(",")))) for row in rows]
    return channels, {words_of({c: v for c, v in row.items() if LINE.fullmatch(c)}, ("w0", "w1")) for row in levels}


class BrowserError(AssertionError):
    """What the browser could not do or did not see in its time."""


class Browser:
    """tests/web/driver.mjs: one request a line, one answer a line, each
    answer waited for a little longer than the operation's own timeout, so a
    driver that hangs fails the row instead of the test hanging."""

    def __init__(self):
        env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1", OSTREL_CHROMIUM=CHROMIUM)
        self.process = subprocess.Popen(["node", os.path.join(WEB, "driver.mjs")], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.answers = queue.Queue()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def __call__(self, op, timeout=None, **request):
        timeout = timeout or reply_time() * 1000
        request.update(op=op, id=self.next_id, timeout=timeout)
        self.next_id += 1
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        try:
            answer = self.answers.get(timeout=timeout / 1000 + WAIT)
        except queue.Empty:
            raise BrowserError(f"the browser did not answer {op} {request} within {timeout / 1000 + WAIT} s")
        if answer is None:
            raise BrowserError(f"the browser ended: {self.process.stderr.read()[-2000:]}")
        if "error" in answer:
            raise BrowserError(f"{op} {request}: {answer['error']}")
        return answer["value"]

    def wait(self, testid, matches, name="main", attr=None, timeout=None):
        """The element's text (or attribute) once it matches the regular expression."""
        try:
            return self("wait", testid=testid, matches=matches, name=name, attr=attr, timeout=timeout)
        except BrowserError as error:
            seen = self("attributes", name=name, selector=f'[data-testid="{testid}"]', attr=attr) if attr else \
                self("texts", name=name, selector=f'[data-testid="{testid}"]')
            raise BrowserError(f"{error}\n{testid} shows {seen}, status line {self.status(name)!r}") from None

    def status(self, name="main"):
        return self("texts", name=name, selector='[data-testid="status"]')

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class OtherOrigin:
    """A second web server on another port of 127.0.0.1 serving one page whose
    script opens the instrument's WebSocket and tries to write 00FF, then
    writes what happened into the page (#outcome)."""

    def __init__(self, ws_url):
        page = f"""<!DOCTYPE html><title>elsewhere</title><p id="outcome" data-testid="outcome">trying</p>
<script>
const outcome = document.getElementById("outcome");
const socket = new WebSocket("{ws_url}");
socket.onopen = () => {{
  outcome.textContent = "opened";
  socket.send(JSON.stringify({{type: "scpi", id: 1, text: "DIG:DATA #H00FF"}}));
}};
socket.onmessage = (event) => {{ outcome.textContent = "answered " + event.data; }};
socket.onerror = () => {{ outcome.textContent = "refused"; }};
socket.onclose = (event) => {{ outcome.textContent += " closed " + event.code; }};
</script>""".encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *arguments):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_port}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class WebBrowser(ServeTest):
    """The page as a person meets it, against the simulated device."""

    @classmethod
    def setUpClass(cls):
        reason = missing()
        if reason:
            raise unittest.SkipTest(reason)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def web(self, **settings):
        """serve with its page, raw socket on, VXI-11 and HiSLIP off; the
        page opened and greeted by the server."""
        device = self.device(**settings)
        server = self.serve(device, web=True)
        server.url = WEB_PAGE.match(server.saw(WEB_PAGE.pattern, wait=WAIT)).group(1)
        server.device = device
        self.browser("open", url=server.url)
        self.browser.wait("connection", "^Connected$", timeout=long_wait())
        self.browser.wait("resources", "TCPIP::")
        return server

    def assertNoPageErrors(self, name="main"):
        self.assertEqual(self.browser("errors", name=name), [])

    def screenshot(self, file, selector):
        """With OSTREL_SCREENSHOTS, the page's elements named by the selector
        saved as a picture for the manual, at a width the manual shows whole."""
        folder = os.environ.get("OSTREL_SCREENSHOTS")
        if folder:
            self.browser("viewport", width=640, height=800)
            self.browser("screenshot", path=os.path.join(folder, file), selector=selector)
            self.browser("viewport", width=1280, height=800)

    def test_welcome_shows_the_identity_and_every_resource_string(self):
        server = self.web()
        raw = self.raw(server)
        manufacturer, model, serial, firmware = raw.query("*IDN?").split(",")
        shown = {field: self.browser("text", testid=field) for field in ("manufacturer", "model", "serial", "firmware")}
        self.assertEqual(shown, {"manufacturer": manufacturer, "model": model, "serial": serial, "firmware": firmware})
        self.assertIn("127.0.0.1", self.browser("text", testid="addresses"))
        self.assertNotEqual(self.browser("text", testid="host").strip(), "")
        # Every interface that the identification names, and no other, with its copy button.
        web = http.client.HTTPConnection("127.0.0.1", server.web_port, timeout=reply_time())
        web.request("GET", "/lxi/identification")
        root = ElementTree.fromstring(web.getresponse().read())
        named = sorted(e.text.strip() for e in root.iter() if e.tag.rsplit("}", 1)[-1] == "InstrumentAddressString")
        shown = sorted(self.browser("texts", selector='[data-testid^="resource-"]'))
        self.assertEqual(shown, named)
        self.assertIn(f"TCPIP::127.0.0.1::{server.port}::SOCKET", shown)
        self.assertIn(server.url, shown)
        # Each copy button copies its own string.
        buttons = self.browser("attributes", selector='[data-testid^="copy-"]', attr="data-testid")
        strings = self.browser("attributes", selector='[data-testid^="resource-"]', attr="data-testid")
        self.assertEqual([b.removeprefix("copy-") for b in buttons], [r.removeprefix("resource-") for r in strings])
        for button, resource in zip(buttons, strings):
            with self.subTest(button=button):
                text = self.browser("text", testid=resource)
                self.browser("click", testid=button)
                self.browser.wait("status", f"^Copied {re.escape(text)}$")
                self.assertEqual(self.browser("clipboard"), text)
        self.assertNoPageErrors()

    def test_lamps_follow_the_inputs(self):
        server = self.web()
        rows = [  # control file's inputs, a line and what its lamp says, the words shown
            ("0008 0000", "w0_3", "high", "0008", "0000"),
            ("0000 8000", "w0_3", "low", "0000", "8000"),
            ("0000 8000", "w1_15", "high", "0000", "8000"),
            ("FFFF 7FFF", "w1_15", "low", "FFFF", "7FFF"),
        ]
        for inputs, line, level, w0, w1 in rows:
            with self.subTest(inputs=inputs, line=line):
                server.device.set_control(f"inputs={inputs}\n")
                self.browser.wait(f"lamp-{line}", f"^{line} {level}$", attr="aria-label")
                self.assertEqual(self.browser.wait("input-w0", f"^{w0}$"), w0)
                self.assertEqual(self.browser("text", testid="input-w1"), w1)
                self.assertEqual(self.browser("attributes", selector=f'[data-testid="lamp-{line}"]',
                                              attr="data-level"), [level])
        if os.environ.get("OSTREL_SCREENSHOTS"):
            server.device.set_control("inputs=00FF 1234\n")  # the words of the window's picture
            self.browser.wait("input-w1", "^1234$")
            self.screenshot("web-page.png", "header, #welcome, #live h2, #live .panel:first-child")
        labels = self.browser("attributes", selector='[data-testid^="lamp-"]', attr="aria-label")
        self.assertEqual(len(labels), 32)
        for label in labels:
            self.assertRegex(label, r"^w[01]_(\d|1[0-5]) (high|low)$")
        self.assertNoPageErrors()

    def test_writes_and_lines_reach_the_device(self):
        server = self.web()
        before = len(writes(server.device))
        self.browser("fill", testid="write-w0-value", value="00ff")
        self.browser("click", testid="write-w0")
        self.browser.wait("output-w0", "^00FF$")
        self.browser.wait("status", "^Word 0 written: 00FF")
        self.assertEqual(writes(server.device)[before:][-1][0], "00FF")
        self.browser("fill", testid="write-w1-value", value="1234")
        self.browser("click", testid="write-w1")
        self.browser.wait("output-w1", "^1234$")
        self.assertEqual(writes(server.device)[-1], ("00FF", "1234"))
        rows = [  # the line's control, the words written then, what the control says
            ("w1_0", ("00FF", "1235"), "true"),
            ("w0_0", ("00FE", "1235"), "false"),
            ("w1_0", ("00FE", "1234"), "false"),
            ("w0_15", ("80FE", "1234"), "true"),
        ]
        for line, words, pressed in rows:
            with self.subTest(line=line):
                self.browser("click", testid=f"line-{line}")
                self.browser.wait(f"line-{line}", f"^{pressed}$", attr="aria-pressed")
                self.assertEqual(writes(server.device)[-1], words)
        for bad in ("XYZ", "10000", ""):
            with self.subTest(bad=bad):
                count = len(writes(server.device))
                self.browser("fill", testid="write-w0-value", value=bad)
                self.browser("click", testid="write-w0")
                self.browser.wait("status", "is no hexadecimal word")
                self.assertEqual(len(writes(server.device)), count)
        self.assertNoPageErrors()

    def test_selftest_names_a_stuck_line(self):
        rows = [  # simulator's settings, the verdict, the faulty lines listed
            ({}, "^Every line good\\.$", []),
            ({"stuck_low": "0008 0000"}, "^1 faulty line:$", ["w0_3 stuck low"]),
            ({"stuck_low": "0008 0000", "stuck_high": "0000 8000"}, "^2 faulty lines:$",
             ["w0_3 stuck low", "w1_15 stuck high"]),
        ]
        for settings, verdict, faults in rows:
            with self.subTest(settings=settings):
                self.web(**settings)
                self.browser("click", testid="selftest-run")
                shown = self.browser.wait("selftest-verdict", r"^(Every line good|\d+ faulty|The self-test did)",
                                          timeout=long_wait())
                self.assertRegex(shown, verdict)
                self.assertEqual(self.browser("texts", selector='[data-testid^="fault-"]'), faults)
                if faults:
                    line = faults[0].split()[0]
                    self.assertEqual(self.browser("texts", selector=f'[data-testid="fault-{line}"]'), [faults[0]])
                    self.screenshot("web-selftest.png", "#selftest")
                self.assertNoPageErrors()

    def test_another_clients_lock_refuses_a_write(self):
        server = self.web()
        raw = self.raw(server)
        self.assertEqual(raw.query("SYST:LOCK:REQ?"), "1")
        owner = raw.query("SYST:LOCK:OWN?").strip('"')
        self.browser.wait("lock", f"^{re.escape(owner)}$")
        count = len(writes(server.device))
        self.browser("fill", testid="write-w0-value", value="00FF")
        self.browser("click", testid="write-w0")
        status = self.browser.wait("status", "refused")
        self.assertIn(LOCKED, status)
        self.browser("click", testid="line-w0_3")
        self.browser.wait("status", r"^DIG:DATA:BIT 1,W0_3 refused: " + re.escape(LOCKED))
        self.assertEqual(len(writes(server.device)), count)
        # More refusals than the error queue holds (64): each still gives its own sentence.
        for value in range(66):
            self.browser("fill", testid="write-w0-value", value=f"{value:04X}")
            self.browser("click", testid="write-w0")
            self.browser.wait("status", f"^SOUR:DIG:DATA #H{value:04X},\\(@1\\) refused: {re.escape(LOCKED)}$")
        self.assertEqual(len(writes(server.device)), count)
        self.browser("fill", testid="write-w0-value", value="00FF")
        raw.send("SYST:LOCK:REL\n")
        self.browser.wait("lock", "^none$")
        self.browser("click", testid="write-w0")
        self.browser.wait("output-w0", "^00FF$")
        self.assertEqual(writes(server.device)[-1][0], "00FF")

    def test_an_acquisition_plotted_and_downloaded(self):
        server = self.web()
        rows = [  # trigger source, points, interval
            ("BUS", 25, "0.002"),    # started by the page's Trigger button
            ("IMM", 40, "1 MS"),
        ]
        for source, points, interval in rows:
            with self.subTest(source=source):
                server.device.set_control("inputs=0005 8001\n")
                self.browser("fill", testid="acq-points", value=str(points))
                self.browser("fill", testid="acq-interval", value=interval)
                self.browser("select", testid="acq-trigger", value=source)
                self.browser("click", testid="acq-start")
                if source == "BUS":
                    self.browser.wait("status", "^Waiting for the trigger")
                    self.browser.wait("acq-state", "^running$")
                    self.browser("click", testid="acq-trigger-now")
                self.browser.wait("acq-plot", f"^{points}$", attr="data-samples", timeout=long_wait())
                self.browser.wait("status", f"^Acquired {points} samples")
                self.browser.wait("acq-state", "^done$")
        for bad, sentence in (("0", "^Points: "), ("1 V", "^Interval: "), ("1;*RST", "^Interval: ")):
            with self.subTest(bad=bad):
                self.browser("fill", testid="acq-points" if bad == "0" else "acq-interval", value=bad)
                self.browser("click", testid="acq-start")
                self.browser.wait("status", sentence)
                self.browser("fill", testid="acq-points", value="40")
                self.browser("fill", testid="acq-interval", value="1 MS")
        folder = tempfile.mkdtemp(prefix="ostrel-web-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        vcd, csv = os.path.join(folder, "a.vcd"), os.path.join(folder, "a.csv")
        self.assertRegex(self.browser("download", testid="download-vcd", path=vcd), r"\.vcd$")
        self.assertRegex(self.browser("download", testid="download-csv", path=csv), r"\.csv$")
        channels, words = sigrok_lines(vcd)
        self.assertEqual(sorted(filter(LINE.fullmatch, channels)),
                         sorted(f"w{w}_{b}" for w in (0, 1) for b in range(16)))
        self.assertEqual(words, {("0005", "8001")})
        with open(csv) as f:
            samples = parse_csv(f.read())
        self.assertEqual([words for _, words in samples], [("0005", "8001")] * 40)
        self.assertNoPageErrors()

    def test_a_page_of_another_origin_cannot_write(self):
        server = self.web()
        count = len(writes(server.device))
        host_port = server.url.removeprefix("http://").rstrip("/")
        other = OtherOrigin(f"ws://{host_port}/ws")
        self.addCleanup(other.close)
        self.browser("open", name="other", url=other.url)
        outcome = self.browser.wait("outcome", "closed", name="other", timeout=long_wait())
        self.assertNotIn("opened", outcome)
        self.assertNotIn("answered", outcome)
        # The instrument's own page, still open, makes a write of its own afterwards: the log is live.
        self.browser("fill", testid="write-w1-value", value="0001")
        self.browser("click", testid="write-w1")
        self.browser.wait("output-w1", "^0001$")
        self.assertEqual(writes(server.device)[count:], [("0000", "0001")])
        self.browser("close", name="other")

    def test_readable_narrow_and_wide_every_control_named(self):
        self.web()
        for width, height in ((1280, 800), (900, 700), (360, 740)):
            with self.subTest(width=width):
                self.assertLessEqual(self.browser("viewport", width=width, height=height), 0)
        self.browser("viewport", width=1280, height=800)
        self.assertEqual(self.browser("unnamed"), [])
        self.assertNoPageErrors()

    def test_the_page_reconnects_saying_so(self):
        server = self.web()
        server.stop()
        self.browser.wait("connection", "^Connection lost.*reconnecting in", timeout=long_wait())
        self.browser("fill", testid="write-w0-value", value="0001")
        self.browser("click", testid="write-w0")
        self.browser.wait("status", "not connected to the instrument")
        # A server on the same port again: the page connects by itself and writes through it.
        self.serve(server.device, web=server.web_port)
        self.browser.wait("connection", "^Connected$", timeout=long_wait())
        self.browser("click", testid="write-w0")
        self.browser.wait("output-w0", "^0001$")
        self.assertEqual(writes(server.device)[-1][0], "0001")
