#!/usr/bin/python3
"""Spectrum messages as a web page receives them: "ORB" header, type 3, and the
strongest value near the tuned carrier.

Usage: spectrum_page.py PORT CARRIER_MHZ; prints why and exits 1 when a check fails."""
import asyncio
import struct
import sys

import websockets

WAIT_S = 30


async def main(port, carrier_mhz):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, max_queue=None) as ws:
        found = []
        loop = asyncio.get_running_loop()
        deadline = loop.time() + WAIT_S
        while len(found) < 3 and (left := deadline - loop.time()) > 0:
            try:
                m = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                break
            if isinstance(m, bytes) and m[:3] == b"ORB" and m[3] == 3 and m[4] == 0:
                found.append(m)
        if len(found) < 3:
            print(f"FAIL: {len(found)} IF spectrum messages in {WAIT_S} s")
            return 1
        for m in found:
            n, f0, df, lo_hz = struct.unpack_from("<Hffd", m, 6)
            if n != 1024 or len(m) != 32 + n:
                print(f"FAIL: {n} values in a message of {len(m)} bytes")
                return 1
            values = m[32:32 + n]
            peak = max(range(n), key=lambda i: values[i])
            peak_mhz = (lo_hz + f0 + peak * df) / 1e6
            if abs(peak_mhz - carrier_mhz) > 5:
                print(f"FAIL: peak at {peak_mhz:.3f} MHz, carrier {carrier_mhz} MHz (LO {lo_hz / 1e6} MHz)")
                return 1
    return 0


sys.exit(asyncio.run(main(int(sys.argv[1]), float(sys.argv[2]))))
