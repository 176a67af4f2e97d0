#!/usr/bin/python3
"""A web page's view of the daemon over "/ws": status rate, format, tuning and refusals.

Usage: page_protocol.py PORT DATA_DIR; exits 0 when every check holds, else prints why."""
import asyncio
import json
import os
import sys
import time

import websockets

STATUS_KEYS = ["t", "seq", "f", "frf", "lock", "sync", "hst", "win", "v", "vst", "vq", "msq", "msc", "msl",
               "veld", "lijnHz", "fase", "zwart", "afc", "sn", "clk", "spk", "cnr", "filt", "gain", "rssi",
               "ana", "t_zynq", "t_ad", "heet", "nc", "lv", "src", "vu", "mute", "prev", "zoek", "wss", "vban",
               "stream", "am", "cpu", "net", "tijd", "ntp", "tnr", "dtnr", "dc", "osdt"]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


async def collect(ws, seconds):
    """Every text message for a while, parsed."""
    out = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return out
        try:
            m = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return out
        if isinstance(m, str):
            out.append(json.loads(m))


async def collect_until(ws, seconds, wanted):
    """Text messages, parsed, up to and including the first one wanted (or until the time is up)."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        except asyncio.TimeoutError:
            break
        if isinstance(m, str):
            out.append(json.loads(m))
            if wanted(out[-1]):
                break
    return out


def status(msgs):
    return [m for m in msgs if m.get("t") == "m"]


async def main(port, data_dir):
    settings = os.path.join(data_dir, "instellingen.json")
    # Unbounded queues: with a full one the library stops reading, and each close would
    # wait out its time-out behind the frames still on the way.
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_queue=None) as ws:
        first = await collect(ws, 2.0)
        kinds = [m["t"] for m in first]
        # The greeting is queued whole with the upgrade: its order is the daemon's to keep.
        check(kinds[:3] == ["cfg", "defaults", "mem"], f"first messages {kinds[:3]}")
        ms = status(first)
        check(80 <= len(ms) <= 130, f"{len(ms)} status messages in 2 s at rate 50")
        if ms:
            check(list(ms[-1].keys()) == STATUS_KEYS, f"status keys {list(ms[-1].keys())}")
            check(ms[-1]["f"] == 1252 and ms[-1]["lock"], f"tuned to 1252 and locked: {ms[-1]['f']}")
            seqs = [m["seq"] for m in ms]
            check(all(b > a for a, b in zip(seqs, seqs[1:])), "sequence numbers increase")

        await ws.send(json.dumps({"t": "set", "k": "rate", "v": 20}))
        await collect(ws, 0.5)
        slow = status(await collect(ws, 2.0))
        check(30 <= len(slow) <= 50, f"{len(slow)} status messages in 2 s at rate 20")

        await ws.send(json.dumps({"t": "set", "k": "f", "v": 1280}))
        after = status(await collect(ws, 1.5))
        last = after[-1] if after else {}
        check(last.get("f") == 1280, f"f after the set: {last.get('f')}")
        check(last.get("lock") is True, "locked on the 1280 MHz station")
        check(last.get("nc", {}).get("naam", "").startswith("PE1ORB"), f"NICAM name {last.get('nc')}")
        check(last.get("cnr") not in (None, -1), f"C/N of the station: {last.get('cnr')}")

        # At the fastest rate the error history must still reach two seconds back.
        await ws.send(json.dumps({"t": "set", "k": "rate", "v": 200}))
        fast = status(await collect(ws, 3.0))
        # The fastest rate is bounded by the main loop's pass on a slow or loaded machine
        # (the emulator: about 80 a second); faster than at rate 50 it always is.
        check(len(fast) / 3.0 > len(ms) / 2.0, f"{len(fast)} status messages in 3 s at rate 200, {len(ms)} in 2 s at 50")
        check(fast and fast[-1]["nc"]["err"] > 0, f"NICAM errors per second at rate 200: {fast[-1]['nc'] if fast else None}")

        # Let the change reach the file, then a refused value must leave it alone.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if json.load(open(settings)).get("f") == 1280:
                    break
            except (OSError, ValueError):
                pass
            await asyncio.sleep(0.1)
        before = open(settings).read()
        await ws.send(json.dumps({"t": "set", "k": "gain", "v": "loud"}))
        # The answer may be slow on a loaded machine: wait for it, then a while for a second.
        reply = await collect_until(ws, 5.0, lambda m: m.get("t") == "cfg")
        reply += await collect(ws, 0.5)
        cfgs = [m for m in reply if m.get("t") == "cfg"]
        check(len(cfgs) == 1 and cfgs[0]["cfg"]["gain"] == 30, "the refused set is answered with the stored cfg")
        await collect(ws, 2.5)
        check(open(settings).read() == before, "a refused value does not touch instellingen.json")
        # A verb the daemon does not know answers the page that sent it, and no other.
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_queue=None) as other:
            await collect(other, 0.3)
            await ws.send(json.dumps({"t": "act", "a": "seek", "v": 1}))
            await ws.send(json.dumps({"t": "act", "a": "\u00e9" * 60}))
            notes = [m for m in await collect_until(ws, 5.0, lambda m: m.get("t") == "note" and "\u00e9" not in m["txt"]
                                                    and m["txt"].startswith("unknown action \"?"))
                     if m.get("t") == "note"]
            check([n["txt"] for n in notes][:1] == ['unknown action "seek"'] and notes[0]["bad"] is True,
                  f"unknown verb noted: {notes[:1]}")
            check(len(notes) == 2 and notes[1]["txt"] == 'unknown action "' + "?" * 40 + '..."',
                  f"an unknown verb is quoted printable and short: {notes[1:]}")
            check(not [m for m in await collect(other, 0.5) if m.get("t") == "note"],
                  "the other page hears nothing of it")
        await ws.close()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2])))
