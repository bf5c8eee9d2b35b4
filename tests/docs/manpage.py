#!/usr/bin/python3
"""Every example of the manual page works when copied from the rendered page.

The page is rendered as a reader sees it (man -l), and again as groff renders
it where '-', "'" and '`' are typographic characters (groff 1.23 and later:
1.22 maps them to ASCII on UTF-8 terminals, which hides a missing \\-, \\(aq or
\\(ga). An example is what the page marks with .EX/.EE, in any section; a .nf
block is an unmarked example and is refused. Each example, as rendered, must
be the same both ways and plain ASCII, the shell must take it as written
(bash -n), and it must run: in a folder of its own, with the ostreltest-cli
given and the simulated KavroUSB.dll beside it first on PATH, within a time
limit, every process it started stopped at its end.

An example is a script, or a session: lines beginning with "$ " are commands
(a line ending in a backslash goes on), and the lines under a command are its
output (standard output and error as a terminal shows them), compared line by
line. In expected output a number with decimals matches any with as many
decimals (times), an integer opening a CSV line matches any integer (time_us),
and a line "..." matches any lines. A script's output is compared only where
the page says so.

Comment lines ".\\" check: ..." between the previous example and this one's .EX
say what the simulated device gives (docs/tests.md lists them):
    status N          its exit status (default 0)
    output TEXT       one line of its expected output (a script's)
    env NAME=VALUE    an environment variable for it (KAVROSIM_INPUTS=counter)
    interrupt S       it runs until interrupted: Ctrl-C (SIGINT to its process
                      group) after S seconds, then it must end with its status
    timeout S         it must end within S seconds (default 30)
    server            it needs "ostreltest-cli serve" running on 127.0.0.1:5025
    skip REASON       it is not run (said so)
Without them, an example that runs "ostreltest-cli serve" in the foreground,
"watch" without --count or --duration, or "play --repeat 0" is taken to run
until interrupted (after 3 s), and one that talks to the instrument (5025,
TCPIP::, lxi scpi, ostreltest-cli scpi) without starting serve is given one.

The check runs in a network namespace of its own where it can make one (as
root, or in a user namespace), so port 5025 is free and nothing leaves
loopback; elsewhere an example that needs the port is skipped when another
program holds it, and said so.

    manpage.py --cli PROGRAM PAGE    check the page's examples (--show-output:
                                     and print what each one printed)
    manpage.py --cli PROGRAM --self-test    the checker against pages made for it
"""

import argparse
import ctypes
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

PORT = 5025
MARK = "@@ostrel_example@@"
DEFAULT_TIMEOUT = 30
DEFAULT_INTERRUPT = 3
GRACE = 5
# groff's own rendering of these characters, which 1.22 undoes for UTF-8
# terminals (an-old.tmac) and 1.23 no longer does.
TYPOGRAPHIC = ".char - \\[hy]\n.char ' \\[cq]\n.char ` \\[oq]\n"
# Desktop viewers an example opens a file in: here the file must open in
# libsigrok's VCD reader, as it does in PulseView; nothing is shown.
VIEWERS = {
    "pulseview": 'sigrok-cli "$@" --show | grep -q "^Channels: [1-9]"',
    "gtkwave": 'sigrok-cli -I vcd -i "$1" --show | grep -q "^Channels: [1-9]"',
}
RUNS_UNTIL_INTERRUPTED = [
    re.compile(r"ostreltest-cli serve(?![^\n&]*&)"),
    re.compile(r"ostreltest-cli watch(?![^\n]*--(?:count|duration))"),
    re.compile(r"ostreltest-cli play[^\n]*--repeat 0\b"),
]
TALKS_TO_INSTRUMENT = re.compile(r"\b5025\b|TCPIP::|\blxi scpi\b|ostreltest-cli scpi\b")
STARTS_SERVER = re.compile(r"ostreltest-cli serve\b")


class Example:
    def __init__(self, number, line, title):
        self.number = number
        self.line = line
        self.title = title
        self.text = []
        self.status = 0
        self.output = None
        self.env = {}
        self.interrupt = None
        self.timeout = DEFAULT_TIMEOUT
        self.server = False
        self.skip = None
        self.problems = []

    @property
    def name(self):
        return f"example {self.number} (line {self.line}: {self.title})"


