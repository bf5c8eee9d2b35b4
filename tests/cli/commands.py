"""The port commands (detect, read, write) and what every command shares: their
sentences and exit statuses against the simulated library and the broken ones,
usage errors that never load the library, --help and --version; the manual
page against --help, and the program's RUNPATH (groups commands, usage,
manual, binary).
"""
import os
import re
import subprocess
import unittest

from .common import ARGS, EVERY_COMMAND, HINT, DeviceTest, written


class Commands(DeviceTest):
    """Every command, every sentence and exit status."""

    def test_commands_that_succeed(self):
        rows = [
            ("detect prints the index", {}, ["detect"], "0\n", ["ResolveDeviceIndex 4294967293 -> 0"]),
            ("detect, largest index", {"device": "4294967294"}, ["detect"], "4294967294\n",
             ["ResolveDeviceIndex 4294967293 -> 4294967294"]),
            ("read prints the words", {"inputs": "00ff 1234"}, ["read"], "00FF 1234\n",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 0 00FF 1234"]),
            ("read on device 7", {"device": "7", "inputs": "ABCD 0001"}, ["read"], "ABCD 0001\n",
             ["ResolveDeviceIndex 4294967293 -> 7", "DIO_ReadAll 7 -> 0 ABCD 0001"]),
            ("write sends both words", {}, ["write", "12ab"], "",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 12AB 12AB -> 0"]),
        ]
        for name, settings, arguments, stdout, calls in rows:
            with self.subTest(name):
                device = self.device(**settings)
                self.assertOutcome(device.run(*arguments), 0, stdout)
                self.assertEqual(device.calls(), calls)

    def test_values_to_write(self):
        # The window's conversion of "$" + VALUE; the low 16 bits go to both words.
        rows = [
            ("FFFFFFFF, the largest", "FFFFFFFF", "FFFF"),
            ("lower case", "ffffffff", "FFFF"),
            ("mixed case", "aBc", "0ABC"),
            ("one digit", "0", "0000"),
            ("leading zeros beyond eight digits", "000000000012", "0012"),
            ("above 16 bits", "1FFFF", "FFFF"),
            ("sign bit", "80000000", "0000"),
        ]
        for name, value, word in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run("write", value), 0)
                self.assertEqual(device.calls()[-1], f"DIO_WriteAll 0 {word} {word} -> 0")

    def test_each_word_and_each_line_written(self):
        # One call starts from 0000 in both words: VALUE to both, each --word
        # to its own, then the lines of --set and --clear; both words in one write.
        rows = [
            ("--word 1 alone: word 0 stays 0000", ["--word", "1", "00FF"], "0000 00FF"),
            ("--word 0 alone", ["--word", "0", "abcd"], "ABCD 0000"),
            ("each word its own", ["--word", "1", "2", "--word", "0", "1"], "0001 0002"),
            ("--word takes VALUE's low 16 bits", ["--word", "1", "1FFFF"], "0000 FFFF"),
            ("--set one line of word 0", ["--set", "w0_3"], "0008 0000"),
            ("--set one line of word 1", ["--set", "w1_4"], "0000 0010"),
            ("--word and --set", ["--word", "1", "00FF", "--set", "w0_3"], "0008 00FF"),
            ("--set within the word --word gives", ["--word", "1", "00FF", "--set", "w1_8"], "0000 01FF"),
            ("VALUE to both, then --clear", ["FFFF", "--clear", "w0_0"], "FFFE FFFF"),
            ("VALUE, and --word for one word", ["00FF", "--word", "1", "0F00"], "00FF 0F00"),
            ("--clear within the word --word gives", ["--word", "0", "FFFF", "--clear", "w0_15"], "7FFF 0000"),
            ("lists and ranges, given again", ["--set", "w0_0-w0_3,w1_15", "--set", "w1_0"], "000F 8001"),
            ("set and cleared, different lines", ["FFFF", "--set", "w1_0", "--clear", "w0_0-w0_7,w1_8"],
             "FF00 FEFF"),
            ("a line set twice", ["--set", "w0_1", "--set", "w0_0-w0_1"], "0003 0000"),
            ("lines named in capitals, as the instrument takes them", ["--set", "W1_2-W1_3", "--set", "W0_9"],
             "0200 000C"),
            ("VALUE after an option's own argument", ["--set", "w0_3", "00F0"], "00F8 00F0"),
            ("VALUE after --word's two", ["--word", "1", "00FF", "1234"], "1234 00FF"),
        ]
        for name, arguments, words in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run("write", *arguments), 0)
                self.assertEqual(device.calls(), ["ResolveDeviceIndex 4294967293 -> 0",
                                                  f"DIO_WriteAll 0 {words} -> 0"])

    def test_every_call_starts_from_0000(self):
        # The device cannot be asked what its outputs hold: a second call does
        # not keep the word the first one wrote.
        device = self.device()
        for arguments in (["--word", "0", "1234"], ["--word", "1", "5678"], ["--set", "w1_0"]):
            self.assertOutcome(device.run("write", *arguments), 0)
        self.assertEqual([line for line in device.calls() if line.startswith("DIO_WriteAll")],
                         ["DIO_WriteAll 0 1234 0000 -> 0", "DIO_WriteAll 0 0000 5678 -> 0",
                          "DIO_WriteAll 0 0000 0001 -> 0"])

    def test_each_line_read(self):
        rows = [
            # name, the inputs, lines asked, what is printed
            ("a high line", "0008 0000", ["w0_3"], "1"),
            ("a low line among high ones", "FFF7 FFFF", ["w0_3"], "0"),
            ("a line of word 1", "0000 0010", ["w1_4"], "1"),
            ("the same bit of word 0 is not word 1's", "0010 0000", ["w1_4"], "0"),
            ("the last line", "0000 8000", ["w1_15"], "1"),
            ("several, in the order named", "0008 8001", ["w0_3", "w1_0,w1_15,w0_0"], "1 1 1 0"),
            ("a range", "00A5 0000", ["w0_0-w0_7"], "1 0 1 0 0 1 0 1"),
        ]
        for name, inputs, lines, printed in rows:
            with self.subTest(name):
                device = self.device()
                device.set_control(f"inputs={inputs}\n")
                arguments = [argument for line in lines for argument in ("--line", line)]
                self.assertOutcome(device.run("read", *arguments), 0, printed + "\n")
                # One read for every line named: they are seen at one moment.
                self.assertEqual(device.calls(), ["ResolveDeviceIndex 4294967293 -> 0",
                                                  f"DIO_ReadAll 0 -> 0 {inputs}"])

    def test_failures(self):
        fixtures = ARGS.fixtures
        missing = "Failed to get proc addresses."
        rows = [
            # name, library (None: the simulator, "": none), settings, commands, sentence, calls made
            ("no library", "", {}, EVERY_COMMAND,
             f"Error {ARGS.missing_code} loading library.", None),
            ("not a library", os.path.join(fixtures, "NotALibrary.txt"), {}, EVERY_COMMAND,
             f"Error {ARGS.not_library_code} loading library.", None),
            ("no ResolveDeviceIndex", os.path.join(fixtures, "Missing_resolve" + ARGS.fixture_suffix), {},
             EVERY_COMMAND, missing, None),
            ("no DIO_ReadAll", os.path.join(fixtures, "Missing_read" + ARGS.fixture_suffix), {},
             EVERY_COMMAND, missing, None),
            ("no DIO_WriteAll", os.path.join(fixtures, "Missing_write" + ARGS.fixture_suffix), {},
             EVERY_COMMAND, missing, None),
            ("no device", None, {"device": "none"}, EVERY_COMMAND, "Error 19 detecting.",
             ["ResolveDeviceIndex 4294967293 -> 4294967295"]),
            ("no device, another reason", None, {"device": "none", "detect_error": "5"}, ["detect"],
             "Error 5 detecting.", ["ResolveDeviceIndex 4294967293 -> 4294967295"]),
            ("read fails", None, {"read_error": "5"}, ["read"], "Error 5 reading.",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 5"]),
            ("read fails, code 2147483648", None, {"read_error": "2147483648"}, ["read"],
             "Error 2147483648 reading.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 2147483648"]),
            ("read fails, code 4294967295", None, {"read_error": "4294967295"}, ["read"],
             "Error 4294967295 reading.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 4294967295"]),
            ("write fails", None, {"write_error": "5"}, ["write 1"], "Error 5 writing.",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 0001 0001 -> 5"]),
            ("write fails, code 2147483648", None, {"write_error": "2147483648"}, ["write FFFF"],
             "Error 2147483648 writing.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 FFFF FFFF -> 2147483648"]),
            ("one word written, and fails", None, {"write_error": "5"}, ["write --word 1 00FF"], "Error 5 writing.",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 0000 00FF -> 5"]),
            ("a line set, and fails", None, {"write_error": "5"}, ["write --set w0_3"], "Error 5 writing.",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 0008 0000 -> 5"]),
            ("a line read, and fails", None, {"read_error": "5"}, ["read --line w0_3"], "Error 5 reading.",
             ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 5"]),
            ("no device for words and lines", None, {"device": "none"},
             ["write --word 0 1", "write --clear w1_0", "read --line w1_15"], "Error 19 detecting.",
             ["ResolveDeviceIndex 4294967293 -> 4294967295"]),
            ("watch, first read fails", None, {"read_error": "2147483648"}, ["watch --count 5"],
             "Error 2147483648 reading.", ["ResolveDeviceIndex 4294967293 -> 0", "DIO_ReadAll 0 -> 2147483648"]),
        ]
        for name, library, settings, commands, sentence, calls in rows:
            for command in commands:
                with self.subTest(f"{name}: {command}"):
                    device = self.device(library, **settings)
                    result = device.run(*command.split())
                    self.assertOutcome(result, 1, "", sentence + "\n")
                    self.assertEqual(device.calls(), calls)

    def test_the_working_directory_is_not_searched(self):
        # Started from a folder that holds a KavroUSB.dll, with none beside it.
        device = self.device("")
        planted = self.device()
        result = device.run("read", cwd=os.path.dirname(planted.program))
        self.assertOutcome(result, 1, "", f"Error {ARGS.missing_code} loading library.\n")
        self.assertIsNone(planted.calls())
        self.assertIsNone(device.calls())

    def test_paths_that_begin_with_a_slash(self):
        # A file named by its absolute path, with forward slashes: on Windows
        # too a path (on the current drive), not an option.
        rows = [
            ("play FILE --record FILE", ["play", "P", "--record", "R"], "R"),
            ("watch --output FILE", ["watch", "--count", "3", "--output", "R"], "R"),
            ("selftest --output FILE", ["selftest", "--output", "R"], "R"),
        ]
        for name, arguments, made in rows:
            with self.subTest(name):
                device = self.device()
                paths = {"P": f"{device.folder}/pattern.txt", "R": f"{device.folder}/made.txt"}
                with open(paths["P"], "w") as f:
                    f.write("0 1\n")
                result = device.run(*[paths.get(a, a) for a in arguments])
                # play may say that a step came late on a busy machine, watch
                # that it passed an interval over.
                self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
                self.assertRegex(result.stderr, r"^((play|watch): .*\n)?$")
                self.assertTrue(written(paths[made]), "nothing written to the file")

    def test_help_and_version(self):
        device = self.device()
        version = device.run("--version")
        self.assertOutcome(version, 0, "ostreltest-cli 1.0.0\n")
        for arguments in (["--help"], ["-h"], ["watch", "--help"]):
            with self.subTest(" ".join(arguments)):
                result = device.run(*arguments)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn("--interval", result.stdout)
        self.assertIsNone(device.calls())


# What watch says of an --interval it cannot take, before the value.
INTERVAL = "--interval: not min or milliseconds from 0 to 2147483647 with at most 3 decimals"


class Usage(DeviceTest):
    """Usage errors: one line and the hint, status 2, and nothing reaches the
    device (the library is not even loaded: its log is never created)."""

    def test_usage_errors(self):
        rows = [
            ("no command", [], "A command is required: detect, read, write, watch, selftest, play, serve or scpi"),
            ("unknown command", ["bogus"], "Unknown command: bogus"),
            ("unknown option", ["--bogus"], "The following argument was not expected: --bogus"),
            ("option of watch given to read", ["read", "--changes"], "The following argument was not expected: --changes"),
            ("argument to detect", ["detect", "0"], "The following argument was not expected: 0"),
            ("write without a value", ["write"], "VALUE, --word, --set or --clear is required"),
            ("--word of no word", ["write", "--word", "2", "1"], "--word: not a word, 0 or 1: 2"),
            ("--word of word 01", ["write", "--word", "01", "1"], "--word: not a word, 0 or 1: 01"),
            ("--word without its value", ["write", "--word", "1"], "--word: 2 required WORD VALUE missing"),
            ("--word given twice for one word", ["write", "--word", "1", "1", "--word", "1", "2"],
             "--word 1 given twice"),
            ("--word with a value that is not hexadecimal", ["write", "--word", "0", "xyz"],
             "'$xyz' is not a valid integer value."),
            ("--set of no line", ["write", "--set", "w2_0"],
             "--set: not a list of output lines such as w0_3 or w1_0-w1_7: w2_0"),
            ("--set of bit 16", ["write", "--set", "w0_16"],
             "--set: not a list of output lines such as w0_3 or w1_0-w1_7: w0_16"),
            ("--clear of a falling range", ["write", "--clear", "w0_3-w0_1"],
             "--clear: not a list of output lines such as w0_3 or w1_0-w1_7: w0_3-w0_1"),
            ("--set without a list", ["write", "--set"], "--set: 1 required LIST missing"),
            ("a line both set and cleared", ["write", "--set", "w0_3", "--clear", "w0_0-w0_7"],
             "--set and --clear both name w0_3"),
            ("--line of no line", ["read", "--line", "w0_x"],
             "--line: not a list of input lines such as w0_3 or w1_0-w1_7: w0_x"),
            ("--line, one item of its list bad", ["read", "--line", "w0_1,,w0_2"],
             "--line: not a list of input lines such as w0_3 or w1_0-w1_7: w0_1,,w0_2"),
            ("--line without a list", ["read", "--line"], "--line: 1 required LIST missing"),
            ("--line takes one list", ["read", "--line", "w0_1", "w0_2"], "The following argument was not expected: w0_2"),
            ("a second list after --set is taken for VALUE", ["write", "--set", "w0_3", "w0_4"],
             "'$w0_4' is not a valid integer value."),
            ("write with two values", ["write", "1", "2"], "The following argument was not expected: 2"),
            ("interval below a microsecond", ["watch", "--interval", "0.0005"], f"{INTERVAL}: 0.0005"),
            ("interval -1", ["watch", "--interval", "-1"], f"{INTERVAL}: -1"),
            ("interval with a unit", ["watch", "--interval", "1.5ms"], f"{INTERVAL}: 1.5ms"),
            ("interval too long", ["watch", "--interval", "2147483647.001"], f"{INTERVAL}: 2147483647.001"),
            ("interval as an exponent", ["watch", "--interval", "1e-3"], f"{INTERVAL}: 1e-3"),
            ("interval Min", ["watch", "--interval", "Min"], f"{INTERVAL}: Min"),
            ("interval a point alone", ["watch", "--interval", "."], f"{INTERVAL}: ."),
            ("interval without a number", ["watch", "--interval"], "--interval: 1 required MS|min missing"),
            ("count 0", ["watch", "--count", "0"], "--count: not a whole number from 1 to 18446744073709551615: 0"),
            ("count too large", ["watch", "--count", "18446744073709551616"],
             "--count: not a whole number from 1 to 18446744073709551615: 18446744073709551616"),
            ("duration 0", ["watch", "--duration", "0"], "--duration: SECONDS must be a number above 0 and at most 1000000000: 0"),
            ("duration nan", ["watch", "--duration", "nan"], "--duration: SECONDS must be a number above 0 and at most 1000000000: nan"),
            ("count and duration", ["watch", "--count", "1", "--duration", "1"], "--count excludes --duration"),
            ("unknown format", ["watch", "--format", "xml"], "--format: xml not in {text,csv,vcd}"),
            ("output without a file", ["watch", "--output"], "--output: 1 required FILE missing"),
        ]
        for name, arguments, message in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run(*arguments), 2, "", f"{message}\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_values_that_are_not_hexadecimal(self):
        rows = [
            ("letters", "xyz"),
            ("empty", ""),
            ("0x prefix", "0x12"),
            ("33 bits", "1FFFFFFFF"),
            ("nine significant digits", "100000000"),
            ("leading blank", " 12"),
            ("trailing blank", "12 "),
            ("plus sign", "+1"),
            ("a second dollar", "$12"),
            ("non-ASCII letter", "1\u00e9"),
        ]
        for name, value in rows:
            with self.subTest(name):
                device = self.device()
                self.assertOutcome(device.run("write", value), 2, "",
                                   f"'${value}' is not a valid integer value.\n{HINT}\n")
                self.assertIsNone(device.calls(), "the device library was loaded")

    def test_output_that_cannot_be_written(self):
        device = self.device()
        path = os.path.join(device.folder, "missing", "trace.vcd")
        result = device.run("watch", "--count", "1", "--output", path)
        self.assertOutcome(result, 1, "", f"Cannot write to '{path}': No such file or directory.\n")
        self.assertIsNone(device.calls(), "the device library was loaded")
        if ARGS.emulator or not os.path.exists("/dev/full"):
            return
        # A full disk: the failure is reported, not lost with the buffer.
        rows = [
            ("read to a full standard output", ["read"], "standard output"),
            ("watch to a full standard output", ["watch", "--count", "3"], "standard output"),
            ("watch to a full file", ["watch", "--count", "3", "--output", "/dev/full"], "'/dev/full'"),
        ]
        for name, arguments, target in rows:
            with self.subTest(name):
                with open("/dev/full", "w") as full:
                    result = subprocess.run(device.command(*arguments), env=device.environment(), stdout=full,
                                            stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"Cannot write to {target}: No space left on device.\n"))


class Manual(unittest.TestCase):
    """--help and the manual page name the same commands and options."""

    def test_help_and_manual_agree(self):
        help_text = subprocess.run(ARGS.emulator + [ARGS.cli, "--help"], capture_output=True, text=True).stdout
        with open(ARGS.manual) as f:
            manual = f.read()
        commands_in_help = set(re.findall(r"^(\w+)$", help_text.split("Commands:", 1)[1], re.M))
        options_in_help = set(re.findall(r"(?<![\w-])(--?[a-z][a-z0-9-]*)", help_text))
        section = lambda name: re.search(rf"^\.SH {name}\n(.*?)(?=^\.SH )", manual, re.M | re.S).group(1)
        commands_in_manual = set(re.findall(r"^\.TP\n\.BI? (\w+)", section("COMMANDS"), re.M))
        options_in_manual = set()
        for line in re.findall(r"^\.TP\n(.*)$", section("OPTIONS"), re.M):
            names = re.findall(r"(?:\\-){1,2}[a-z](?:[a-z0-9]|\\-)*", line)
            options_in_manual |= set(o.replace("\\-", "-") for o in names)
        synopsis = section("SYNOPSIS").replace("\\-", "-")
        self.assertEqual(commands_in_help, {"detect", "read", "write", "watch", "selftest", "play", "serve", "scpi"})
        self.assertEqual(commands_in_manual, commands_in_help)
        self.assertEqual(options_in_manual, options_in_help)
        for option in options_in_help - {"-h"}:
            self.assertIn(option, synopsis, "an option missing from the synopsis")
        for command in commands_in_help:
            self.assertIn(f"ostreltest-cli {command}", synopsis)
        # The commands that Ctrl-C stops, as the manual describes them, are
        # those that --help tells how to stop ("Stop watch or play with Ctrl-C").
        entries = re.split(r"^\.TP\n\.BI? ", section("COMMANDS"), flags=re.M)[1:]
        stopped_in_manual = {entry.split()[0] for entry in entries if "Ctrl-C" in entry}
        stopped_in_help = set(re.findall(r"\w+", " ".join(re.findall(r"^Stop (.*) with Ctrl-C", help_text, re.M))))
        self.assertEqual(stopped_in_help - {"or"}, stopped_in_manual)


class Binary(unittest.TestCase):
    """The program in the build tree finds the device library beside itself
    through RUNPATH $ORIGIN, exactly: no empty entry, which would name the
    working directory."""

    def test_runpath_is_the_programs_folder(self):
        dynamic = subprocess.run(["readelf", "-d", ARGS.cli], capture_output=True, text=True, check=True).stdout
        paths = re.findall(r"\((RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
        self.assertEqual(paths, [("RUNPATH", "$ORIGIN")])
