#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_corpus.py. Needs ffmpeg with libx264 for the decoder seeds;
uses the daemon answers recorded in tests/mux/data/ (scripts/record-peers.sh). The files it
writes are committed; run it again only to change the seeds.
"""

import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
PEERS = os.path.join(HERE, "..", "tests", "mux", "data")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# ---- H.264 streams from the ffmpeg command line ----


def encode(lavfi, frames, options, bsf=None):
    """An Annex-B stream from a lavfi source, one access unit delimiter per access unit."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.h264")
        command = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", lavfi,
                   "-frames:v", str(frames), "-c:v", "libx264", "-x264-params", "aud=1"]
        command += options
        if bsf:
            command += ["-bsf:v", bsf]
        command += ["-f", "h264", path]
        subprocess.run(command, check=True)
        with open(path, "rb") as f:
            return f.read()


def nal_units(stream):
    """The NAL units of an Annex-B stream, without start codes."""
    units, i, start = [], 0, None
    while i + 3 <= len(stream):
        if stream[i:i + 3] == b"\0\0\1":
            if start is not None:
                units.append(stream[start:i].rstrip(b"\0"))
            i += 3
            start = i
        else:
            i += 1
    if start is not None:
        units.append(stream[start:])
    return units


def packets(stream):
    """(sps, pps, access units as 4-byte length-prefixed units without delimiters or sets)."""
    sps = pps = None
    units, current = [], []
    for nal in nal_units(stream):
        kind = nal[0] & 0x1F
        if kind == 9:
            if current:
                units.append(current)
            current = []
        elif kind == 7:
            sps = sps or nal
        elif kind == 8:
            pps = pps or nal
        else:
            current.append(nal)
    if current:
        units.append(current)
    return sps, pps, [b"".join(struct.pack(">I", len(n)) + n for n in au) for au in units]


def config_payload(width, height, sps, pps):
    return struct.pack(">IIII", width, height, len(sps), len(pps)) + sps + pps


# ---- pipeline records: op, [phone timestamp, arrival step], 16-bit big-endian length, payload ----

CONFIGURE, CONFIG, VIDEO, AUDIO, IGNORED, OTHER_TYPE, SHOWN, FRESH = range(8)
TIMED = 8


def record(op, payload=b""):
    return bytes([op]) + struct.pack(">H", len(payload)) + payload


def timed(op, phone_ns, after_ns, payload=b""):
    """A record stamped `phone_ns` on the phone, read `after_ns` after the previous one."""
    return bytes([op | TIMED]) + struct.pack(">QIH", phone_ns, after_ns, len(payload)) + payload