def parse_source(source):
    """The page's examples from its source: where each .EX is, its check
    comments, and the problems of the markup itself."""
    examples, problems = [], []
    pending = []
    inside = None
    for number, line in enumerate(source.splitlines(), 1):
        if re.match(r"^[.']\s*nf\b", line):
            problems.append(f"line {number}: a .nf block: mark an example with .EX and .EE")
        elif re.match(r"^\.\s*EX\b", line):
            if inside:
                problems.append(f"line {number}: .EX inside the example of line {inside.line}")
            inside = Example(len(examples) + 1, number, "")
            for directive in pending:
                apply(inside, directive, problems)
            pending = []
            examples.append(inside)
        elif re.match(r"^\.\s*EE\b", line):
            if not inside:
                problems.append(f"line {number}: .EE without .EX")
            inside = None
        else:
            match = re.match(r'^\.\\"\s*check:\s*(.*)$', line)
            if match:
                if inside:
                    problems.append(f"line {number}: a check comment inside an example")
                pending.append((number, match.group(1).strip()))
    if inside:
        problems.append(f"line {inside.line}: .EX without .EE")
    if pending:
        problems.append(f"line {pending[0][0]}: a check comment after the last example")
    return examples, problems


def apply(example, directive, problems):
    number, text = directive
    key, _, value = text.partition(" ")
    value = value.strip()
    try:
        if key == "status":
            example.status = int(value)
        elif key == "output":
            example.output = (example.output or []) + [value]
        elif key == "env":
            name, _, setting = value.partition("=")
            example.env[name] = setting
        elif key == "interrupt":
            example.interrupt = float(value)
        elif key == "timeout":
            example.timeout = float(value)
        elif key == "server" and not value:
            example.server = True
        elif key == "skip" and value:
            example.skip = value
        else:
            raise ValueError
    except ValueError:
        problems.append(f"line {number}: not a check comment this checker knows: {text!r}")


def marked(source, typographic):
    """The page with a marker line at the start of every example, and with
    groff's typographic characters if asked for."""
    lines = []
    for line in source.splitlines():
        lines.append(line)
        if re.match(r"^\.\s*EX\b", line):
            lines.append(MARK)
        if typographic and re.match(r"^\.\s*TH\b", line):
            lines.append(TYPOGRAPHIC.rstrip("\n"))
    return "\n".join(lines) + "\n"


def render(page_text, how):
    """The rendered page as plain text: with man -l, or with groff."""
    with tempfile.NamedTemporaryFile("w", suffix=".1", encoding="utf-8") as page:
        page.write(page_text)
        page.flush()
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        env.pop("MANPAGER", None)
        env.pop("PAGER", None)
        if how == "man":
            command = ["man", "-l", page.name]
        else:
            command = ["sh", "-c", 'groff -man -Tutf8 -rLL=80n "$1" | col -b -x', "-", page.name]
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command[:2])} failed: {result.stderr.strip()}")
    return result.stdout.expandtabs()


def rendered_examples(text):
    """Each example as rendered (its lines without the page's indent), with the
    paragraph before it."""
    lines = text.splitlines()
    found = []
    for index, line in enumerate(lines):
        if line.strip() != MARK:
            continue
        indent = len(line) - len(line.lstrip())
        block = []
        for following in lines[index + 1:]:
            if following.strip() == "" or len(following) - len(following.lstrip()) < indent:
                break
            block.append(following[indent:].rstrip())
        before = index - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        paragraph = []
        margin = len(lines[before]) - len(lines[before].lstrip()) if before >= 0 else 0
        while (before >= 0 and lines[before].strip() and lines[before].strip() != MARK
               and len(lines[before]) - len(lines[before].lstrip()) == margin):
            paragraph.insert(0, lines[before].strip())
            before -= 1
        found.append((block, " ".join(paragraph)))
    return found


def title_of(paragraph):
    words = re.sub(r"\s+", " ", paragraph).rstrip(":")
    return words if len(words) <= 60 else words[:57].rsplit(" ", 1)[0] + "..."


def session_of(lines):
    """[(command, expected output lines)] of a session, or None for a script."""
    if not lines or not lines[0].startswith("$ "):
        return None
    session = []
    going_on = False
    for line in lines:
        if going_on:
            session[-1][0].append(line)
        elif line.startswith("$ ") or line == "$":
            session.append(([line[2:]], []))
        else:
            session[-1][1].append(line)
            continue
        going_on = line.endswith("\\")
    return [("\n".join(command), output) for command, output in session]


