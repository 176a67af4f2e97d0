// What the page tests and the page benchmark share: the daemon on the simulated board in
// temporary directories on a free loopback port, and Debian's Chromium through playwright-core.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const SOURCE_DIR = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");

// A port (the first of n consecutive ones) that no other test process takes before its server
// binds it: Node has no flock, so tests/support/hold_port.py holds the lock until its stdin,
// this process's pipe, ends with this process, however it ends.
export function freePort(n = 1) {
  return new Promise((resolve, reject) => {
    const holder = spawn("/usr/bin/python3", [path.join(SOURCE_DIR, "tests/support/hold_port.py"), String(n)],
      { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    holder.on("error", reject);
    holder.on("exit", (code) => reject(new Error("hold_port.py ended (" + code + ") without a port")));
    holder.stdout.on("data", (d) => {
      out += d;
      if (!out.includes("\n")) return;
      holder.stdout.destroy();
      // Held until this process ends: the holder must not keep it running.
      holder.stdin.unref();
      holder.unref();
      resolve(Number(out.trim()));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, cond, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

// The daemon in fake-board mode: -n, -d, -r in a fresh temporary tree, -w the bundled page.
export class Daemon {
  constructor(ruzo, opts = {}) {
    this.ruzo = ruzo;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "ruzo-page-"));
    this.fake = path.join(this.root, "nep");
    this.data = path.join(this.root, "data");
    this.fir = path.join(this.root, "fir");
    this.www = opts.www || path.join(SOURCE_DIR, "www");
    fs.mkdirSync(this.data);
    fs.mkdirSync(this.fir);
    if (opts.settings) fs.writeFileSync(path.join(this.data, "instellingen.json"), JSON.stringify(opts.settings));
    if (opts.memories) fs.writeFileSync(path.join(this.data, "geheugens.json"), JSON.stringify(opts.memories));
    this.port = 0;
    this.rtsp = 0;
    this.rtp = 0;
    this.proc = null;
    this.log = "";
  }

  async start(port) {
    this.port = port || this.port || (await freePort());
    // Its RTSP listener and four RTP sources as well: the defaults are the same for every daemon.
    this.rtsp = this.rtsp || (await freePort());
    this.rtp = this.rtp || (await freePort(4));
    this.log = "";
    const args = ["-n", this.fake, "-d", this.data, "-r", this.fir, "-w", this.www, "-p", String(this.port)];
    this.proc = spawn(this.ruzo, args, { env: { ...process.env, RUZO_RTSP_POORT: String(this.rtsp), RUZO_RTP_POORT: String(this.rtp) }, stdio: ["ignore", "ignore", "pipe"] });
    this.proc.stderr.on("data", (d) => { this.log += d.toString(); });
    const exited = new Promise((r) => this.proc.once("exit", r));
    this.exited = exited;
    await waitFor("the daemon to listen", () => this.log.includes("luistert op poort") || this.proc.exitCode !== null, 30000);
    if (this.proc.exitCode !== null) throw new Error("the daemon stopped: " + this.log);
    return this;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return this.proc ? this.proc.exitCode : null;
    this.proc.kill("SIGTERM");
    const code = await Promise.race([this.exited, sleep(10000).then(() => "hung")]);
    if (code === "hung") { this.proc.kill("SIGKILL"); await this.exited; }
    return code;
  }

  url(p = "/") { return "http://127.0.0.1:" + this.port + p; }
  file(name) { return path.join(this.data, name); }
  lo() { return Number(fs.readFileSync(path.join(this.fake, "out_altvoltage0_RX_LO_frequency"), "utf8").trim()); }

  remove() { fs.rmSync(this.root, { recursive: true, force: true }); }
}

export async function launchBrowser() {
  const args = ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run",
    "--disable-sync", "--disable-quic", "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required"];
  // Chromium refuses its sandbox as root; the page's users are not root.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: process.env.RUZO_CHROMIUM || "/usr/bin/chromium", headless: true, args });
}
