"""Key guessing and key setting as a web page does them over "/ws" (python3-websockets).

auth URL N KEY:  sends N "auth" tries with KEY one after the other, each after the answer
                 to the one before; prints {"seconds": [time each answer took]}.
setkey URL KEY:  sets "api_key" to KEY; prints {"api_key_set": …} of the settings that follow.
"""
import asyncio
import json
import sys
import time

import websockets


async def next_message(ws, wanted, seconds=15):
    end = time.monotonic() + seconds
    while True:
        m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        if isinstance(m, str):
            m = json.loads(m)
            if wanted(m):
                return m


async def auth(url, count, key):
    seconds = []
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        await next_message(ws, lambda m: m.get("t") == "cfg")
        for _ in range(int(count)):
            start = time.monotonic()
            await ws.send(json.dumps({"t": "auth", "key": key}))
            await next_message(ws, lambda m: m.get("t") == "note" and m.get("txt") == "API key wrong")
            seconds.append(round(time.monotonic() - start, 3))
    return {"seconds": seconds}


async def setkey(url, key):
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        await next_message(ws, lambda m: m.get("t") == "cfg")
        await ws.send(json.dumps({"t": "set", "k": "api_key", "v": key}))
        m = await next_message(ws, lambda m: m.get("t") == "cfg")
    return {"api_key_set": m["cfg"].get("api_key_set")}


def main():
    mode, url = sys.argv[1:3]
    if mode == "auth":
        result = asyncio.run(auth(url, sys.argv[3], sys.argv[4]))
    else:
        result = asyncio.run(setkey(url, sys.argv[3]))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
