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
  ws.onmessage = (ev) => {
    if (typeof ev.data !== "string") return;
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (m.t === "cfg") showSettings(m.cfg);
    else if (m.t === "m") document.getElementById("status").textContent = JSON.stringify(m, null, 1);
    else if (m.t === "note") addNote(m.txt, m.bad);
  };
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
