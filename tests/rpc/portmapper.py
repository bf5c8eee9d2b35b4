"""The portmapper over real sockets (portmapper_check, a Portmapper with the
mapping of VXI-11's core channel, program 395183 version 1 on TCP port 9010),
asked by rpcinfo (Debian's rpcbind package) and by plain sockets, each group
inside a network and mount namespace of its own: nothing it sends leaves that
namespace's loopback, and /run is an empty tmpfs, so that neither the host's
rpcbind nor its local socket is seen.

  own       it serves port 111 itself, over TCP and UDP (unshare -rnm)
  warnings  it cannot bind port 111 and finds no portmapper to register with:
            the warning line (unshare -rnm)
  rpcbind   it registers with Debian's rpcbind running in the namespace, and
            unregisters when stopped (unshare -nm: rpcbind changes to its own
            user and groups, which a user namespace of one mapped user
            refuses, so this group needs root and is skipped without it)

A group that cannot run here (unshare refused) ends with status 77 and one
line saying why.

  python3 portmapper.py --check PORTMAPPER_CHECK GROUP
"""
import argparse
import fcntl
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

SKIPPED = 77
WAIT = 10  # seconds for anything that takes milliseconds alone, on a busy machine
IDLE_MS = 400  # portmapper_check's idle time for TCP connections in these groups
ANSWER_MS = 300  # how long it waits for a portmapper that does not answer
CONNECTIONS = 4

OWN = "Portmapper listening on 127.0.0.1:111 (TCP and UDP)."
REGISTERED = "VXI-11 registered with the portmapper running on this machine."
WARNING = "Warning: VXI-11 clients cannot find the instrument: "
HELP_START = "Run as root, give the program CAP_NET_BIND_SERVICE, or start rpcbind."

ARGS = None


def loopback_up():
    """Brings up the namespace's loopback interface (unshare leaves it down)."""
    s = socket.socket()
    flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, struct.pack("16sH22x", b"lo", 0)))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 0x41))  # SIOCSIFFLAGS: IFF_UP | IFF_RUNNING
    s.close()


# --- ONC RPC by hand -------------------------------------------------------

def call(xid, procedure, args=b"", program=100000, version=2):
    """A call with AUTH_NONE."""
    return struct.pack(">10I", xid, 0, 2, program, version, procedure, 0, 0, 0, 0) + args


def getport(xid, program=0x0607AF, version=1, protocol=6):
    return call(xid, 3, struct.pack(">4I", program, version, protocol, 0))


def record(message):
    return struct.pack(">I", 0x80000000 | len(message)) + message


def success(xid, results):
    """The reply accepted with SUCCESS to `xid`, with its results."""
    return struct.pack(">6I", xid, 1, 0, 0, 0, 0) + results


def read_record(sock):
    """One record from a stream, its fragments joined."""
    message = b""
    while True:
        mark = struct.unpack(">I", read_exactly(sock, 4))[0]
        message += read_exactly(sock, mark & 0x7FFFFFFF)
        if mark & 0x80000000:
            return message


class Closed(AssertionError):
    """The connection ended before a whole record came."""


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise Closed(f"the connection closed after {len(data)} of {size} bytes")
        data += chunk
    return data


def connect(address="127.0.0.1", family=socket.AF_INET):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(WAIT)
    sock.connect((address, 111))
    return sock


def closed_soon(sock):
    """Whether the other side closes the connection within WAIT seconds."""
    sock.settimeout(WAIT)
    try:
        while sock.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


def served_connections():
    """The established TCP connections of port 111's side, from /proc."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":006F") and fields[3] == "01":
                    count += 1
    return count


def rpcinfo(*arguments):
    done = subprocess.run(["rpcinfo", *arguments], capture_output=True, text=True, timeout=WAIT)
    return (done.stdout + done.stderr).strip()


def registrations():
    """rpcinfo's table rows of program 395183: version, netid, address, owner."""
    rows = []
    for line in rpcinfo("127.0.0.1").splitlines():
        fields = line.split()
        if fields and fields[0] == "395183":
            rows.append((fields[1], fields[2], fields[3], fields[-1]))
    return rows


# --- the program -------------------------------------------------------------

