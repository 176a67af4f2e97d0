// The bundled web page in headless Chromium against the daemon on the simulated board.
// Usage: node page_test.mjs --ruzo BINARY [--out SCREENSHOT_DIR] [--only NAME]
// Prints one line per test and "N passed, N failed"; exits 1 on any failure.
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { Daemon, freePort, launchBrowser, sleep, waitFor } from "./harness.mjs";

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf("--" + name); return i >= 0 ? argv[i + 1] : dflt; };
const RUZO = opt("ruzo");
const OUT = opt("out", "");
const ONLY = opt("only", "");
if (!RUZO) { console.error("usage: page_test.mjs --ruzo BINARY [--out DIR]"); process.exit(2); }

const VIEWS = ["status", "align", "tune", "seek", "mem", "spectrum", "preview", "video", "settings", "system", "misc"];
// The simulated board's colour bars (Y, Cb, Cr), as the frame store holds them.
const BARS = [[253, 128, 128], [167, 32, 143], [132, 160, 32], [110, 65, 48], [78, 191, 208], [56, 96, 223], [21, 223, 113], [0, 128, 128]];
const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
const barRgb = ([y, cb, cr]) => [clamp(y + 1.402 * (cr - 128)), clamp(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128)), clamp(y + 1.772 * (cb - 128))];

let browser, daemon;
// True while the daemon has no history route: the pages then get an empty history from here.
let fakeEmptyHistory = false;
const results = [];
const openContexts = new Set();

// A page with its watchers: console errors, page errors, failed requests, requests to any
// other host, the WebSocket frames it sent and the spectra it received.
// before(context) runs ahead of the first request: routes, init scripts, permissions.
async function openPage(url, { viewport = { width: 1280, height: 800 }, allowConsole = [], colorScheme = "light", contextOptions = {}, before = null } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, colorScheme, ...contextOptions });
  openContexts.add(context);
  if (fakeEmptyHistory) await context.route(/\/api\/v1\/status\/history\?/, (r) => r.fulfill({ contentType: "application/json", body: '{"intervalS":1,"records":[]}' }));
  if (before) await before(context);
  const page = await context.newPage();
  const w = { errors: [], sent: [], spectra: [], page, context };
  const origin = new URL(url).origin;
  page.on("console", (m) => { if (m.type() === "error" && !allowConsole.some((re) => re.test(m.text()))) w.errors.push("console: " + m.text()); });
  page.on("pageerror", (e) => w.errors.push("page error: " + e.message));
  page.on("crash", () => w.errors.push("the page crashed"));
  page.on("requestfailed", (r) => { if (!r.url().startsWith("ws:") || !allowConsole.length) w.errors.push("failed request: " + r.url() + " " + (r.failure() || {}).errorText); });
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin + "/") && !u.startsWith("blob:" + origin) && !u.startsWith("data:")) w.errors.push("foreign request: " + u);
  });
  page.on("response", (r) => { if (r.status() >= 400) w.errors.push("HTTP " + r.status() + " for " + r.url()); });
  page.on("websocket", (s) => {
    if (!s.url().startsWith(origin.replace("http", "ws") + "/")) w.errors.push("foreign socket: " + s.url());
    s.on("framesent", (f) => { if (typeof f.payload === "string") w.sent.push(f.payload); });
    s.on("framereceived", (f) => {
      if (typeof f.payload !== "string" && f.payload.length === 1056 && f.payload[3] === 3) {
        w.spectra.push(Buffer.from(f.payload));
        if (w.spectra.length > 20) w.spectra.shift();
      }
    });
  });
  await page.goto(url);
  await connectedAndStatus(page);
  return w;
}

async function connectedAndStatus(page) {
  await page.waitForFunction(() => document.getElementById("conn").textContent === "connected", null, { timeout: 20000 });
  await page.waitForFunction(() => /^\d+\.\d{3}$/.test(document.getElementById("bigf").textContent), null, { timeout: 20000 });
}

async function closePage(w) { openContexts.delete(w.context); await w.context.close(); }

function check(cond, what) { if (!cond) throw new Error(what); }
function noErrors(w) { check(w.errors.length === 0, w.errors.slice(0, 5).join("; ")); }

async function showView(page, name) {
  await page.click('#menu button[data-go="' + name + '"]');
  await page.waitForFunction((n) => !document.querySelector('section[data-view="' + n + '"]').hidden, name);
}

const bigf = (page) => page.evaluate(() => Number(document.getElementById("bigf").textContent));
async function tuneTo(page, mhz) {
  await showView(page, "tune");
  const f = page.locator("#tune-panel input.num.big");
  await f.fill(String(mhz));
  await f.press("Enter");
  await waitFor("the readout at " + mhz, async () => Math.abs((await bigf(page)) - mhz) < 0.01);
}
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll("#note-log li")].map((l) => l.textContent));

async function test(name, fn) {
  if (ONLY && !name.includes(ONLY)) return;
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, true]);
    console.log("PASS " + name + " (" + ((Date.now() - t0) / 1000).toFixed(1) + " s)");
  } catch (e) {
    results.push([name, false]);
    console.log("FAIL " + name + ": " + (e && e.stack ? e.stack : e));
  }
  // A failed test leaves no page behind to load the daemon for the next one.
  for (const c of openContexts) await c.close().catch(() => {});
  openContexts.clear();
}

// ---- the tests ----

async function everyViewLoadsAndScreenshots() {
  for (const [label, viewport] of [["desktop", { width: 1280, height: 800 }], ["phone", { width: 390, height: 844 }]]) {
    const w = await openPage(daemon.url(), { viewport });
    const { page } = w;
    const names = await page.evaluate(() => [...document.querySelectorAll("#menu button")].map((b) => b.dataset.go));
    check(JSON.stringify(names) === JSON.stringify(VIEWS), "menu " + names);
    check(await page.evaluate(() => document.querySelector('meta[name="viewport"]') !== null), "viewport meta");
    if (label === "phone") check(await page.evaluate(() => document.documentElement.scrollWidth <= 390), "no sideways scrolling on a phone");
    for (const v of VIEWS) {
      await showView(page, v);
      if (v === "spectrum") await page.waitForFunction(() => /MHz/.test(document.getElementById("spec-info").textContent), null, { timeout: 15000 });
      if (v === "preview") await page.waitForFunction(() => /fps/.test(document.getElementById("prev-info").textContent), null, { timeout: 15000 });
      if (v === "video") await sleep(1200); // a few scope pictures
      if (v === "spectrum") await sleep(label === "desktop" ? 5000 : 1500); // the waterfall fills
      check(await page.evaluate((n) => document.querySelector('section[data-view="' + n + '"]').getBoundingClientRect().height > 50, v), "view " + v + " is empty");
      if (OUT) await page.screenshot({ path: path.join(OUT, label + "-" + v + ".png") });
    }
    noErrors(w);
    await closePage(w);
  }
  // The dark theme follows the system's choice.
  const d = await openPage(daemon.url(), { colorScheme: "dark" });
  check(await d.page.evaluate(() => getComputedStyle(document.body).backgroundColor) === "rgb(15, 20, 25)", "dark background");
  for (const v of ["status", "tune"]) {
    await showView(d.page, v);
    if (OUT) await d.page.screenshot({ path: path.join(OUT, "dark-" + v + ".png") });
  }
  noErrors(d);
  await closePage(d);
}

async function tuningMovesTheLoAndRefusesWhatItCannotSend() {
  const w = await openPage(daemon.url());
  const { page } = w;
  const before = daemon.lo();
  await tuneTo(page, 1280);
  await waitFor("the LO file near 1280 MHz", () => daemon.lo() !== before && Math.abs(daemon.lo() - 1280e6) < 20e6);
  // Refusals: nothing is sent, the reason is shown.
  const f = page.locator("#tune-panel input.num.big");
  for (const [text, reason] of [["9000", /must lie in 70\.000 … 6000\.000 MHz/], ["", /enter a number/], ["abc", /not a number/]]) {
    const sent = w.sent.length;
    await f.fill(text);
    await f.press("Enter");
    await page.waitForFunction(() => document.querySelector("#tune-panel .numfield.bad .reason") !== null);
    const shown = await page.textContent("#tune-panel .numfield.bad .reason");
    check(reason.test(shown), "reason for '" + text + "': " + shown);
    check(!w.sent.slice(sent).some((s) => /"a":"rf"/.test(s)), "'" + text + "' was sent");
  }
  await page.locator("main").click({ position: { x: 5, y: 5 } });
  // Keyboard tuning: up one megahertz.
  await page.keyboard.press("ArrowUp");
  await waitFor("1281 MHz after the up arrow", async () => Math.abs((await bigf(page)) - 1281) < 0.01);
  check(w.sent.some((s) => s === '{"t":"act","a":"step","v":1}'), "the arrow sent a step");
  noErrors(w);
  await closePage(w);
}

async function seekUpEndsOnTheStation() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await tuneTo(page, 1240);
  await showView(page, "seek");
  await page.click("#seek-up");
  await waitFor("the seek notice", async () => (await toasts(page)).some((t) => /station found at 1\.?25[12]/.test(t)), 30000);
  await waitFor("the readout on the station", async () => Math.abs((await bigf(page)) - 1252) < 1.0, 10000);
  check(await page.evaluate(() => document.querySelectorAll("#toasts .toast").length > 0), "the notice shows as a toast");
  noErrors(w);
  await closePage(w);
}

