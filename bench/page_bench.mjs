// The page's own costs in Debian's headless Chromium, against the daemon on the simulated board:
//   - handling 1000 status messages beside JSON.parse of the same texts alone (goal: at most 3x);
//   - converting and drawing one raw 720x576 4:2:2 picture beside the 40 ms picture period
//     (goal: at most 25 %).
// Usage: node bench/page_bench.mjs --ruzo build/ruzo   (after tools/install-deps)
import { Daemon, launchBrowser, waitFor } from "../tests/web/page/harness.mjs";

const argv = process.argv.slice(2);
const i = argv.indexOf("--ruzo");
const ruzo = i >= 0 ? argv[i + 1] : "build/ruzo";

const daemon = new Daemon(ruzo, { settings: { rate: 200 } });
await daemon.start();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const texts = [];
  page.on("websocket", (s) => s.on("framereceived", (f) => {
    if (typeof f.payload === "string" && f.payload.startsWith('{"t":"m"') && texts.length < 1000) texts.push(f.payload);
  }));
  await page.goto(daemon.url());
  await waitFor("1000 status messages", () => texts.length >= 1000, 60000);

  const status = await page.evaluate((all) => {
    const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
    const runs = { parse: [], handle: [], handleDrawEach: [] };
    let sink = 0;
    for (let r = 0; r < 25; r++) {
      let t = performance.now();
      for (const s of all) sink += JSON.parse(s).seq;
      runs.parse.push(performance.now() - t);
      // As the socket calls it: parse, keep, one draw per animation frame (one here).
      t = performance.now();
      for (const s of all) window.ruzoPage.handleText(s);
      window.ruzoPage.drawStatus();
      runs.handle.push(performance.now() - t);
      // The worst case: every message gets a frame of its own.
      t = performance.now();
      for (const s of all) { window.ruzoPage.handleText(s); window.ruzoPage.drawStatus(); }
      runs.handleDrawEach.push(performance.now() - t);
    }
    return { parse: median(runs.parse), handle: median(runs.handle), each: median(runs.handleDrawEach), bytes: all[0].length, sink };
  }, texts.slice(0, 1000));

  const picture = await page.evaluate(async () => {
    const msg = await new Promise((resolve) => {
      const s = new WebSocket("ws://" + location.host + "/ws");
      s.binaryType = "arraybuffer";
      s.onmessage = (ev) => {
        if (typeof ev.data !== "string" && new Uint8Array(ev.data)[3] === 5) { s.close(); resolve(ev.data); }
      };
    });
    const c = document.createElement("canvas");
    document.body.append(c);
    const dv = new DataView(msg);
    const times = [];
    for (let r = 0; r < 40; r++) {
      const t = performance.now();
      window.ruzoPage.drawRaw422(c, dv);
      c.getContext("2d").getImageData(0, 0, 1, 1); // the drawing has reached the canvas
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return { median: times[times.length >> 1], best: times[0], w: dv.getUint16(4, true), h: dv.getUint16(6, true), bytes: msg.byteLength };
  });

  const ratio = status.handle / status.parse, ratioEach = status.each / status.parse;
  console.log(`status messages (${status.bytes} bytes each), 1000 of them, median of 25 runs:`);
  console.log(`  JSON.parse alone (anchor)             ${status.parse.toFixed(2)} ms`);
  console.log(`  handled as the socket does (1 draw)   ${status.handle.toFixed(2)} ms  = ${ratio.toFixed(2)}x the anchor (goal <= 3x) ${ratio <= 3 ? "MET" : "MISSED"}`);
  console.log(`  handled with a draw for every message ${status.each.toFixed(2)} ms  = ${ratioEach.toFixed(2)}x the anchor`);
  console.log(`raw ${picture.w}x${picture.h} 4:2:2 picture (${picture.bytes} bytes), converted and drawn, median of 40:`);
  const share = (picture.median / 40) * 100;
  console.log(`  ${picture.median.toFixed(2)} ms (best ${picture.best.toFixed(2)} ms) = ${share.toFixed(1)} % of the 40 ms picture period (goal <= 25 %) ${share <= 25 ? "MET" : "MISSED"}`);
} finally {
  await browser.close();
  await daemon.stop();
  daemon.remove();
}
