"""What the web page's benchmarks share: serve on the simulated device with its
web page on free ports of 127.0.0.1 (no VXI-11, no HiSLIP), the simulator's
control file, serve's log kept as it comes, and the figures' arithmetic."""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time


def cpu_seconds(pid):
    """User + system CPU time of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Serve:
    """`ostreltest-cli serve` of the build in `bin` on the simulated device
    (under `emulator`, a command such as tests/win32/wine/run PREFIX win64,
    the Windows build's ostreltest-cli.exe),
    its inputs set by a control file of its own; raw_port and web_port once it
    listens; log, serve's standard error, line by line, read as it comes so
    that the pipe never fills."""

    def __init__(self, bin_dir, inputs="0000 0000", emulator=()):
        self.folder = tempfile.mkdtemp(prefix="web-bench-")
        self.control = os.path.join(self.folder, "device.control")
        self.set_inputs(inputs)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_")}
        env["KAVROSIM_CONTROL"] = self.control
        self.program = os.path.join(bin_dir, "ostreltest-cli" + (".exe" if emulator else ""))
        self.emulator = list(emulator)
        self.process = subprocess.Popen(self.emulator + [self.program, "serve", "--listen", "127.0.0.1:0",
                                                         "--no-vxi11", "--no-hislip", "--web-port", "0"],
                                        cwd=bin_dir, env=env, stderr=subprocess.PIPE, text=True)
        self.log = []
        self.raw_port = self.web_port = None
        ready = threading.Event()

        def read():
            for line in self.process.stderr:
                self.log.append(line.rstrip("\n"))
                if found := re.match(r"Listening on 127\.0\.0\.1:(\d+)\.", line):
                    self.raw_port = int(found.group(1))
                if found := re.match(r"Web page at http://127\.0\.0\.1:(\d+)/\.", line):
                    self.web_port = int(found.group(1))
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(120 if emulator else 30) or self.web_port is None:
            self.close()
            raise SystemExit("serve did not start:\n" + "\n".join(self.log))
        self.pid = self._program_pid()

    def _program_pid(self):
        """The Linux process the program runs in: the one started, or under an
        emulator (Wine's loader becomes the program's process) the one started
        or a descendant whose command line names the program."""
        if not self.emulator:
            return self.process.pid
        name = os.path.basename(self.program)
        children = {}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except OSError:
                pass  # ended meanwhile
        found = [self.process.pid]
        for pid in found:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0].decode(errors="replace").replace("\\", "/").endswith(name):
                        return pid
            except OSError:
                pass
            found += children.get(pid, [])
        raise SystemExit(f"no process of {name} under {self.process.pid}")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.web_port}/"

    def set_inputs(self, inputs):
        """Replaces the control file at once (a rename), as a person changing the
        simulated inputs would; the simulator sees it at its next read.
        Answers the wall-clock time of the rename, in ms since the epoch."""
        with open(self.control + ".new", "w") as f:
            f.write(f"inputs={inputs}\n")
        written = time.time() * 1000
        os.replace(self.control + ".new", self.control)
        return written

    def close(self):
        if self.process.poll() is None:
            # Under Wine the program takes Ctrl-C (SIGINT) as its stop, not the wrapper's SIGTERM.
            try:
                if self.emulator and getattr(self, "pid", None):
                    os.kill(self.pid, signal.SIGINT)
                else:
                    self.process.terminate()
            except ProcessLookupError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
