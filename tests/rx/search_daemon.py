#!/usr/bin/python3
"""Seek, find and stop as a web page starts them over "/ws", against the simulated board.

Usage: search_daemon.py PORT; exits 0 when every check holds, else prints why."""
import asyncio
import json
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
from ws_wait import texts  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


async def until_note(ws, prefix, seconds):
    """Messages up to the first notice starting with prefix; (note or None, status messages)."""
    def is_note(m):
        return m.get("t") == "note" and m.get("txt", "").startswith(prefix)
    got = await texts(ws, seconds, is_note)
    note = got[-1] if got and is_note(got[-1]) else None
    return note, [m for m in got if m.get("t") == "m"]


async def status_where(ws, wanted, seconds):
    """The first status message that wanted accepts within seconds, or {}."""
    def accepted(m):
        return m.get("t") == "m" and wanted(m)
    got = await texts(ws, seconds, accepted)
    return got[-1] if got and accepted(got[-1]) else {}


async def last_status(ws, seconds):
    """The last status message within seconds; on a slow machine, the next one after."""
    _, statuses = await until_note(ws, "\0", seconds)
    return statuses[-1] if statuses else await status_where(ws, lambda m: True, 10)


async def tune(ws, mhz):
    await ws.send(json.dumps({"t": "set", "k": "f", "v": mhz}))
    st = await last_status(ws, 0.6)
    if st.get("f") != mhz:  # the set may take longer on a slow machine
        st = await status_where(ws, lambda m: m.get("f") == mhz, 10)
    check(st.get("f") == mhz, f"tuned to {mhz}: {st.get('f')}")


# (start MHz, action, notice prefix, where "f" ends, how close, locked afterwards)
SCENARIOS = [
    (1240, {"a": "zoek", "v": 1}, "station found at 1.252,", 1252, 1.0, True),
    (2300, {"a": "zoek", "v": 1}, "station found at 2.33", 2330, 1.0, True),
    (3790, {"a": "zoek", "v": 1}, "nothing found (limit 3.801 MHz, going back)", 3790, 0, False),
    (330, {"a": "zoek", "v": -1}, "nothing found (limit 324 MHz, going back)", 330, 0, False),
    (1250, {"a": "vind"}, "station found, H and V locked", 1251.9, 0.001, True),
    (1283, {"a": "vind"}, "station found, H and V locked", 1279.9, 0.001, True),
]


async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_queue=None) as ws:
        await last_status(ws, 0.5)
        for start, act, prefix, ends, within, locked in SCENARIOS:
            what = f"{act['a']} {act.get('v', '')} from {start}"
            await tune(ws, start)
            await ws.send(json.dumps({"t": "act", **act}))
            note, during = await until_note(ws, prefix, 20)
            check(note is not None, f"{what}: no notice starting {prefix!r}")
            seeking = [m["zoek"] for m in during if m["zoek"]["act"]]
            check(seeking and seeking[0]["dir"] == act.get("v", 0) and seeking[-1]["txt"],
                  f"{what}: status while searching {seeking[:1]} {seeking[-1:]}")
            st = await last_status(ws, 0.8)
            check(abs(st.get("f", 0) - ends) <= within + 1e-6, f"{what}: f {st.get('f')} not within {within} of {ends}")
            check(st.get("lock") is locked, f"{what}: lock {st.get('lock')}")
            check(st.get("zoek", {}).get("act") is False, f"{what}: still searching {st.get('zoek')}")

        # A seek that is stopped ends where it was, with its notice.
        await tune(ws, 1240)
        await ws.send(json.dumps({"t": "act", "a": "zoek", "v": 1}))
        await last_status(ws, 0.3)
        await ws.send(json.dumps({"t": "act", "a": "stop"}))
        note, _ = await until_note(ws, "search stopped", 3)
        check(note is not None and note.get("bad") is True, f"stop: {note}")
        st = await last_status(ws, 0.5)
        # The seek's result is forgotten: the receiver stays on the step it had reached.
        check(st.get("zoek", {}).get("act") is False and 1240 <= st.get("f", 0) <= 1252,
              f"after stop: {st.get('f')} {st.get('zoek')}")
        await ws.close()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


sys.exit(asyncio.run(main(int(sys.argv[1]))))
