"""ONC RPC and VXI-11 from the client's side, written here from the protocols'
public descriptions and nothing else, so that the server is checked against an
independent reading of them: XDR encoding, TCP record marking, call and reply
messages, the portmapper (program 100000 version 2) and VXI-11's core, abort
and interrupt channels. The hostile rows of vxi11.py need what no ready-made
client sends: records cut short, lengths that lie, unknown programs.
"""
import itertools
import socket
import struct
import threading

from . import netns

# Message types, reply states, accepted and rejected states of a reply.
CALL, REPLY = 0, 1
MSG_ACCEPTED, MSG_DENIED = 0, 1
SUCCESS, PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR = range(6)
RPC_MISMATCH, AUTH_ERROR = 0, 1
LAST_FRAGMENT = 0x80000000

PORTMAPPER, PORTMAPPER_VERSION, PORTMAPPER_PORT = 100000, 2, 111
PMAP_NULL, PMAP_SET, PMAP_UNSET, PMAP_GETPORT, PMAP_DUMP = range(5)
IPPROTO_TCP, IPPROTO_UDP = 6, 17

DEVICE_CORE, DEVICE_ASYNC, DEVICE_INTR = 0x0607AF, 0x0607B0, 0x0607B1
# Core procedures
CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DEVICE_READSTB, DEVICE_TRIGGER, DEVICE_CLEAR = 10, 11, 12, 13, 14, 15
DEVICE_REMOTE, DEVICE_LOCAL, DEVICE_LOCK, DEVICE_UNLOCK, DEVICE_ENABLE_SRQ = 16, 17, 18, 19, 20
DEVICE_DOCMD, DESTROY_LINK, CREATE_INTR_CHAN, DESTROY_INTR_CHAN = 22, 23, 25, 26
DEVICE_ABORT = 1  # on the abort channel
DEVICE_INTR_SRQ = 30  # on the interrupt channel, called by the instrument
# Flags of write, read, lock and the generic calls
WAITLOCK, END, TERMCHRSET = 0x01, 0x08, 0x80
# Reasons a read ends
REQCNT, CHR, END_REASON = 1, 2, 4
# Error codes
NO_ERROR, SYNTAX_ERROR, DEVICE_NOT_ACCESSIBLE, INVALID_LINK, PARAMETER_ERROR = 0, 1, 3, 4, 5
OPERATION_NOT_SUPPORTED, OUT_OF_RESOURCES, DEVICE_LOCKED, NO_LOCK_HELD = 8, 9, 11, 12
IO_TIMEOUT, IO_ERROR, ABORT = 15, 17, 23


class Packer:
    """XDR encoding: big-endian 4-byte units, opaque data and strings padded to a
    multiple of four."""

    def __init__(self):
        self.parts = []

    def uint(self, value):
        self.parts.append(struct.pack(">I", value & 0xFFFFFFFF))
        return self

    def int(self, value):
        self.parts.append(struct.pack(">i", value))
        return self

    def bool(self, value):
        return self.uint(1 if value else 0)

    def opaque(self, data, length=None):
        """Variable-length opaque data, its length given first (as `length`
        when a row lies about it)."""
        data = data.encode() if isinstance(data, str) else data
        self.uint(len(data) if length is None else length)
        self.parts.append(data + b"\0" * (-len(data) % 4))
        return self

    string = opaque

    def raw(self, data):
        self.parts.append(data)
        return self

    def bytes(self):
        return b"".join(self.parts)


class Unpacker:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, count):
        if self.at + count > len(self.data):
            raise ValueError(f"XDR data ends at {len(self.data)} bytes, {self.at + count} needed: {self.data[:64]!r}")
        part = self.data[self.at:self.at + count]
        self.at += count
        return part

    def uint(self):
        return struct.unpack(">I", self.take(4))[0]

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def bool(self):
        value = self.uint()
        if value not in (0, 1):
            raise ValueError(f"an XDR bool of {value}")
        return bool(value)

    def opaque(self):
        length = self.uint()
        data = self.take(length)
        self.take(-length % 4)
        return data

    def done(self):
        if self.at != len(self.data):
            raise ValueError(f"{len(self.data) - self.at} bytes after the reply's last field")


