"""An NTP server for one test: answers each request on HOST:PORT (HOST 127.0.0.1 unless
given) as MODE says.

Modes: good (the real time plus OFFSET seconds), stratum0, stratum16, leap3, origin (a wrong
originate timestamp), short (47 bytes), other (from another socket), y2040 (a time past the
2036 wrap of the 32-bit seconds), backwards (transmit 0.5 s before receive), zero (transmit
timestamp zero), slow (answers 1.5 s late), silent. Prints "ready" once bound; ends after
60 s."""
import socket
import struct
import sys
import time

port, mode, offset = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
NTP_UNIX = 2208988800


def stamp(unix_s):
    ntp = unix_s + NTP_UNIX
    return struct.pack("!II", int(ntp) % (1 << 32), int((ntp % 1) * (1 << 32)))


s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((host, port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((host, 0))
s.settimeout(0.5)
print("ready", flush=True)
end = time.time() + 60
while time.time() < end:
    try:
        req, peer = s.recvfrom(100)
    except socket.timeout:
        continue
    if mode == "silent":
        continue
    if mode == "slow":
        time.sleep(1.5)
    now = time.time() + offset
    if mode == "y2040":
        now = 2208988800 + 3 * 86400  # 2040-01-04, 32-bit seconds wrapped
    first = 0x24 if mode != "leap3" else 0xE4
    stratum = {"stratum0": 0, "stratum16": 16}.get(mode, 2)
    origin = req[40:48] if mode != "origin" else b"\x01" * 8
    sent = {"backwards": stamp(now - 0.5), "zero": b"\0" * 8}.get(mode, stamp(now))
    pkt = bytes([first, stratum, 6, 0xEC]) + b"\0" * 20 + origin + stamp(now) + sent
    if mode == "short":
        pkt = pkt[:47]
    (other if mode == "other" else s).sendto(pkt, peer)