def shape(expected):
    """A pattern of an expected output line: times by their shape."""
    pattern = ""
    for index, part in enumerate(re.split(r"(\d+\.\d+|^\d+(?=,))", expected)):
        if index % 2 == 0:
            pattern += re.escape(part)
        elif "." in part:
            pattern += r"\d+\.\d{%d}" % len(part.split(".")[1])
        else:
            pattern += r"\d+"
    return re.compile(pattern + r"\Z")


def matches(expected, got):
    """Whether the lines got match the expected lines ("..." for any lines)."""
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[start:]) for start in range(len(got) + 1))
    return bool(got) and bool(shape(expected[0]).match(got[0])) and matches(expected[1:], got[1:])


def syntax_error(script):
    result = subprocess.run(["bash", "-n"], input=script, capture_output=True, text=True, timeout=10)
    if result.returncode == 0:
        return None
    return result.stderr.strip().replace("bash: ", "", 1)


def group_members(group):
    """The live processes of a process group, as (pid, name)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)
            name = fields[0].split("(", 1)[1]
            state, _, pgrp = fields[1].split()[:3]
        except (OSError, IndexError, ValueError):
            continue
        if int(pgrp) == group and state != "Z":
            members.append((int(entry), name))
    return members


def stop_group(group, problems, what):
    """Ends what is left of a process group: SIGTERM (background jobs of a
    script ignore SIGINT), then SIGKILL after a grace; a group that needed
    SIGKILL is a problem."""
    left = group_members(group)
    if not left:
        return
    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + GRACE
    while group_members(group) and time.monotonic() < deadline:
        time.sleep(0.05)
    still = group_members(group)
    if still:
        problems.append(f"{what} left running and not ended by SIGTERM within {GRACE} s: "
                        + ", ".join(f"{name} ({pid})" for pid, name in still))
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Runner:
    """Runs examples in folders of their own, with the program on PATH."""

    def __init__(self, cli, work, private_network):
        self.work = work
        self.private_network = private_network
        self.bin = os.path.join(work, "bin")
        os.makedirs(self.bin)
        for source in (cli, os.path.join(os.path.dirname(cli), "KavroUSB.dll")):
            shutil.copy2(source, self.bin)
        self.cli = os.path.join(self.bin, os.path.basename(cli))
        for viewer, body in VIEWERS.items():
            path = os.path.join(self.bin, viewer)
            with open(path, "w") as script:
                script.write(f"#!/bin/sh\n# {viewer} stands in here: the file must open in libsigrok.\n{body}\n")
            os.chmod(path, 0o755)

    def environment(self, example, folder):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("KAVROSIM_", "PYTHON", "VIRTUAL_ENV")) and k != "LD_LIBRARY_PATH"}
        env.update(PATH=f"{self.bin}:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", HOME=folder, LC_ALL="C.UTF-8")
        env.update(example.env)
        return env

    def port_free(self):
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", PORT))
            except OSError:
                return False
        return True

    def start_server(self, example, folder, env):
        log = open(os.path.join(folder, "serve.log"), "w+")
        # VXI-11, HiSLIP and the web page too in a namespace of its own; outside
        # one, only the raw socket: their ports are fixed and VXI-11's portmapper
        # binds port 111.
        command = [self.cli, "serve"] + ([] if self.private_network else ["--no-vxi11", "--no-hislip", "--no-web"])
        server = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if server.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return server, log
            except OSError:
                time.sleep(0.05)
        server.kill()
        server.wait()
        log.seek(0)
        example.problems.append(f"the server it needs did not listen on 127.0.0.1:{PORT}: {log.read().strip()}")
        log.close()
        return None, None

    def stop_server(self, example, server, log):
        server.send_signal(signal.SIGINT)
        try:
            status = server.wait(GRACE)
        except subprocess.TimeoutExpired:
            server.kill()
            status = server.wait()
            example.problems.append(f"the server did not end within {GRACE} s of Ctrl-C")
        if status != 0:
            log.seek(0)
            example.problems.append(f"the server ended with status {status}: {log.read().strip()}")
        log.close()

    def run(self, example, lines, static_only=False):
        """Runs one example, after the shell's reading of it (only that with
        static_only); its problems go to example.problems. Returns a note when
        it was skipped."""
        text = "\n".join(lines) + "\n"
        session = session_of(lines)
        scripts = [command for command, _ in session] if session else [text]
        for script in scripts:
            error = syntax_error(script)
            if error:
                example.problems.append(f"the shell does not take it as written: {error}")
                return None
        if static_only:
            return None
        if example.skip:
            return f"skipped: {example.skip}"
        interrupt = example.interrupt
        if interrupt is None and any(p.search(text) for p in RUNS_UNTIL_INTERRUPTED):
            interrupt = DEFAULT_INTERRUPT
        needs_server = example.server or (TALKS_TO_INSTRUMENT.search(text) and not STARTS_SERVER.search(text))
        uses_port = needs_server or STARTS_SERVER.search(text)
        if uses_port and not self.private_network and not self.port_free():
            return (f"skipped: port {PORT} is in use on this machine, and no network namespace of its own "
                    "could be made here (as root, or with user namespaces)")
        folder = tempfile.mkdtemp(prefix=f"example-{example.number}-", dir=self.work)
        env = self.environment(example, folder)
        server = log = None
        if needs_server:
            server, log = self.start_server(example, folder, env)
            if not server:
                return None
        try:
            self.run_shell(example, session, text, folder, env, interrupt)
        finally:
            if server:
                self.stop_server(example, server, log)
        return None

    def run_shell(self, example, session, text, folder, env, interrupt):
        if session:
            # Each command opened by a separator on the shared output, so that
            # each one's output is compared with the lines under it.
            script = "exec 2>&1\n" + "".join(f"printf '\\036%d\\036' {index}\n{command}\n"
                                             for index, (command, _) in enumerate(session))
        else:
            script = text
        path = os.path.join(folder, ".example.sh")
        with open(path, "w") as file:
            file.write(script)
        output_path = os.path.join(folder, ".example.out")
        with open(output_path, "w") as output:
            process = subprocess.Popen(["bash", path], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        group = process.pid
        limit = interrupt if interrupt is not None else example.timeout
        status = None
        try:
            status = process.wait(limit)
        except subprocess.TimeoutExpired:
            if interrupt is None:
                example.problems.append(f"it did not end within {limit:g} s (a pasted copy would not end either)")
                os.killpg(group, signal.SIGKILL)
                process.wait()
            else:
                # Ctrl-C, as a terminal sends it: to the whole foreground group.
                os.killpg(group, signal.SIGINT)
                try:
                    status = process.wait(GRACE)
                except subprocess.TimeoutExpired:
                    example.problems.append(f"Ctrl-C after {interrupt:g} s did not end it within {GRACE} s")
                    os.killpg(group, signal.SIGKILL)
                    process.wait()
        stop_group(group, example.problems, "it")
        with open(output_path, errors="replace") as output:
            got = output.read()
        example.got = re.sub(r"\x1e\d+\x1e", "", got)
        if status is None:
            example.problems.append("its output:\n" + indent(got))
            return
        if session:
            self.compare_session(example, session, got, status)
        else:
            if status != example.status:
                example.problems.append(f"exit status {status}, not {example.status}; its output:\n" + indent(got))
            elif example.output is not None and not matches(example.output, got.splitlines()):
                example.problems.append("its output differs:\n" + difference(example.output, got.splitlines()))

    def compare_session(self, example, session, got, status):
        parts = re.split(r"\x1e(\d+)\x1e", got)
        outputs = {int(parts[i]): parts[i + 1].splitlines() for i in range(1, len(parts) - 1, 2)}
        for index, (command, expected) in enumerate(session):
            if index not in outputs:
                example.problems.append(f"$ {command}: did not run (the session ended before it)")
                break
            if not matches(expected, outputs[index]):
                example.problems.append(f"$ {command}: its output differs:\n" + difference(expected, outputs[index]))
        if status != example.status:
            example.problems.append(f"the session ended with exit status {status}, not {example.status}")


def indent(text):
    return "\n".join("      " + line for line in text.rstrip("\n").splitlines()) or "      (nothing)"


def difference(expected, got):
    return "    expected:\n" + indent("\n".join(expected)) + "\n    got:\n" + indent("\n".join(got))


def enter_private_network():
    """Moves this process into a network namespace of its own with loopback
    up: as root directly, otherwise in a user namespace of its own. False when
    neither can be made here."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    if libc.unshare(clone_newnet) != 0:
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(clone_newuser | clone_newnet) != 0:
            return False
        try:
            with open("/proc/self/setgroups", "w") as f:
                f.write("deny")
            with open("/proc/self/uid_map", "w") as f:
                f.write(f"{uid} {uid} 1")
            with open("/proc/self/gid_map", "w") as f:
                f.write(f"{gid} {gid} 1")
        except OSError:
            return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))  # SIOCSIFFLAGS, IFF_UP
    return True


