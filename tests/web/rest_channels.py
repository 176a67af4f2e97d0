#!/usr/bin/python3
"""A REST channel client and a web page side by side: channel rates and sequence numbers,
a settings change through the REST API seen on both sockets and in the saved file.

Usage: rest_channels.py PORT DATA_DIR; exits 0 when every check holds, else prints why."""
import asyncio
import http.client
import json
import os
import sys
import time

import websockets

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def rest(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    data = json.dumps(body) if body is not None else None
    conn.request(method, "/api/v1" + path, body=data, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    text = r.read()
    conn.close()
    return r.status, text


async def drain(ws, into):
    """Appends (arrival time, parsed message) until the socket closes; a socket that is
    not read would stall the server's writes to it and the closing handshake."""
    try:
        async for m in ws:
            if isinstance(m, str):
                into.append((time.monotonic(), json.loads(m)))
    except websockets.ConnectionClosed:
        pass


async def recv_all(ws, seconds, into):
    """Appends (arrival time, parsed message) for a while."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        try:
            m = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return
        if isinstance(m, str):
            into.append((time.monotonic(), json.loads(m)))


def saved_gain(data_dir):
    try:
        with open(os.path.join(data_dir, "instellingen.json")) as f:
            return json.load(f).get("gain")
    except (OSError, ValueError):
        return None


async def main(port, data_dir):
    loop = asyncio.get_running_loop()
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as page, \
            websockets.connect(f"ws://127.0.0.1:{port}/api/v1/ws") as api:
        page_msgs, api_msgs = [], []
        page_reader = asyncio.create_task(drain(page, page_msgs))
        await api.send(json.dumps({"op": "subscribe", "channels": ["status", "settings", "notices"], "maxRate": 10}))
        await recv_all(api, 1.0, api_msgs)

        first = [m for _, m in api_msgs if m["channel"] == "settings"]
        check(len(first) == 1, f"one settings snapshot on subscribe, got {len(first)}")
        if first:
            check(list(first[0]["data"].keys())[:3] == ["tuner", "lnb", "video"], "snapshot holds the sections")
            check(first[0]["data"]["tuner"]["gainDb"] == 30, "snapshot shows the stored gain")

        # The change through the REST API.
        patched_at = time.monotonic()
        status, text = await loop.run_in_executor(None, rest, port, "PATCH", "/tuner", {"gainDb": 44})
        check(status == 200 and json.loads(text)["gainDb"] == 44, f"PATCH answered {status} {text!r}")
        api_msgs.clear()
        await recv_all(api, 1.0, api_msgs)
        check(saved_gain(data_dir) != 44, "the file is not written at once")

        changes = [(t, m) for t, m in api_msgs if m["channel"] == "settings"]
        check(len(changes) == 1, f"one settings change envelope, got {len(changes)}")
        if changes:
            t, m = changes[0]
            check(m["data"] == {"tuner": {"gainDb": 44}}, f"change object {m['data']}")
            check(t - patched_at < 0.5, f"change published after {t - patched_at:.3f} s")
        cfgs = [m for t, m in page_msgs if m.get("t") == "cfg" and t > patched_at]
        check(cfgs and cfgs[0]["cfg"]["gain"] == 44, "the next cfg on /ws carries the new gain")

        statuses = [(t, m) for t, m in api_msgs if m["channel"] == "status"]
        check(8 <= len(statuses) <= 11, f"{len(statuses)} status envelopes in 1 s at maxRate 10")
        for (t1, _), (t2, _) in zip(statuses, statuses[1:]):
            check(t2 - t1 > 0.05, f"status envelopes {t2 - t1:.3f} s apart")
        if statuses:
            d = statuses[-1][1]["data"]
            check(d.get("sdrFrequencyMhz") == 1252 and "nicam" in d and "temperature" in d,
                  f"status object {sorted(d.keys())}")

        while time.monotonic() - patched_at < 2.6:
            await recv_all(api, 0.1, api_msgs)
        check(saved_gain(data_dir) == 44, "instellingen.json holds the new gain 2 s later")

        # A notice reaches the channel once.
        api_msgs.clear()
        status, _ = await loop.run_in_executor(None, rest, port, "POST", "/ad936x/defaults")
        check(status == 200, f"ad936x defaults answered {status}")
        await recv_all(api, 0.5, api_msgs)
        notes = [m["data"] for _, m in api_msgs if m["channel"] == "notices"]
        check(notes == [{"text": "AD936x settings back to the defaults", "bad": False}], f"notices {notes}")

        # A memory that reaches the same RF frequency through an LNB: the retune still
        # reports the RF frequency next to the new SDR frequency.
        steps = [("PATCH", "/lnb", {"lnbs": [{"id": 7, "name": "K", "loMhz": 1000, "above": False}],
                                    "activeLnbId": 7}),
                 ("PATCH", "/tuner", {"sdrFrequencyMhz": 300}),
                 ("PUT", "/memories/12", {"name": "Via K"}),
                 ("PATCH", "/lnb", {"activeLnbId": 0}),
                 ("PATCH", "/tuner", {"sdrFrequencyMhz": 1300})]
        for method, path, body in steps:
            await loop.run_in_executor(None, rest, port, method, path, body)
        await recv_all(api, 0.3, api_msgs)
        api_msgs.clear()
        status, _ = await loop.run_in_executor(None, rest, port, "POST", "/memories/12/load")
        await recv_all(api, 0.4, api_msgs)
        tuner = {}
        for _, m in api_msgs:
            if m["channel"] == "settings":
                tuner.update(m["data"].get("tuner", {}))
        check(status == 204, f"memory load answered {status}")
        check(tuner.get("sdrFrequencyMhz") == 300 and tuner.get("rfFrequencyMhz") == 1300,
              f"tuner changes after the memory load {tuner}")

        # Resubscribing drops status; sequence numbers keep counting across channels.
        await api.send(json.dumps({"op": "subscribe", "channels": ["notices"]}))
        api_msgs.clear()
        await recv_all(api, 0.5, api_msgs)
        late = [m for _, m in api_msgs if m["channel"] == "status"]
        check(len(late) <= 1, f"{len(late)} status envelopes after unsubscribing")
        page_reader.cancel()


async def sequence_check(port):
    """A second connection: seq starts at 1 and rises by one over all channels."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/v1/ws") as api:
        await api.send(json.dumps({"op": "subscribe", "channels": ["status", "settings", "notices"], "maxRate": 20}))
        msgs = []
        loop = asyncio.get_running_loop()
        await recv_all(api, 0.3, msgs)
        await loop.run_in_executor(None, rest, port, "PATCH", "/audio", {"squelchSnrDb": 5})
        await loop.run_in_executor(None, rest, port, "PUT", "/memories/9", {"name": "Seq"})
        await recv_all(api, 0.7, msgs)
        seqs = [m["seq"] for _, m in msgs]
        chans = {m["channel"] for _, m in msgs}
        check(seqs[:1] == [1], f"first seq {seqs[:1]}")
        check(all(b == a + 1 for a, b in zip(seqs, seqs[1:])), f"seq steps {seqs}")
        check({"status", "settings", "notices"} <= chans, f"channels seen {chans}")
        times = [m["tMs"] for _, m in msgs]
        check(all(b >= a for a, b in zip(times, times[1:])), "tMs never goes back")


if __name__ == "__main__":
    port, data_dir = int(sys.argv[1]), sys.argv[2]
    asyncio.run(main(port, data_dir))
    asyncio.run(sequence_check(port))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("rest channels ok")