def record(message, fragment=None):
    """A record as TCP carries it: fragments each behind a 4-byte mark (the
    high bit on the last), of `fragment` bytes at most (one fragment unless told)."""
    size = fragment or max(1, len(message))
    pieces = [message[i:i + size] for i in range(0, len(message), size)] or [b""]
    return b"".join(struct.pack(">I", len(p) | (LAST_FRAGMENT if i == len(pieces) - 1 else 0)) + p
                    for i, p in enumerate(pieces))


def call_message(xid, program, version, procedure, arguments=b"", rpc_version=2):
    """A call with no credentials (AUTH_NONE, flavour 0, for both the
    credentials and the verifier)."""
    return (Packer().uint(xid).uint(CALL).uint(rpc_version).uint(program).uint(version).uint(procedure)
            .uint(0).opaque(b"").uint(0).opaque(b"").raw(arguments).bytes())


class Reply:
    """A reply message, parsed: `stat` is ('accepted', accept_stat) or
    ('denied', reject_stat); `mismatch` the (low, high) versions of a
    mismatch; `body` an Unpacker over the results of a successful call."""

    def __init__(self, data):
        u = Unpacker(data)
        self.xid = u.uint()
        kind = u.uint()
        if kind != REPLY:
            raise ValueError(f"message type {kind}, not a reply")
        self.mismatch = None
        if u.uint() == MSG_ACCEPTED:
            u.uint()
            u.opaque()  # the verifier
            state = u.uint()
            self.stat = ("accepted", state)
            if state == PROG_MISMATCH:
                self.mismatch = (u.uint(), u.uint())
        else:
            state = u.uint()
            self.stat = ("denied", state)
            if state == RPC_MISMATCH:
                self.mismatch = (u.uint(), u.uint())
            else:
                self.auth_stat = u.uint()
        self.body = u

    def results(self):
        if self.stat != ("accepted", SUCCESS):
            raise RpcError(self)
        return self.body


class RpcError(AssertionError):
    def __init__(self, reply):
        super().__init__(f"RPC call {reply.xid} not successful: {reply.stat}, mismatch {reply.mismatch}")
        self.reply = reply


class Closed(AssertionError):
    """The server closed the connection (or reset it)."""


class Connection:
    """An RPC client over one TCP connection: calls and their replies in order,
    every wait bounded by `timeout` seconds."""

    xids = itertools.count(0x51D0000)

    def __init__(self, port, host="127.0.0.1", timeout=10, sock=None):
        """A connection to the port, or over the socket given (one accepted)."""
        if port == PORTMAPPER_PORT and sock is None:
            netns.require_loopback_only("a call to port 111")
        self.sock = sock or socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.pending = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _recv_exactly(self, count, wait):
        self.sock.settimeout(wait)
        while len(self.pending) < count:
            try:
                chunk = self.sock.recv(max(65536, count - len(self.pending)))
            except ConnectionResetError:
                chunk = b""
            except (TimeoutError, socket.timeout):
                from .serve import NoReply
                raise NoReply(f"no complete record within {wait} s; had {len(self.pending)} bytes") from None
            if not chunk:
                raise Closed(f"closed by the server with {len(self.pending)} bytes of a record")
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def receive_record(self, wait=None):
        """The next whole record, its fragments joined."""
        message = b""
        while True:
            mark = struct.unpack(">I", self._recv_exactly(4, wait or self.timeout))[0]
            message += self._recv_exactly(mark & ~LAST_FRAGMENT, wait or self.timeout)
            if mark & LAST_FRAGMENT:
                return message

    def call(self, program, version, procedure, arguments=b"", wait=None, fragment=None, rpc_version=2):
        """Sends a call and gives its reply (a Reply), checking it answers this call."""
        xid = next(self.xids)
        self.send(record(call_message(xid, program, version, procedure, arguments, rpc_version), fragment))
        reply = Reply(self.receive_record(wait))
        if reply.xid != xid:
            raise AssertionError(f"a reply to call {reply.xid}, not to {xid}")
        return reply

    def closed_by_server(self, wait=None):
        """Whether the server closes the connection within `wait` seconds,
        whatever it sends first."""
        self.sock.settimeout(wait or self.timeout)
        try:
            while self.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass
        except (TimeoutError, socket.timeout):
            return False
        return True


