"""Waiting for the daemon's WebSocket messages in the peer scripts (python3-websockets).

Binary frames (spectra, pictures, scopes, audio) and the periodic status messages come
between the text messages a script waits for, in an order a slow machine does not keep:
a wait picks its message by content, before a deadline on the whole wait, and never
parses a binary frame.

Connect with max_queue=None: the library stops reading the socket while its queue is
full, and then neither a pong nor the closing handshake gets through the frames ahead.
"""
import asyncio
import json


async def texts(ws, seconds, wanted=None):
    """The text messages, parsed, that arrive within seconds; with wanted, only up to and
    including the first one it accepts."""
    out = []
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while (left := end - loop.time()) > 0:
        try:
            m = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            break
        if isinstance(m, str):
            out.append(json.loads(m))
            if wanted is not None and wanted(out[-1]):
                break
    return out


async def wait_text(ws, wanted, seconds):
    """The first text message that wanted accepts, however many others come before it;
    TimeoutError when none does within seconds."""
    got = await texts(ws, seconds, wanted)
    if got and wanted(got[-1]):
        return got[-1]
    raise asyncio.TimeoutError("not within %g s; text messages seen: %s" %
                               (seconds, sorted({str(m.get("t", m.get("channel"))) for m in got})))