def decoder_seeds():
    streams = {
        "baseline_64x48": ("testsrc2=size=64x48:rate=30", 4,
                           ["-profile:v", "baseline", "-tune", "zerolatency"], None, (64, 48)),
        "high_64x48": ("testsrc2=size=64x48:rate=30", 3,
                       ["-profile:v", "high", "-tune", "zerolatency"], None, (64, 48)),
        "bframes_48x32": ("testsrc2=size=48x32:rate=30", 6, ["-profile:v", "high"], None,
                          (48, 32)),
        "full_range_32x32": ("testsrc2=size=32x32:rate=30", 2,
                             ["-pix_fmt", "yuvj420p", "-tune", "zerolatency"], None, (32, 32)),
        "high422_32x32": ("testsrc2=size=32x32:rate=30", 2,
                          ["-pix_fmt", "yuv422p", "-profile:v", "high422", "-tune",
                           "zerolatency"], None, (32, 32)),
        "high10_32x32": ("testsrc2=size=32x32:rate=30", 2,
                         ["-pix_fmt", "yuv420p10le", "-profile:v", "high10", "-tune",
                          "zerolatency"], None, (32, 32)),
        "cropped_42x26": ("testsrc2=size=64x48:rate=30", 2, ["-tune", "zerolatency"],
                          "h264_metadata=crop_left=6:crop_right=16:crop_top=10:crop_bottom=12",
                          (42, 26)),
        "sliced_64x64": ("testsrc2=size=64x64:rate=30", 2,
                         ["-tune", "zerolatency", "-threads", "4"], None, (64, 64)),
    }
    made = {}
    for name, (lavfi, frames, options, bsf, size) in streams.items():
        sps, pps, units = packets(encode(lavfi, frames, options, bsf))
        made[name] = (size, sps, pps, units)
        seed = record(CONFIGURE if name.startswith("b") else CONFIG,
                      config_payload(size[0], size[1], sps, pps))
        seed += b"".join(record(VIDEO, au) for au in units)
        if name == "bframes_48x32":
            seed += record(SHOWN)  # the held-back pictures come out when the pipeline ends
        write("fuzz_decoder", name, seed)

    # Audio, ignored packets and odd types around a stream; then a new size in the same stream.
    (size, sps, pps, units) = made["baseline_64x48"]
    tone = b"".join(struct.pack(">h", (i * 997) % 20000 - 10000) for i in range(160))
    seed = record(AUDIO, tone) + record(IGNORED, b"\xff" * 7) + record(OTHER_TYPE | 0x28, b"x")
    seed += record(CONFIG, config_payload(size[0], size[1], sps, pps)) + record(VIDEO, units[0])
    (size2, sps2, pps2, units2) = made["high_64x48"]
    seed += record(CONFIG, config_payload(size2[0], size2[1], sps2, pps2))
    seed += record(VIDEO, units2[0]) + record(AUDIO, tone[:2]) + record(FRESH)
    seed += record(VIDEO, units2[1])  # refused: a fresh decoder has no session yet
    write("fuzz_decoder", "mixed", seed)

    # Parameter sets inside an access unit, as some encoders send them before each IDR.
    (size, sps, pps, units) = made["sliced_64x64"]
    inline = struct.pack(">I", len(sps)) + sps + struct.pack(">I", len(pps)) + pps
    seed = record(CONFIG, config_payload(size[0], size[1], sps, pps))
    seed += record(VIDEO, inline + units[0]) + record(VIDEO, units[1])
    write("fuzz_decoder", "inline_parameter_sets", seed)

    # Timed: pictures and 20 ms of sound at a phone's pace, each picture reported shown by a
    # render tick; the phone's clock jumps 10 s ahead and the reader is once held up 300 ms.
    (size, sps, pps, units) = made["baseline_64x48"]
    frame = 33_333_333
    seed = timed(CONFIG, 0, 0, config_payload(size[0], size[1], sps, pps))
    for i, unit in enumerate(units):
        phone = 7_000_000_000 + i * frame + (10_000_000_000 if i >= 2 else 0)
        seed += timed(VIDEO, phone, 300_000_000 if i == 3 else frame, unit)
        seed += timed(AUDIO, phone, 1_000_000, tone * 6)
        seed += timed(SHOWN, phone, 10_000_000)
    write("fuzz_decoder", "phone_clock_jumps", seed)
    return made


# ---- packet stream ----


def packet(kind, payload=b"", timestamp=33_000_000, reserved=0, magic=b"TR01", length=None):
    length = len(payload) if length is None else length
    return magic + struct.pack(">IIQI", kind, length, timestamp, reserved) + payload


def packet_seeds(made):
    (size, sps, pps, units) = made["baseline_64x48"]
    config = config_payload(size[0], size[1], sps, pps)
    audio = bytes(range(64))
    stream = packet(1, config, 0) + packet(2, units[0], 1) + packet(3, audio, 2)
    stream += packet(4, b"ignored", 3) + packet(2, units[1], 4) + packet(4, b"", 5)
    write("fuzz_packet_reader", "stream", stream)
    write("fuzz_packet_reader", "bad_magic", packet(3, audio) + packet(3, audio, magic=b"TR02"))
    write("fuzz_packet_reader", "reserved", packet(4, b"", reserved=1))
    write("fuzz_packet_reader", "odd_audio", packet(3, b"\1\2\3"))
    write("fuzz_packet_reader", "oversize", packet(2, b"", length=4194305))
    write("fuzz_packet_reader", "largest_timestamp", packet(4, b"ok", timestamp=2**63 - 1) +
          packet(4, b"ok", timestamp=2**63))
    write("fuzz_packet_reader", "type_zero_and_five", packet(0, b"") + packet(5, b""))
    write("fuzz_packet_reader", "truncated", packet(2, units[0])[:-5])