def udp_call(port, program, version, procedure, arguments=b"", host="127.0.0.1", timeout=5):
    """One call over UDP (a datagram, no record mark) and its reply."""
    netns.require_loopback_only("a datagram to the portmapper")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        xid = next(Connection.xids)
        s.sendto(call_message(xid, program, version, procedure, arguments), (host, port))
        reply = Reply(s.recvfrom(65536)[0])
        if reply.xid != xid:
            raise AssertionError(f"a reply to call {reply.xid}, not to {xid}")
        return reply


def mapping(program, version, protocol, port):
    return Packer().uint(program).uint(version).uint(protocol).uint(port).bytes()


def getport(connection_or_port, program, version, protocol=IPPROTO_TCP):
    """The portmapper's port for the program (0: none), over TCP (a Connection) or UDP (a port)."""
    arguments = mapping(program, version, protocol, 0)
    if isinstance(connection_or_port, Connection):
        reply = connection_or_port.call(PORTMAPPER, PORTMAPPER_VERSION, PMAP_GETPORT, arguments)
    else:
        reply = udp_call(connection_or_port, PORTMAPPER, PORTMAPPER_VERSION, PMAP_GETPORT, arguments)
    body = reply.results()
    port = body.uint()
    body.done()
    return port


def dump(connection):
    """Every mapping the portmapper holds, as (program, version, protocol, port)."""
    body = connection.call(PORTMAPPER, PORTMAPPER_VERSION, PMAP_DUMP).results()
    found = []
    while body.bool():
        found.append((body.uint(), body.uint(), body.uint(), body.uint()))
    body.done()
    return found


class Link:
    """A VXI-11 link over a core-channel connection: each method a procedure,
    giving its results as a tuple (error first)."""

    def __init__(self, connection, lid, abort_port, max_recv_size):
        self.connection, self.lid, self.abort_port, self.max_recv_size = connection, lid, abort_port, max_recv_size

    def write(self, data, flags=END, io_timeout=10000, lock_timeout=0):
        body = self.connection.call(DEVICE_CORE, 1, DEVICE_WRITE, Packer().int(self.lid).uint(io_timeout)
                                    .uint(lock_timeout).int(flags).opaque(data).bytes()).results()
        return body.int(), body.uint()

    def read(self, size=1 << 20, io_timeout=10000, lock_timeout=0, flags=0, term=0, wait=None):
        body = self.connection.call(DEVICE_CORE, 1, DEVICE_READ, Packer().int(self.lid).uint(size).uint(io_timeout)
                                    .uint(lock_timeout).int(flags).int(term).bytes(), wait=wait).results()
        return body.int(), body.int(), body.opaque()

    def query(self, message, wait=None):
        """Writes the message (END set) and reads the whole reply, read after
        read until one ends with END; gives the reply's bytes."""
        error, _ = self.write(message.encode() + b"\n")
        assert error == NO_ERROR, f"device_write of {message!r}: error {error}"
        reply = b""
        while True:
            error, reason, data = self.read(io_timeout=int((wait or 10) * 1000), wait=(wait or 10) + 5)
            assert error == NO_ERROR, f"device_read after {message!r}: error {error}"
            reply += data
            if reason & END_REASON:
                return reply

    def generic(self, procedure, flags=0, lock_timeout=0, io_timeout=10000):
        body = self.connection.call(DEVICE_CORE, 1, procedure, Packer().int(self.lid).int(flags).uint(lock_timeout)
                                    .uint(io_timeout).bytes()).results()
        return (body.int(), body.uint()) if procedure == DEVICE_READSTB else (body.int(),)

    def lock(self, flags=0, lock_timeout=0, wait=None):
        body = self.connection.call(DEVICE_CORE, 1, DEVICE_LOCK, Packer().int(self.lid).int(flags)
                                    .uint(lock_timeout).bytes(), wait=wait).results()
        return body.int()

    def link_call(self, procedure, lid=None):
        """A procedure whose argument is a link: unlock, destroy_link."""
        body = self.connection.call(DEVICE_CORE, 1, procedure,
                                    Packer().int(self.lid if lid is None else lid).bytes()).results()
        return body.int()

    def enable_srq(self, enable, handle=b""):
        body = self.connection.call(DEVICE_CORE, 1, DEVICE_ENABLE_SRQ, Packer().int(self.lid).bool(enable)
                                    .opaque(handle).bytes()).results()
        return body.int()

    def docmd(self, command, data=b""):
        body = self.connection.call(DEVICE_CORE, 1, DEVICE_DOCMD, Packer().int(self.lid).int(0).uint(1000).uint(0)
                                    .int(command).bool(True).int(1).opaque(data).bytes()).results()
        return body.int(), body.opaque()


