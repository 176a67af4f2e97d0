"""Web audio listener for the ruzo tests, built on Debian's python3-websockets.

audio_ws.py URL N: read N binary messages of the audio socket URL and print one JSON
line: the lengths, the 4-byte headers, and per channel the strength of 1 kHz and 2 kHz.
"""
import asyncio
import json
import math
import struct
import sys

import websockets


def strength(samples, hz, rate=32000):
    c = sum(v * math.cos(2 * math.pi * hz * i / rate) for i, v in enumerate(samples))
    s = sum(v * math.sin(2 * math.pi * hz * i / rate) for i, v in enumerate(samples))
    return 2 * math.hypot(c, s) / len(samples)


async def listen(url, count):
    msgs = []
    loop = asyncio.get_running_loop()
    end = loop.time() + 30
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        while len(msgs) < count:
            m = await asyncio.wait_for(ws.recv(), end - loop.time())
            if isinstance(m, bytes):
                msgs.append(m)
        await ws.close()
    pcm = b"".join(m[4:] for m in msgs)
    v = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
    left, right = v[0::2], v[1::2]
    return {"lengths": sorted({len(m) for m in msgs}), "headers": sorted({m[:4].hex() for m in msgs}),
            "left": [round(strength(left, 1000)), round(strength(left, 2000))],
            "right": [round(strength(right, 1000)), round(strength(right, 2000))]}


def main():
    print(json.dumps(asyncio.run(listen(sys.argv[1], int(sys.argv[2])))))


if __name__ == "__main__":
    main()
