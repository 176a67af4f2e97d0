// The main loop and the pages while the HTTP server is flooded: the daemon on the simulated
// board with PAGES web pages open (each from its own loopback address, as separate
// computers would be), first quiet, then while wrk asks for a static 4 KiB file as fast as
// it can (every request its own connection), then quiet again. For each phase:
//   - the status messages per second that every page receives (the lowest and the highest);
//   - the round trip of a WebSocket ping, which the daemon answers from the main loop's
//     socket step: its time is the wait for the next pass, so its tail shows how long a
//     pass takes while the server is busy.
// Usage: node bench/http_flood.mjs [--ruzo build/ruzo] [--seconds 5] [--pages 4] [--conns 8]
//   CLIENT_CPUS (default 12,13) pins wrk; the daemon binds its main loop itself.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import crypto from "node:crypto";
import { Daemon, SOURCE_DIR, sleep } from "../tests/web/page/harness.mjs";

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf("--" + name);
  return i >= 0 ? argv[i + 1] : dflt;
};
const ruzo = opt("ruzo", "build/ruzo");
const seconds = Number(opt("seconds", "5"));
const pageCount = Number(opt("pages", "4"));
const conns = Number(opt("conns", "8"));
const clientCpus = process.env.CLIENT_CPUS || "12,13";
const PING_MS = 10;
const STATUS_RATE = 50; // the status messages a page is sent per second (setting "rate")

// A page's socket, enough of RFC 6455 for this: the handshake, unmasked frames from the
// server, masked pings to it.
class PageSocket {
  constructor(port, localAddress) {
    this.port = port;
    this.localAddress = localAddress;
    this.buf = Buffer.alloc(0);
    this.upgraded = false;
    this.status = []; // arrival times of status messages, ms
    this.rtts = [];   // [sent at, round trip] in ms
    this.pending = new Map();
    this.seq = 0;
  }

  open() {
    return new Promise((resolve, reject) => {
      const key = crypto.randomBytes(16).toString("base64");
      this.sock = net.connect({ port: this.port, host: "127.0.0.1", localAddress: this.localAddress }, () => {
        this.sock.setNoDelay(true);
        // eslint-disable-next-line no-restricted-syntax -- a socket's write, no markup
        this.sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nUpgrade: websocket\r\n` +
          `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
      });
      this.sock.on("error", reject);
      this.sock.on("data", (d) => {
        this.buf = Buffer.concat([this.buf, d]);
        if (!this.upgraded) {
          const end = this.buf.indexOf("\r\n\r\n");
          if (end < 0) return;
          const head = this.buf.subarray(0, end).toString();
          if (!head.startsWith("HTTP/1.1 101")) return reject(new Error("no upgrade: " + head.split("\r\n")[0]));
          this.upgraded = true;
          this.buf = this.buf.subarray(end + 4);
          resolve();
        }
        this.frames();
      });
    });
  }

  frames() {
    for (;;) {
      if (this.buf.length < 2) return;
      const op = this.buf[0] & 0x0f;
      let len = this.buf[1] & 0x7f, at = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        at = 10;
      }
      if (this.buf.length < at + len) return;
      const payload = this.buf.subarray(at, at + len);
      this.buf = this.buf.subarray(at + len);
      const now = performance.now();
      if (op === 1 && payload.subarray(0, 8).toString() === '{"t":"m"') this.status.push(now);
      if (op === 10) {
        const sent = this.pending.get(payload.toString());
        if (sent !== undefined) {
          this.pending.delete(payload.toString());
          this.rtts.push([sent, now - sent]);
        }
      }
    }
  }

  ping() {
    const payload = Buffer.from(String(++this.seq));
    const mask = crypto.randomBytes(4);
    const frame = Buffer.alloc(6 + payload.length);
    frame[0] = 0x89;
    frame[1] = 0x80 | payload.length;
    mask.copy(frame, 2);
    for (let i = 0; i < payload.length; i++) frame[6 + i] = payload[i] ^ mask[i % 4];
    this.pending.set(payload.toString(), performance.now());
    this.sock.write(frame); // eslint-disable-line no-restricted-syntax -- a socket's write, no markup
  }

  close() { this.sock.destroy(); }
}