class Check:
    """portmapper_check running, its standard error read line by line."""

    def __init__(self, *arguments, prefix=()):
        command = [*prefix, ARGS.check, "--idle-ms", str(IDLE_MS), "--answer-ms", str(ANSWER_MS),
                   "--connections", str(CONNECTIONS), *arguments]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self):
        """The next line of standard error."""
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError(f"no line on standard error within {WAIT} s; seen {self.seen}") from None
        if line is None:
            self.lines.put(None)
            raise AssertionError(f"portmapper_check ended (status {self.process.wait()}); seen {self.seen}")
        self.seen.append(line)
        return line

    def send(self, sig):
        self.process.send_signal(sig)

    def end(self, sig=signal.SIGTERM):
        """Ends it with `sig` and returns the lines it had not shown yet; it
        must end with status 0 (a sanitizer's report would make it fail)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"portmapper_check did not end within {WAIT} s of {sig!r}")
        rest = []
        while (line := self.lines.get(timeout=WAIT)) is not None:
            rest.append(line)
        self.lines.put(None)
        if self.process.returncode != 0:
            raise AssertionError(f"portmapper_check ended with status {self.process.returncode}: {rest}")
        return rest


class Group(unittest.TestCase):
    def start(self, *arguments, prefix=()):
        check = Check(*arguments, prefix=prefix)
        self.addCleanup(check.end)
        return check


# --- own: port 111 served here ---------------------------------------------------

class Own(Group):
    def setUp(self):
        self.check = self.start()
        self.assertEqual(self.check.line(), OWN)

    def test_rpcinfo_reads_the_table_and_calls_the_portmapper(self):
        self.assertEqual([line.split() for line in rpcinfo("-p", "127.0.0.1").splitlines()], [
            ["program", "vers", "proto", "port", "service"],
            ["100000", "2", "tcp", "111", "portmapper"],
            ["100000", "2", "udp", "111", "portmapper"],
            ["395183", "1", "tcp", "9010"],
        ])
        for transport in ("-t", "-u"):
            with self.subTest(transport):
                self.assertEqual(rpcinfo(transport, "127.0.0.1", "100000", "2"),
                                 "program 100000 version 2 ready and waiting")
                self.assertEqual(sorted(rpcinfo(transport, "127.0.0.1", "100000", "3").splitlines()), [
                    "program 100000 version 3 is not available",
                    "rpcinfo: RPC: Program/version mismatch; low version = 2, high version = 2",
                ])

    def test_getport_over_udp_from_loopback_as_lxi_discover_asks(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(WAIT)
            rows = [
                ("VXI-11's core channel", getport(0x1001), success(0x1001, struct.pack(">I", 9010))),
                ("not on UDP", getport(0x1002, protocol=17), success(0x1002, struct.pack(">I", 0))),
                ("another program", call(0x1003, 0, program=0x0607B0), struct.pack(">6I", 0x1003, 1, 0, 0, 0, 1)),
            ]
            for name, datagram, reply in rows:
                with self.subTest(name):
                    sock.sendto(datagram, ("127.0.0.1", 111))
                    self.assertEqual(sock.recv(65536).hex(" ", 4), reply.hex(" ", 4))
            # What is no call gets no reply; the next call is answered.
            sock.sendto(b"\x00\x00\x00\x07\x00\x00\x00\x01", ("127.0.0.1", 111))
            sock.sendto(b"", ("127.0.0.1", 111))
            sock.sendto(getport(0x1004), ("127.0.0.1", 111))
            self.assertEqual(sock.recv(65536), success(0x1004, struct.pack(">I", 9010)))

    def test_records_over_tcp_however_they_are_cut(self):
        both = record(getport(0x2001)) + record(getport(0x2002))
        one_byte_fragments = b"".join(struct.pack(">I", 1) + bytes([b]) for b in getport(0x2003)[:-1])
        one_byte_fragments += struct.pack(">I", 0x80000001) + getport(0x2003)[-1:]
        rows = [
            ("two records in one write", [both], [0x2001, 0x2002]),
            ("a record a byte at a time", [bytes([b]) for b in record(getport(0x2004))], [0x2004]),
            ("one-byte fragments", [one_byte_fragments], [0x2003]),
        ]
        for name, pieces, xids in rows:
            with self.subTest(name), connect() as sock:
                for piece in pieces:
                    sock.sendall(piece)
                for xid in xids:
                    self.assertEqual(read_record(sock), success(xid, struct.pack(">I", 9010)))

    def test_several_connections_at_once_and_no_more_than_the_bound(self):
        socks = [connect() for _ in range(CONNECTIONS)]
        try:
            for round_ in range(3):
                for number, sock in enumerate(socks):
                    xid = 0x3000 + 16 * round_ + number
                    sock.sendall(record(getport(xid)))
                for number, sock in enumerate(socks):
                    xid = 0x3000 + 16 * round_ + number
                    self.assertEqual(read_record(sock), success(xid, struct.pack(">I", 9010)))
            with connect() as extra:
                # Closed as it comes: its call gets no reply, however long it waits.
                try:
                    extra.sendall(record(getport(0x3099)))
                    reply = extra.recv(4096)
                except (BrokenPipeError, ConnectionResetError):
                    reply = b""
                self.assertEqual(reply, b"", "a connection beyond the bound was served")
        finally:
            for sock in socks:
                sock.close()
        # Once they have gone, a new one is served: as soon as the server has
        # seen them go, which on a busy machine may be after the next connects.
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with connect() as sock:
                    sock.sendall(record(getport(0x3100)))
                    self.assertEqual(read_record(sock), success(0x3100, struct.pack(">I", 9010)))
                break
            except (BrokenPipeError, ConnectionResetError, Closed):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_a_connection_that_is_no_onc_rpc_is_dropped(self):
        rows = [
            ("a reply instead of a call", record(success(1, b""))),
            ("an empty record", record(b"")),
            ("a mark past the bound", struct.pack(">I", 0x80100000) + b"x" * 64),
            ("text", b"GET / HTTP/1.0\r\n\r\n"),
        ]
        for name, data in rows:
            with self.subTest(name), connect() as sock:
                sock.sendall(data)
                self.assertTrue(closed_soon(sock), "still open")

    def test_a_connection_idle_or_not_reading_is_dropped(self):
        with self.subTest("silent"), connect() as sock:
            self.assertTrue(closed_soon(sock), "still open")
        with self.subTest("not reading its replies"):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(WAIT)
            sock.connect(("127.0.0.1", 111))
            calls = record(getport(0x4000)) * 1024
            sock.setblocking(False)
            sent = 0
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and sent < 64 << 20:
                try:
                    sent += sock.send(calls)
                except BlockingIOError:
                    break  # the portmapper has stopped reading too
            deadline = time.monotonic() + WAIT
            while served_connections() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(served_connections(), 0, f"still served after {sent} bytes of calls")
            sock.close()

    def test_stop_closes_port_111(self):
        with connect() as open_before:
            self.check.send(signal.SIGUSR1)
            self.assertEqual(self.check.line(), "Stopped.")
            self.assertTrue(closed_soon(open_before), "a connection stayed open")
        with self.assertRaises(ConnectionRefusedError):
            connect()


class OwnOnIpv6(Group):
    def test_the_host_given_is_served(self):
        check = self.start("--host", "::1")
        self.assertEqual(check.line(), "Portmapper listening on [::1]:111 (TCP and UDP).")
        with connect("::1", socket.AF_INET6) as sock:
            sock.sendall(record(getport(0x5001)))
            self.assertEqual(read_record(sock), success(0x5001, struct.pack(">I", 9010)))
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sock:
            sock.settimeout(WAIT)
            sock.sendto(getport(0x5002), ("::1", 111))
            self.assertEqual(sock.recv(65536), success(0x5002, struct.pack(">I", 9010)))
        with self.assertRaises(ConnectionRefusedError):
            connect("127.0.0.1")


# --- warnings: neither served nor registered ---------------------------------------

class Warnings(Group):
    def test_the_line_says_why_and_what_would_help(self):
        no_portmapper = ("no portmapper runs on this machine to register with (/run/rpcbind.sock: No such file or "
                         "directory; 127.0.0.1:111: Connection refused). " + HELP_START)
        rows = [
            ("without CAP_NET_BIND_SERVICE", {"prefix": ["setpriv", "--inh-caps=-net_bind_service",
                                                         "--bounding-set=-net_bind_service"]},
             None, "port 111 on 127.0.0.1 cannot be bound (Permission denied), and " + no_portmapper),
            ("UDP's port 111 held by another program", {}, socket.SOCK_DGRAM,
             "port 111 on 127.0.0.1 cannot be bound (Address already in use), and " + no_portmapper),
            ("TCP's port 111 held by a program that never answers", {}, socket.SOCK_STREAM,
             "port 111 on 127.0.0.1 cannot be bound (Address already in use), and the portmapper running on this "
             f"machine did not take the registration over 127.0.0.1:111 (no answer within {ANSWER_MS} ms). "
             "Run as root, give the program CAP_NET_BIND_SERVICE, or restart rpcbind."),
            ("a host this machine does not have", {"arguments": ["--host", "192.0.2.1"]}, None,
             "port 111 on 192.0.2.1 cannot be bound (Cannot assign requested address), and " + no_portmapper),
        ]
        for name, options, holder_kind, why in rows:
            with self.subTest(name):
                holder = None
                if holder_kind is not None:
                    holder = socket.socket(socket.AF_INET, holder_kind)
                    holder.bind(("127.0.0.1", 111))
                    if holder_kind == socket.SOCK_STREAM:
                        holder.listen()
                try:
                    check = Check(*options.get("arguments", []), prefix=options.get("prefix", ()))
                    try:
                        self.assertEqual(check.line(), WARNING + why)
                    finally:
                        self.assertEqual(check.end(), [])
                    # Nothing of port 111 is left bound.
                    if holder is not None:
                        holder.close()
                        holder = None
                    with self.assertRaises(ConnectionRefusedError):
                        connect()
                finally:
                    if holder is not None:
                        holder.close()


# --- rpcbind: registered with the portmapper running here ---------------------------

class Rpcbind(Group):
    def setUp(self):
        self.rpcbind = subprocess.Popen(["rpcbind", "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_rpcbind)
        deadline = time.monotonic() + WAIT
        while "portmapper" not in rpcinfo("-p", "127.0.0.1"):
            if self.rpcbind.poll() is not None or time.monotonic() > deadline:
                self.fail(f"rpcbind did not start: {self.rpcbind.stderr.read()!r}")
            time.sleep(0.05)

    def stop_rpcbind(self):
        self.rpcbind.terminate()
        self.rpcbind.wait(timeout=WAIT)
        for name in os.listdir("/run/rpcbind"):
            os.remove(os.path.join("/run/rpcbind", name))  # its warm-start files

    def registered_until_stopped(self, owner, prefix=(), stop=signal.SIGUSR1):
        check = self.start(prefix=prefix)
        self.assertEqual(check.line(), REGISTERED)
        self.assertEqual(registrations(), [("1", "tcp", "0.0.0.0.35.50", owner)])
        self.assertIn("395183    1   tcp   9010", rpcinfo("-p", "127.0.0.1"))
        if stop == signal.SIGUSR1:
            check.send(stop)
            self.assertEqual(check.line(), "Stopped.")
        else:
            self.assertEqual(check.end(stop), [])
        self.assertEqual(registrations(), [])

    def test_registered_by_root_over_the_local_socket_and_unregistered(self):
        for stop in (signal.SIGUSR1, signal.SIGTERM, signal.SIGINT):
            with self.subTest(stop.name):
                self.registered_until_stopped("superuser", stop=stop)

    def test_registered_by_a_user_who_cannot_bind_port_111(self):
        nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        self.registered_until_stopped("65534", prefix=nobody)

    def test_registered_over_tcp_where_there_is_no_local_socket(self):
        os.remove("/run/rpcbind.sock")
        self.registered_until_stopped("unknown")

    def test_refused_where_another_server_holds_the_program(self):
        first = Check("--port", "9020")
        self.assertEqual(first.line(), REGISTERED)
        first.process.kill()  # it ends without unregistering
        first.process.wait()
        check = self.start()
        self.assertEqual(check.line(), WARNING + (
            "port 111 on 127.0.0.1 cannot be bound (Address already in use), and the portmapper running on this "
            "machine refused program 395183 version 1 on TCP port 9010: it has another port for that program "
            "(another server, or one that ended without unregistering). Stop that server, or remove its entry "
            "with rpcinfo -d 395183 1 as root."))
        self.assertEqual(registrations(), [("1", "tcp", "0.0.0.0.35.60", "superuser")])  # the first one's, kept
        self.assertEqual(check.end(), [])
        self.assertEqual(registrations(), [("1", "tcp", "0.0.0.0.35.60", "superuser")])


GROUPS = {"own": (Own, OwnOnIpv6), "warnings": (Warnings,), "rpcbind": (Rpcbind,)}


def skip(why):
    print(f"skipped: {why}", file=sys.stderr)
    sys.exit(SKIPPED)


def enter_namespace():
    """Runs this program again inside its namespace: a user namespace too,
    where root is not needed (unshare -rnm), except for rpcbind's group."""
    if ARGS.group == "rpcbind":
        if os.geteuid() != 0:
            skip("rpcbind changes to its own user and groups, which needs root (a user namespace of one mapped "
                 "user refuses setgroups)")
        unshare = ["unshare", "--net", "--mount"]
    else:
        unshare = ["unshare", "--map-root-user", "--net", "--mount"]
    probe = subprocess.run([*unshare, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip(f"{' '.join(unshare)} refused here: {probe.stderr.strip()}")
    command = [*unshare, sys.executable, os.path.abspath(__file__), "--inside", "--check", ARGS.check, ARGS.group]
    os.execvp(command[0], command)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", required=True, help="the portmapper_check program")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("group", choices=sorted(GROUPS))
    ARGS, rest = parser.parse_known_args()
    ARGS.check = os.path.abspath(ARGS.check)
    if not ARGS.inside:
        enter_namespace()
    loopback_up()
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    suite = unittest.TestSuite()
    for group in GROUPS[ARGS.group]:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(group))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