async function memorySavedIsInTheFileAndLoadsBack() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await tuneTo(page, 1252);
  await showView(page, "mem");
  await page.fill("#mem-name", "Home 1252");
  await page.click('#mem-list tr[data-nr="3"] button:has-text("Save")');
  const file = daemon.file("geheugens.json");
  await sleep(2000);
  await waitFor("memory 3 in geheugens.json", () => {
    try { const m = JSON.parse(fs.readFileSync(file, "utf8"))[2]; return m && m.naam === "Home 1252" && Math.abs(m.frf - 1252) < 0.01; } catch (e) { return false; }
  }, 3000);
  check(await page.textContent('#mem-list tr[data-nr="3"] .mem-naam') === "Home 1252", "the list shows the name");
  check(await page.evaluate(() => document.querySelector('#mem-list tr[data-nr="3"]').classList.contains("active")), "the saved memory is marked active");
  await tuneTo(page, 1280);
  await showView(page, "mem");
  await page.click('#mem-list tr[data-nr="3"] button:has-text("Load")');
  await waitFor("back at 1252 MHz", async () => Math.abs((await bigf(page)) - 1252) < 0.01);
  await waitFor("the load notice", async () => (await toasts(page)).some((t) => /Memory M03 loaded: Home 1252/.test(t)));
  noErrors(w);
  await closePage(w);
}

// The column heights of the spectrum's filled area and the spectrum they were drawn from.
async function spectrumColumns(w) {
  const { page } = w;
  const n = w.spectra.length;
  await waitFor("two fresh spectra", () => w.spectra.length >= Math.min(20, n + 2) || w.spectra.length > n + 1);
  await sleep(100);
  const cols = await page.evaluate(() => {
    const c = document.getElementById("spectrum"), g = c.getContext("2d");
    const hex = getComputedStyle(c).getPropertyValue("--fill").trim();
    const fill = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const d = g.getImageData(0, 0, c.width, c.height).data, out = [];
    for (let x = 0; x < c.width; x++) {
      let h = 0;
      for (let y = 0; y < c.height; y++) { const o = 4 * (y * c.width + x); if (d[o] === fill[0] && d[o + 1] === fill[1] && d[o + 2] === fill[2]) h++; }
      out.push(h);
    }
    return { heights: out, height: c.height };
  });
  const b = w.spectra[w.spectra.length - 1];
  const s = { n: b.readUInt16LE(6), f0: b.readFloatLE(8), df: b.readFloatLE(12), lo: b.readDoubleLE(16) };
  return { ...cols, hzOf: (x) => s.lo + s.f0 + ((x + 0.5) / cols.heights.length) * s.n * s.df };
}

async function spectrumPeaksAtTheCarrier() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await tuneTo(page, 1240);
  await showView(page, "spectrum");
  await sleep(1500);
  const on = await spectrumColumns(w);
  const peakX = on.heights.indexOf(Math.max(...on.heights));
  const peakMhz = on.hzOf(peakX) / 1e6;
  check(Math.abs(peakMhz - 1252) < 5, "the peak at " + peakMhz.toFixed(2) + " MHz, the station is at 1252 MHz");
  const sorted = [...on.heights].sort((a, b) => a - b);
  check(Math.max(...on.heights) - sorted[sorted.length >> 1] > on.height * 0.15, "the carrier stands out of the noise");
  // Where no station is, noise alone.
  await tuneTo(page, 1400);
  await showView(page, "spectrum");
  await sleep(1500);
  const off = await spectrumColumns(w);
  const so = [...off.heights].sort((a, b) => a - b);
  check(so[so.length - 3] - so[so.length >> 1] < off.height * 0.12, "a flat spectrum at 1400 MHz: " + (so[so.length - 3] - so[so.length >> 1]));
  check(/^1373\.0 … 1427\.0 MHz|^13\d\d\.\d … 14\d\d\.\d MHz/.test(await page.textContent("#spec-info")), "the axis around 1400 MHz");
  // Click to tune: the middle of the waterfall is about the LO; the click snaps to the
  // tuning keys' step (1 MHz unless chosen otherwise), which the hover readout names.
  await page.hover("#waterfall", { position: { x: 640 - 80, y: 40 } });
  await page.waitForFunction(() => /^13\d\d\.\d{3} MHz · -?\d+\.\d dBµV · click tunes to 139\d\.000 MHz$/.test(document.getElementById("spec-hover").textContent));
  const want = Number(/click tunes to (\d+)\.000/.exec(await page.textContent("#spec-hover"))[1]);
  await page.click("#waterfall", { position: { x: 640 - 80, y: 40 } });
  await waitFor("a click on the waterfall tunes to " + want, () => w.sent.includes('{"t":"act","a":"rf","v":' + want + "}"));
  noErrors(w);
  await tuneTo(page, 1252);
  await closePage(w);
}

async function previewShowsTheBars(format) {
  const w = await openPage(daemon.url());
  const { page } = w;
  await tuneTo(page, 1252);
  // The stream format decides the pictures' format (raw is the default).
  await showView(page, "settings");
  if (format === "raw") {
    await page.click('details[data-section="stream"] summary');
    await page.selectOption('details[data-section="stream"] select[data-key="stream_fmt"]', "raw");
    await showView(page, "preview");
  } else {
    // The preview view has the switch of its own.
    await showView(page, "preview");
    await page.selectOption('#prev-fmt select[data-key="stream_fmt"]', "jpeg");
  }
  await page.waitForFunction((kind) => document.getElementById("prev-info").textContent.includes(kind), format, { timeout: 20000 });
  await sleep(300);
  const samples = await page.evaluate(() => {
    const c = document.getElementById("preview"), g = c.getContext("2d");
    const out = [];
    for (let i = 0; i < 8; i++) {
      const x = Math.round(((i + 0.5) * c.width) / 8);
      const rows = [0.1, 0.25, 0.4, 0.55, 0.7, 0.85].map((f) => Array.from(g.getImageData(x, Math.round(f * c.height), 1, 1).data.slice(0, 3)));
      out.push(rows);
    }
    return { out, w: c.width, h: c.height };
  });
  check(samples.w === 720 && samples.h === 576, "a D1 picture " + samples.w + "x" + samples.h);
  const tolerance = format === "raw" ? 3 : 14;
  samples.out.forEach((rows, i) => {
    const med = [0, 1, 2].map((ch) => rows.map((r) => r[ch]).sort((a, b) => a - b)[2]);
    const want = barRgb(BARS[i]);
    check(med.every((v, ch) => Math.abs(v - want[ch]) <= tolerance), format + " bar " + i + ": " + med + " against " + want);
  });
  noErrors(w);
  await closePage(w);
}

async function changeReachesASecondPage() {
  const a = await openPage(daemon.url());
  const b = await openPage(daemon.url(), { viewport: { width: 390, height: 844 } });
  await showView(a.page, "tune");
  await showView(b.page, "tune");
  const gainA = a.page.locator('#tune-panel input[data-key="gain"]');
  await gainA.fill("55");
  await gainA.press("Enter");
  await b.page.waitForFunction(() => document.querySelector('#tune-panel input[data-key="gain"]').value === "55", null, { timeout: 5000 });
  await gainA.fill("30");
  await gainA.press("Enter");
  await b.page.waitForFunction(() => document.querySelector('#tune-panel input[data-key="gain"]').value === "30", null, { timeout: 5000 });
  noErrors(a);
  noErrors(b);
  await closePage(a);
  await closePage(b);
}

async function reconnectsAfterARestart() {
  const d = new Daemon(RUZO, { settings: { prev: false } });
  await d.start();
  try {
    const w = await openPage(d.url(), { allowConsole: [/WebSocket connection to .* failed/, /ERR_CONNECTION_REFUSED/] });
    const { page } = w;
    await d.stop();
    await page.waitForFunction(() => document.getElementById("conn").textContent.startsWith("disconnected"), null, { timeout: 10000 });
    check(await page.evaluate(() => document.body.classList.contains("offline")), "values greyed out while disconnected");
    check(await page.evaluate(() => getComputedStyle(document.getElementById("bigf").parentElement).opacity < 0.5), "the readout is dimmed");
    await sleep(1500);
    await d.start(d.port);
    await connectedAndStatus(page);
    const seq0 = await page.evaluate(() => document.getElementById("bigf").textContent);
    check(await page.evaluate(() => !document.body.classList.contains("offline")), "live again after the reconnect");
    check(seq0 === "1252.000", "status after the reconnect: " + seq0);
    // What the page missed meanwhile comes from the history, merged with what it had.
    await waitFor("the history fetched again", () => page.evaluate(() => window.ruzoPage.historiesMerged() === 2));
    const points = await page.evaluate(() => window.ruzoPage.history());
    check(points.length > 0 && points.every((p, i) => i === 0 || p.t > points[i - 1].t), "one point a second after the merge");
    noErrors(w);
    await closePage(w);
  } finally {
    await d.stop();
    d.remove();
  }
}

async function secretAddsTheScopeCalibration() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await showView(page, "tune");
  await page.goto(daemon.url("/secret"));
  await connectedAndStatus(page);
  const order = await page.evaluate(() => [...document.querySelectorAll("section[data-view]")].map((s) => s.dataset.view));
  check(order.indexOf("g") === order.indexOf("misc") + 1, "the Scope view right after misc: " + order);
  const menu = await page.evaluate(() => [...document.querySelectorAll("#menu button")].map((b) => b.textContent));
  check(menu[menu.length - 1] === "Scope" && menu[menu.length - 2] === "Misc", "menu " + menu);
  check(await page.evaluate(() => !document.querySelector('section[data-view="g"]').hidden), "the Scope view is shown");
  check(/calibration/.test(await page.textContent('section[data-view="g"] .config-head')), "subtitle calibration");
  check(await page.evaluate(() => localStorage.getItem("orb.web.view")) === "tune", "the remembered view survives");
  check(await page.inputValue('section[data-view="g"] input[data-key="wfm_mhzv"]') === "9.80", "the scale field shows the setting");
  await page.click('section[data-view="g"] button:has-text("Calibrate")');
  await waitFor("wfm_ijk sent", () => w.sent.some((s) => s === '{"t":"act","a":"wfm_ijk","v":970}'));
  await waitFor("the calibration notice", async () => (await toasts(page)).some((t) => /Calibrat/.test(t)));
  await page.goto(daemon.url("/"));
  await connectedAndStatus(page);
  check(await page.evaluate(() => !document.querySelector('section[data-view="tune"]').hidden), "the page opens on the remembered view");
  noErrors(w);
  await closePage(w);
}

