"""The HiSLIP codec's messages read by a second, independent reader: tshark's
dissector. `samples` writes one message of each type that tshark knows; each
goes into a capture as a TCP segment to port 4880 (text2pcap), and all of them
once more as one segment. tshark is to name each type as the codec does,
read the same parameter and payload length, and mark nothing malformed.
Nothing is sent on a network. Without tshark or text2pcap: status 77.

  python3 tshark_check.py SAMPLES

read() is shared: the serve tests read a live session's capture with it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77


def dump(packets, path):
    """text2pcap's input: each packet as offsets and hexadecimal bytes."""
    with open(path, "w") as out:
        for packet in packets:
            for at in range(0, len(packet), 16):
                out.write("%06x %s\n" % (at, " ".join("%02x" % b for b in packet[at:at + 16])))


def read(capture, fields, display_filter=None):
    """tshark's reading of a capture file: for each packet (that the filter
    keeps) each field's values, a list, as a packet may hold several
    messages."""
    command = ["tshark", "-r", capture, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"]
    if display_filter:
        command += ["-Y", display_filter]
    for field in fields:
        command += ["-e", field]
    lines = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split("\n")
    return [{field: [value for value in values.split(",") if value] for field, values in zip(fields, line.split("\t"))}
            for line in lines if line]


def main():
    for tool in ("tshark", "text2pcap"):
        if shutil.which(tool) is None:
            print(f"{tool} not found (Debian's tshark package)")
            return SKIPPED
    lines = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout.split("\n")
    samples = [line.split(" ") for line in lines if line]
    packets = [bytes.fromhex(hexdigits) for _, _, hexdigits in samples]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        text, capture = os.path.join(folder, "dump.txt"), os.path.join(folder, "dump.pcap")
        dump(packets + [b"".join(packets)], text)
        subprocess.run(["text2pcap", "-q", "-T", "50000,4880", text, capture], check=True)
        rows = read(capture, ["hislip.messagetype", "hislip.payloadlength", "_ws.malformed", "_ws.expert"])
        verbose = subprocess.run(["tshark", "-r", capture, "-V"], check=True, capture_output=True,
                                 text=True).stdout
    names = [line.split(":", 1)[1].strip() for line in verbose.split("\n") if line.strip().startswith("Message Type:")]
    if len(rows) != len(packets) + 1:
        failures.append(f"{len(rows)} packets read, {len(packets) + 1} written")
    for (number, name, _), packet, row in zip(samples, packets, rows):
        types, lengths, malformed, expert = row.values()
        length = int.from_bytes(packet[8:16], "big")
        if len(types) != 1 or int(types[0], 0) != int(number) or lengths != [str(length)]:
            failures.append(f"{name}: tshark read type {types} length {lengths}, written {number} and {length}")
        if malformed or expert:
            failures.append(f"{name}: tshark marks it: {malformed} {expert}")
    expected = [f"{name} (0x{int(number):02x})" for number, name, _ in samples]
    if names[:len(samples)] != expected or names[len(samples):] != expected:
        failures.append(f"tshark's names {names} differ from the codec's {expected}")
    together = [int(t, 0) for t in rows[-1]["hislip.messagetype"]] if rows else []
    if together != [int(number) for number, _, _ in samples]:
        failures.append(f"the messages in one segment read as types {together}")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"tshark read the {len(samples)} messages alone and together as they were written")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
