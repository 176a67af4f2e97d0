"""The controller box's everyday session against the daemon, on end B of a socat pty pair.

box_session.py TTY BASE_URL FAKE_DIR OUT_DIR IMAGE NEW_VERSION API_KEY
Says hello every second and, once present on the page socket: asks "pic" every second for
3 s (P, K, J/D records; the first whole picture goes to OUT_DIR/pic.jpg), then "spec" (F
records), "sub", a "set" of "f" and an "act" (both read back from the LO file), and plays an
update of IMAGE posted to the REST route with API_KEY. Prints one JSON line.
"""
import asyncio
import json
import os
import subprocess
import sys
import time

import websockets

from box_emulator import Box

LO = "out_altvoltage0_RX_LO_frequency"


async def main():
    tty, base, fake_dir, out_dir, image, new_version, key = sys.argv[1:8]
    box = Box(tty)
    res = {"p_times": [], "k": [], "pics": [], "f": [], "sub": [], "chunks": 0, "bad_sums": 0}
    last_hello = 0.0
    pic = {"j": None, "data": b""}

    def lo():
        # The daemon rewrites the file in place: a read in between sees it empty, so
        # read again until it holds a number.
        for _ in range(200):
            with open(os.path.join(fake_dir, LO)) as f:
                text = f.read().strip()
            if text:
                return int(text)
            time.sleep(0.005)
        raise RuntimeError("the LO file stayed empty")

    def record(text, raw):
        f = text.split("\t")
        if f[0] == "P":
            res["p_times"].append(time.monotonic())
        elif f[0] == "K":
            res["k"].append(text)
            if "rssi=" in text and phase == "sub":
                res["sub"].append(text)
        elif f[0] == "J":
            pic["j"], pic["data"] = f, b""
        elif f[0] == "D" and pic["j"]:
            pic["data"] += raw
            if len(pic["data"]) >= int(pic["j"][1]):
                j, data = pic["j"], pic["data"]
                name = os.path.join(out_dir, "pic%d.jpg" % len(res["pics"]))
                with open(name, "wb") as fh:
                    fh.write(data)
                res["pics"].append({"file": name, "len": int(j[1]), "w": int(j[2]), "h": int(j[3]),
                                    "sum": j[4], "got_len": len(data), "got_sum": "%04X" % (sum(data) & 0xFFFF)})
                pic["j"] = None
        elif f[0] == "F":
            res["f"].append(f)
        elif box.answer_update(f, raw, res):
            box.version = new_version

    def pump():
        nonlocal last_hello
        if time.monotonic() - last_hello > 1.0:
            box.send({"t": "ctrl", "a": "hello", "v": box.version})
            last_hello = time.monotonic()
        for text, raw in box.records():
            record(text, raw)

    async def run_for(seconds, every=None, msg=None, until=None):
        end = time.monotonic() + seconds
        last = 0.0
        while time.monotonic() < end:
            if msg and time.monotonic() - last >= every:
                box.send(msg)
                last = time.monotonic()
            pump()
            if until and until():
                return True
            await asyncio.sleep(0.005)
        return False

    phase = "start"
    curl = None
    async with websockets.connect(base.replace("http", "ws") + "/ws", max_size=None) as ws:
        async def ctrlfw(pred, seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                pump()
                try:
                    frame = await asyncio.wait_for(ws.recv(), 0.02)
                except asyncio.TimeoutError:
                    continue
                if isinstance(frame, bytes):
                    continue
                m = json.loads(frame)
                if m.get("t") == "ctrlfw":
                    res["last"] = m
                    if pred(m):
                        return m
            if phase == "update":
                res["upload"] = curl.communicate()[0].decode()
            raise SystemExit("timed out: " + json.dumps(res))

        await ctrlfw(lambda m: m.get("aanwezig") is True, 20)
        phase = "pic"
        t0 = time.monotonic()
        await run_for(3.0, 1.0, {"t": "ctrl", "a": "pic", "v": True})
        box.send({"t": "ctrl", "a": "pic", "v": False})
        await run_for(0.3)
        res["pic_seconds"] = time.monotonic() - t0
        phase = "spec"
        await run_for(10.0, 0.5, {"t": "ctrl", "a": "spec", "v": True}, lambda: len(res["f"]) >= 3)
        box.send({"t": "ctrl", "a": "spec", "v": False})
        phase = "sub"
        await run_for(10.0, 1.0, {"t": "ctrl", "a": "sub", "g": 1, "k": "rssi frf", "ms": 100},
                      lambda: len(res["sub"]) >= 3)
        box.send({"t": "ctrl", "a": "sub", "g": -1})
        phase = "set"
        res["lo_before"] = lo()
        box.send({"t": "set", "k": "f", "v": 1300})
        await run_for(5.0, until=lambda: lo() != res["lo_before"])
        res["lo_set"] = lo()
        box.send({"t": "act", "a": "step", "v": 2})
        await run_for(5.0, until=lambda: lo() != res["lo_set"])
        res["lo_act"] = lo()
        phase = "update"
        curl = subprocess.Popen(["curl", "-s", "-m", "60", "-w", "%{http_code}", "-H", "X-API-Key: " + key, "--data-binary", "@" + image,
                                 base + "/api/v1/controller/firmware"], stdout=subprocess.PIPE)
        done = await ctrlfw(lambda m: m.get("msg", "").startswith("Done: the controller runs"), 60)
        res["upload"] = curl.communicate()[0].decode()
        res["done"] = done
        res["xor_errors"] = box.bad
        await ws.close()
    print(json.dumps(res))


if __name__ == "__main__":
    asyncio.run(main())