async function outsideTextStaysText() {
  // A firmware server on loopback whose notes hold markup.
  const hostile = "<img src=x onerror=window.pwned=1>";
  const index = { product: "orb-rx", versie: "V9.9.99", web: "<b>web</b>", datum: "2026-12-01", notities: hostile, pakket: "p.tar.gz", grootte: 10, sha256: "a".repeat(64) };
  const srv = http.createServer((req, res) => {
    if (req.url.endsWith("/index.json")) { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(index)); }
    else { res.writeHead(404); res.end(); }
  });
  const port = await freePort();
  await new Promise((r) => srv.listen(port, "127.0.0.1", r));
  const w = await openPage(daemon.url());
  const { page } = w;
  try {
    // A memory name with markup (renaming keeps "<" and ">").
    await showView(page, "mem");
    await page.fill("#mem-name", "plain");
    await page.click('#mem-list tr[data-nr="5"] button:has-text("Save")');
    await page.waitForFunction(() => document.querySelector('#mem-list tr[data-nr="5"] .mem-naam').textContent === "plain");
    await page.fill("#mem-name", "<img src=x>");
    await page.click('#mem-list tr[data-nr="5"] button:has-text("Rename")');
    await page.waitForFunction(() => document.querySelector('#mem-list tr[data-nr="5"] .mem-naam').textContent === "<img src=x>");
    // A VBAN address: the daemon refuses one that is no dotted quad, so no notice quotes
    // it; an entry enabled without an address gets the notice, as text.
    await showView(page, "settings");
    await page.click('details[data-section="vban"] summary');
    const ip = page.locator('[data-vban="1"] input[placeholder="IPv4 address"]');
    await ip.fill(hostile + "999.1.2.3");
    await ip.press("Enter");
    await waitFor("the refused address sent", () => w.sent.some((s) => s.includes("999.1.2.3")));
    await ip.fill("");
    await ip.press("Enter");
    await page.locator('[data-vban="1"] input[type=checkbox]').check();
    await waitFor("the VBAN notice", async () => (await toasts(page)).some((t) => t.includes('VBAN 1: "" is not an IPv4 address')));
    check(!(await toasts(page)).some((t) => t.includes("999.1.2.3")), "a refused VBAN address reached a notice");
    // The server's notes.
    await page.click('details[data-section="firmware/settings"] summary');
    const url = page.locator('input[data-key="fw_url"]');
    await url.fill("http://127.0.0.1:" + port + "/");
    await url.press("Enter");
    await page.waitForFunction((u) => document.querySelector('input[data-key="fw_url"]').value === u, "http://127.0.0.1:" + port + "/");
    await showView(page, "system");
    await page.click('#system-panel button:has-text("Check")');
    await page.waitForFunction((h) => document.getElementById("fw-info").textContent.includes(h), hostile, { timeout: 20000 });
    const found = await page.evaluate(() => ({
      imgs: document.querySelectorAll('img:not([src$="favicon.svg"])').length,
      bold: document.querySelectorAll("#fw-info b").length,
      pwned: window.pwned === 1,
    }));
    check(found.imgs === 0 && found.bold === 0 && !found.pwned, "outside markup made elements: " + JSON.stringify(found));
    check((await page.textContent("#fw-info")).includes("<b>web</b>"), "the web version shows as text");
    noErrors(w);
  } finally {
    await closePage(w);
    srv.close();
    // Leave the shared daemon as the other tests expect it.
    const x = await openPage(daemon.url());
    await x.page.evaluate(() => { window.act("mem_erase", { nr: 5 }); });
    await closePage(x);
  }
}

async function keyStaysOutOfStorageAndBackups() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await showView(page, "system");
  await page.fill('#system-panel input[placeholder="new key"]', "s3cret-key-1");
  await page.click('#system-panel button:has-text("Set key")');
  await page.waitForFunction(() => document.getElementById("key-state").textContent === "a key is set");
  const seen = await page.evaluate(() => ({
    storage: JSON.stringify(Object.entries(localStorage)),
    backup: JSON.stringify(window.ruzoPage.backupObject()),
  }));
  check(!seen.storage.includes("s3cret") && !seen.backup.includes("s3cret") && !seen.backup.includes("api_key"), "the key leaked: " + JSON.stringify(seen).slice(0, 200));
  // Restore from the masked backup keeps the key; the page must unlock first.
  await page.fill("#api-key", "s3cret-key-1");
  await page.click('#system-panel button:has-text("Unlock")');
  const backup = await page.evaluate(() => window.ruzoPage.backupObject());
  await page.evaluate((b) => window.act("restore", { data: { cfg: b.settings, mems: b.memories } }), backup);
  await waitFor("Backup restored", async () => (await toasts(page)).some((t) => /Backup restored/.test(t)));
  await waitFor("the key still set", async () => (await page.textContent("#key-state")) === "a key is set");
  noErrors(w);
  await closePage(w);
}

async function lnbShowsTheRfFrequency() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await tuneTo(page, 1252);
  await showView(page, "settings");
  await page.click('details[data-section="lnb"] summary');
  await page.click('details[data-section="lnb"] button:has-text("Add LNB")');
  await page.waitForFunction("cfg.lnbs.length === 1 && cfg.lnbs[0].lo === 9750");
  await showView(page, "tune");
  await page.selectOption("#lnb-select", "1");
  await waitFor("the RF readout through the LNB", async () => Math.abs((await bigf(page)) - 11002) < 0.01);
  check((await page.textContent("#sdrf")) === "SDR 1252.000", "the SDR frequency beside it");
  await tuneTo(page, 11030);
  await waitFor("the LO near 1280 MHz", () => Math.abs(daemon.lo() - 1280e6) < 20e6);
  const f = page.locator("#tune-panel input.num.big");
  await f.fill("1280");
  await f.press("Enter");
  check(/must lie in 9820\.000 … 15750\.000 MHz/.test(await page.textContent("#tune-panel .numfield.bad .reason")), "the RF range follows the LNB");
  await page.selectOption("#lnb-select", "0");
  await waitFor("back without the LNB", async () => Math.abs((await bigf(page)) - 1280) < 0.01);
  await showView(page, "settings");
  await page.click('details[data-section="lnb"] button:has-text("Remove")');
  await page.waitForFunction("cfg.lnbs.length === 0");
  noErrors(w);
  await closePage(w);
}

async function listenPlaysTheAudio() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await page.click("#listen");
  await waitFor("the audio action", () => w.sent.includes('{"t":"act","a":"audio","v":true}'));
  await waitFor("the first sound queued", () => page.evaluate("audioAt > 0"));
  await sleep(500);
  const at0 = await page.evaluate("audioAt");
  await sleep(1000);
  const at1 = await page.evaluate("audioAt");
  // 32 000 stereo samples a second arrive in blocks of 640 and are queued back to back.
  check(at1 - at0 > 0.7 && at1 - at0 < 1.3, "seconds of sound queued in one second: " + (at1 - at0));
  check(await page.getAttribute("#listen", "aria-pressed") === "true", "the switch shows it is on");
  await page.click("#listen");
  await waitFor("the audio off", () => w.sent.includes('{"t":"act","a":"audio","v":false}'));
  noErrors(w);
  await closePage(w);
}

// ---- history, alignment and the stream address ----

const PHONE = { width: 390, height: 844 };

// Fifteen minutes of records ending now: a gap without level, a tune from 1240 to 1252 MHz
// five minutes ago, and the lock lost for a while.
function historyRecords(nowS) {
  const records = [];
  for (let i = 0; i < 900; i++) {
    const gap = i >= 300 && i < 310;
    records.push({ t: nowS - 899 + i, levelDbuv: gap ? null : Number((55 + 8 * Math.sin(i / 45)).toFixed(3)), cnDb: Math.round(22 + 6 * Math.cos(i / 70)),
      snDb: 40.5, syncQuality: 80, lock: i < 700 || i > 720, rfMhz: i < 600 ? 1240 : 1252, memory: null, mark: i === 600 });
  }
  return records;
}
const utcClock = (t) => new Date(t * 1000).toISOString().slice(11, 19);

// Per canvas column: pixels near the level colour and near the mark colour.
const columnColours = (page) => page.evaluate(() => {
  const c = document.getElementById("history"), d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  const near = (o, rgb) => Math.abs(d[o] - rgb[0]) + Math.abs(d[o + 1] - rgb[1]) + Math.abs(d[o + 2] - rgb[2]) < 60;
  const level = [], mark = [];
  for (let x = 0; x < c.width; x++) {
    let l = 0, m = 0;
    for (let y = 0; y < c.height; y++) { const o = 4 * (y * c.width + x); if (near(o, [143, 211, 255])) l++; if (near(o, [240, 180, 41])) m++; }
    level.push(l);
    mark.push(m);
  }
  return { level, mark, h: c.height };
});