const quantile = (xs, q) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

function phaseFigures(pages, from, to) {
  const secs = (to - from) / 1000;
  const rates = pages.map((p) => p.status.filter((t) => t >= from && t < to).length / secs);
  const rtts = pages.flatMap((p) => p.rtts.filter(([t]) => t >= from && t < to).map(([, r]) => r));
  const lost = pages.reduce((n, p) => n + [...p.pending.values()].filter((t) => t >= from && t < to - 1000).length, 0);
  return { rateMin: Math.min(...rates), rateMax: Math.max(...rates), p50: quantile(rtts, 0.5), p99: quantile(rtts, 0.99),
    max: Math.max(...rtts), pings: rtts.length, lost };
}

function runWrk(url, secs) {
  return new Promise((resolve) => {
    const w = spawn("taskset", ["-c", clientCpus, "wrk", "-t2", "-c" + conns, "-d" + secs + "s", "-H", "Connection: close", url],
      { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    w.stdout.on("data", (d) => { out += d; });
    w.on("exit", () => resolve(out));
  });
}

const www = fs.mkdtempSync(path.join(os.tmpdir(), "ruzo-flood-www-"));
for (const f of fs.readdirSync(path.join(SOURCE_DIR, "www"))) fs.copyFileSync(path.join(SOURCE_DIR, "www", f), path.join(www, f));
fs.writeFileSync(path.join(www, "file4k.txt"), crypto.randomBytes(3072).toString("base64"));
const daemon = new Daemon(ruzo, { www, settings: { rate: STATUS_RATE } });
await daemon.start();
const pages = [];
let timer = null;
try {
  for (let i = 0; i < pageCount; i++) {
    const p = new PageSocket(daemon.port, "127.0.0." + (2 + i));
    await p.open();
    pages.push(p);
  }
  timer = setInterval(() => pages.forEach((p) => p.ping()), PING_MS);
  await sleep(1000); // the greetings and the first status messages
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const t1 = performance.now();
  const wrk = await runWrk(daemon.url("/file4k.txt"), seconds);
  const t2 = performance.now();
  await sleep(seconds * 1000);
  const t3 = performance.now();
  clearInterval(timer);
  timer = null;
  await sleep(200);

  const rps = (wrk.match(/Requests\/sec:\s+([\d.]+)/) || [])[1];
  const errors = (wrk.match(/Socket errors:.*|Non-2xx.*/g) || []).join("; ");
  console.log(`daemon on the simulated board, ${pageCount} pages, status rate setting ${STATUS_RATE}/s, ping every ${PING_MS} ms`);
  console.log(`flood: wrk -c${conns}, Connection: close, static 4 KiB file: ${rps} requests/s${errors ? " (" + errors + ")" : ""}`);
  console.log("phase        status/s per page (min-max)   ping round trip ms: median   p99    max   (pings, unanswered)");
  for (const [name, from, to] of [["quiet", t0, t1], ["flooded", t1 + 300, t2 - 300], ["after", t2, t3]]) {
    const f = phaseFigures(pages, from, to);
    console.log(`${name.padEnd(12)} ${f.rateMin.toFixed(1).padStart(6)} - ${f.rateMax.toFixed(1).padEnd(22)}` +
      `${f.p50.toFixed(2).padStart(28)} ${f.p99.toFixed(2).padStart(6)} ${f.max.toFixed(2).padStart(6)}   (${f.pings}, ${f.lost})`);
  }
} finally {
  if (timer) clearInterval(timer);
  pages.forEach((p) => p.close());
  await daemon.stop();
  daemon.remove();
  fs.rmSync(www, { recursive: true, force: true });
}