def check(page, cli, out=sys.stdout):
    """Checks a page's examples; returns (examples, names of those that failed)."""
    with open(page, encoding="utf-8") as f:
        source = f.read()
    examples, problems = parse_source(source)
    for problem in problems:
        print(f"FAIL the page's markup: {problem}", file=out)
    failed = ["the page's markup"] if problems else []
    shown = rendered_examples(render(marked(source, False), "man"))
    typographic = rendered_examples(render(marked(source, True), "groff"))
    if len(shown) != len(examples) or len(typographic) != len(examples):
        print(f"FAIL the page's markup: {len(examples)} examples marked, {len(shown)} found in man's rendering, "
              f"{len(typographic)} in groff's", file=out)
        return examples, failed + ["the page's markup"]
    with tempfile.TemporaryDirectory(prefix="manpage-examples-") as work:
        runner = Runner(cli, work, PRIVATE_NETWORK)
        for example, (lines, paragraph), (typographic_lines, _) in zip(examples, shown, typographic):
            example.title = title_of(paragraph) or "no paragraph before it"
            example.text = lines
            started = time.monotonic()
            note = None
            if not lines:
                example.problems.append("it renders as nothing")
            for shown_line, typographic_line in zip(lines, typographic_lines):
                if shown_line != typographic_line:
                    odd = sorted({c for c in typographic_line if ord(c) > 127})
                    example.problems.append(
                        f"where groff renders '-', \"'\" and '`' as typographic characters (1.23 and later) "
                        f"it shows {' '.join(f'U+{ord(c):04X}' for c in odd) or 'another text'} "
                        f"in: {typographic_line}  (write \\-, \\(aq, \\(ga)")
                    break
            odd = [(n, c) for n, line in enumerate(lines, 1) for c in line if ord(c) > 127 or ord(c) < 32]
            if odd:
                example.problems.append("it renders characters a shell does not take as typed: " + ", ".join(
                    f"U+{ord(c):04X} in its line {n}" for n, c in odd[:5]))
            if lines:
                note = runner.run(example, lines, static_only=bool(example.problems))
            seconds = time.monotonic() - started
            if example.problems:
                failed.append(example.name)
                print(f"FAIL {example.name} [{seconds:.1f} s]", file=out)
                print(indent("\n".join(lines)), file=out)
                for problem in example.problems:
                    print("    " + problem.replace("\n", "\n    "), file=out)
            elif note:
                print(f"skip {example.name}: {note}", file=out)
            else:
                print(f"ok {example.name} [{seconds:.1f} s]", file=out)
                if SHOW_OUTPUT:
                    print(indent(getattr(example, "got", "")), file=out)
            out.flush()
    return examples, failed


