"""Rows that run in a network namespace of their own: what binds port 111
(the portmapper), broadcasts (lxi discover) or needs fixed ports (VXI-11's
9010) never reaches the machine's own network, and no two rows meet.

Each test of a NamespaceRows class is run again, alone, by a new
`python3 -m cli ... --only NAME` inside `unshare` with only loopback, up; the
namespace has its own process IDs too, so whatever a row leaves running
(serve, rpcbind, Wine's server) ends with it. Where no namespace can be made
here, every such row is skipped with unshare's reason.

- Every namespace has a /run of its own (a tmpfs), where the machine's
  rpcbind socket is not: serve, finding no portmapper in the namespace, must
  not register with the machine's.
- `unshare -rnpf --mount-proc`: as root, or as any user in a user namespace
  of its own, mapped to root there.
- As root only, without a user namespace (`unshare -npf --mount-proc`): the
  rows marked as_root, which run Debian's rpcbind or avahi-daemon. They give
  their own users (_rpc, avahi) root's place or their runtime folder, which
  a user namespace made by a user without root refuses: only one user and
  one group are mapped there and setgroups() is denied.
- Under Wine, a Windows program's sockets are made by Wine's server for the
  prefix, in that server's network namespace, not the program's: a server kept
  running outside (the console prefix's, tests/win32/wine/run --keep-server)
  would open them on the machine's network. So these rows run in a prefix of
  their own whose server no other test keeps (tests/cli/CMakeLists.txt), made
  before the first row, and each row's program starts that server inside the
  row's namespace; it is ended (--end-server) when the row ends.

A command (a benchmark, a check by hand) runs so too:

    PYTHONPATH=tests python3 -m cli.netns [--as-root] [--or-as-is] COMMAND...

With --or-as-is a command that opens no socket of its own (a suite of bytes
in memory, a fuzz target) runs as it is where no namespace can be made,
saying so, rather than not at all.
"""
import os
import shutil
import socket
import subprocess
import sys
import unittest

from .common import ARGS

# The namespace's first process: brings up lo (unshare leaves it down),
# mounts a tmpfs on /run (a system call, not mount(8), which would write to
# the machine's /run before the tmpfs is there), runs the
# command, then the one after --then (if any) to end what it left, and exits
# with the command's status. As process 1 of its namespace it ends every
# process left in it when it exits. Signals that stop it are passed on.
NAMESPACE_INIT = """import ctypes, fcntl, os, signal, socket, struct, subprocess, sys
s = socket.socket()
flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, struct.pack("16sH22x", b"lo", 0)))[1]  # SIOCGIFFLAGS
fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 0x41))  # SIOCSIFFLAGS: IFF_UP | IFF_RUNNING
s.close()
argv = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
if libc.mount(b"tmpfs", b"/run", b"tmpfs", 0, b"mode=0755") != 0:
    sys.exit("cannot mount a tmpfs on /run: " + os.strerror(ctypes.get_errno()))
then = []
if "--then" in argv:
    at = argv.index("--then")
    argv, then = argv[:at], argv[at + 1:]
child = subprocess.Popen(argv)
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(sig, lambda number, frame: child.send_signal(number))
status = child.wait()
if then:
    subprocess.run(then, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
sys.exit(status if status >= 0 else 128 - status)
"""
SKIPPED = 77  # the status of a row run alone that was skipped, its reason on standard error's last line