async function hoverHistoryAt(page, x) {
  const r = await page.locator("#history").boundingBox();
  await page.mouse.move(r.x + x + 0.5, r.y + r.height / 2);
  await page.waitForFunction(() => !document.getElementById("hist-read").textContent.startsWith("latest"));
  return page.textContent("#hist-read");
}

async function historyPlotDrawsAndReadsOut() {
  const nowS = Math.floor(Date.now() / 1000);
  const records = historyRecords(nowS);
  const asked = [];
  const w = await openPage(daemon.url(), { viewport: PHONE, contextOptions: { timezoneId: "UTC" }, before: (ctx) => ctx.route(/\/api\/v1\/status\/history\?/, (route) => {
    const u = new URL(route.request().url());
    asked.push(u.search);
    if (u.searchParams.get("format") === "csv") return route.fulfill({ contentType: "text/csv; charset=utf-8", body: "time,level_dbuv,cn_db,sn_db,sync_quality,lock,rf_mhz,memory,mark\n" });
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ intervalS: 1, records }) });
  }) });
  const { page } = w;
  check(asked[0] === "?seconds=3600", "the page asks for the whole hour at once: " + asked);
  await page.evaluate(() => document.getElementById("hist-card").scrollIntoView({ block: "center" }));
  await page.waitForFunction(() => document.getElementById("history").dataset.state === "ready" && Number(document.getElementById("history").dataset.points) >= 590);
  // Ten minutes: the level across the plot, one frequency change in the middle.
  const cols = await columnColours(page);
  const W = cols.level.length;
  const inner = cols.level.slice(Math.round(0.15 * W), Math.round(0.85 * W));
  check(inner.filter((n) => n > 0).length >= 0.9 * inner.length, "the level trace across the plot: " + inner.filter((n) => n > 0).length + "/" + inner.length);
  const marks = cols.mark.map((n, x) => (n >= 0.3 * cols.h ? x : -1)).filter((x) => x >= 0 && x < 0.9 * W);
  check(marks.length >= 1 && marks[marks.length - 1] - marks[0] <= 2, "one frequency mark: columns " + marks);
  check(Math.abs(marks[0] - W / 2) < 0.15 * W, "the mark five minutes back, near the middle: " + marks[0] + " of " + W);
  // The readout at the mark and at a point of the level.
  const atMark = await hoverHistoryAt(page, marks[0]);
  check(atMark.startsWith(utcClock(nowS - 299)) && atMark.includes("1252.000 MHz") && atMark.includes("tuned here"), "readout at the mark: " + atMark);
  if (OUT) await page.screenshot({ path: path.join(OUT, "phone-history.png") });
  const text = await hoverHistoryAt(page, Math.round(0.3 * W));
  const m = /^(\d\d:\d\d:\d\d) · ([\d.]+) dBµV · C\/N (\d+) dB · ([\d.]+) MHz/.exec(text);
  check(m, "readout: " + text);
  const rec = records.find((r) => utcClock(r.t) === m[1]);
  check(rec && m[2] === rec.levelDbuv.toFixed(1) && Number(m[3]) === rec.cnDb && m[4] === "1240.000", "readout " + text + " against " + JSON.stringify(rec));
  // The status messages grow it by one point a second after the fetched records.
  await waitFor("two points from the status", () => page.evaluate(() => window.ruzoPage.history().length >= 902));
  const points = await page.evaluate(() => window.ruzoPage.history());
  check(points.every((p, i) => i === 0 || p.t > points[i - 1].t), "one point a second at most");
  check(points.slice(0, 900).every((p, i) => p.t === records[i].t && p.lv === records[i].levelDbuv), "the fetched records kept");
  // The hour: the fifteen minutes fill the right quarter; the CSV follows the span.
  await page.mouse.move(1, 1);
  await page.click('[data-hist="3600"]');
  await page.waitForFunction(() => Number(document.getElementById("history").dataset.points) > 900);
  const hour = await columnColours(page);
  check(hour.level.slice(Math.round(0.1 * W), Math.round(0.6 * W)).every((n) => n === 0), "nothing drawn before the history");
  // (The plot leaves the outer tenth of the canvas to its axes.)
  const last = hour.level.slice(Math.round(0.75 * W), Math.round(0.88 * W));
  check(last.filter((n) => n > 0).length >= 0.9 * last.length, "the history in the last quarter of the hour: " + last);
  const [dl] = await Promise.all([page.waitForEvent("download"), page.click("#hist-csv")]);
  check(/\?seconds=3600&format=csv$/.test(dl.url()) && dl.suggestedFilename() === "ruzo-history-1h.csv", "CSV download " + dl.url() + " " + dl.suggestedFilename());
  noErrors(w);
  await closePage(w);
}

// A wake lock that counts what the page asks of it.
function countingWakeLock() {
  window.wakeCount = { requests: 0, released: 0 };
  const lock = {
    request(type) {
      window.wakeCount.requests++;
      const s = new EventTarget();
      s.type = type;
      s.released = false;
      s.release = () => {
        if (!s.released) { s.released = true; window.wakeCount.released++; s.dispatchEvent(new Event("release")); }
        return Promise.resolve();
      };
      return Promise.resolve(s);
    },
  };
  Object.defineProperty(navigator, "wakeLock", { configurable: true, get: () => lock });
}

async function alignmentViewIsReadableAndHoldsThePeak() {
  const w = await openPage(daemon.url(), { viewport: PHONE, contextOptions: { hasTouch: true }, before: (ctx) => ctx.addInitScript(countingWakeLock) });
  const { page } = w;
  await showView(page, "align");
  await page.waitForFunction(() => window.wakeCount.requests === 1 && document.getElementById("al-wake").textContent === "screen kept awake");
  await page.waitForFunction(() => /^\d+\.\d$/.test(document.getElementById("al-level").textContent));
  const fig = await page.evaluate(() => {
    const el = document.getElementById("al-level"), r = el.getBoundingClientRect(), u = document.querySelector(".al-unit").getBoundingClientRect();
    return { size: parseFloat(getComputedStyle(el).fontSize), r: [r.left, r.top, r.right, r.bottom], u: [u.left, u.top, u.right, u.bottom], h: innerHeight, w: innerWidth };
  });
  check(fig.size >= 64, "level figure font " + fig.size + " px");
  for (const box of [fig.r, fig.u]) check(box[0] >= 0 && box[1] >= 0 && box[2] <= fig.w && box[3] <= fig.h, "inside the 390x844 viewport: " + box);
  check(await page.evaluate(() => document.documentElement.scrollWidth <= 390), "no sideways scrolling");
  // A peak between two status messages is held with the difference to it.
  const peak = async () => {
    const lv = Number(await page.textContent("#al-level"));
    const high = Math.min(99.9, lv + 20);
    await page.evaluate("window.ruzoPage.handleText(JSON.stringify(Object.assign({}, lastStatus, { rssi: " + high + " })))");
    await page.waitForFunction((t) => document.getElementById("al-best").textContent === t && document.getElementById("al-diff").textContent.startsWith("−"), high.toFixed(1));
    return high;
  };
  const bestNow = () => page.evaluate(() => parseFloat(document.getElementById("al-best").textContent));
  const high = await peak();
  const bar = await page.evaluate(() => [parseFloat(document.getElementById("al-peak").style.left), parseFloat(document.getElementById("al-fill").style.width)]);
  check(bar[0] > bar[1] + 10, "the peak mark beyond the bar: " + bar);
  if (OUT) await page.screenshot({ path: path.join(OUT, "phone-align-peak.png") });
  // A tap on the figure starts the best over from the level now; so does the button.
  await page.tap("#al-fig");
  await waitFor("the best reset by a tap", async () => (await bestNow()) < high - 10);
  await peak();
  await page.click("#al-reset");
  await waitFor("the best reset by the button", async () => (await bestNow()) < high - 10);
  // The tone: off until asked for, gone with the view, as is the wake lock.
  check(await page.evaluate("toneCtx === null"), "no tone before the button");
  await page.click("#al-tone");
  await page.waitForFunction('toneCtx !== null && toneCtx.state === "running" && document.getElementById("al-tone").getAttribute("aria-pressed") === "true"');
  await showView(page, "status");
  await page.waitForFunction("window.wakeCount.released === 1 && toneCtx === null");
  noErrors(w);
  await closePage(w);
  // Without the Wake Lock API the view works and says so.
  const v = await openPage(daemon.url(), { viewport: PHONE, before: (ctx) => ctx.addInitScript(() => { delete Navigator.prototype.wakeLock; }) });
  await showView(v.page, "align");
  await v.page.waitForFunction(() => /may let the screen sleep/.test(document.getElementById("al-wake").textContent) && /^\d+\.\d$/.test(document.getElementById("al-level").textContent));
  noErrors(v);
  await closePage(v);
}

async function streamPanelOffersTheAddress() {
  const w = await openPage(daemon.url(), { before: (ctx) => ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(daemon.url()).origin }) });
  const { page } = w;
  await showView(page, "settings");
  await page.click('details[data-section="stream"] summary');
  // The daemon's own port when it tells one, else the standard port.
  const told = await page.evaluate("sysInfo !== null && Number.isInteger(sysInfo.rtsp_port)");
  const url = "rtsp://127.0.0.1:" + (told ? daemon.rtsp : 554) + "/";
  await page.waitForFunction((u) => document.getElementById("stream-url").value === u, url);
  await page.click('details[data-section="stream"] button:has-text("Copy")');
  await waitFor("the address on the clipboard", async () => (await page.evaluate(() => navigator.clipboard.readText())) === url);
  const [dl] = await Promise.all([page.waitForEvent("download"), page.click('details[data-section="stream"] button:has-text("Open in player")')]);
  const lines = fs.readFileSync(await dl.path(), "utf8").split("\n");
  check(dl.suggestedFilename().endsWith(".m3u") && lines[0] === "#EXTM3U" && lines.includes(url), "playlist " + dl.suggestedFilename() + ": " + lines);
  noErrors(w);
  await closePage(w);
}