# Pages made to hold each kind of fault, and the example the checker must fail
# with the words it must say; "ok" rows must pass.
SELF_TEST_PAGE = r""".TH T 1
.SH EXAMPLES
A sound script:
.PP
.RS
.EX
ostreltest\-cli detect
.EE
.RE
.PP
A sound session, times by their shape:
.\" check: env KAVROSIM_INPUTS=counter
.PP
.RS
.EX
$ ostreltest\-cli watch \-\-interval 10 \-\-count 2 \-\-format csv
time_us,word0,word1
1000,0001,0000
\&...
$ KAVROSIM_DEVICE=none ostreltest\-cli read; echo "status $?"
Error 19 detecting.
status 1
.EE
.RE
.PP
A newline escape left as roff's number register:
.PP
.RS
.EX
printf \(aq0 0001\n20 0002\n\(aq > steps.txt
ostreltest\-cli play steps.txt
.EE
.RE
.PP
A bare hyphen in an option:
.PP
.RS
.EX
ostreltest\-cli watch --count 1
.EE
.RE
.PP
An apostrophe left bare:
.PP
.RS
.EX
echo 'x'
.EE
.RE
.PP
Output that is not what the page shows:
.PP
.RS
.EX
$ ostreltest\-cli read
00FF 1234
.EE
.RE
.PP
A status the page does not expect:
.PP
.RS
.EX
ostreltest\-cli write xyz
.EE
.RE
.PP
A command that does not end:
.\" check: timeout 2
.RS
.EX
sleep 60
.EE
.RE
.PP
Runs until interrupted, stopped by Ctrl-C:
.PP
.RS
.EX
ostreltest\-cli watch \-\-interval 100 > /dev/null
.EE
.RE
.PP
Leaves a process running that SIGTERM does not end:
.PP
.RS
.EX
sh \-c \(aqtrap "" TERM; sleep 60\(aq &
.EE
.RE
.PP
Talks to the instrument, which the checker starts:
.PP
.RS
.EX
lxi scpi \-\-address 127.0.0.1 \-\-raw "DIG:DATA?"
.EE
.RE
.PP
Not run:
.\" check: skip it needs hardware
.RS
.EX
ostreltest\-cli write 1
.EE
.RE
.PP
.SH MORE
.nf
an unmarked block
.fi
"""
SELF_TEST_EXPECTED = {
    1: "ok",
    2: "ok",
    3: "the shell does not take it as written: line 1: unexpected EOF while looking for matching `''",
    4: "U+2010",
    5: "U+2019",
    6: "$ ostreltest-cli read: its output differs",
    7: "exit status 2, not 0",
    8: "it did not end within 2 s",
    9: "ok",
    10: "left running and not ended by SIGTERM",
    11: "ok",
    12: "skip",
}