def create_link(connection, device="inst0", lock_device=False, lock_timeout=0, client_id=1234, wait=None):
    """create_link; gives (error, Link or None)."""
    body = connection.call(DEVICE_CORE, 1, CREATE_LINK, Packer().int(client_id).bool(lock_device)
                           .uint(lock_timeout).string(device).bytes(), wait=wait).results()
    error, lid, abort_port, max_recv_size = body.int(), body.int(), body.uint(), body.uint()
    body.done()
    return error, (Link(connection, lid, abort_port, max_recv_size) if error == NO_ERROR else None)


def create_intr_chan(connection, port, host=0x7F000001, program=DEVICE_INTR, version=1, family=0):
    body = connection.call(DEVICE_CORE, 1, CREATE_INTR_CHAN, Packer().uint(host).uint(port).uint(program)
                           .uint(version).int(family).bytes()).results()
    return body.int()


def destroy_intr_chan(connection):
    return connection.call(DEVICE_CORE, 1, DESTROY_INTR_CHAN).results().int()


def abort(port, lid, host="127.0.0.1", timeout=10):
    """device_abort of a link over a connection of its own to the abort channel."""
    connection = Connection(port, host, timeout)
    try:
        return connection.call(DEVICE_ASYNC, 1, DEVICE_ABORT, Packer().int(lid).bytes()).results().int()
    finally:
        connection.close()


class InterruptServer:
    """The client's interrupt channel: an RPC server on 127.0.0.1 taking the
    instrument's device_intr_srq calls (program DEVICE_INTR, version 1),
    each call's handle put on `handles` (a queue), a void reply sent back."""

    def __init__(self):
        import queue
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.handles = queue.Queue()
        self.calls = []  # (program, version, procedure) of every call
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self.listener.close()

    def _serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        with client:
            reader = Connection(None, sock=client)
            while True:
                try:
                    message = reader.receive_record(wait=3600)
                except Exception:
                    return
                u = Unpacker(message)
                xid, kind, _, program, version, procedure = (u.uint() for _ in range(6))
                u.uint(), u.opaque(), u.uint(), u.opaque()
                self.calls.append((program, version, procedure))
                if kind == CALL and (program, version, procedure) == (DEVICE_INTR, 1, DEVICE_INTR_SRQ):
                    self.handles.put(u.opaque())
                try:
                    client.sendall(record(Packer().uint(xid).uint(REPLY).uint(MSG_ACCEPTED).uint(0).opaque(b"")
                                          .uint(SUCCESS).bytes()))
                except OSError:
                    return