// ---- what must not mislead ----

const sentSets = (w, key) => w.sent.filter((s) => { try { const m = JSON.parse(s); return m.t === "set" && m.k === key; } catch (e) { return false; } });
const sentActs = (w, verb) => w.sent.filter((s) => { try { const m = JSON.parse(s); return m.t === "act" && m.a === verb; } catch (e) { return false; } });

async function lnbAddShowsTheRowAndADoubleClickAddsOne() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await showView(page, "settings");
  await page.click('details[data-section="lnb"] summary');
  const add = 'details[data-section="lnb"] .editor button:has-text("Add LNB")';
  await page.click(add);
  await page.waitForFunction(() => document.querySelectorAll('details[data-section="lnb"] .editor .edrow').length === 1, null, { timeout: 5000 });
  check(await page.inputValue('details[data-section="lnb"] .editor .edrow input[title="name"]') === "LNB 1", "the new row shows its name");
  // A double click sends one change: the button waits for the receiver's answer.
  const before = sentSets(w, "lnbs").length;
  await page.click(add, { clickCount: 2 });
  await page.waitForFunction(() => document.querySelectorAll('details[data-section="lnb"] .editor .edrow').length === 2, null, { timeout: 5000 });
  check(sentSets(w, "lnbs").length === before + 1, "a double click sent " + (sentSets(w, "lnbs").length - before) + " changes");
  const ids = await page.evaluate("cfg.lnbs.map((l) => l.id)");
  check(JSON.stringify(ids) === "[1,2]", "LNB ids " + JSON.stringify(ids));
  for (const left of [1, 0]) {
    await page.click('details[data-section="lnb"] .editor button:has-text("Remove")');
    await page.waitForFunction("cfg.lnbs.length === " + left + " && document.querySelectorAll('details[data-section=\"lnb\"] .editor .edrow').length === " + left, null, { timeout: 5000 });
  }
  noErrors(w);
  await closePage(w);
}

async function firmwareCheckShowsItsTimeAndItsEnd() {
  // A server that takes the connection and never answers.
  const held = new Set();
  const srv = net.createServer((sock) => { held.add(sock); sock.on("error", () => {}); sock.on("close", () => held.delete(sock)); });
  const port = await freePort();
  await new Promise((r) => srv.listen(port, "127.0.0.1", r));
  const d = new Daemon(RUZO, { settings: { prev: false, fw_url: "http://127.0.0.1:" + port + "/silent/" } });
  await d.start();
  try {
    const w = await openPage(d.url());
    const { page } = w;
    await showView(page, "system");
    await page.click('#system-panel button:has-text("Check")');
    await page.waitForFunction(() => /^Checking http:\/\/127\.0\.0\.1:\d+\/silent\/: controller\.json, then index\.json · \d+ s · the receiver gives up after 30 s/.test((document.getElementById("fw-job") || {}).textContent || ""));
    check(await page.evaluate(() => document.getElementById("fw-check").disabled), "Check is not offered twice");
    // The time counts on while the receiver waits.
    await page.waitForFunction(() => / · ([2-9]|\d\d) s · /.test((document.getElementById("fw-job") || {}).textContent || ""), null, { timeout: 20000 });
    // The receiver gives up; the page stops saying "Checking" and tells what happened.
    await page.waitForFunction(() => document.getElementById("fw-info").dataset.busy === "false", null, { timeout: 60000 });
    const msg = await page.textContent("#fw-info");
    check(!/Checking/.test(msg), "still checking: " + msg);
    check(/could not read http:\/\/127\.0\.0\.1:\d+\/silent\/index\.json · no answer within 30 s \(controller\.json, then index\.json were asked for\)/.test(msg), "the end: " + msg);
    check(await page.evaluate(() => !document.getElementById("fw-check").disabled), "Check offered again");
    noErrors(w);
    await closePage(w);
  } finally {
    await d.stop();
    d.remove();
    for (const s of held) s.destroy();
    srv.close();
  }
}

