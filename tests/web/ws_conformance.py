"""RFC 6455 failure cases against a running daemon, over raw sockets (no library would
send these frames): each case on a fresh "/ws" connection must end with one close frame
carrying the expected code and then the end of the stream. Then a clean exchange
through python3-websockets shows that a well-behaved client is unaffected.

ws_conformance.py PORT
Prints one JSON line: {"failures": [...], "ok": N}; exit 0 when every case held.
"""
import asyncio
import base64
import json
import os
import socket
import struct
import sys

import websockets


def frame(opcode, payload=b"", fin=True, masked=True, rsv=0):
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    n = len(payload)
    m = 0x80 if masked else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_frame(code, reason=b""):
    return frame(8, struct.pack(">H", code) + reason)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("no handshake answer")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101 "):
        raise RuntimeError("upgrade refused: %r" % head[:40])
    return s, rest


def read_frames_until_eof(s, buf):
    """Every server frame until the peer closes; [(opcode, payload)]."""
    s.settimeout(5)
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        buf += chunk
    out = []
    while len(buf) >= 2:
        n = buf[1] & 0x7F
        at = 2
        if n == 126:
            n, at = struct.unpack(">H", buf[2:4])[0], 4
        elif n == 127:
            n, at = struct.unpack(">Q", buf[2:10])[0], 10
        if len(buf) < at + n:
            break
        out.append((buf[0] & 0x0F, buf[at:at + n]))
        buf = buf[at + n:]
    return out


CASES = [
    ("RSV1 without an extension", [frame(1, b"x", rsv=0x40)], 1002),
    ("RSV3 on a ping", [frame(9, b"x", rsv=0x10)], 1002),
    ("reserved data opcode 3", [frame(3, b"x")], 1002),
    ("reserved control opcode 11", [frame(11, b"x")], 1002),
    ("ping of 1000 bytes", [frame(9, b"p" * 1000)], 1002),
    ("fragmented ping", [frame(9, b"a", fin=False), frame(0, b"b")], 1002),
    ("unmasked text frame", [frame(1, b'{"t":"act","a":"stop"}', masked=False)], 1002),
    ("close with one byte", [frame(8, b"\x03")], 1002),
    ("close code 0", [close_frame(0)], 1002),
    ("close code 999", [close_frame(999)], 1002),
    ("close code 1004", [close_frame(1004)], 1002),
    ("close code 1005", [close_frame(1005)], 1002),
    ("close code 1006", [close_frame(1006)], 1002),
    ("close code 1015", [close_frame(1015)], 1002),
    ("close code 1016", [close_frame(1016)], 1002),
    ("close code 2000", [close_frame(2000)], 1002),
    ("close code 5000", [close_frame(5000)], 1002),
    ("close reason not UTF-8", [close_frame(1000, b"bye \xff")], 1007),
    ("text not UTF-8", [frame(1, b'{"t":"set","k":"pol","v":"H\xc3\x28"}')], 1007),
    ("fragments not UTF-8 together",
     [frame(1, b'{"t":"set","k":"pol","v":"\xce', fin=False), frame(0, b'\xba\xff"}')], 1007),
]


def run_cases(port):
    failures = []
    for name, frames, code in CASES:
        try:
            s, rest = connect(port)
            for f in frames:
                s.sendall(f)
            got = [f for f in read_frames_until_eof(s, rest) if f[0] == 8]
            s.close()
            want = struct.pack(">H", code)
            if len(got) != 1 or got[0][1] != want:
                failures.append({"case": name, "close_frames": [p.hex() for _, p in got]})
        except Exception as e:  # noqa: BLE001 - reported as a failed case
            failures.append({"case": name, "error": repr(e)})
    return failures


async def well_behaved(port):
    """A library client: valid close code with a UTF-8 reason, a ping, split UTF-8."""
    url = "ws://127.0.0.1:%d/ws" % port
    # An unbounded queue: the pong and the close answer come behind status and binary
    # frames, which a full queue would stop the library from reading.
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        await asyncio.wait_for(ws.recv(), 30)
        pong = await ws.ping(b"p" * 125)
        await asyncio.wait_for(pong, 30)
        await ws.send(['{"t":"set","k":"pol",', '"v":"caf\u00e9"}'])
        await ws.close(code=4000, reason="fertig \u00e9")
        return ws.close_code


def main():
    port = int(sys.argv[1])
    failures = run_cases(port)
    code = asyncio.run(well_behaved(port))
    if code != 4000:
        failures.append({"case": "well-behaved close", "close_code": code})
    print(json.dumps({"failures": failures, "ok": len(CASES) - len(failures)}))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
