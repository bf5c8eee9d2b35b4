"""What the web page's benchmarks share: serve on the simulated device with its
web page on free ports of 127.0.0.1 (no VXI-11, no HiSLIP), the simulator's
control file, serve's log kept as it comes, and the figures' arithmetic."""
import os
import re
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
    """`ostreltest-cli serve` of the build in `bin` on the simulated device,
    its inputs set by a control file of its own; raw_port and web_port once it
    listens; log, serve's standard error, line by line, read as it comes so
    that the pipe never fills."""

    def __init__(self, bin_dir, inputs="0000 0000"):
        self.folder = tempfile.mkdtemp(prefix="web-bench-")
        self.control = os.path.join(self.folder, "device.control")
        self.set_inputs(inputs)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVROSIM_")}
        env["KAVROSIM_CONTROL"] = self.control
        self.process = subprocess.Popen([os.path.join(bin_dir, "ostreltest-cli"), "serve", "--listen", "127.0.0.1:0",
                                         "--no-vxi11", "--no-hislip", "--web-port", "0"],
                                        cwd=bin_dir, env=env, stderr=subprocess.PIPE, text=True)
        self.pid = self.process.pid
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
        if not ready.wait(30) or self.web_port is None:
            self.close()
            raise SystemExit("serve did not start:\n" + "\n".join(self.log))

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
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
