"""A web page on "/ws" (python3-websockets) trying the key-protected VBAN and network settings.

URL KEY SINK_PORT: a page without the key is told to unlock for "vban_dst" and "vban_port";
unlocked with KEY, addresses that are no dotted quad, a port that is no whole number and
"net" members that are no address or host name are refused, the stored values standing;
then 127.0.0.1:SINK_PORT is stored as the first destination. Exits 1 naming the first
expectation that failed; prints one JSON summary line.
"""
import asyncio
import json
import sys

import websockets

from ws_wait import wait_text

WAIT_S = 30
NEEDS_KEY = "This setting needs the API key: unlock the page with it first"


def dest(ip, on=True):
    return [{"naam": "Desk", "ip": ip, "on": on}]


async def refused_set(ws, key, value, stored):
    """A "set" that must leave key as it is: the page gets the stored settings back."""
    await ws.send(json.dumps({"t": "set", "k": key, "v": value}))
    m = await wait_text(ws, lambda m: m.get("t") == "cfg", WAIT_S)
    if m["cfg"][key] != stored:
        raise SystemExit("set %s %r was stored: %r" % (key, value, m["cfg"][key]))


async def run(url, key, sink_port):
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        first = await wait_text(ws, lambda m: m.get("t") == "cfg", WAIT_S)
        vban_dst, vban_port, net = (first["cfg"][k] for k in ("vban_dst", "vban_port", "net"))

        # Locked: the page is told, and nothing changes.
        for k, v in (("vban_dst", dest("127.0.0.1")), ("vban_port", 6981)):
            await ws.send(json.dumps({"t": "set", "k": k, "v": v}))
            await wait_text(ws, lambda m: m.get("t") == "note" and m.get("txt") == NEEDS_KEY, WAIT_S)
            m = await wait_text(ws, lambda m: m.get("t") == "cfg", WAIT_S)
            if m["cfg"][k] != first["cfg"][k]:
                raise SystemExit("locked page changed %s: %r" % (k, m["cfg"][k]))

        await ws.send(json.dumps({"t": "auth", "key": key}))
        for ip in ("2130706433", "127.1", "0177.0.0.01", "127.0.0.1 ", "1.2.3.4; reboot", "256.1.1.1"):
            await refused_set(ws, "vban_dst", dest(ip), vban_dst)
        for port in (6980.5, "6981"):
            await refused_set(ws, "vban_port", port, vban_port)
        for member, value in (("ip", "$(id)"), ("mask", "255.255.255.0 up"), ("gw", "127.1"), ("dns", "0177.0.0.01"),
                              ("host", "h;reboot"), ("host", "a" * 64)):
            await refused_set(ws, "net", {member: value}, net)

        # The network action names the member it refuses.
        notes = {}
        for member, value in (("ip", "$(id)"), ("host", "h;reboot")):
            await ws.send(json.dumps({"t": "act", "a": "net_apply", "net": {"dhcp": True, member: value}}))
            m = await wait_text(ws, lambda m: m.get("t") == "note" and m.get("txt", "").startswith("Network:"), WAIT_S)
            if '"%s"' % member not in m["txt"]:
                raise SystemExit("the refusal of %s does not name it: %r" % (member, m["txt"]))
            notes[member] = m["txt"]
        # Unlocked, a dotted quad and a whole port are taken.
        await ws.send(json.dumps({"t": "set", "k": "vban_port", "v": int(sink_port)}))
        await ws.send(json.dumps({"t": "set", "k": "vban_dst", "v": dest("127.0.0.1")}))
        m = await wait_text(ws, lambda m: m.get("t") == "cfg" and m["cfg"]["vban_dst"][0]["ip"] == "127.0.0.1"
                            and m["cfg"]["vban_port"] == int(sink_port), WAIT_S)
        if m["cfg"]["net"] != net:
            raise SystemExit("a refused network action changed the network: %r" % m["cfg"]["net"])
        await ws.close()
        return {"notes": notes, "vban_dst": m["cfg"]["vban_dst"][0], "vban_port": m["cfg"]["vban_port"]}


def main():
    url, key, sink_port = sys.argv[1:4]
    print(json.dumps(asyncio.run(run(url, key, sink_port))))


if __name__ == "__main__":
    main()
