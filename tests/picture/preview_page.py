#!/usr/bin/python3
"""Preview pictures as a web page receives them.

Usage: preview_page.py PORT raw
         type 5 pictures of 720 x 576 whose planes carry the simulated colour bars, with
         the scrolling white line moving between pictures;
       preview_page.py PORT jpeg RES W H
         after setting "stream_fmt" "jpeg" and "stream_res" RES: type 2 pictures of W x H
         that ffprobe reads as mjpeg yuvj422p of that size.
Prints why and exits 1 when a check fails."""
import asyncio
import json
import os
import struct
import subprocess
import sys
import tempfile

import websockets

WAIT_S = 30

# (Y, Cb, Cr) of the eight bars, left to right, 90 pixels each at 720 pixels.
BARS = [(253, 128, 128), (167, 32, 143), (132, 160, 32), (110, 65, 48),
        (78, 191, 208), (56, 96, 223), (21, 223, 113), (0, 128, 128)]


async def pictures(ws, kind, count, seconds, size=None):
    """Up to count pictures of type kind, of size (w, h) when given, within seconds."""
    got = []
    deadline = asyncio.get_running_loop().time() + seconds
    while len(got) < count:
        left = deadline - asyncio.get_running_loop().time()
        if left <= 0:
            break
        try:
            m = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            break
        if isinstance(m, bytes) and m[:3] == b"ORB" and m[3] == kind and \
                (size is None or struct.unpack_from("<HH", m, 4) == size):
            got.append(m)
    return got


def white_rows(y, w, h):
    # rows where bar 1 (Y 167) shows the white line (Y 235)
    return [r for r in range(h) if abs(y[r * w + 135] - 235) <= 2]


def check_raw(msgs):
    rows_seen = []
    for m in msgs:
        w, h = struct.unpack_from("<HH", m, 4)
        if (w, h) != (720, 576) or len(m) != 8 + w * h * 2:
            return f"type 5 of {w} x {h} in {len(m)} bytes"
        y = m[8:8 + w * h]
        cb = m[8 + w * h:8 + w * h + w * h // 2]
        cr = m[8 + w * h + w * h // 2:]
        white = white_rows(y, w, h)
        rows_seen.append(tuple(white))
        row = next(r for r in range(100, h) if r not in white and r - 1 not in white and r + 1 not in white
                   and r - 2 not in white and r + 2 not in white)
        for i, (by, bcb, bcr) in enumerate(BARS):
            x = i * 90 + 45
            got = (y[row * w + x], cb[row * w // 2 + x // 2], cr[row * w // 2 + x // 2])
            if any(abs(a - b) > 2 for a, b in zip(got, (by, bcb, bcr))):
                return f"bar {i} at row {row} is {got}, wanted {(by, bcb, bcr)}"
        if len(white) != 16:
            return f"white line {len(white)} rows high: {white}"
    if len(set(rows_seen)) < 2:
        return f"the white line stands still at {rows_seen[0]}"
    return None


def ffprobe(jpeg):
    with tempfile.NamedTemporaryFile(suffix=".jpg", delete=False) as f:
        f.write(jpeg)
        path = f.name
    try:
        out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path],
                             capture_output=True, text=True, timeout=30)
        s = json.loads(out.stdout)["streams"][0]
        return s["codec_name"], s["pix_fmt"], s["width"], s["height"]
    finally:
        os.unlink(path)


async def main(args):
    port, mode = int(args[0]), args[1]
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, max_queue=None) as ws:
        if mode == "raw":
            msgs = await pictures(ws, 5, 6, WAIT_S)
            if len(msgs) < 6:
                print(f"FAIL: {len(msgs)} type 5 pictures in {WAIT_S} s")
                return 1
            why = check_raw(msgs[2:])
        else:
            res, w, h = args[2], int(args[3]), int(args[4])
            await ws.send(json.dumps({"t": "set", "k": "stream_fmt", "v": "jpeg"}))
            await ws.send(json.dumps({"t": "set", "k": "stream_res", "v": res}))
            why = None
            # Pictures of the size before the set may still be on their way.
            msgs = await pictures(ws, 2, 3, WAIT_S, (w, h))
            if len(msgs) < 3:
                why = f"{len(msgs)} type 2 pictures of {w} x {h} in {WAIT_S} s"
            else:
                probe = ffprobe(msgs[-1][8:])
                if probe != ("mjpeg", "yuvj422p", w, h):
                    why = f"ffprobe reads {probe}"
        if why:
            print("FAIL: " + why)
            return 1
    return 0


sys.exit(asyncio.run(main(sys.argv[1:])))