# ---- property lists and daemon answers ----

XML_HEADER = (b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD '
              b'PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n')


def xml(inner):
    return XML_HEADER + b'<plist version="1.0">\n' + inner + b"\n</plist>\n"


def device_list(devices):
    return {"DeviceList": [
        {"DeviceID": ident, "MessageType": "Attached",
         "Properties": {"ConnectionSpeed": 480000000, "ConnectionType": kind,
                        "DeviceID": ident, "LocationID": 0, "ProductID": 0x12A8,
                        "SerialNumber": serial}}
        for ident, serial, kind in devices]}


def answer(body, tag=1, version=1, message=8):
    return struct.pack("<IIII", 16 + len(body), version, message, tag) + body


def plist_seeds():
    two = device_list([(3, "00008110-000A1B2C3D4E5F60", "USB"), (7, "AB\u00b7CD", "Network")])
    documents = {
        "devices_xml": plistlib.dumps(two, fmt=plistlib.FMT_XML),
        "devices_binary": plistlib.dumps(two, fmt=plistlib.FMT_BINARY),
        "result_xml": plistlib.dumps({"MessageType": "Result", "Number": 0}),
        "negative_numbers": xml(b"<dict><key>Number</key><integer>-1</integer>"
                                b"<key>DeviceID</key><integer>4294967296</integer></dict>"),
        "scalars_binary": plistlib.dumps(
            {"s": "text \u00e9\u4e2d", "d": b"\0\1\2", "r": 1.5, "t": True, "f": False,
             "n": -5, "big": 2**63 - 1, "nested": [[[["deep"]]]]}, fmt=plistlib.FMT_BINARY),
        "scalars_xml": xml(b"<dict><key>s</key><string>a &amp; &lt;b&gt; &#x41;</string>"
                           b"<key>d</key><data>AAEC</data><key>r</key><real>2.5</real>"
                           b"<key>t</key><true/><key>date</key><date>2020-01-01T00:00:00Z</date>"
                           b"<key>empty</key><dict/><!-- a comment --></dict>"),
        "nesting_xml": xml(b"<array>" * 40 + b"<string>x</string>" + b"</array>" * 40),
    }
    # Shared references in a binary list: one array referenced twice.
    shared = plistlib.dumps({"a": ["x", "y"], "b": ["x", "y"]}, fmt=plistlib.FMT_BINARY)
    documents["shared_binary"] = shared
    for name, data in documents.items():
        write("fuzz_plist", name, data)

    write("fuzz_mux_answer", "devices", answer(documents["devices_xml"]))
    write("fuzz_mux_answer", "devices_binary_body", answer(documents["devices_binary"]))
    write("fuzz_mux_answer", "connected", answer(documents["result_xml"]))
    write("fuzz_mux_answer", "refused", answer(plistlib.dumps({"MessageType": "Result",
                                                                "Number": 3})))
    write("fuzz_mux_answer", "wrong_version", answer(documents["result_xml"], version=0))
    write("fuzz_mux_answer", "short_length", answer(b"")[:4] + struct.pack("<III", 1, 8, 1))
    for name in ("daemon-listdevices-reply.bin", "daemon-connect-unknown-device-reply.bin",
                 "daemon-binary-protocol-reply.bin"):
        with open(os.path.join(PEERS, name), "rb") as f:
            data = f.read()
        write("fuzz_mux_answer", name[:-4], data)
        if len(data) > 16 and data[16:17] == b"<":
            write("fuzz_plist", name[:-4], data[16:])


def main():
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg is needed for the decoder seeds")
    for target in ("fuzz_packet_reader", "fuzz_mux_answer", "fuzz_decoder", "fuzz_plist"):
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)
    made = decoder_seeds()
    packet_seeds(made)
    plist_seeds()


if __name__ == "__main__":
    main()
