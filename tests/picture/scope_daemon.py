#!/usr/bin/python3
"""Scope messages of the daemon on the simulated board, as a web page and REST API clients
receive them.

Usage: scope_daemon.py PORT FAKE_DIR; prints every failed check and exits 1."""
import asyncio
import http.client
import json
import os
import struct
import sys

import websockets

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def put_select(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("PUT", "/api/v1/scopes/select", body=json.dumps(body), headers={"Content-Type": "application/json"})
    status = conn.getresponse().status
    conn.close()
    return status


async def first_of(ws, types, refresh, seconds=30, stale=None):
    """The first binary message of one of types that is not stale(m) (one of the selection
    before, still on its way); refresh() renews the selection every second."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    next_refresh = 0
    while loop.time() < deadline:
        if loop.time() >= next_refresh:
            await refresh()
            next_refresh = loop.time() + 1
        try:
            m = await asyncio.wait_for(ws.recv(), 1)
        except asyncio.TimeoutError:
            continue
        if isinstance(m, bytes) and m[:3] == b"ORB" and m[3] in types and not (stale and stale(m)):
            return m
    return None


def check_waveform(m, what):
    k, zero, n = struct.unpack_from("<BBH", m, 4)
    check(len(m) == 72 + 2 * n, f"{what}: {len(m)} bytes for {n} samples")
    records = [struct.unpack_from("<HH", m, 8 + 4 * i) for i in range(k)]
    check(k >= 8, f"{what}: {k} line records")
    for (s0, l0), (s1, l1) in zip(records, records[1:]):
        check(s1 - s0 == 1728 and l1 == l0 % 625 + 1, f"{what}: records {s0}/{l0} then {s1}/{l1}")


async def page_checks(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, max_queue=None) as ws:
        async def select(**members):
            async def send():
                await ws.send(json.dumps({"t": "act", "a": "wfm", **members}))
            return send

        m = await first_of(ws, {11}, await select(v=0, f=0))
        check(m is not None, "no waveform for all lines")
        if m:
            check_waveform(m, "page waveform")

        m = await first_of(ws, {12}, await select(v=0, f=1))
        check(m is not None, "no field histograms for field 1")
        if m:
            lines, bins = struct.unpack_from("<HH", m, 4)
            check(lines > 99 and bins == 512 and len(m) == 8 + 514 * lines, f"histograms: {lines} lines, {len(m)} bytes")
            nrs = [struct.unpack_from("<H", m, 8 + 514 * i)[0] for i in range(lines)]
            check(all(1 <= n <= 312 for n in nrs), f"histogram lines outside field 1: {nrs[:5]}")

        before = None
        for field, start in ((1, 621), (2, 309)):
            m = await first_of(ws, {13}, await select(v=0, f=field, z=True),
                               stale=lambda m: m[4] | (m[5] << 8) == before)
            check(m is not None, f"no vsync stretch for field {field}")
            if m:
                check(len(m) == 82952 and m[4] | (m[5] << 8) == start and struct.unpack_from("<H", m, 6)[0] == 41472,
                      f"vsync field {field}: {len(m)} bytes from line {m[4] | (m[5] << 8)}")
            before = start


async def api_checks(port, fake_dir):
    wf_url = f"ws://127.0.0.1:{port}/api/v1/ws"
    async with websockets.connect(wf_url, max_size=None, max_queue=None) as wf, \
            websockets.connect(wf_url, max_size=None, max_queue=None) as vs:
        await wf.send(json.dumps({"op": "subscribe", "channels": ["scopes/waveform"]}))
        await vs.send(json.dumps({"op": "subscribe", "channels": ["scopes/vectorscope"]}))
        statuses = []

        async def select(body):
            async def send():
                statuses.append(put_select(port, body))
            return send

        # "field" 3 selects no field: waveform jobs. A vsync stretch of the page's last
        # selection may still be on its way on a slow machine.
        m = await first_of(wf, {10, 11, 12}, await select({"line": 0, "field": 3}))
        check(m is not None and m[3] == 11, f"field 3: {m[3] if m else None} instead of a waveform")
        if m:
            check_waveform(m, "REST waveform")

        request = os.path.join(fake_dir, "tmp", "orb_dump_vraag")
        open(request, "w").close()
        m = await first_of(vs, {10, 11, 12, 13}, await select({"field": 1, "vectorscope": True}))
        check(m is not None and m[3] == 10, f"vectorscope subscriber got {m[3] if m else None}")
        if m:
            blocks = m[4]
            check(blocks == 2 and len(m) == 8 + 2 * (4 + 1400 * 4), f"vectorscope: {blocks} blocks, {len(m)} bytes")
            check(struct.unpack_from("<HH", m, 8) == (135, 1400), f"first block {struct.unpack_from('<HH', m, 8)}")
        dump = os.path.join(fake_dir, "tmp", "orb_veld.bin")
        for _ in range(300):
            if not os.path.exists(request) and os.path.exists(dump):
                break
            await asyncio.sleep(0.1)
        check(os.path.exists(dump) and os.path.getsize(dump) == 4492800, "no 4492800-byte dump")
        check(not os.path.exists(request), "the dump request is still there")
        if os.path.exists(dump):
            check(os.stat(dump).st_mode & 0o777 == 0o600, f"dump mode {oct(os.stat(dump).st_mode)}")

        # While the vectorscope runs the waveform subscriber gets nothing of type 10.
        got = []
        loop = asyncio.get_running_loop()
        end = loop.time() + 2
        while loop.time() < end:
            try:
                m = await asyncio.wait_for(wf.recv(), 0.5)
                if isinstance(m, bytes):
                    got.append(m[3])
            except asyncio.TimeoutError:
                pass
        check(10 not in got, f"waveform subscriber got types {sorted(set(got))}")
        check(all(s == 204 for s in statuses), f"PUT /scopes/select answered {sorted(set(statuses))}")


async def main(port, fake_dir):
    await page_checks(port)
    await api_checks(port, fake_dir)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2])))
