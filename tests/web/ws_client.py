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

from ws_wait import texts, wait_text

WAIT_S = 30


async def page(url, want):
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        def notice(m):
            return m.get("t") == "note" and m.get("txt") == want
        got = await texts(ws, WAIT_S, notice)
        if not got or not notice(got[-1]):
            raise SystemExit("no notice %r within %d s: %s" % (want, WAIT_S, [m.get("t") for m in got]))
        await ws.close()
        return {"types": [m.get("t") for m in got], "first": got[0], "notice": got[-1],
                "close_code": ws.close_code}


async def greet(url, count):
    # The greeting goes out whole with the upgrade, before any status or binary message:
    # its order is what is checked, so a binary frame inside it is reported, not skipped.
    got = []
    loop = asyncio.get_running_loop()
    end = loop.time() + WAIT_S
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        for _ in range(int(count)):
            m = await asyncio.wait_for(ws.recv(), end - loop.time())
            got.append(json.loads(m) if isinstance(m, str) else {"t": "binary", "head": m[:4].hex()})
        await ws.close()
        return {"types": [m.get("t") for m in got], "first": got[0], "close_code": ws.close_code}


async def api(url, want):
    async with websockets.connect(url, max_queue=None) as ws:
        await ws.send(json.dumps({"op": "subscribe", "channels": ["notices"]}))
        m = await wait_text(ws, lambda m: m.get("channel") == "notices" and m["data"].get("text") == want, WAIT_S)
        await ws.close()
        return {"envelope": m, "close_code": ws.close_code}


def main():
    mode, url, want = sys.argv[1:4]
    modes = {"page": page, "greet": greet, "api": api}
    result = asyncio.run(modes[mode](url, want))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
