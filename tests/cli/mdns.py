"""serve found on the network by mDNS / DNS-SD, as labs find instruments:
through Avahi, with `avahi-browse` and `lxi discover --mdns` (lxi-tools).

mdns: each row in a network namespace of its own (netns.py) with lo alone,
multicast on, where the row starts a system D-Bus of its own (its socket in
the row's folder, named by DBUS_SYSTEM_BUS_ADDRESS, which serve, the daemon
and the clients all read) and an avahi-daemon of its own on lo, with no
service of the machine's. What each transport on or off advertises, the
TXT record, --mdns-name, a second and third serve renamed on the conflict,
the services withdrawn when serve stops, serve without a daemon (one line,
and it serves) and with a daemon that restarts under it; the options'
errors. The rows with a daemon run as root without a user namespace
(netns.as_root): avahi-daemon hands its runtime folder to its own user
(avahi), which a user namespace of one mapped user cannot. Nothing here ever multicasts outside a namespace: the rig refuses to
start beside any interface but lo.

Under Wine the program's Windows side has no DnsServiceRegister (Wine's
dnsapi.dll lacks it): one row checks that serve says so in one line and
serves; the others are skipped with that reason.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from . import netns
from .common import ARGS
from .serve import WAIT, NoReply, ServeTest, stop_signals

ADVERTISED = r'Advertised as "(.*)" by mDNS\.'
RENAMED = r'mDNS: the name "(.*)" is taken; advertised as "(.*)"\.'
NO_DAEMON = r"mDNS: no Avahi daemon \((.+)\); not advertised\."
GONE = r"mDNS: the Avahi daemon has gone.*; advertised again when it is back\."
NO_DNS_SERVICE = (r"mDNS: no DnsServiceRegister in dnsapi\.dll \(Windows 10 1809 or later has it\); "
                  r"not advertised\.")
WINE = "Wine's dnsapi.dll has no DnsServiceRegister: serve advertises nothing there"
# Seconds for a line of mDNS: the daemon probes a name for 750 ms before it
# is advertised, and starts within a second or two.
MDNS_WAIT = 10
TXT = ["txtvers=1", "Manufacturer=OstrelTest", "Model=KavroUSB", "SerialNumber=0", "FirmwareVersion=1.0.0"]

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""
# lo alone, IPv4 alone, and nothing of the machine's published: only what
# serve registers is there to be found.
AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-domain=no
publish-addresses=yes
publish-aaaa-on-ipv4=no
"""


def unescape(name):
    """An instance name as avahi-browse -p writes it (\\032 for a space, \\. for a dot)."""
    raw = re.sub(rb"\\(\d{3})", lambda m: bytes([int(m.group(1))]), name.encode("latin-1", "surrogateescape"))
    return re.sub(rb"\\(.)", rb"\1", raw).decode("utf-8")


