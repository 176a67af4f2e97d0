#!/usr/bin/python3
"""The bundled page in headless Chromium, watched over the DevTools protocol in real time:
it connects over "/ws", shows a status message and the IF spectrum.

Usage: page_browser.py PORT PROFILE_DIR; exits 0 when every check holds within the deadline,
else prints what the page showed."""
import asyncio
import json
import os
import subprocess
import sys
import time

import websockets

DEADLINE_S = 30

CHECKS = {
    "connected": "document.getElementById('conn').textContent === 'connected'",
    "the status message is shown": "document.getElementById('bigf').textContent === '1252.000'",
    "the IF spectrum is drawn":
        "document.getElementById('spec-info').textContent.startsWith('1225.0 \u2026 1279.0 MHz')",
}


def start_browser(profile):
    argv = ["/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"]
    # Chromium refuses to start as root with its sandbox; users of the page are not root.
    if os.geteuid() == 0:
        argv.insert(2, "--no-sandbox")
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        if os.path.exists(port_file):
            lines = open(port_file).read().split("\n")
            if len(lines) >= 2 and lines[1]:
                return proc, "ws://127.0.0.1:%s%s" % (lines[0], lines[1])
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit("chromium did not open its DevTools port")


class Cdp:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]


async def watch(browser_url, page_url):
    async with websockets.connect(browser_url, max_size=None, open_timeout=DEADLINE_S) as ws:
        cdp = Cdp(ws)
        target = await cdp.call("Target.createTarget", {"url": page_url})
        session = (await cdp.call("Target.attachToTarget",
                                  {"targetId": target["targetId"], "flatten": True}))["sessionId"]
        expr = "JSON.stringify({%s})" % ",".join(
            "%s: (function(){try{return %s}catch(e){return false}})()" % (json.dumps(k), v)
            for k, v in CHECKS.items())
        end = time.monotonic() + DEADLINE_S
        seen = {}
        while time.monotonic() < end:
            r = await cdp.call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
            seen = json.loads(r["result"].get("value", "{}"))
            if all(seen.get(k) for k in CHECKS):
                return []
            await asyncio.sleep(0.1)
        dom = await cdp.call("Runtime.evaluate", {"expression": "document.documentElement.outerHTML",
                                                  "returnByValue": True}, session)
        return ["%s: not within %d s" % (k, DEADLINE_S) for k in CHECKS if not seen.get(k)] + \
               [dom["result"].get("value", "")]


def main():
    port, profile = sys.argv[1], sys.argv[2]
    proc, browser_url = start_browser(profile)
    try:
        failures = asyncio.run(watch(browser_url, "http://127.0.0.1:%s/" % port))
    finally:
        proc.kill()
        proc.wait()
    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
