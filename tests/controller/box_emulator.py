"""The controller box for the daemon tests, on end B of a socat pty pair.

box_emulator.py TTY WS_URL UPLOAD_URL IMAGE NEW_VERSION
Says hello every second, waits for "aanwezig" in "ctrlfw" on the page socket, asks
"mems" until "M\\tend", posts IMAGE with curl to UPLOAD_URL and plays the box's side of
the update (every record's XOR and every chunk's sum checked), then says hello with
NEW_VERSION until the page shows "Done: the controller runs". Prints one JSON line.

box_emulator.py --answer TTY: says hello every second and answers one update ("ready",
"ok" for each checked chunk, "done"), then exits: 0, or 1 after a bad chunk.
box_emulator.py --drain TTY N: reads N bytes and exits (the benchmark's plain write loop).
A trailing RATE (bytes a second) paces either like a serial line: a byte counts as read
only when a line of that rate would have delivered it.
"""
import asyncio
import json
import os
import select
import subprocess
import sys
import time

import websockets


class Box:
    def __init__(self, tty):
        self.fd = os.open(tty, os.O_RDWR | os.O_NOCTTY)
        os.set_blocking(self.fd, False)
        self.buf = b""
        self.version = "1.0.0"
        self.bad = []

    def send(self, obj):
        os.write(self.fd, (json.dumps(obj) + "\n").encode())

    def fill(self):
        try:
            while True:
                d = os.read(self.fd, 65536)
                if not d:
                    break
                self.buf += d
        except BlockingIOError:
            pass

    def records(self):
        """Complete records so far: (text, raw bytes)."""
        self.fill()
        out = []
        while True:
            lf = self.buf.find(b"\n")
            if lf < 0:
                return out
            line = self.buf[:lf]
            if not line:
                self.buf = self.buf[1:]
                continue
            text, _, sum_hex = line.rpartition(b"*")
            x = 0
            for b in text:
                x ^= b
            if sum_hex != b"%02X" % x:
                self.bad.append(line[:40].decode(errors="replace"))
            raw = 0
            f = text.split(b"\t")
            if f[0] == b"O":
                raw = int(f[2])
            elif f[0] == b"D":
                raw = int(f[1])
            if len(self.buf) < lf + 1 + raw:
                return out
            out.append((text.decode(errors="replace"), self.buf[lf + 1:lf + 1 + raw]))
            self.buf = self.buf[lf + 1 + raw:]

    def answer_update(self, f, raw, counts):
        """The box's side of an update record f (its fields) with its raw bytes: "ready",
        "ok" for a chunk whose sum holds, "again" for one that does not, "done" at the end.
        Counts "size", "chunks" and "bad_sums" in counts; True after the end."""
        if f[0] == "U" and f[1] in ("begin", "test"):
            counts["size"] = int(f[2])
            self.send({"t": "ctrl", "a": "ota", "st": "ready"})
        elif f[0] == "O":
            off, n, s = int(f[1]), int(f[2]), int(f[3], 16)
            if sum(raw) & 0xFFFF != s or len(raw) != n or n > 4096:
                counts["bad_sums"] = counts.get("bad_sums", 0) + 1
                self.send({"t": "ctrl", "a": "ota", "st": "again", "o": off})
            else:
                counts["chunks"] = counts.get("chunks", 0) + 1
                self.send({"t": "ctrl", "a": "ota", "st": "ok", "o": off + n})
        elif f[0] == "U" and f[1] == "end":
            self.send({"t": "ctrl", "a": "ota", "st": "done"})
            return True
        return False


async def main():
    tty, ws_url, upload_url, image, new_version = sys.argv[1:6]
    box = Box(tty)
    result = {"mems": [], "chunks": 0, "bad_sums": 0}
    last_hello = 0.0

    def tick():
        nonlocal last_hello
        if time.monotonic() - last_hello > 1.0:
            box.send({"t": "ctrl", "a": "hello", "v": box.version})
            last_hello = time.monotonic()

    async with websockets.connect(ws_url, max_size=None) as ws:
        async def ctrlfw(pred, seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                tick()
                for text, raw in box.records():
                    yield_record(text, raw)
                try:
                    frame = await asyncio.wait_for(ws.recv(), 0.05)
                except asyncio.TimeoutError:
                    continue
                if isinstance(frame, bytes):  # spectrum and picture frames
                    continue
                m = json.loads(frame)
                if m.get("t") == "ctrlfw":
                    result["last"] = m
                    if pred(m):
                        return m
            raise SystemExit("timed out: " + json.dumps(result))

        state = {"mems_done": False}

        def yield_record(text, raw):
            f = text.split("\t")
            if f[0] == "M":
                result["mems"].append(text)
                state["mems_done"] = state["mems_done"] or f[1] == "end"
            elif box.answer_update(f, raw, result):
                box.version = new_version  # restarts with the new firmware

        await ctrlfw(lambda m: m.get("aanwezig") is True, 20)
        box.send({"t": "ctrl", "a": "mems"})
        end = time.monotonic() + 10
        while not state["mems_done"] and time.monotonic() < end:
            tick()
            for text, raw in box.records():
                yield_record(text, raw)
            await asyncio.sleep(0.02)
        curl = subprocess.Popen(["curl", "-s", "-m", "60", "--data-binary", "@" + image, upload_url],
                                stdout=subprocess.PIPE)
        done = await ctrlfw(lambda m: m.get("msg", "").startswith("Done: the controller runs"), 120)
        result["upload"] = curl.communicate()[0].decode()
        result["done"] = done
        result["xor_errors"] = box.bad
        await ws.close()
    print(json.dumps(result))


class Line:
    """A serial line of rate bytes a second: bytes read now are there only once the line
    has carried them, and an idle line carries nothing ahead."""

    def __init__(self, rate):
        self.rate, self.free = rate, 0.0

    def took(self, n):
        if not self.rate or n <= 0:
            return
        self.free = max(self.free, time.monotonic()) + n / self.rate
        wait = self.free - time.monotonic()
        if wait > 0:
            time.sleep(wait)


def answer(tty, rate=0):
    box = Box(tty)
    line = Line(rate)
    fill = box.fill

    def paced_fill():
        before = len(box.buf)
        fill()
        line.took(len(box.buf) - before)

    box.fill = paced_fill
    last_hello, counts = 0.0, {}
    while True:
        if time.monotonic() - last_hello > 1.0:
            box.send({"t": "ctrl", "a": "hello", "v": box.version})
            last_hello = time.monotonic()
        select.select([box.fd], [], [], 0.1)
        for text, raw in box.records():
            if box.answer_update(text.split("\t"), raw, counts):
                return 1 if counts.get("bad_sums") or box.bad else 0


def drain(tty, n, rate=0):
    fd = os.open(tty, os.O_RDWR | os.O_NOCTTY)
    line = Line(rate)
    got = 0
    while got < n:
        d = len(os.read(fd, 65536))
        line.took(d)
        got += d
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--answer":
        sys.exit(answer(sys.argv[2], *map(int, sys.argv[3:4])))
    if sys.argv[1] == "--drain":
        sys.exit(drain(sys.argv[2], int(sys.argv[3]), *map(int, sys.argv[4:5])))
    asyncio.run(main())