class Rig:
    """A system bus and an Avahi daemon of the row's own, in its namespace."""

    def __init__(self, test):
        netns.require_loopback_only("mDNS (the Avahi daemon, serve's advertising, avahi-browse)")
        for program in ("ip", "dbus-daemon", "avahi-daemon", "avahi-browse"):
            if not shutil.which(program):
                test.skipTest(f"no {program} (scripts/install-deps --tests installs it)")
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True, timeout=WAIT)
        self.test = test
        self.folder = tempfile.mkdtemp(prefix="mdns-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.bus = os.path.join(self.folder, "bus")
        self.bus_pid = None
        self.daemon = None
        # What serve, the daemon and the clients read (serve's environment is
        # this process's, with the device's settings).
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={self.bus}"
        self.avahi_config = os.path.join(self.folder, "avahi-daemon.conf")
        with open(self.avahi_config, "w") as f:
            f.write(AVAHI_CONFIG)
        test.addCleanup(self.end)

    def start_bus(self):
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.bus))
        result = subprocess.run(["dbus-daemon", f"--config-file={config}", "--fork", "--print-pid"],
                                capture_output=True, text=True, timeout=WAIT, check=True)
        self.bus_pid = int(result.stdout.split()[0])

    def start_daemon(self):
        """avahi-daemon on the row's bus, waited for until it answers there.
        It runs in the foreground, a child of the row's, its log in the row's
        folder: the row knows its process and shows its log when it fails."""
        self.daemon_log = open(os.path.join(self.folder, "avahi-daemon.log"), "w+")
        self.daemon = subprocess.Popen(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                        "--file", self.avahi_config], stdin=subprocess.DEVNULL,
                                       stdout=self.daemon_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while subprocess.run(["avahi-browse", "-pt", "_ostrel-none._tcp"], capture_output=True,
                             timeout=WAIT).returncode != 0:
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                self.daemon_log.seek(0)
                raise NoReply(f"avahi-daemon did not answer on the row's bus within {WAIT} s: {self.daemon_log.read()}")
            time.sleep(0.1)

    def stop_daemon(self):
        if self.daemon is None:
            return
        self.daemon.terminate()
        try:
            self.daemon.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            raise NoReply(f"avahi-daemon did not stop within {WAIT} s") from None
        finally:
            self.daemon = None
            self.daemon_log.close()

    def start(self):
        self.start_bus()
        self.start_daemon()
        return self

    def end(self):
        self.stop_daemon()
        if self.bus_pid:
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.bus_pid = None
        os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)

    def browse(self):
        """Every service the daemon knows, resolved, by its type as advertised
        (-k: no "Web Site" for _http._tcp): {(name, type): (interface,
        protocol, address, port, TXT strings)}."""
        result = subprocess.run(["avahi-browse", "-rptk", "-a"], capture_output=True, text=True, timeout=WAIT,
                                errors="surrogateescape")
        self.test.assertEqual(result.returncode, 0, result.stderr)
        found = {}
        for line in result.stdout.splitlines():
            fields = line.split(";")
            if fields[0] != "=":
                continue
            interface, protocol, name, kind, _, _, address, port, txt = fields[1:10]
            found[(unescape(name), kind)] = (interface, protocol, address, int(port), re.findall(r'"([^"]*)"', txt))
        return found


def host():
    return socket.gethostname().split(".")[0]