def self_test(cli):
    """The checker against a page made to hold each kind of fault: each fault
    fails its named example with the words expected, each sound example passes."""
    import io
    with tempfile.TemporaryDirectory() as folder:
        page = os.path.join(folder, "t.1")
        with open(page, "w") as f:
            f.write(SELF_TEST_PAGE)
        report = io.StringIO()
        examples, failed = check(page, cli, report)
    text = report.getvalue()
    print(text, end="")
    wrong = []
    if "the page's markup" not in failed or "a .nf block: mark an example with .EX and .EE" not in text:
        wrong.append("the unmarked .nf block was not refused")
    for example in examples:
        expected = SELF_TEST_EXPECTED[example.number]
        if expected == "ok":
            if example.problems:
                wrong.append(f"{example.name} failed: {example.problems}")
        elif expected == "skip":
            if f"skip {example.name}" not in text:
                wrong.append(f"{example.name} was not skipped")
        elif not any(expected in problem for problem in example.problems):
            wrong.append(f"{example.name}: expected a problem with {expected!r}, got {example.problems}")
    if len(examples) != len(SELF_TEST_EXPECTED):
        wrong.append(f"{len(examples)} examples found, {len(SELF_TEST_EXPECTED)} in the page")
    for line in wrong:
        print("SELF-TEST FAIL " + line)
    print(f"self-test: {len(SELF_TEST_EXPECTED)} examples, {len(wrong)} findings wrong")
    return 1 if wrong else 0


PRIVATE_NETWORK = False
SHOW_OUTPUT = False


def main():
    global PRIVATE_NETWORK, SHOW_OUTPUT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page", nargs="?", help="the manual page")
    parser.add_argument("--cli", required=True, help="ostreltest-cli, with KavroUSB.dll beside it")
    parser.add_argument("--self-test", action="store_true", help="check the checker")
    parser.add_argument("--show-output", action="store_true", help="print what each example printed")
    args = parser.parse_args()
    SHOW_OUTPUT = args.show_output
    PRIVATE_NETWORK = enter_private_network()
    print("network: " + ("a namespace of its own, loopback only" if PRIVATE_NETWORK else
                         f"this machine's (no namespace could be made): port {PORT} only if free"))
    cli = os.path.abspath(args.cli)
    if args.self_test:
        return self_test(cli)
    if not args.page:
        parser.error("the manual page is needed")
    examples, failed = check(args.page, cli)
    print(f"{len(examples)} examples, {len(failed)} failed" + (": " + "; ".join(failed) if failed else ""))
    return 1 if failed or not examples else 0


if __name__ == "__main__":
    sys.exit(main())
