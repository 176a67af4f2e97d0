// Demo page of the receiver: settings, status and notices over the page WebSocket.
const WEB_VERSIE = "demo-1";

const fields = ["f", "fijn", "gain", "mod"];
let ws;

function connect() {
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  ws = new WebSocket(proto + "//" + location.host + "/ws");
  ws.onopen = () => { document.getElementById("conn").textContent = "connected"; };
  ws.onclose = () => {
    document.getElementById("conn").textContent = "disconnected";
    setTimeout(connect, 2000);
  };
  ws.binaryType = "arraybuffer";
  ws.onmessage = (ev) => {
    if (typeof ev.data !== "string") {
      showBinary(new DataView(ev.data));
      return;
    }
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (m.t === "cfg") showSettings(m.cfg);
    else if (m.t === "m") document.getElementById("status").textContent = JSON.stringify(m, null, 1);
    else if (m.t === "note") addNote(m.txt, m.bad);
  };
}

// Binary messages start with "ORB" and a type byte; type 3 is a spectrum: kind, count,
// first frequency, spacing, LO (double), carrier, level of byte 0, then one byte per value.
function showBinary(dv) {
  if (dv.byteLength < 32 || dv.getUint8(0) !== 0x4f || dv.getUint8(1) !== 0x52 || dv.getUint8(2) !== 0x42) return;
  if (dv.getUint8(3) !== 3 || dv.getUint8(4) !== 0) return;
  const n = dv.getUint16(6, true);
  const f0 = dv.getFloat32(8, true), df = dv.getFloat32(12, true), lo = dv.getFloat64(16, true);
  const db0 = dv.getInt16(28, true);
  const c = document.getElementById("spectrum");
  const g = c.getContext("2d");
  g.fillStyle = "#111";
  g.fillRect(0, 0, c.width, c.height);
  g.strokeStyle = "#6f6";
  g.beginPath();
  for (let i = 0; i < n && 32 + i < dv.byteLength; i++) {
    const x = (i / n) * c.width;
    const y = c.height - (dv.getUint8(32 + i) / 255) * c.height;
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  }
  g.stroke();
  document.getElementById("spec-info").textContent =
    ((lo + f0) / 1e6).toFixed(1) + " … " + ((lo + f0 + n * df) / 1e6).toFixed(1) + " MHz, floor " + db0 + " dB";
}

function showSettings(cfg) {
  for (const k of fields) {
    const el = document.getElementById(k);
    if (el && document.activeElement !== el && k in cfg) el.value = cfg[k];
  }
}

function addNote(text, bad) {
  const li = document.createElement("li");
  li.textContent = text;
  if (bad) li.className = "bad";
  const list = document.getElementById("notes");
  list.prepend(li);
  while (list.children.length > 20) list.lastChild.remove();
}

function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
}

for (const k of fields) {
  document.getElementById(k).addEventListener("change", (ev) => {
    const el = ev.target;
    const v = el.type === "number" ? Number(el.value) : el.value;
    send({ t: "set", k: k, v: v });
  });
}
for (const b of document.querySelectorAll("button[data-act]")) {
  b.addEventListener("click", () => {
    const msg = { t: "act", a: b.dataset.act };
    if (b.dataset.v !== undefined) msg.v = Number(b.dataset.v);
    send(msg);
  });
}
connect();
