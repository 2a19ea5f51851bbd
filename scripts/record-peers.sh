#!/usr/bin/env bash
# Records the peer bytes in tests/mux/data/ from the real programs:
#   - the answers of Debian's usbmuxd, run in a private mount namespace with a /run of its own
#     (it always binds /var/run/usbmuxd; the machine's own daemon and files stay untouched), and
#   - the requests of libusbmuxd, made by its tool inetcat against a stand-in daemon (a few lines
#     of Python below) that lists one phone, DeviceID 3, and refuses the Connect that follows.
# Each file is exactly what crossed the socket: the 16-byte little-endian header (length,
# version, message, tag) and the body. The package versions go to recorded-with.txt.
#
#   sudo ./scripts/record-peers.sh [folder]     default: tests/mux/data
#
# Needs root (mount namespace) and the packages usbmuxd, libusbmuxd-tools and python3.
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-tests/mux/data}")

if [ "$(id -u)" -ne 0 ]; then
    echo "record-peers: needs root (the daemon runs in a private mount namespace)" >&2
    exit 1
fi
for tool in usbmuxd inetcat python3 unshare; do
    command -v "$tool" >/dev/null || {
        echo "record-peers: $tool is missing (apt-get install usbmuxd libusbmuxd-tools python3)" >&2
        exit 1
    }
done

if [ "${ORVANTO_RECORD_INSIDE:-0}" != 1 ]; then
    mkdir -p "$out"
    unshare --mount --propagation private env ORVANTO_RECORD_INSIDE=1 "$0" "$out"
    {
        echo "Recorded by scripts/record-peers.sh on $(. /etc/os-release && echo "$PRETTY_NAME"):"
        dpkg-query -W -f='${Package} ${Version} ${Status}\n' usbmuxd 'libusbmuxd*' 2>/dev/null |
            awk '/ install ok installed$/ { print "  " $1 " " $2 }' || true
    } >"$out/recorded-with.txt"
    cat "$out/recorded-with.txt"
    exit 0
fi

# --- inside the namespace: a /run and pairing-record folder of our own -------------------------
mount -t tmpfs -o mode=0755 tmpfs /run
if [ -d /var/lib/lockdown ]; then
    mount -t tmpfs -o mode=0755 tmpfs /var/lib/lockdown
else
    mount -t tmpfs -o mode=0755 tmpfs /var/lib
    mkdir /var/lib/lockdown
fi
work=$(mktemp -d /run/record-peers.XXXXXX)
usbmuxd -f -U root >"$work/usbmuxd.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null' EXIT
trap 'exit 1' INT TERM HUP
for _ in $(seq 100); do
    [ -S /var/run/usbmuxd ] && break
    sleep 0.1
done
[ -S /var/run/usbmuxd ] || { cat "$work/usbmuxd.log"; echo "record-peers: usbmuxd did not start" >&2; exit 1; }

python3 - "$out" "$work" <<'PY'
import os
import socket
import struct
import subprocess
import sys

out, work = sys.argv[1], sys.argv[2]
PLIST_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
              '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
              '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n')


def message(body, tag, version=1, kind=8):
    """A usbmuxd message: header (length, version, message, tag), then the body."""
    return struct.pack("<IIII", 16 + len(body), version, kind, tag) + body


def document(inner):
    return (PLIST_HEAD + inner + "\n</plist>\n").encode()


def receive(connection):
    """One whole message, header included."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = connection.recv(n - len(data))
            if not chunk:
                raise RuntimeError("the peer closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data
    header = exactly(16)
    length = struct.unpack("<I", header[:4])[0]
    if not 16 <= length <= 65536:
        raise RuntimeError("implausible length %d" % length)
    return header + exactly(length - 16)


def save(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    print("record-peers: %-44s %4d bytes" % (name, len(data)))


# libusbmuxd's requests: inetcat lists the phones, then connects to the first one.
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
path = os.path.join(work, "standin.sock")
server.bind(path)
server.listen(2)
server.settimeout(10)
inetcat = subprocess.Popen(["inetcat", "52148"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL,
                           env=dict(os.environ, USBMUXD_SOCKET_ADDRESS="UNIX:" + path))
try:
    device = ("<dict><key>DeviceID</key><integer>3</integer>"
              "<key>MessageType</key><string>Attached</string>"
              "<key>Properties</key><dict>"
              "<key>ConnectionSpeed</key><integer>480000000</integer>"
              "<key>ConnectionType</key><string>USB</string>"
              "<key>DeviceID</key><integer>3</integer>"
              "<key>LocationID</key><integer>0</integer>"
              "<key>ProductID</key><integer>4776</integer>"
              "<key>SerialNumber</key><string>00008030-RECORDPEERS</string>"
              "</dict></dict>")
    listing, _ = server.accept()
    request = receive(listing)
    save("libusbmuxd-listdevices-request.bin", request)
    tag = struct.unpack("<I", request[12:16])[0]
    listing.sendall(message(document("<dict><key>DeviceList</key><array>" + device +
                                     "</array></dict>"), tag))
    listing.close()
    connect, _ = server.accept()
    request = receive(connect)
    save("libusbmuxd-connect-request.bin", request)
    tag = struct.unpack("<I", request[12:16])[0]
    refused = "<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer></dict>"
    connect.sendall(message(document(refused), tag))
    connect.close()
    inetcat.wait(timeout=10)
finally:
    if inetcat.poll() is None:
        inetcat.kill()
        inetcat.wait()


# The daemon's answers: one connection per request.
def ask(request, answer_length=None):
    daemon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    daemon.settimeout(10)
    daemon.connect("/var/run/usbmuxd")
    daemon.sendall(request)
    answer = receive(daemon)
    daemon.close()
    return answer


with open(os.path.join(out, "libusbmuxd-listdevices-request.bin"), "rb") as f:
    save("daemon-listdevices-reply.bin", ask(f.read()))  # libusbmuxd's own request, tag 1
connect = ("<dict><key>MessageType</key><string>Connect</string>"
           "<key>DeviceID</key><integer>99</integer>"
           "<key>PortNumber</key><integer>46283</integer></dict>")
save("daemon-connect-unknown-device-reply.bin", ask(message(document(connect), 2)))
# The old binary protocol: a version-0 Listen request, header only (tag 4).
save("daemon-binary-protocol-reply.bin", ask(message(b"", 4, version=0, kind=3)))
PY