class Mdns(netns.NamespaceRows, ServeTest):
    def setUp(self):
        super().setUp()
        if ARGS.emulator and self._testMethodName != "test_wine_has_no_dns_service_register":
            self.skipTest(WINE)

    def rig(self):
        return Rig(self)

    def advertised(self, *arguments, **settings):
        """serve with mDNS on, once it says it is advertised."""
        server = self.serve(None, *arguments, mdns=True, **settings)
        line = server.expect(r"Advertised as .*|mDNS: .*", wait=MDNS_WAIT)
        self.assertRegex(line, f"^({ADVERTISED}|{RENAMED})$")
        return server

    def assertServesSayingOnce(self, line):
        """serve with mDNS on that cannot advertise: it answers *IDN?, ends
        with status 0, and says so in one line that matches `line`."""
        server = self.serve(None, mdns=True)
        client = self.raw(server)
        self.assertEqual(client.query("*IDN?"), "OstrelTest,KavroUSB,0,1.0.0")
        client.close()
        self.assertEqual(server.stop(), 0)
        server.rest()
        mdns = [seen for seen in server.seen if "mDNS" in seen]
        self.assertEqual(len(mdns), 1, mdns)
        self.assertRegex(mdns[0], "^" + line + "$")

    def services(self, rig, name):
        """What avahi-browse finds of the instance: {type: (interface, protocol, address, port, TXT)}."""
        return {kind: found for (instance, kind), found in rig.browse().items() if instance == name}

    def withdrawn(self, rig, name):
        """Whether avahi-browse finds nothing of the instance within WAIT s:
        the daemon drops a record a second after its goodbye (RFC 6762's
        TTL 0), whereas a record never withdrawn stays for its TTL (75 minutes
        for the PTR record)."""
        deadline = time.monotonic() + WAIT
        while self.services(rig, name):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    @netns.as_root
    def test_each_transport_advertises_its_service(self):
        rig = self.rig().start()
        rows = [
            # the transports, the name given (None: the default one), the services advertised
            ("the raw socket alone", {}, None, ["_scpi-raw._tcp"]),
            ("with VXI-11", {"vxi11": True}, "VXI-11 too", ["_scpi-raw._tcp", "_vxi-11._tcp"]),
            ("with HiSLIP", {"hislip": True}, "HiSLIP too", ["_scpi-raw._tcp", "_hislip._tcp"]),
            ("all three", {"vxi11": True, "hislip": True}, None, ["_scpi-raw._tcp", "_vxi-11._tcp", "_hislip._tcp"]),
            # the web page: an LXI instrument's, and a web site at its root
            ("with the web page", {"web": True}, "Web page too", ["_scpi-raw._tcp", "_lxi._tcp", "_http._tcp"]),
        ]
        for row, transports, given, kinds in rows:
            with self.subTest(row):
                # Each row's serve is stopped before the next; one with the
                # same name comes once avahi-browse no longer finds it.
                name = given or f"KavroUSB 0 on {host()}"
                server = self.advertised(*(["--mdns-name", given] if given else []), **transports)
                self.assertEqual(server.saw(ADVERTISED + "|" + RENAMED), f'Advertised as "{name}" by mDNS.')
                ports = {"_scpi-raw._tcp": server.port, "_vxi-11._tcp": server.vxi11_port,
                         "_hislip._tcp": server.hislip_port, "_lxi._tcp": server.web_port,
                         "_http._tcp": server.web_port}
                txt = {"_http._tcp": TXT + ["path=/"]}
                self.assertEqual(self.services(rig, name),
                                 {kind: ("lo", "IPv4", "127.0.0.1", ports[kind], txt.get(kind, TXT)) for kind in kinds})
                self.assertEqual(server.stop(), 0)
                if not given:
                    self.assertTrue(self.withdrawn(rig, name))

    @netns.as_root
    def test_on_the_interfaces_of_the_listen_address(self):
        # The namespace has lo alone: every address here is on it, and what
        # avahi-browse finds is on lo whichever way serve chose it.
        rig = self.rig().start()
        rows = [
            # --listen, the name
            ("127.0.0.1:0", "on 127.0.0.1"),
            ("127.0.0.2:0", "on 127.0.0.2"),  # loopback's other addresses are lo's too
            ("0.0.0.0:0", "on every interface"),
        ]
        for listen, name in rows:
            with self.subTest(listen):
                server = self.advertised("--mdns-name", name, listen=listen)
                self.assertEqual(self.services(rig, name),
                                 {"_scpi-raw._tcp": ("lo", "IPv4", "127.0.0.1", server.port, TXT)})
                self.assertEqual(server.stop(), 0)

    @netns.as_root
    def test_names_of_its_own(self):
        rig = self.rig().start()
        rows = [
            ("plain words", "Bench DIO"),
            ("dots, a hash and UTF-8", "Prüfstand 3.1 #A"),
            ("63 bytes, the most", "n" * 63),
        ]
        for row, name in rows:
            with self.subTest(row):
                server = self.advertised("--mdns-name", name)
                self.assertEqual(server.saw(ADVERTISED + "|" + RENAMED), f'Advertised as "{name}" by mDNS.')
                self.assertEqual(set(self.services(rig, name)), {"_scpi-raw._tcp"})
                self.assertEqual(server.stop(), 0)

    @netns.as_root
    def test_found_by_lxi_discover(self):
        if not shutil.which("lxi"):
            self.skipTest("no lxi (lxi-tools; scripts/install-deps --tests installs it)")
        self.rig().start()
        server = self.advertised("--mdns-name", "Bench DIO", vxi11=True, hislip=True, web=True)
        result = subprocess.run(["lxi", "discover", "--mdns", "-t", "3"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        # It browses the LXI types (the web page as _lxi._tcp), not _http._tcp.
        found = re.findall(r'Found "(.*)" on address (\S+)\n\s+(\S+) service on port (\d+)', result.stdout)
        self.assertEqual(sorted(found), sorted([
            ("Bench DIO", "127.0.0.1", "hislip", str(server.hislip_port)),
            ("Bench DIO", "127.0.0.1", "lxi", str(server.web_port)),
            ("Bench DIO", "127.0.0.1", "scpi-raw", str(server.port)),
            ("Bench DIO", "127.0.0.1", "vxi-11", str(server.vxi11_port)),
        ]), result.stdout)

    @netns.as_root
    def test_a_name_taken_is_renamed(self):
        rig = self.rig().start()
        servers = []
        rows = [
            # the line each serve says, the name it is advertised under
            ('Advertised as "Bench DIO" by mDNS.', "Bench DIO"),
            ('mDNS: the name "Bench DIO" is taken; advertised as "Bench DIO #2".', "Bench DIO #2"),
            ('mDNS: the name "Bench DIO" is taken; advertised as "Bench DIO #3".', "Bench DIO #3"),
        ]
        for line, name in rows:
            with self.subTest(name):
                server = self.advertised("--mdns-name", "Bench DIO")
                self.assertEqual(server.saw(ADVERTISED + "|" + RENAMED), line)
                servers.append((name, server))
        found = rig.browse()
        self.assertEqual({name: found[(name, "_scpi-raw._tcp")][3] for name, _ in servers},
                         {name: server.port for name, server in servers})

    @netns.as_root
    def test_withdrawn_when_serve_stops(self):
        rig = self.rig().start()
        staying = self.advertised("--mdns-name", "Staying")
        for sig in stop_signals():
            with self.subTest(sig.name):
                server = self.advertised("--mdns-name", "Leaving", hislip=True)
                self.assertEqual(set(self.services(rig, "Leaving")), {"_scpi-raw._tcp", "_hislip._tcp"})
                self.assertEqual(server.stop(sig), 0)
                self.assertTrue(self.withdrawn(rig, "Leaving"), self.services(rig, "Leaving"))
                self.assertEqual(set(self.services(rig, "Staying")), {"_scpi-raw._tcp"})
        self.assertEqual(staying.stop(), 0)

    def test_without_a_daemon_serve_serves(self):
        rows = [
            # what the row's system has; serve's one line of mDNS
            ("no system bus", False, r"mDNS: no Avahi daemon \(.+\); not advertised\."),
            ("a bus without the daemon", True, r"mDNS: no Avahi daemon \(Daemon not running\); not advertised\."),
        ]
        for row, bus, line in rows:
            with self.subTest(row):
                rig = self.rig()
                if bus:
                    rig.start_bus()
                self.assertServesSayingOnce(line)
                rig.end()

    @netns.as_root
    def test_a_daemon_that_comes_goes_and_comes_back(self):
        rig = self.rig()
        rig.start_bus()
        server = self.serve(None, "--mdns-name", "Bench DIO", mdns=True)
        server.expect(NO_DAEMON, wait=MDNS_WAIT)
        client = self.raw(server)
        steps = [
            # what happens to the daemon, serve's line, whether avahi-browse finds it
            ("the daemon starts", rig.start_daemon, ADVERTISED, True),
            ("the daemon stops", rig.stop_daemon, GONE, False),
            ("the daemon starts again", rig.start_daemon, ADVERTISED, True),
        ]
        for step, change, line, found in steps:
            with self.subTest(step):
                change()
                server.expect(line, wait=MDNS_WAIT)
                self.assertEqual(client.query("*IDN?"), "OstrelTest,KavroUSB,0,1.0.0")
                if found:
                    self.assertEqual(self.services(rig, "Bench DIO")["_scpi-raw._tcp"][3], server.port)
        self.assertEqual(server.stop(), 0)

    def test_wine_has_no_dns_service_register(self):
        if not ARGS.emulator:
            self.skipTest("for the Windows program under Wine")
        netns.require_loopback_only("serve with mDNS on")
        self.assertServesSayingOnce(NO_DNS_SERVICE)
        self.skipTest(WINE)

    def test_option_errors(self):
        rows = [
            ("an empty name", ["--mdns-name", ""], "--mdns-name: an mDNS name cannot be empty"),
            ("64 bytes", ["--mdns-name", "n" * 64], "--mdns-name: an mDNS name has at most 63 bytes, this one 64"),
            ("a control character", ["--mdns-name", "a\tb"], "--mdns-name: an mDNS name cannot hold control characters"),
            ("with --no-mdns", ["--no-mdns", "--mdns-name", "x"], "--no-mdns excludes --mdns-name"),
        ]
        for row, arguments, message in rows:
            with self.subTest(row):
                # A usage error ends serve at once; one that serves instead is
                # ended a few seconds on.
                result = self.device().run("serve", "--no-vxi11", "--no-hislip", "--listen", "127.0.0.1:0",
                                           *arguments, timeout=5)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertEqual(result.stderr.splitlines()[0], message)
