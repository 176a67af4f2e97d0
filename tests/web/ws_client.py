"""WebSocket peer for the ruzo tests, built on Debian's python3-websockets.

page URL TEXT: read the greeting of "/ws" until the notice TEXT arrives, close cleanly.
greet URL N:   read the first N messages of "/ws", close cleanly.
api URL TEXT:  subscribe to "notices" on "/api/v1/ws" and wait for the notice TEXT.
Prints one JSON summary line on standard output.
"""
import asyncio
import json
import sys

import websockets


async def page(url, want):
    got = []
    async with websockets.connect(url, max_size=None) as ws:
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 10))
            got.append(m)
            if m.get("t") == "note" and m.get("txt") == want:
                break
        await ws.close()
        return {"types": [m.get("t") for m in got], "first": got[0], "notice": got[-1],
                "close_code": ws.close_code}


async def greet(url, count):
    got = []
    async with websockets.connect(url, max_size=None) as ws:
        for _ in range(int(count)):
            got.append(json.loads(await asyncio.wait_for(ws.recv(), 10)))
        await ws.close()
        return {"types": [m.get("t") for m in got], "first": got[0], "close_code": ws.close_code}


async def api(url, want):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"op": "subscribe", "channels": ["notices"]}))
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if m.get("channel") == "notices" and m["data"].get("text") == want:
                break
        await ws.close()
        return {"envelope": m, "close_code": ws.close_code}


def main():
    mode, url, want = sys.argv[1:4]
    modes = {"page": page, "greet": greet, "api": api}
    result = asyncio.run(modes[mode](url, want))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
