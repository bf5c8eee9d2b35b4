"""The HiSLIP codec's messages read by a second, independent reader: tshark's
dissector. `samples` writes one message of each type that tshark knows; each
goes into a capture as a TCP segment to port 4880 (text2pcap), and all of them
once more as one segment. tshark is to name each type as the codec does,
read the same parameter and payload length, and mark nothing malformed.
Nothing is sent on a network. Without tshark or text2pcap: status 77.

  python3 tshark_check.py SAMPLES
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
        fields = subprocess.run(
            ["tshark", "-r", capture, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,",
             "-e", "hislip.messagetype", "-e", "hislip.payloadlength", "-e", "_ws.malformed", "-e", "_ws.expert"],
            check=True, capture_output=True, text=True).stdout.split("\n")
        verbose = subprocess.run(["tshark", "-r", capture, "-V"], check=True, capture_output=True,
                                 text=True).stdout
    names = [line.split(":", 1)[1].strip() for line in verbose.split("\n") if line.strip().startswith("Message Type:")]
    rows = [row.split("\t") for row in fields if row]
    if len(rows) != len(packets) + 1:
        failures.append(f"{len(rows)} packets read, {len(packets) + 1} written")
    for (number, name, _), packet, row in zip(samples, packets, rows):
        types, lengths, malformed, expert = row
        length = int.from_bytes(packet[8:16], "big")
        if types == "" or int(types, 0) != int(number) or lengths != str(length):
            failures.append(f"{name}: tshark read type {types} length {lengths}, written {number} and {length}")
        if malformed or expert:
            failures.append(f"{name}: tshark marks it: {malformed} {expert}")
    expected = [f"{name} (0x{int(number):02x})" for number, name, _ in samples]
    if names[:len(samples)] != expected or names[len(samples):] != expected:
        failures.append(f"tshark's names {names} differ from the codec's {expected}")
    together = [int(t, 0) for t in rows[-1][0].split(",") if t] if rows else []
    if together != [int(number) for number, _, _ in samples]:
        failures.append(f"the messages in one segment read as types {rows[-1][0]}")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"tshark read the {len(samples)} messages alone and together as they were written")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