async function theKeyUnlocksAndTheDestructiveStepsAsk() {
  const d = new Daemon(RUZO, { settings: { prev: false } });
  await d.start();
  try {
    const w = await openPage(d.url(), { viewport: PHONE });
    const { page } = w;
    await showView(page, "system");
    await page.fill('#system-panel input[placeholder="new key"]', "page-key-29");
    await page.click('#system-panel button:has-text("Set key")');
    await page.waitForFunction(() => document.getElementById("key-state").textContent === "a key is set" && document.getElementById("lock-state").textContent === "· locked");
    // Locked: the server URL is not sent, and the field shows the stored one again.
    await showView(page, "settings");
    await page.click('details[data-section="firmware/settings"] summary');
    const url = page.locator('input[data-key="fw_url"]');
    const stored = await url.inputValue();
    await url.fill("https://example.invalid/fw/");
    await url.press("Enter");
    await waitFor("the key notice", async () => (await toasts(page)).some((t) => /needs the API key: unlock this page/.test(t)));
    check(sentSets(w, "fw_url").length === 0, "fw_url sent from a locked page");
    await page.locator("main").click({ position: { x: 2, y: 2 } });
    await page.waitForFunction((v) => document.querySelector('input[data-key="fw_url"]').value === v, stored);
    // A wrong key, then the right one.
    await showView(page, "system");
    await page.fill("#api-key", "not-the-key");
    await page.click("#unlock");
    await waitFor("API key wrong", async () => (await toasts(page)).some((t) => t === "API key wrong" || t.endsWith(" API key wrong")));
    await page.waitForFunction(() => document.getElementById("lock-state").textContent === "· locked");
    await page.fill("#api-key", "page-key-29");
    await page.click("#unlock");
    await page.waitForFunction(() => document.getElementById("lock-state").textContent === "· this page is unlocked" && document.getElementById("lock-state").classList.contains("unlocked"));
    await waitFor("the unlocked notice", async () => (await toasts(page)).some((t) => /Unlocked: this page may now/.test(t)));
    check(!(await toasts(page)).some((t) => /unknown action/.test(t)), "the unlocking's probe reached the log");
    await showView(page, "settings");
    await url.fill("https://example.invalid/fw/");
    await url.press("Enter");
    await page.waitForFunction("cfg.fw_url === 'https://example.invalid/fw/'");
    // Each step that cannot be undone asks first, naming what happens; Cancel sends nothing.
    await showView(page, "system");
    const steps = [
      ["Restart the board", "reboot", /Restart the board\?.*restarts now/],
      ["Factory defaults", "defaults", /factory defaults\?.*Every setting goes back/],
      ["Roll back", "fw_rollback", /Roll back the firmware\?.*previous firmware kept on the SD card/],
      ["Remove files", "fw_remove", /Remove the receiver from flash\?.*deleted from the jffs2 flash/],
      ["Apply network", "net_apply", /Apply the network settings\?.*this page loses the receiver/],
    ];
    for (const [label, verb, text] of steps) {
      await page.click('#system-panel button:has-text("' + label + '")');
      await page.waitForFunction(() => document.getElementById("ask").open);
      const said = await page.evaluate(() => document.getElementById("ask-title").textContent + " " + document.getElementById("ask-text").textContent);
      check(text.test(said), label + " asks: " + said);
      await page.click('#ask button[value="cancel"]');
      await page.waitForFunction(() => !document.getElementById("ask").open);
      check(sentActs(w, verb).length === 0, label + " was sent after Cancel");
    }
    for (const [label, notice] of [["Restart the board", /The board is restarting/], ["Factory defaults", /Factory defaults restored/]]) {
      await page.click('#system-panel button:has-text("' + label + '")');
      await page.waitForFunction(() => document.getElementById("ask").open);
      await page.click("#ask-ok");
      await waitFor(label + " done", async () => (await toasts(page)).some((t) => notice.test(t)));
    }
    // Restore asks with the file's name and what it holds.
    const backup = { settings: { gain: 33 }, memories: [{ naam: "Restored", f: 1252, frf: 1252 }] };
    await page.setInputFiles("#restore-file", { name: "my-backup.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(backup)) });
    await page.waitForFunction(() => document.getElementById("ask").open);
    const said = await page.textContent("#ask-text");
    check(/1 settings and 1 memories in my-backup\.json replace the current ones/.test(said), "restore asks: " + said);
    check(sentActs(w, "restore").length === 0, "restore sent before the answer");
    await page.click("#ask-ok");
    await waitFor("Backup restored", async () => (await toasts(page)).some((t) => /Backup restored/.test(t)));
    await page.waitForFunction("cfg.gain === 33");
    noErrors(w);
    await closePage(w);
  } finally {
    await d.stop();
    d.remove();
  }
}

async function memoriesShowTheFrequencyAndAskBeforeOverwriting() {
  const w = await openPage(daemon.url(), { viewport: PHONE });
  const { page } = w;
  await tuneTo(page, 1280);
  await showView(page, "mem");
  // The frequency stays in the phone's list.
  const cell = page.locator('#mem-list tr[data-nr="1"] td:nth-child(3)');
  check(await cell.isVisible() && (await cell.textContent()) === "1252.000", "M01's frequency on a phone: " + (await cell.textContent()));
  check(await page.evaluate(() => document.documentElement.scrollWidth <= 390), "no sideways scrolling");
  // An empty place saves at once and empties the Name box.
  await page.fill("#mem-name", "First");
  await page.click('#mem-list tr[data-nr="6"] button:has-text("Save")');
  await page.waitForFunction(() => document.querySelector('#mem-list tr[data-nr="6"] .mem-naam').textContent === "First");
  check(await page.inputValue("#mem-name") === "", "the Name box keeps the last name");
  // An occupied place asks, naming what it holds; Cancel keeps it.
  await page.click('#mem-list tr[data-nr="1"] button:has-text("Save")');
  await page.waitForFunction(() => document.getElementById("ask").open);
  const said = await page.evaluate(() => document.getElementById("ask-title").textContent + " " + document.getElementById("ask-text").textContent);
  check(/Overwrite M01\?.*PA3RUZ 23cm.*1252\.000 MHz.*current tuning \(1280\.000 MHz\)/.test(said), "overwrite asks: " + said);
  const saves = sentActs(w, "mem_save").length;
  await page.click('#ask button[value="cancel"]');
  await page.waitForFunction(() => !document.getElementById("ask").open);
  check(sentActs(w, "mem_save").length === saves, "Cancel saved");
  // Overwriting after the answer.
  await page.click('#mem-list tr[data-nr="6"] button:has-text("Save")');
  await page.waitForFunction(() => document.getElementById("ask").open);
  await page.click("#ask-ok");
  await waitFor("Saved to M06", async () => (await toasts(page)).filter((t) => /Saved to M06/.test(t)).length === 2);
  await page.waitForFunction(() => document.querySelector('#mem-list tr[data-nr="6"] .mem-naam').textContent === "(no name)");
  await page.evaluate(() => { window.act("mem_erase", { nr: 6 }); });
  await page.waitForFunction(() => document.querySelector('#mem-list tr[data-nr="6"] .mem-naam').textContent === "");
  noErrors(w);
  await tuneTo(page, 1252);
  await closePage(w);
}

async function anotherSourceStartsTheWaterfallAfresh() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await tuneTo(page, 1252);
  await showView(page, "spectrum");
  // The bottom row of the waterfall: "bg" until rows have scrolled down to it, "rows" after.
  const bottom = () => page.evaluate(() => {
    const c = document.getElementById("waterfall"), d = c.getContext("2d").getImageData(0, c.height - 1, c.width, 1).data;
    let bg = 0, rows = 0;
    for (let x = 0; x < c.width; x++) {
      if (d[4 * x + 3] !== 255) continue;
      if (d[4 * x] === 8 && d[4 * x + 1] === 16 && d[4 * x + 2] === 28) bg++; else rows++;
    }
    return bg === c.width ? "bg" : rows > c.width / 2 ? "rows" : "other";
  });
  await waitFor("the waterfall filled with IF rows", async () => (await bottom()) === "rows", 60000);
  await page.click('[data-spec="bb"]');
  await page.waitForFunction("spec && spec.kind === 1");
  check(await bottom() === "bg", "baseband rows below IF rows");
  await page.click('[data-spec="if"]');
  await page.waitForFunction("spec && spec.kind === 0");
  noErrors(w);
  await closePage(w);
}

// ---- zoom on the span ----

// The zoom readout: factor and the range on show in MHz.
async function zoomShown(page) {
  const t = await page.textContent("#spec-zoom");
  const m = /^×(\d+\.\d) · (\d+\.\d{3}) … (\d+\.\d{3}) MHz (RF|baseband)$/.exec(t);
  check(m, "the zoom readout: " + t);
  return { factor: Number(m[1]), a: Number(m[2]), b: Number(m[3]), unit: m[4], text: t };
}
const zoomFactor = (page) => page.evaluate(() => Number((/^×(\d+\.\d)/.exec(document.getElementById("spec-zoom").textContent) || [0, 0])[1]));

// The hover readout with the pointer at x CSS pixels over a plot: MHz and the tuning a click makes.
async function hoverAt(page, id, x) {
  await page.hover("#" + id, { position: { x, y: 30 } });
  const t = await page.textContent("#spec-hover");
  const m = /^(\d+\.\d{3}) MHz · -?\d+\.\d dBµV · click tunes to (\d+\.\d{3}) MHz$/.exec(t);
  check(m, "the hover readout: " + t);
  return { mhz: Number(m[1]), tunes: Number(m[2]) };
}

// The axis of the last spectrum the page received, from the message itself.
function lastSpan(w) {
  const b = w.spectra[w.spectra.length - 1];
  const s = { n: b.readUInt16LE(6), f0: b.readFloatLE(8), df: b.readFloatLE(12), lo: b.readDoubleLE(16), values: [...b.subarray(32, 32 + b.readUInt16LE(6))] };
  return { ...s, mhzAt: (pos) => (s.lo + s.f0 + pos * s.df) / 1e6 };
}

// Tuned to mhz, with the page showing spectra of that span (a spectrum already on its way
// when the tuning changed has the old one).
async function spectrumOf(w, mhz) {
  await tuneTo(w.page, mhz);
  await showView(w.page, "spectrum");
  const lo = await waitFor("the LO for " + mhz + " MHz", () => { const f = daemon.lo(); return Math.abs(f - mhz * 1e6) < 20e6 && f; });
  await waitFor("spectra with the LO at " + lo + " Hz", () => w.spectra.length >= 3 && w.spectra.slice(-3).every((b) => b.readDoubleLE(16) === lo), 20000);
  await w.page.waitForFunction("spec && spec.lo === " + lo);
  return lastSpan(w);
}

// Per waterfall row (two lines each), the most red between the fractions from and to of the
// width (only strong levels have red); null for rows not drawn yet.
const waterfallRed = (page, from = 0, to = 1) => page.evaluate(([from, to]) => {
  const c = document.getElementById("waterfall"), d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data, out = [];
  for (let y = 0; y < c.height; y += 2) {
    let red = 0, bg = true;
    for (let x = 0; x < c.width; x++) {
      const o = 4 * (y * c.width + x);
      if (d[o] !== 8 || d[o + 1] !== 16 || d[o + 2] !== 28) bg = false;
      if (x >= from * c.width && x <= to * c.width) red = Math.max(red, d[o]);
    }
    out.push(bg ? null : red);
  }
  return out;
}, [from, to]);

async function zoomKeepsTheFrequencyUnderThePointer() {
  const w = await openPage(daemon.url());
  const { page } = w;
  const s = await spectrumOf(w, 1252);
  await page.check("#spec-peak");
  await waitFor("a dozen waterfall rows", async () => (await waterfallRed(page)).filter((r) => r !== null).length >= 12, 30000);
  const full = await zoomShown(page);
  check(full.factor === 1 && Math.abs(full.a - s.mhzAt(0)) < 0.002 && Math.abs(full.b - s.mhzAt(s.n)) < 0.002, "the whole span first: " + full.text);
  check(await page.evaluate(() => document.getElementById("zoom-out").disabled && document.getElementById("zoom-reset").disabled), "nothing to zoom out of");
  // The strongest line left of the carrier's band on the simulated board (1248 MHz, its
  // strongest value over a few spectra) is the target.
  const left = w.spectra.slice(-5).map((b) => [...b.subarray(32, 32 + Math.floor(s.n * 0.44))]);
  const mean = left[0].map((_, i) => left.reduce((t, v) => t + v[i], 0));
  const target = s.mhzAt(mean.indexOf(Math.max(...mean)) + 0.5);
  const box = await page.locator("#spectrum").boundingBox();
  // On a whole pixel: mouse and wheel events carry whole-pixel positions, pointer events finer ones.
  const x = Math.round(box.x + ((target - full.a) / (full.b - full.a)) * box.width) - box.x;
  check(x > box.width * 0.1 && x < box.width * 0.45, "the strongest line off the middle, at " + x.toFixed(0) + " of " + box.width);
  const before = await hoverAt(page, "spectrum", x);
  const sent = w.sent.length;
  // Six notches of the wheel, each zooming further about the pointer.
  let factor = 1;
  for (let k = 0; k < 6; k++) {
    await page.mouse.wheel(0, -100);
    const was = factor;
    await waitFor("notch " + (k + 1) + " zooms in", async () => (factor = await zoomFactor(page)) > was);
  }
  const z = await zoomShown(page);
  check(z.unit === "RF" && z.b - z.a < (full.b - full.a) / 3, "a narrower range: " + z.text);
  check(Math.abs((z.b - z.a) * z.factor - (full.b - full.a)) < 0.1, "factor and range agree: " + z.text);
  const onePx = (z.b - z.a) / box.width + 0.002;
  // The frequency asked for stays under the pointer: in the axis range and in the readout.
  check(Math.abs(z.a + (x / box.width) * (z.b - z.a) - before.mhz) < onePx, "the range " + z.text + " puts " + before.mhz + " MHz under the pointer");
  const still = (await page.textContent("#spec-hover")).split(" ")[0];
  check(Math.abs(Number(still) - before.mhz) < onePx, "under the pointer after the zoom: " + still + ", before " + before.mhz);
  // The readout follows the zoomed axis to its ends.
  for (const px of [1, box.width - 1]) {
    const h = await hoverAt(page, "spectrum", px);
    check(Math.abs(h.mhz - (z.a + (px / box.width) * (z.b - z.a))) < onePx, "at " + px + " px " + h.mhz + " MHz in " + z.text);
  }
  // The grid: lines a round number of MHz apart, at multiples of it, in the zoomed range.
  const grid = await page.evaluate(() => {
    const c = document.getElementById("spectrum"), d = c.getContext("2d").getImageData(0, 6, c.width, 1).data;
    const h = getComputedStyle(c).getPropertyValue("--grid").trim(), want = [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
    const xs = [];
    for (let x = 0; x < c.width; x++) if (d[4 * x] === want[0] && d[4 * x + 1] === want[1] && d[4 * x + 2] === want[2]) xs.push((x + 0.5) / c.width);
    return xs;
  });
  const gridMhz = grid.map((f) => z.a + f * (z.b - z.a));
  const step = [0.5, 1, 2, 5].find((m) => Math.abs(gridMhz[1] - gridMhz[0] - m) < 2 * onePx);
  check(gridMhz.length >= 4 && step && gridMhz.every((f) => Math.abs(f / step - Math.round(f / step)) * step < 2 * onePx),
    "grid lines at " + gridMhz.map((f) => f.toFixed(3)) + " MHz in " + z.text);
  // The trace is drawn in the zoomed range: the line stands 20 dB (a quarter of the level
  // axis) above the noise at one end where the axis puts it.
  const valuePx = box.width / (s.n / z.factor);
  const lineOverNoise = async (at, noiseFrom, noiseTo) => {
    const c = await spectrumColumns(w), k = c.heights.length / box.width;
    const top = (from, to) => Math.max(...c.heights.slice(Math.max(0, Math.floor(from * k)), Math.ceil(to * k) + 1));
    return (top(at - 3 * valuePx, at + 3 * valuePx) - top(noiseFrom, noiseTo)) / c.height;
  };
  const over = await lineOverNoise(x, 0, box.width * 0.05);
  check(over > 0.25, "the line at " + x.toFixed(0) + " px over the noise at the left end: " + over.toFixed(2) + " of the height");
  // Moving along the span: the line moves left by a part of the view, in the trace, in every
  // waterfall row (the old ones drawn again) and in the peak hold.
  await page.click("#pan-right");
  await page.waitForFunction((a) => Number(/ · (\d+\.\d{3})/.exec(document.getElementById("spec-zoom").textContent)[1]) > a + 0.01, z.a);
  const p = await zoomShown(page);
  check(p.factor === z.factor && p.a > z.a + (z.b - z.a) * 0.1, "moved right: " + p.text + " from " + z.text);
  const x2 = ((target - p.a) / (p.b - p.a)) * box.width;
  check(x2 > 0 && x - x2 > box.width * 0.1, "the line now at " + x2.toFixed(0) + " px");
  // Each row has the line where the axis has it, and noise at the right end (1258 MHz); a row
  // left in the range before would have noise there instead.
  const line = (await waterfallRed(page, (x2 - 3 * valuePx) / box.width, (x2 + 3 * valuePx) / box.width)).filter((r) => r !== null);
  const noise = (await waterfallRed(page, 0.95, 1)).filter((r) => r !== null);
  check(line.length >= 12 && line.every((r) => r > 40) && noise.every((r) => r < 40), "the waterfall's red at the line: " + line + "; at the end: " + noise);
  const over2 = await lineOverNoise(x2, box.width * 0.95, box.width);
  check(over2 > 0.25, "after the move the line at " + x2.toFixed(0) + " px over the noise at the right end: " + over2.toFixed(2) + " of the height");
  // The peak hold is drawn in the same range: nowhere below the level.
  const below = await page.evaluate(() => {
    const c = document.getElementById("spectrum"), d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const h = getComputedStyle(c).getPropertyValue("--fill").trim(), fill = [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
    // The hold's orange is the only colour there with more red than blue, smoothed or not.
    const isFill = (o) => d[o] === fill[0] && d[o + 1] === fill[1] && d[o + 2] === fill[2], isHold = (o) => d[o] > d[o + 2] + 80;
    let n = 0;
    for (let x = 0; x < c.width; x++) {
      let fillTop = c.height, holdTop = c.height;
      for (let y = c.height - 1; y >= 0; y--) {
        const o = 4 * (y * c.width + x);
        if (isFill(o)) fillTop = y;
        if (isHold(o)) holdTop = y;
      }
      if (holdTop > fillTop + 1) n++;
    }
    return n;
  });
  check(below <= 3, "columns with the peak hold below the level: " + below);
  // A drag moves the view the other way by the distance dragged, and tunes nothing.
  await page.mouse.move(box.x + box.width * 0.6, box.y + 40);
  await page.mouse.down();
  for (let k = 1; k <= 5; k++) await page.mouse.move(box.x + box.width * 0.6 + k * 40, box.y + 40);
  await page.mouse.up();
  const d = await zoomShown(page);
  check(Math.abs(p.a - d.a - (200 / box.width) * (p.b - p.a)) < onePx && Math.abs(d.b - d.a - (p.b - p.a)) < 0.002, "dragged 200 px: " + d.text + " from " + p.text);
  if (OUT) await page.screenshot({ path: path.join(OUT, "desktop-spectrum-zoomed.png") });
  // Back to the whole span, all without a word to the receiver.
  await page.click("#zoom-reset");
  const r = await zoomShown(page);
  check(r.factor === 1 && r.a === full.a && r.b === full.b, "the whole span again: " + r.text);
  check(w.sent.length === sent, "zooming sent " + w.sent.slice(sent).join(" "));
  noErrors(w);
  await closePage(w);
}

// Twice ×2 by the zoom button, about the middle: the middle quarter of the span.
async function zoomToTheMiddleQuarter(page, touch) {
  const press = (sel) => (touch ? page.tap(sel) : page.click(sel));
  if (!(await page.evaluate(() => document.getElementById("zoom-reset").disabled))) await press("#zoom-reset");
  await waitFor("the whole span", async () => (await zoomFactor(page)) === 1);
  for (let k = 0; k < 2; k++) await press("#zoom-in");
  await waitFor("zoomed ×4", async () => (await zoomFactor(page)) === 4);
  return zoomShown(page);
}

// In a zoomed view the readout and a click or tap name the frequency under the pointer,
// which the page sends snapped to the keys' step.
async function clickTunesInTheZoomedView() {
  for (const [label, viewport, touch] of [["desktop", { width: 1280, height: 800 }, false], ["phone", PHONE, true]]) {
    const w = await openPage(daemon.url(), { viewport, contextOptions: { hasTouch: touch } });
    const { page } = w;
    await showView(page, "tune");
    await page.selectOption('#tune-panel select[title="step of the arrow keys"]', "0.1");
    for (const [id, frac] of [["spectrum", 0.2], ["waterfall", 0.85]]) {
      const s = await spectrumOf(w, 1252);
      const z = await zoomToTheMiddleQuarter(page, touch);
      const a = s.mhzAt((3 * s.n) / 8), b = s.mhzAt((5 * s.n) / 8);
      check(Math.abs(z.a - a) < 0.002 && Math.abs(z.b - b) < 0.002, label + ": the middle quarter " + a.toFixed(3) + " … " + b.toFixed(3) + " shown as " + z.text);
      if (OUT && id === "spectrum") await page.screenshot({ path: path.join(OUT, label + "-spectrum-zoomed.png") });
      const box = await page.locator("#" + id).boundingBox();
      const x = Math.round(box.x + frac * box.width) - box.x;
      const want = a + (x / box.width) * (b - a), onePx = (b - a) / box.width + 0.002;
      const rfs = sentActs(w, "rf").length;
      if (touch) await page.tap("#" + id, { position: { x, y: 30 } });
      else {
        const h = await hoverAt(page, id, x);
        check(Math.abs(h.mhz - want) < onePx, label + " " + id + ": the readout " + h.mhz + " MHz at " + x + " px, " + want.toFixed(3) + " MHz there");
        check(Math.abs(h.tunes - Math.round(h.mhz * 10) / 10) < 1e-9, label + ": tunes to " + h.tunes + " from " + h.mhz);
        await page.mouse.down();
        await page.mouse.up();
      }
      await waitFor(label + ": the tuning sent", () => sentActs(w, "rf").length > rfs);
      const v = JSON.parse(sentActs(w, "rf")[rfs]).v;
      check(Math.abs(v * 10 - Math.round(v * 10)) < 1e-6 && Math.abs(v - want) <= 0.05 + onePx, label + " " + id + ": tuned to " + v + " MHz for " + want.toFixed(3) + " MHz under the pointer");
      // Tuned there before the next round tunes back.
      await waitFor(label + ": the receiver at " + v + " MHz", async () => Math.abs((await bigf(page)) - v) < 0.01);
    }
    await tuneTo(page, 1252);
    noErrors(w);
    await closePage(w);
  }
}

// On a phone: two fingers moving apart zoom about the point between them; one finger then
// moves the view along the span by the distance it went. Neither tunes.
async function pinchAndSwipeOnAPhone() {
  const w = await openPage(daemon.url(), { viewport: PHONE, contextOptions: { hasTouch: true } });
  const { page } = w;
  await spectrumOf(w, 1252);
  const full = await zoomShown(page);
  const box = await page.locator("#spectrum").boundingBox();
  const cdp = await w.context.newCDPSession(page);
  const touch = (type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points.map(([x, id]) => ({ x, y: box.y + 60, id })) });
  const cx = Math.round(box.x + box.width * 0.3), frac = (cx - box.x) / box.width;
  const sent = w.sent.length;
  await touch("touchStart", [[cx - 30, 1], [cx + 30, 2]]);
  for (let k = 1; k <= 6; k++) await touch("touchMove", [[cx - 30 - 10 * k, 1], [cx + 30 + 10 * k, 2]]);
  await touch("touchEnd", []);
  await waitFor("the pinch zoomed", async () => (await zoomFactor(page)) > 2);
  const z = await zoomShown(page);
  const onePx = (z.b - z.a) / box.width + 0.002;
  // Fingers 60 px apart, then 180 px.
  check(Math.abs(z.factor - 3) < 0.11, "a pinch to three times the distance: " + z.text);
  check(Math.abs(z.a + frac * (z.b - z.a) - (full.a + frac * (full.b - full.a))) < onePx, "the point between the fingers stays: " + z.text + " from " + full.text);
  await touch("touchStart", [[cx, 3]]);
  for (let k = 1; k <= 5; k++) await touch("touchMove", [[cx + 20 * k, 3]]);
  await touch("touchEnd", []);
  await waitFor("the swipe moved the view", async () => (await zoomShown(page)).a < z.a - onePx);
  const m = await zoomShown(page);
  check(Math.abs(z.a - m.a - (100 / box.width) * (z.b - z.a)) < onePx && m.factor === z.factor, "a swipe of 100 px: " + m.text + " from " + z.text);
  check(await page.evaluate(() => window.scrollX) === 0, "the page scrolled sideways");
  check(w.sent.length === sent, "the gestures sent " + w.sent.slice(sent).join(" "));
  noErrors(w);
  await closePage(w);
}

// The zoom stays while the span does, over another view too; a new source or span shows
// the whole of it again.
async function aNewSpanShowsTheWholeOfIt() {
  const w = await openPage(daemon.url());
  const { page } = w;
  const s = await spectrumOf(w, 1252);
  const whole = (t) => t.mhzAt(0).toFixed(3) + " … " + t.mhzAt(t.n).toFixed(3) + " MHz RF";
  const wholeShown = (range) => page.waitForFunction((r) => document.getElementById("spec-zoom").textContent === "×1.0 · " + r &&
    document.getElementById("zoom-reset").disabled && document.getElementById("zoom-out").disabled, range, { timeout: 15000 });
  await page.locator("main").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("+");
  await page.click("#zoom-in");
  await waitFor("zoomed ×4 by the key and the button", async () => (await zoomFactor(page)) === 4);
  const z = await zoomShown(page);
  await showView(page, "status");
  await sleep(600); // a few spectra of the same span meanwhile
  await showView(page, "spectrum");
  check((await zoomShown(page)).text === z.text, "the zoom kept over another view: " + (await zoomShown(page)).text + ", was " + z.text);
  // Baseband: 0 … 13.5 MHz, whole; zoomed, and back to IF: whole again.
  await page.click('[data-spec="bb"]');
  await wholeShown("0.000 … 13.500 MHz baseband");
  const box = await page.locator("#spectrum").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 40);
  await page.mouse.wheel(0, -300);
  await waitFor("the baseband zoomed", async () => (await zoomFactor(page)) > 1);
  await page.click('[data-spec="if"]');
  await wholeShown(whole(s));
  // Another frequency: its own span, whole.
  await page.click("#zoom-in");
  await waitFor("zoomed again", async () => (await zoomFactor(page)) === 2);
  const s2 = await spectrumOf(w, 1280);
  check(Math.abs(s2.lo - s.lo) > 10e6, "the LO moved with the tuning");
  await showView(page, "spectrum");
  await wholeShown(whole(s2));
  noErrors(w);
  await tuneTo(page, 1252);
  await closePage(w);
}

async function vectorscopeDrawsTheStationsColours() {
  const w = await openPage(daemon.url());
  const { page } = w;
  await tuneTo(page, 1252);
  await showView(page, "video");
  await page.waitForFunction(() => /Tick “vectorscope” and pick field 1 or 2/.test(document.getElementById("vec-note").textContent));
  await page.check('#scope-bar input[data-scope="c"]');
  await page.waitForFunction(() => /^Pick field 1 or 2/.test(document.getElementById("vec-note").textContent));
  await page.selectOption("#scope-bar select", "1");
  // The station's bars come out as points well away from the centre, and no note says otherwise.
  await page.waitForFunction(() => {
    const c = document.getElementById("vectorscope"), g = c.getContext("2d");
    const { data } = g.getImageData(0, 0, c.width, c.height);
    const probe = document.createElement("canvas").getContext("2d");
    probe.fillStyle = window.specColour("--trace", "#7fd0ff"); // the points' colour, as "#rrggbb"
    const t = [1, 3, 5].map((k) => parseInt(probe.fillStyle.slice(k, k + 2), 16));
    const R = Math.min(c.width, c.height) / 2;
    let far = 0;
    for (let y = 0; y < c.height; y++)
      for (let x = 0; x < c.width; x++) {
        const i = 4 * (y * c.width + x);
        const point = Math.abs(data[i] - t[0]) + Math.abs(data[i + 1] - t[1]) + Math.abs(data[i + 2] - t[2]) < 60;
        if (point && Math.hypot(x - c.width / 2, y - c.height / 2) > 0.4 * R) far++;
      }
    return far > 40 && document.getElementById("vec-note").textContent === "";
  }, null, { timeout: 15000, polling: 250 });
  if (OUT) await page.screenshot({ path: path.join(OUT, "desktop-vectorscope.png") });
  noErrors(w);
  await closePage(w);
}

// ---- run ----

const t0 = Date.now();
if (OUT) fs.mkdirSync(OUT, { recursive: true });
browser = await launchBrowser();
// Two memories as a user would have them (the tests use other places).
const MEMORIES = Array.from({ length: 31 }, (_, i) =>
  i === 0 ? { naam: "PA3RUZ 23cm", f: 1252, filter: "27", mod: "fm", frf: 1252 } : i === 1 ? { naam: "PE1ORB", f: 1280, filter: "18", mod: "fm", frf: 1280 } : null);
daemon = new Daemon(RUZO, { memories: MEMORIES });
try {
  await daemon.start();
  fakeEmptyHistory = await new Promise((resolve) => http.get(daemon.url("/api/v1/status/history?seconds=1"), (r) => { r.resume(); resolve(r.statusCode === 404); }).on("error", () => resolve(false)));
  await test("every view loads without errors, screenshots at 1280x800 and 390x844", everyViewLoadsAndScreenshots);
  await test("tuning to 1280 MHz moves the LO file; refused input is not sent", tuningMovesTheLoAndRefusesWhatItCannotSend);
  await test("a seek up from 1240 MHz ends on the station with its notice", seekUpEndsOnTheStation);
  await test("a memory saved in the page is in geheugens.json and loads back", memorySavedIsInTheFileAndLoadsBack);
  await test("the spectrum canvas peaks at the simulated carrier", spectrumPeaksAtTheCarrier);
  await test("the raw preview shows the colour bars", () => previewShowsTheBars("raw"));
  await test("a change in one page reaches a second", changeReachesASecondPage);
  await test("/secret adds the Scope calibration after misc", secretAddsTheScopeCalibration);
  await test("outside text stays text", outsideTextStaysText);
  await test("Add LNB shows the new row at once; a double click adds one", lnbAddShowsTheRowAndADoubleClickAddsOne);
  await test("at 390x844 the memories show the frequency, an occupied place asks before a save, the Name box empties", memoriesShowTheFrequencyAndAskBeforeOverwriting);
  await test("another spectrum source starts the waterfall afresh", anotherSourceStartsTheWaterfallAfresh);
  await test("the wheel zooms the spectrum about the pointer; the trace, the waterfall rows and a drag follow; nothing is sent", zoomKeepsTheFrequencyUnderThePointer);
  await test("in a zoomed view at 1280x800 and 390x844 the readout and a click or tap tune to the frequency under the pointer", clickTunesInTheZoomedView);
  await test("at 390x844 a pinch zooms about the fingers and a swipe moves along the span, tuning nothing", pinchAndSwipeOnAPhone);
  await test("the zoom stays over another view; a new source or span shows the whole of it", aNewSpanShowsTheWholeOfIt);
  await test("the vectorscope says when a field is wanted and draws the station's colours", vectorscopeDrawsTheStationsColours);
  await test("a firmware check against a silent server shows its time and limit, and its end", firmwareCheckShowsItsTimeAndItsEnd);
  await test("the key unlocks the page with a confirmation; a locked page keeps fw_url; each destructive step asks first", theKeyUnlocksAndTheDestructiveStepsAsk);
  await test("the API key stays out of storage and backups; restore keeps it", keyStaysOutOfStorageAndBackups);
  await test("the JPEG preview shows the colour bars", () => previewShowsTheBars("JPEG"));
  await test("an LNB turns the readout and the tuning field into RF", lnbShowsTheRfFrequency);
  await test("the listen switch plays the audio messages", listenPlaysTheAudio);
  await test("the history plot at 390x844 draws the fetched hour and reads it out", historyPlotDrawsAndReadsOut);
  await test("the alignment view at 390x844: a large level, peak hold reset by a tap, tone and wake lock with the view", alignmentViewIsReadableAndHoldsThePeak);
  await test("the stream panel copies the RTSP address and offers it as a playlist", streamPanelOffersTheAddress);
  await test("the page reconnects after a daemon restart", reconnectsAfterARestart);
} finally {
  await browser.close();
  const code = await daemon.stop();
  if (code !== 0 && code !== null) { console.log("FAIL the shared daemon exited with " + code + "\n" + daemon.log.slice(-2000)); results.push(["daemon exit", false]); }
  daemon.remove();
}
const failed = results.filter((r) => !r[1]).length;
console.log("page tests: " + ((Date.now() - t0) / 1000).toFixed(0) + " s");
console.log((results.length - failed) + " passed, " + failed + " failed");
process.exit(failed || results.length === 0 ? 1 : 0);