def unshare(as_root=False):
    """The unshare command line for a namespace of its own (see above); the
    namespace ends with unshare, however unshare ends."""
    common = ["--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    return ["unshare", *common] if as_root else ["unshare", "--map-root-user", *common]


def end_with_parent():
    """For preexec_fn: this process is killed when the one that started it
    ends (a suite stopped by its timeout), and with it its namespace."""
    import ctypes
    ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def command(argv, as_root=False, then=()):
    """The command line that runs argv in a namespace of its own, then `then`."""
    return unshare(as_root) + [sys.executable, "-c", NAMESPACE_INIT] + list(argv) + (["--then", *then] if then else [])


_refusals = {}


def refusal(as_root=False):
    """Why no namespace of that kind can be made here; None when one can."""
    if as_root not in _refusals:
        reason = None
        if as_root and os.geteuid() != 0:
            reason = ("rpcbind and avahi-daemon need a /run of their own and hand it or root's place to their users "
                      "(_rpc, avahi), which only root can arrange (a user namespace of a user without root maps one "
                      "user and denies setgroups())")
        elif not shutil.which("unshare"):
            reason = "no unshare command (util-linux)"
        else:
            try:
                result = subprocess.run(command(["true"], as_root), capture_output=True, text=True, timeout=60)
                if result.returncode != 0:
                    reason = f"{' '.join(unshare(as_root))} refused: {result.stderr.strip()}"
            except subprocess.TimeoutExpired:
                reason = "unshare did not end within 60 s"
        _refusals[as_root] = reason
    return _refusals[as_root]


def makes_namespace(prefix):
    """Whether a command prefix runs what follows it in a namespace of its own
    (command() above)."""
    return list(prefix[:1]) == ["unshare"] and "--net" in prefix


def inside():
    """Whether this process is a row run alone in its namespace."""
    return os.environ.get("OSTREL_NETNS") == "1"


def require_loopback_only(what):
    """Fails unless this process's network namespace has no interface but
    lo: what binds or asks port 111, or sends a datagram, runs only where
    nothing can leave loopback."""
    others = sorted(name for _, name in socket.if_nameindex() if name != "lo")
    if others:
        raise AssertionError(f"{what} runs only in a network namespace of its own with lo alone, "
                             f"not beside {', '.join(others)}")


def as_root(method):
    """Marks a row that runs as root without a user namespace (rpcbind)."""
    method.as_root = True
    return method


def wine_server_command(action):
    """The emulator's command that starts (--keep-server) or ends (--end-server)
    Wine's server for the prefix; None without an emulator."""
    return ARGS.emulator + [action] if ARGS.emulator else None


class NamespaceRows(unittest.TestCase):
    """Each test runs alone in a namespace of its own (see above)."""

    # Seconds a row may take, all in, before it is ended and fails.
    ROW_TIME = 300

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if ARGS.emulator and not inside():
            # The prefix is made here, once, so that no row spends its time on it;
            # its server is ended at once so that each row starts its own.
            for action in ("--keep-server", "--end-server"):
                subprocess.run(wine_server_command(action), stdin=subprocess.DEVNULL, timeout=300, check=True)

    def run(self, result=None):
        if not inside():
            setattr(self, self._testMethodName, self._in_namespace)
        return super().run(result)

    def _in_namespace(self):
        name = f"{type(self).__name__}.{self._testMethodName}"
        root = getattr(getattr(type(self), self._testMethodName), "as_root", False)
        reason = refusal(root)
        if reason:
            self.skipTest(f"no network namespace: {reason}")
        # The suite's own command line again (the package, its options and
        # groups), --only picking this row.
        argv = [sys.executable, "-m", "cli", *sys.argv[1:], "--only", name]
        env = {**os.environ, "OSTREL_NETNS": "1"}
        process = subprocess.Popen(command(argv, root, then=wine_server_command("--end-server") or ()),
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True, preexec_fn=end_with_parent)
        try:
            output, _ = process.communicate(timeout=self.ROW_TIME)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            output, _ = process.communicate()
            self.fail(f"{name} did not end within {self.ROW_TIME} s in its namespace; it printed:\n{output}")
        if process.returncode == SKIPPED:
            self.skipTest(output.strip().splitlines()[-1].removeprefix("skipped: "))
        if process.returncode != 0:
            self.fail(f"{name} failed in its namespace (status {process.returncode}):\n{output}")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    root = arguments[:1] == ["--as-root"]
    arguments = arguments[root:]
    as_is = arguments[:1] == ["--or-as-is"]
    arguments = arguments[as_is:]
    if not arguments:
        sys.exit("usage: python3 -m cli.netns [--as-root] [--or-as-is] COMMAND...")
    why = refusal(root)
    if why and not as_is:
        sys.exit(f"no network namespace: {why}")
    if why:
        print(f"no network namespace ({why}): {arguments[0]} runs as it is", file=sys.stderr)
        os.execvp(arguments[0], arguments)
    os.execvp("unshare", command(arguments, root))
