"use strict";
// The receiver's web page: one WebSocket to "/ws", every view built here from plain DOM calls.
const WEB_VERSIE = "ruzo-2.0";

// ---- small DOM helpers, also used by the "/secret" block ----

const VIEW_KEY = "orb.web.view";
const FORBIDDEN_PROPS = new Set(["innerHTML", "outerHTML"]);

// $(tag, props, ...children): an element with its properties assigned; strings become text.
function $(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (FORBIDDEN_PROPS.has(k)) throw new Error("markup is never assigned: " + k);
    if (k === "dataset") Object.assign(el.dataset, v);
    else if (k === "style" && typeof v === "object") Object.assign(el.style, v);
    else el[k] = v;
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.append(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
  return el;
}

const byId = (id) => document.getElementById(id);
const fmtNum = (v, d) => (typeof v === "number" && isFinite(v) ? v.toFixed(d) : "—");

// ---- state ----

let cfg = null;          // the settings document as the daemon last sent it
let defaults = null;
let mems = [];
let sysInfo = null, fwInfo = null, ctrlInfo = null;
let lastStatus = null, lastStatusAt = 0, statusQueued = false;
let ws = null, connected = false, retryMs = 1000, lastMessageAt = 0, everOpened = false;
const bound = [];        // redraw functions of the fields bound to "cfg"

function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify(obj));
    return true;
  }
  toast("Not connected: the change was not sent", true);
  return false;
}

// act(verb, members): one action message.
function act(verb, members) {
  return send(Object.assign({ t: "act", a: verb }, members || {}));
}

// The settings and actions the receiver takes from a page only after "auth" with the
// stored key; the page asks for the key before it sends one of them.
const KEY_SETTINGS = new Set(["api_key", "fw_url", "net", "vban_dst", "vban_port"]);
const KEY_VERBS = new Set(["net_apply", "mac_set", "defaults", "restore", "fw_install", "ctrl_fw_install", "fw_rollback", "fw_remove", "reboot"]);
const auth = { unlocked: false, pending: false };
const keyStored = () => !!(cfg && cfg.api_key_set);
const mayUseKey = () => !keyStored() || auth.unlocked;

function needKeyFirst(what) {
  toast(what + " needs the API key: unlock this page under System → API key first", true);
}

function setKey(key, v) {
  if (KEY_SETTINGS.has(key) && !mayUseKey()) {
    needKeyFirst("This setting");
    refreshAll(); // the fields show the stored value again
    return false;
  }
  return send({ t: "set", k: key, v: v });
}

// keyAct(verb, members, what): an action the receiver takes only from an unlocked page.
function keyAct(verb, members) {
  if (KEY_VERBS.has(verb) && !mayUseKey()) { needKeyFirst("This action"); return false; }
  return act(verb, members);
}

// ---- LNB and frequencies ----

function activeLnb() {
  if (!cfg || !cfg.lnb || !Array.isArray(cfg.lnbs)) return null;
  return cfg.lnbs.find((l) => l.id === cfg.lnb) || null;
}
function sdrToRf(mhz) {
  const l = activeLnb();
  if (!l) return mhz;
  return l.boven ? l.lo - mhz : mhz + l.lo;
}
const SDR_MIN = 70, SDR_MAX = 6000;
function rfLimits() {
  const a = sdrToRf(SDR_MIN), b = sdrToRf(SDR_MAX);
  return [Math.min(a, b), Math.max(a, b)];
}

// ---- bound fields ----

// numInput(key or null, {min, max, digits, unit, cls, get, put}): a number field bound to a
// setting (sends "set") or to get/put. It refuses what it cannot send, with the reason.
function numInput(key, o) {
  o = o || {};
  const digits = o.digits || 0;
  const limit = (v) => (typeof v === "function" ? v() : v);
  const inp = $("input", { type: "text", inputMode: "decimal", autocomplete: "off", spellcheck: false,
    className: "num" + (o.cls ? " " + o.cls : "") });
  if (key) inp.dataset.key = key;
  const reason = $("span", { className: "reason", role: "status" });
  const wrap = $("span", { className: "numfield" }, inp, o.unit ? $("span", { className: "unit", textContent: o.unit }) : null, reason);
  const current = () => (key ? (cfg ? cfg[key] : undefined) : (o.get ? o.get() : undefined));
  const clear = () => { reason.textContent = ""; wrap.classList.remove("bad"); inp.removeAttribute("aria-invalid"); };
  const refuse = (why) => { reason.textContent = why; wrap.classList.add("bad"); inp.setAttribute("aria-invalid", "true"); };
  function show() {
    if (document.activeElement === inp) return;
    const v = current();
    inp.value = typeof v === "number" && isFinite(v) ? v.toFixed(digits) : "";
    clear();
  }
  function commit() {
    const text = inp.value.trim().replace(",", ".");
    if (text === "") return refuse("enter a number");
    const v = Number(text);
    if (!isFinite(v)) return refuse("not a number");
    const min = limit(o.min), max = limit(o.max);
    const unit = o.unit ? " " + o.unit : "";
    if ((typeof min === "number" && v < min) || (typeof max === "number" && v > max))
      return refuse("must lie in " + fmtNum(min, digits) + " … " + fmtNum(max, digits) + unit);
    const r = Number(v.toFixed(digits));
    clear();
    if (key) setKey(key, r);
    else if (o.put) o.put(r);
  }
  inp.addEventListener("change", commit);
  inp.addEventListener("input", clear);
  inp.addEventListener("blur", () => { if (!wrap.classList.contains("bad")) show(); });
  bound.push(show);
  show();
  return wrap;
}

function boolInput(key, label) {
  const inp = $("input", { type: "checkbox" });
  inp.dataset.key = key;
  inp.addEventListener("change", () => setKey(key, inp.checked));
  bound.push(() => { inp.checked = !!(cfg && cfg[key] === true); });
  bound[bound.length - 1]();
  return $("label", { className: "chk" }, inp, label ? " " + label : "");
}

// The stored choice values are the receiver's own words; the page names them in English
// and sends the stored value unchanged.
const CHOICE_WORDS = { uit: "off", minimaal: "minimal", licht: "light", middel: "medium", sterk: "strong", extreem: "extreme", auto: "automatic",
  nicam: "NICAM", fm: "FM", am: "AM", pcm: "PCM", mp2: "MP2", raw: "raw YCbCr", jpeg: "JPEG", weave: "weave", bob: "bob", if: "IF", bb: "baseband",
  slow_attack: "slow AGC", fast_attack: "fast AGC", manual: "manual", d1: "D1 720×576", cif: "CIF 352×288", qcif: "QCIF 176×144",
  video: "video", spectrum: "spectrum", waveform: "waveform", vectorscope: "vectorscope", V: "vertical (13 V)", H: "horizontal (18 V)" };
const choiceWord = (c) => (Object.prototype.hasOwnProperty.call(CHOICE_WORDS, c) ? CHOICE_WORDS[c] : String(c));

function choiceInput(key, choices, labels) {
  const sel = $("select", {});
  sel.dataset.key = key;
  choices.forEach((c, i) => sel.append($("option", { value: c, textContent: labels ? labels[i] : choiceWord(c) })));
  sel.addEventListener("change", () => setKey(key, typeof choices[0] === "number" ? Number(sel.value) : sel.value));
  bound.push(() => { if (cfg && document.activeElement !== sel) sel.value = String(cfg[key]); });
  bound[bound.length - 1]();
  return sel;
}

function textInput(key, maxBytes, o) {
  o = o || {};
  const inp = $("input", { type: "text", className: "text" + (o.cls ? " " + o.cls : ""), spellcheck: false });
  inp.dataset.key = key;
  const reason = $("span", { className: "reason" });
  inp.addEventListener("change", () => {
    if (new TextEncoder().encode(inp.value).length > maxBytes) {
      reason.textContent = "at most " + maxBytes + " bytes";
      return;
    }
    reason.textContent = "";
    // Refused before sending: the stored value again.
    if (!setKey(key, inp.value)) inp.value = String(cfg ? cfg[key] ?? "" : "");
  });
  bound.push(() => { if (cfg && document.activeElement !== inp) inp.value = String(cfg[key] ?? ""); });
  bound[bound.length - 1]();
  return $("span", { className: "textfield" }, inp, reason);
}

// cfgRow(label, help, control): one labelled row of a settings panel.
function cfgRow(label, help, control) {
  return $("div", { className: "cfg-row" },
    $("div", { className: "cfg-l" }, $("span", { className: "cfg-name", textContent: label }),
      help ? $("span", { className: "small cfg-help", textContent: help }) : null),
    $("div", { className: "cfg-c" }, control));
}

function button(text, onclick, cls) {
  return $("button", { type: "button", className: cls || "btn", textContent: text, onclick: onclick });
}

// refreshAll(): every bound field from the current "cfg" (also before one arrived).
function refreshAll() {
  for (const f of bound) f();
  buildMenu(currentView());
  drawMems();
  drawTuneInfo();
}

// ask(title, text, okLabel, run): the page's own question before a step that cannot be
// undone; run() only after the named button, never on Cancel or Escape.
function ask(title, text, okLabel, run) {
  const d = byId("ask");
  byId("ask-title").textContent = title;
  byId("ask-text").textContent = text;
  byId("ask-ok").textContent = okLabel;
  d.returnValue = "";
  d.onclose = () => { d.onclose = null; if (d.returnValue === "ok") run(); };
  d.showModal();
}

// ---- views ----

let shownView = "";
function sections() { return [...document.querySelectorAll("section[data-view]")]; }
function currentView() {
  const s = sections().find((x) => !x.hidden);
  return s ? s.dataset.view : "";
}
function viewTitle(s) {
  if (s.dataset.title) return s.dataset.title;
  const h = s.querySelector(".config-head h2");
  return h ? h.textContent : s.dataset.view;
}

function buildMenu(active) {
  const menu = byId("menu");
  menu.replaceChildren(...sections().map((s) => {
    const b = $("button", { type: "button", className: "tab", textContent: viewTitle(s) });
    b.dataset.go = s.dataset.view;
    if (s.dataset.view === active) b.setAttribute("aria-current", "page");
    b.onclick = () => showView(s.dataset.view);
    return b;
  }));
}

// showView(name): that section alone, remembered under "orb.web.view".
function showView(name) { selectView(name, true); }

function selectView(name, remember) {
  const all = sections();
  const target = all.find((s) => s.dataset.view === name) || all[0];
  const before = shownView;
  for (const s of all) s.hidden = s !== target;
  shownView = target.dataset.view;
  if (before && before !== shownView) viewLeft(before);
  if (remember) try { localStorage.setItem(VIEW_KEY, target.dataset.view); } catch (e) { /* private mode */ }
  buildMenu(target.dataset.view);
  viewShown(target.dataset.view);
}

function viewShown(name) {
  if (name === "preview") { previewStats.n = 0; previewStats.since = performance.now(); }
  if (name === "spectrum" || name === "video") resizeCanvases();
  if (name === "video") scopeKeepalive();
  if (name === "status") { resizeCanvases(); queueHistory(); }
  if (name === "align") { wakeAcquire(); drawAlign(lastStatus); }
}

function viewLeft(name) {
  if (name === "align") { wakeRelease(); setTone(false); }
}

// ---- notices ----

function toast(text, bad) {
  const t = $("div", { className: "toast" + (bad ? " bad" : ""), textContent: String(text) });
  t.setAttribute("role", bad ? "alert" : "status");
  byId("toasts").append(t);
  setTimeout(() => t.remove(), bad ? 9000 : 5000);
  const log = byId("note-log");
  log.prepend($("li", { className: bad ? "bad" : "" }, $("time", { textContent: new Date().toLocaleTimeString() }), " ", String(text)));
  while (log.children.length > 50) log.lastChild.remove();
}

// ---- status ----

// The status fields are looked up once and written only when their text changes: at the
// highest rate a draw comes with nearly every message.
const statusEls = new Map(), lastText = new Map(), meterEls = new Map();
function statusText(sel, text) {
  if (lastText.get(sel) === text) return;
  lastText.set(sel, text);
  let els = statusEls.get(sel);
  if (!els) {
    els = sel[0] === "#" ? [byId(sel.slice(1))] : [...document.querySelectorAll('[data-s="' + sel + '"]')];
    statusEls.set(sel, els);
  }
  for (const el of els) el.textContent = text;
}
function meter(name, value, lo, hi, text) {
  let m = meterEls.get(name);
  if (m === undefined) { m = { el: document.querySelector('[data-meter="' + name + '"] .bar i'), w: "" }; meterEls.set(name, m); }
  if (m.el) {
    const p = typeof value === "number" && isFinite(value) ? Math.max(0, Math.min(1, (value - lo) / (hi - lo))) : 0;
    const w = (p * 100).toFixed(1) + "%";
    if (w !== m.w) { m.w = w; m.el.style.width = w; }
  }
  statusText(name, text);
}
function setText(id, text) { statusText("#" + id, text); }
// A meter whose source has nothing valid to say is greyed.
const validOf = new Map();
function validity(name, ok) {
  if (validOf.get(name) === ok) return;
  validOf.set(name, ok);
  const el = document.querySelector('[data-meter="' + name + '"]');
  if (el) el.classList.toggle("invalid", !ok);
}
const yesNo = (b) => (b ? "yes" : "no");

function onStatus(m) {
  lastStatus = m;
  lastStatusAt = performance.now();
  histFromStatus(m);
  alignFromStatus(m);
  if (!statusQueued) {
    statusQueued = true;
    requestAnimationFrame(drawStatus);
  }
}

function drawStatus() {
  statusQueued = false;
  const m = lastStatus;
  if (!m) return;
  document.body.classList.remove("stale");
  setText("bigf", fmtNum(m.frf, 3));
  setText("sdrf", Math.abs(m.frf - m.f) > 1e-6 ? "SDR " + fmtNum(m.f, 3) : "");
  const lampClass = "lamp " + (m.lock && m.sync ? "on" : m.lock || m.sync ? "half" : "off");
  const lamp = byId("lamp");
  if (lamp.className !== lampClass) {
    lamp.className = lampClass;
    lamp.title = m.lock && m.sync ? "locked" : m.lock ? "lock, no sync" : "no lock";
  }
  meter("rssi", m.rssi, 0, 100, m.rssi === null ? "—" : fmtNum(m.rssi, 1) + " dBµV");
  meter("cnr", m.cnr, 0, 40, m.cnr === null ? "—" : m.cnr < 0 ? "low" : fmtNum(m.cnr, 0) + " dB");
  meter("sn", m.sn, 0, 60, m.sn === null ? "—" : fmtNum(m.sn, 1) + " dB");
  // The RorazAdod figures come from the regulator alone: switched off, or reporting nothing
  // (it does not run on the simulated board), they say so instead of contradicting the lock.
  const msOff = !!(cfg && cfg.ms === false), msIdle = !msOff && m.msc === 0 && m.msq < 1;
  meter("msq", msOff || msIdle ? null : m.msq, 0, 100, msOff ? "off" : msIdle ? "not running" : fmtNum(m.msq, 0) + " %");
  validity("msq", !(msOff || msIdle));
  // -99 dB is the meter's word for a silent output.
  for (const k of ["ol", "or", "nl", "nr"]) {
    const silent = !(m.vu[k] > -99);
    meter(k, silent ? null : m.vu[k], -60, 20, silent ? "silent" : fmtNum(m.vu[k], 1) + " dB");
    validity(k, !silent);
  }
  statusText("lock", m.lock ? "yes" : "no");
  statusText("sync", yesNo(m.sync));
  statusText("msl", msOff ? "regulator off" : msIdle ? "regulator not running" : m.msl);
  statusText("filt", m.filt === "uit" ? "off" : m.filt + (m.filt === "AM" ? "" : " MHz"));
  statusText("gain", m.gain === null ? "—" : m.gain + " dB");
  statusText("afc", fmtNum(m.afc, 1) + " kHz");
  statusText("lijnHz", fmtNum(m.lijnHz, 3) + " Hz");
  statusText("src", m.src);
  statusText("nclock", m.nc.lock ? "lock, mode " + m.nc.mode : "no lock");
  // The NICAM name lasts only while NICAM is locked: the register keeps the last one.
  statusText("naam", (m.nc.lock && m.nc.naam.trim()) || "—");
  statusText("ber", m.nc.ber.toExponential(1) + " · " + fmtNum(m.nc.err, 0) + "/s");
  statusText("fmsn", (m.lv.snl === null ? "—" : m.lv.snl + " dB") + " / " + (m.lv.snr === null ? "—" : m.lv.snr + " dB"));
  statusText("mute", (m.mute.l ? "L " : "") + (m.mute.r ? "R" : "") || "no");
  statusText("t_zynq", m.t_zynq === null ? "—" : fmtNum(m.t_zynq, 1) + " °C");
  statusText("t_ad", m.t_ad === null ? "—" : fmtNum(m.t_ad, 1) + " °C");
  statusText("cpu", Array.isArray(m.cpu) ? m.cpu.map((c) => c + " %").join(" · ") : "—");
  statusText("heet", m.heet === 2 ? "receiver stopped" : m.heet ? "warm" : "ok");
  statusText("prev", fmtNum(m.prev.fps, 1) + " fps · " + fmtNum(m.prev.enc, 1) + " ms" + (m.prev.kleur ? " · colour" : ""));
  statusText("stream", m.stream.n + " viewers · " + m.stream.w + "×" + m.stream.h + " · " + fmtNum(m.stream.kbps, 0) + " kbit/s");
  statusText("vban", m.vban.st + " · " + m.vban.pkts + " packets · " + m.vban.drop + " lost");
  statusText("net", Array.isArray(m.net) ? m.net.map((n) => n.n + " " + (n.ip || "-") + " ↓" + n.rx + " ↑" + n.tx + " kbit/s").join(" · ") : "—");
  statusText("osdt", Array.isArray(m.osdt) ? m.osdt.join("  |  ") : "—");
  setText("seek-act", m.zoek.act ? (m.zoek.dir > 0 ? "seeking up" : m.zoek.dir < 0 ? "seeking down" : "finding") : "idle");
  if (byId("seek-act").classList.contains("busy") !== !!m.zoek.act) byId("seek-act").classList.toggle("busy", !!m.zoek.act);
  setText("seek-txt", m.zoek.txt);
  setText("wss-info", m.wss.ok ? "WSS " + m.wss.fmt + " · " + m.wss.ar + " · " + m.wss.g1 : "no WSS");
  if (shownView === "align") drawAlign(m);
}

// ---- signal history ----

// One point a second, oldest first, at most an hour: the receiver's history when the page
// opens (and after each reconnect), then the status messages.
const HIST_MAX_S = 3600;
const hist = { points: [], windowS: 600, hover: null, queued: false, clockOffsetS: null, state: "", merged: 0 };

const histPoint = (t, lv, cn, rf, lock, mark) => ({ t: t, lv: lv, cn: cn, rf: rf, lock: lock, mark: mark });
const numOrNull = (v) => (typeof v === "number" && isFinite(v) ? v : null);

// The receiver's clock, which may differ from this one: the status "tijd" when it has one.
function daemonNowS() { return Date.now() / 1000 + (hist.clockOffsetS || 0); }

function histFromStatus(m) {
  if (typeof m.tijd === "number") hist.clockOffsetS = m.tijd + 0.5 - Date.now() / 1000;
  const t = typeof m.tijd === "number" ? m.tijd : Math.floor(daemonNowS());
  let p = hist.points, last = p.length ? p[p.length - 1] : null;
  // A receiver clock set back by more than a minute starts the plot over.
  if (last && t < last.t - 60) { p = hist.points = []; last = null; }
  if (last && t <= last.t) return;
  const rf = numOrNull(m.frf);
  const mark = !!(last && last.rf !== null && rf !== null && Math.abs(rf - last.rf) > 0.0005);
  p.push(histPoint(t, numOrNull(m.rssi), numOrNull(m.cnr), rf, !!m.lock, mark));
  while (p.length && p[0].t <= t - HIST_MAX_S) p.shift();
  queueHistory();
}

function fetchHistory() {
  fetch("/api/v1/status/history?seconds=" + HIST_MAX_S, { cache: "no-store" })
    .then((r) => (r.ok ? r.json() : Promise.reject(new Error("HTTP " + r.status))))
    .then(onHistory)
    .catch(() => { hist.state = "failed"; queueHistory(); });
}

// The fetched records take the place of what the page had over their span; the page's own
// points before it (a receiver restarted since) and after it stay.
function onHistory(j) {
  const recs = j && Array.isArray(j.records) ? j.records : [];
  const got = [];
  for (const r of recs) {
    if (!r || typeof r.t !== "number" || (got.length && r.t <= got[got.length - 1].t)) continue;
    got.push(histPoint(r.t, numOrNull(r.levelDbuv), numOrNull(r.cnDb), numOrNull(r.rfMhz), r.lock === true, r.mark === true));
  }
  if (got.length) {
    const first = got[0].t, end = got[got.length - 1].t;
    if (hist.clockOffsetS === null) hist.clockOffsetS = end + 0.5 - Date.now() / 1000;
    hist.points = hist.points.filter((p) => p.t < first && p.t > end - HIST_MAX_S).concat(got, hist.points.filter((p) => p.t > end));
  }
  hist.state = "ready";
  hist.merged++;
  queueHistory();
}

function queueHistory() {
  if (hist.queued || shownView !== "status") return;
  hist.queued = true;
  requestAnimationFrame(drawHistory);
}

function setHistoryWindow(s) {
  hist.windowS = s;
  hist.hover = null;
  for (const b of document.querySelectorAll("[data-hist]")) b.setAttribute("aria-pressed", String(Number(b.dataset.hist) === s));
  const a = byId("hist-csv");
  a.href = "/api/v1/status/history?seconds=" + s + "&format=csv";
  a.download = "ruzo-history-" + (s >= 3600 ? "1h" : Math.round(s / 60) + "min") + ".csv";
  queueHistory();
}

const pad2 = (n) => String(n).padStart(2, "0");
function clockText(t, seconds) {
  const d = new Date(t * 1000);
  return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + (seconds ? ":" + pad2(d.getSeconds()) : "");
}

// The plot's geometry in canvas pixels, for the drawing and the hover alike.
function histLayout(c) {
  const dpr = c.width / Math.max(1, c.clientWidth || c.width);
  const L = Math.round(40 * dpr), R = Math.round(30 * dpr), T = Math.round(9 * dpr), B = Math.round(18 * dpr);
  const end = Math.floor(daemonNowS()), start = end - hist.windowS;
  return { dpr: dpr, L: L, T: T, W: c.width - L - R, H: c.height - T - B, start: start, end: end };
}
const histX = (g, t) => g.L + ((t - g.start) / (g.end - g.start)) * g.W;

// Index of the first point at or after t.
function histSearch(t) {
  const p = hist.points;
  let lo = 0, hi = p.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (p[mid].t < t) lo = mid + 1; else hi = mid; }
  return lo;
}

function histScale(lo, hi, minSpan, step) {
  if (!(hi >= lo)) return null;
  let a = Math.floor(lo / step) * step, b = Math.ceil(hi / step) * step;
  for (let up = true; b - a < minSpan; up = !up) if (up) b += step; else a -= step;
  return [a, b];
}

function drawHistory() {
  hist.queued = false;
  const c = byId("history");
  if (!c.clientWidth) return;
  const colour = (name, fallback) => getComputedStyle(c).getPropertyValue(name).trim() || fallback;
  const g = c.getContext("2d"), geo = histLayout(c), p = hist.points;
  const i0 = histSearch(geo.start), i1 = histSearch(geo.end + 1);
  let lvLo = Infinity, lvHi = -Infinity, cnHi = -Infinity;
  for (let i = i0; i < i1; i++) {
    if (p[i].lv !== null) { lvLo = Math.min(lvLo, p[i].lv); lvHi = Math.max(lvHi, p[i].lv); }
    if (p[i].cn !== null) cnHi = Math.max(cnHi, p[i].cn);
  }
  const lvScale = histScale(lvLo - 2, lvHi + 2, 20, 10) || [0, 100];
  const lvStep = (lvScale[1] - lvScale[0]) > 50 ? 20 : 10;
  // C/N from 0 in round steps on the level's grid lines.
  const lines = Math.round((lvScale[1] - lvScale[0]) / lvStep), cnWant = Math.max(40, cnHi);
  let cnStep = 5;
  while (lines * cnStep < cnWant) cnStep += 5;
  const cnScale = [0, lines * cnStep];
  const yOf = (v, s) => geo.T + geo.H - Math.max(0, Math.min(1, (v - s[0]) / (s[1] - s[0]))) * geo.H;
  g.fillStyle = colour("--bg", "#0f1720");
  g.fillRect(0, 0, c.width, c.height);
  g.lineWidth = 1;
  g.strokeStyle = colour("--grid", "#293645");
  g.fillStyle = colour("--label", "#9fb0c2");
  g.font = Math.round(11 * geo.dpr) + "px system-ui, sans-serif";
  g.beginPath();
  g.textBaseline = "middle";
  for (let v = Math.ceil(lvScale[0] / lvStep) * lvStep; v <= lvScale[1]; v += lvStep) {
    const y = Math.round(yOf(v, lvScale)) + 0.5;
    g.moveTo(geo.L, y); g.lineTo(geo.L + geo.W, y);
    g.textAlign = "right"; g.fillText(String(v), geo.L - 4 * geo.dpr, y);
    const cv = cnScale[0] + ((v - lvScale[0]) / (lvScale[1] - lvScale[0])) * (cnScale[1] - cnScale[0]);
    g.textAlign = "left"; g.fillText(cv.toFixed(0), geo.L + geo.W + 4 * geo.dpr, y);
  }
  const tickS = hist.windowS <= 900 ? (geo.W / geo.dpr < 500 ? 120 : 60) : geo.W / geo.dpr < 500 ? 900 : 600;
  g.textAlign = "center"; g.textBaseline = "bottom";
  for (let t = Math.ceil(geo.start / tickS) * tickS; t <= geo.end; t += tickS) {
    const x = Math.round(histX(geo, t)) + 0.5;
    g.moveTo(x, geo.T); g.lineTo(x, geo.T + geo.H);
    g.fillText(clockText(t, false), Math.min(Math.max(x, geo.L + 14 * geo.dpr), geo.L + geo.W - 14 * geo.dpr), c.height - 1);
  }
  g.stroke();
  // Frequency changes: a dashed line each, with the new frequency where there is room.
  g.strokeStyle = colour("--mark", "#f0b429");
  g.fillStyle = g.strokeStyle;
  g.setLineDash([4 * geo.dpr, 3 * geo.dpr]);
  g.textAlign = "left"; g.textBaseline = "top";
  let labelEnd = -Infinity;
  g.beginPath();
  for (let i = i0; i < i1; i++) {
    if (!p[i].mark) continue;
    const x = Math.round(histX(geo, p[i].t)) + 0.5;
    g.moveTo(x, geo.T); g.lineTo(x, geo.T + geo.H);
    const text = p[i].rf === null ? "" : p[i].rf.toFixed(3);
    if (text && x > labelEnd && x + g.measureText(text).width < geo.L + geo.W) {
      g.fillText(text, x + 3 * geo.dpr, geo.T + 2 * geo.dpr);
      labelEnd = x + g.measureText(text).width + 8 * geo.dpr;
    }
  }
  g.stroke();
  g.setLineDash([]);
  // The traces, broken where a value or a second is missing.
  const trace = (key, scale, name, fallback) => {
    g.strokeStyle = colour(name, fallback);
    g.lineWidth = 1.5 * geo.dpr;
    g.beginPath();
    let prev = null;
    for (let i = i0; i < i1; i++) {
      const v = p[i][key];
      if (v === null) { prev = null; continue; }
      const x = histX(geo, p[i].t), y = yOf(v, scale);
      if (prev && p[i].t - prev.t <= 2) g.lineTo(x, y); else { g.moveTo(x, y); g.lineTo(x + 0.5, y); }
      prev = p[i];
    }
    g.stroke();
  };
  trace("cn", cnScale, "--cn", "#7cf29a");
  trace("lv", lvScale, "--level", "#8fd3ff");
  g.lineWidth = 1;
  const h = hist.hover;
  if (h && h.t >= geo.start) {
    const x = Math.round(histX(geo, h.t)) + 0.5;
    g.strokeStyle = colour("--cursor", "#ffffff");
    g.beginPath(); g.moveTo(x, geo.T); g.lineTo(x, geo.T + geo.H); g.stroke();
  }
  drawHistoryReadout();
  c.dataset.state = hist.state;
  c.dataset.points = String(i1 - i0);
}

function drawHistoryReadout() {
  const el = byId("hist-read"), h = hist.hover, p = hist.points;
  if (hist.state === "failed" && !p.length) { el.textContent = "No history from the receiver"; return; }
  const r = h || (p.length ? p[p.length - 1] : null);
  if (!r) { el.textContent = "—"; return; }
  el.textContent = (h ? "" : "latest ") + clockText(r.t, true) +
    " · " + (r.lv === null ? "—" : r.lv.toFixed(1)) + " dBµV" +
    " · C/N " + (r.cn === null ? "—" : r.cn < 0 ? "low" : r.cn.toFixed(0) + " dB") +
    " · " + (r.rf === null ? "—" : r.rf.toFixed(3) + " MHz") + (r.lock ? "" : " · no lock") + (r.mark ? " · tuned here" : "");
}

// The point under the pointer; a frequency change within three pixels wins, so a mark is
// easy to hit on a phone.
function historyHover(ev) {
  const c = byId("history"), rect = c.getBoundingClientRect();
  const geo = histLayout(c), x = ((ev.clientX - rect.left) / rect.width) * c.width;
  const p = hist.points, sPerPx = hist.windowS / geo.W;
  const t = geo.start + ((x - geo.L) / geo.W) * hist.windowS;
  let best = null;
  const i = histSearch(t);
  for (const j of [i - 1, i]) if (p[j] && (!best || Math.abs(p[j].t - t) < Math.abs(best.t - t))) best = p[j];
  const near = 3 * geo.dpr * sPerPx;
  for (let j = histSearch(t - near); j < p.length && p[j].t <= t + near; j++) if (p[j].mark) { best = p[j]; break; }
  hist.hover = best && Math.abs(best.t - t) <= Math.max(2, near) && best.t >= geo.start ? best : null;
  queueHistory();
}

function buildHistory() {
  const c = byId("history");
  c.addEventListener("pointermove", historyHover);
  c.addEventListener("pointerdown", historyHover);
  // A finger's readout stays after it lifts; the mouse's goes when the mouse leaves.
  c.addEventListener("pointerleave", (ev) => { if (ev.pointerType === "mouse") { hist.hover = null; queueHistory(); } });
  for (const b of document.querySelectorAll("[data-hist]")) b.onclick = () => setHistoryWindow(Number(b.dataset.hist));
  // The time axis moves on even when no status comes.
  setInterval(queueHistory, 1000);
}

// ---- alignment view ----

// Best level since the last reset (or tune), kept from every status message so that a short
// peak between two frames counts too.
const align = { best: null, level: null, rf: null, wake: null, wakeWanted: false, wakeAsked: false };
let toneCtx = null, toneOsc = null, toneGain = null;

function alignFromStatus(m) {
  const lv = numOrNull(m.rssi), rf = numOrNull(m.frf);
  if (rf !== null && align.rf !== null && Math.abs(rf - align.rf) > 0.0005) align.best = null;
  align.rf = rf;
  align.level = lv;
  if (lv !== null && (align.best === null || lv > align.best)) align.best = lv;
}

function alignReset() {
  align.best = align.level;
  drawAlign(lastStatus);
}

// A semitone for every 1.67 dB: 220 Hz at 20 dBµV, an octave higher each 20 dB.
const toneHzOf = (dbuv) => 220 * Math.pow(2, (Math.max(0, Math.min(100, dbuv)) - 20) / 20);

function drawAlign(m) {
  if (!m) return;
  const lv = numOrNull(m.rssi), best = align.best;
  setText("al-level", lv === null ? "—" : lv.toFixed(1));
  setText("al-best", best === null ? "—" : best.toFixed(1));
  const d = lv !== null && best !== null ? lv - best : null;
  setText("al-diff", d === null ? "" : d > -0.05 ? "at best" : "−" + (-d).toFixed(1) + " dB");
  setText("al-cn", m.cnr === null ? "—" : m.cnr < 0 ? "low" : fmtNum(m.cnr, 0));
  setText("al-lock", m.lock && m.sync ? "locked" : m.lock ? "lock, no sync" : "no lock");
  const pct = (v) => (Math.max(0, Math.min(100, v)) + "%");
  byId("al-fill").style.width = lv === null ? "0%" : pct(lv);
  byId("al-peak").style.left = best === null ? "0%" : pct(best);
  byId("al-peak").hidden = best === null;
  if (toneOsc && toneCtx) {
    const now = toneCtx.currentTime;
    if (lv === null) toneGain.gain.setTargetAtTime(0, now, 0.03);
    else {
      toneGain.gain.setTargetAtTime(0.08, now, 0.03);
      toneOsc.frequency.setTargetAtTime(toneHzOf(lv), now, 0.03);
    }
  }
}

// The tone starts only from the button (a user gesture) and stops with the view.
function setTone(on) {
  if (on && !toneCtx) {
    try {
      toneCtx = new AudioContext();
      toneOsc = toneCtx.createOscillator();
      toneGain = toneCtx.createGain();
      toneOsc.type = "triangle";
      toneGain.gain.value = 0;
      toneOsc.connect(toneGain).connect(toneCtx.destination);
      toneOsc.start();
    } catch (e) {
      toneCtx = toneOsc = toneGain = null;
      toast("This browser cannot play the tone", true);
      return;
    }
    drawAlign(lastStatus);
  }
  if (!on && toneCtx) {
    toneCtx.close().catch(() => {});
    toneCtx = toneOsc = toneGain = null;
  }
  const b = byId("al-tone");
  b.setAttribute("aria-pressed", String(on));
  b.classList.toggle("on", on);
}

// The screen stays on while this view is shown, where the browser offers a wake lock; the
// browser drops it when the page is hidden, so it is asked for again on return.
function wakeAcquire() {
  align.wakeWanted = true;
  const wl = navigator.wakeLock;
  if (!wl || typeof wl.request !== "function") { byId("al-wake").textContent = "this browser may let the screen sleep"; return; }
  if (align.wake || align.wakeAsked || document.visibilityState !== "visible") return;
  align.wakeAsked = true;
  wl.request("screen").then((lock) => {
    align.wakeAsked = false;
    if (!align.wakeWanted) { lock.release().catch(() => {}); return; }
    align.wake = lock;
    byId("al-wake").textContent = "screen kept awake";
    lock.addEventListener("release", () => {
      if (align.wake !== lock) return;
      align.wake = null;
      byId("al-wake").textContent = "";
    });
  }).catch(() => {
    align.wakeAsked = false;
    byId("al-wake").textContent = "the screen may sleep";
  });
}

function wakeRelease() {
  align.wakeWanted = false;
  const lock = align.wake;
  align.wake = null;
  if (lock) lock.release().catch(() => {});
  byId("al-wake").textContent = "";
}

function buildAlign() {
  byId("al-fig").onclick = alignReset;
  byId("al-reset").onclick = alignReset;
  byId("al-tone").onclick = () => setTone(!toneCtx);
  document.addEventListener("visibilitychange", () => {
    if (align.wakeWanted && document.visibilityState === "visible") wakeAcquire();
  });
}

// ---- the stream's address for a player ----

// Nothing the daemon sends names its RTSP port yet, so the page takes the standard one
// unless the "sys" message carries "rtsp_port".
function rtspPort() {
  const p = sysInfo ? sysInfo.rtsp_port : undefined;
  return Number.isInteger(p) && p > 0 && p < 65536 ? p : 554;
}
function rtspUrl() { return "rtsp://" + location.hostname + ":" + rtspPort() + "/"; }

function downloadBlob(blob, name) {
  const a = $("a", { href: URL.createObjectURL(blob), download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function copyText(text, input) {
  const fallback = () => {
    // Without a secure context (plain http on the LAN) there is no clipboard API.
    input.focus();
    input.select();
    let ok;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    toast(ok ? "Copied " + text : "Select the address and copy it", !ok);
  };
  if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).then(() => toast("Copied " + text), fallback);
  else fallback();
}

let drawStreamUrl = null;
function streamPanel() {
  const url = $("input", { type: "text", readOnly: true, className: "text wide mono", id: "stream-url", spellcheck: false });
  const note = $("span", { className: "small cfg-help", id: "stream-note" });
  const draw = () => {
    url.value = rtspUrl();
    note.textContent = (cfg && cfg.rtsp === false ? "RTSP is off; " : "") +
      (sysInfo && Number.isInteger(sysInfo.rtsp_port) ? "" : "port " + rtspPort() + " assumed: the standard RTSP port");
  };
  bound.push(draw);
  drawStreamUrl = draw;
  draw();
  const m3u = () => downloadBlob(new Blob(["#EXTM3U\n#EXTINF:-1,ORB receiver\n" + rtspUrl() + "\n"], { type: "audio/x-mpegurl" }), "orb-stream.m3u");
  return $("div", { className: "editor" }, url,
    $("div", { className: "freq" }, button("Copy", () => copyText(url.value, url), "btn plain small"), button("Open in player", m3u, "btn small")), note);
}

// ---- tuning view ----

let stepMhz = 1;
try { stepMhz = Number(localStorage.getItem("orb.web.step")) || 1; } catch (e) { /* private mode */ }

function tuneStep(mhz) { act("step", { v: mhz }); }

function buildTune() {
  const p = byId("tune-panel");
  const steps = $("div", { className: "freq" }, ...[-10, -1, -0.1, 0.1, 1, 10].map((s) =>
    button((s > 0 ? "+" : "−") + Math.abs(s), () => tuneStep(s), "btn plain small")));
  const stepSel = $("select", { title: "step of the arrow keys" },
    ...[0.1, 0.25, 0.5, 1, 2, 5, 10].map((s) => $("option", { value: s, textContent: s + " MHz" })));
  stepSel.value = String(stepMhz);
  stepSel.onchange = () => { stepMhz = Number(stepSel.value); try { localStorage.setItem("orb.web.step", stepSel.value); } catch (e) { /* private */ } };
  const lnbSel = $("select", { id: "lnb-select" });
  lnbSel.onchange = () => setKey("lnb", Number(lnbSel.value));
  bound.push(() => {
    const list = cfg && Array.isArray(cfg.lnbs) ? cfg.lnbs : [];
    lnbSel.replaceChildren($("option", { value: "0", textContent: "none" }),
      ...list.map((l) => $("option", { value: String(l.id), textContent: (l.naam || "LNB " + l.id) + " · LO " + l.lo + " MHz" + (l.boven ? " (above)" : "") })));
    lnbSel.value = String(cfg ? cfg.lnb : 0);
  });
  p.append(
    cfgRow("RF frequency", "through the active LNB; the SDR runs at 70 … 6000 MHz",
      $("div", { className: "freq" }, numInput(null, { min: () => rfLimits()[0], max: () => rfLimits()[1], digits: 3, unit: "MHz",
        cls: "big", get: () => (cfg ? sdrToRf(cfg.f) : undefined), put: (v) => act("rf", { v: v }) }),
      $("span", { id: "tune-info", className: "cfg-v" }))),
    cfgRow("Step", "keys: ← → by the chosen step, ↑ ↓ 1 MHz, Page Up/Down 10 MHz", $("div", { className: "freq" }, steps, stepSel)),
    cfgRow("Fine", "-3000 … 3000 kHz", numInput("fijn", { min: -3000, max: 3000, digits: 0, unit: "kHz" })),
    cfgRow("Video filter", "MHz; Viziziruv: the receiver picks 27, 16, 8 or 4 MHz from the C/N", $("div", { className: "freq" },
      choiceInput("filter", FILTERS), boolInput("auto", "Viziziruv"))),
    cfgRow("Modulation", "FM or AM vestigial sideband", $("div", { className: "freq" },
      choiceInput("mod", ["fm", "am"], ["FM", "AM"]), $("span", { className: "cfg-v", textContent: " AM bandwidth " }), choiceInput("vbw", ["5", "3", "2"], ["5 MHz", "3 MHz", "2 MHz"]))),
    cfgRow("LNB", "the converter in front of the receiver", $("div", { className: "freq" }, lnbSel,
      choiceInput("pol", ["V", "H"]), boolInput("tone", "22 kHz"))),
    cfgRow("Gain", "0 … 71 dB when manual", $("div", { className: "freq" },
      choiceInput("agc", ["slow_attack", "fast_attack", "manual"], ["slow AGC", "fast AGC", "manual"]),
      numInput("gain", { min: 0, max: 71, digits: 0, unit: "dB", cls: "small" }))),
    cfgRow("RF input", "1 or 2", choiceInput("rf_in", [1, 2], ["input 1", "input 2"])),
    cfgRow("AFC", "automatic frequency control", boolInput("afc", "on")),
  );
}

function drawTuneInfo() {
  const el = byId("tune-info");
  if (!el || !cfg) return;
  const l = activeLnb();
  el.textContent = l ? "SDR " + fmtNum(cfg.f, 3) + " MHz · LO " + l.lo + " MHz" : "SDR " + fmtNum(cfg.f, 3) + " MHz";
}

const FILTERS = ["33"].concat(Array.from({ length: 24 }, (_, i) => String(27 - i)));

function buildSeek() {
  byId("seek-up").onclick = () => act("zoek", { v: 1 });
  byId("seek-down").onclick = () => act("zoek", { v: -1 });
  byId("find").onclick = () => act("vind");
  byId("seek-stop").onclick = () => act("stop");
  byId("seek-panel").append(
    cfgRow("Seek filter", "narrow filter while seeking", $("div", { className: "freq" }, boolInput("vang", "on"),
      choiceInput("vang_bw", ["12", "18", "27"], ["12 MHz", "18 MHz", "27 MHz"]))),
    cfgRow("Automatic find", "find again when the station is lost", boolInput("find_auto", "on")));
}

// ---- memories ----

const eraseArmed = new Map();
const memLabel = (nr) => "M" + String(nr).padStart(2, "0");

// The Name box serves one save or rename: it is emptied after it, so the next save does not
// carry the last name.
function memWithName(verb, nr) {
  const box = byId("mem-name");
  if (act(verb, { nr: nr, naam: box.value })) box.value = "";
}

function memSave(nr) {
  const m = mems[nr - 1];
  if (!m) { memWithName("mem_save", nr); return; }
  const frf = typeof m.frf === "number" ? m.frf.toFixed(3) + " MHz" : "";
  const now = lastStatus && typeof lastStatus.frf === "number" ? " (" + lastStatus.frf.toFixed(3) + " MHz)" : "";
  ask("Overwrite " + memLabel(nr) + "?", memLabel(nr) + " holds " + (m.naam ? "“" + m.naam + "”" : "a memory without a name") + (frf ? " at " + frf : "") +
    ". Saving puts the current tuning" + now + " there instead" + (byId("mem-name").value ? ", named “" + byId("mem-name").value + "”." : ", without a name."), "Overwrite", () => memWithName("mem_save", nr));
}

function drawMems() {
  const body = byId("mem-list");
  if (!body) return;
  const active = cfg ? cfg.mem_act : 0;
  const rows = [];
  for (let i = 0; i < 31; i++) {
    const nr = i + 1, m = mems[i];
    const tr = $("tr", { className: nr === active ? "active" : "" });
    tr.dataset.nr = String(nr);
    const name = m ? (typeof m.naam === "string" ? m.naam : "") : "";
    const frf = m && typeof m.frf === "number" ? m.frf : m && typeof m.f === "number" ? m.f : null;
    if (!m) {
      tr.append($("td", { className: "mono", textContent: "M" + String(nr).padStart(2, "0") }), $("td", { className: "mem-naam" }), $("td"),
        $("td", {}, $("div", { className: "memact" }, button("Save", () => memSave(nr), "btn plain small"))));
      rows.push(tr);
      continue;
    }
    const erase = button(eraseArmed.get(nr) ? "Sure?" : "Erase", () => {
      if (eraseArmed.get(nr)) { eraseArmed.delete(nr); act("mem_erase", { nr: nr }); return; }
      eraseArmed.set(nr, true);
      setTimeout(() => { eraseArmed.delete(nr); drawMems(); }, 3000);
      drawMems();
    }, "btn plain small");
    erase.disabled = !m;
    const load = button("Load", () => act("mem_load", { nr: nr }), "btn small");
    load.disabled = !m;
    const rename = button("Rename", () => memWithName("mem_name", nr), "btn plain small");
    rename.disabled = !m;
    tr.append($("td", { className: "mono", textContent: "M" + String(nr).padStart(2, "0") + (nr === active ? " ●" : "") }),
      $("td", { className: "mem-naam", textContent: m ? name || "(no name)" : "" }),
      $("td", { className: "mono", textContent: frf === null ? "" : frf.toFixed(3) }),
      $("td", {}, $("div", { className: "memact" }, load, button("Save", () => memSave(nr), "btn plain small"), rename, erase)));
    rows.push(tr);
  }
  body.replaceChildren(...rows);
}

// ---- settings: every key by its section ----

// [key, label, kind] with kind: "b" bool, [min, max, digits, unit] number (null = any),
// an array of choices, or {text: max bytes}.
const SETTINGS = [
  ["tuner", [["f", "SDR frequency", [70, 6000, 3, "MHz"]], ["fijn", "Fine", [-3000, 3000, 0, "kHz"]], ["filter", "Video filter", FILTERS],
    ["auto", "Automatic filter (Viziziruv)", "b"], ["vang", "Seek filter", "b"], ["find_auto", "Automatic find", "b"], ["vang_bw", "Seek filter width", ["12", "18", "27"]],
    ["agc", "Gain mode", ["slow_attack", "fast_attack", "manual"]], ["gain", "Manual gain", [0, 71, 0, "dB"]], ["afc", "AFC", "b"], ["rf_in", "RF input", [1, 2, 0, ""]]]],
  ["lnb", [["lnbs", "LNB list", "lnbs"], ["lnb", "Active LNB id", [0, 999, 0, ""]], ["pol", "Polarisation", ["V", "H"]], ["tone", "22 kHz tone", "b"]]],
  ["video", [["aspect", "Aspect", ["auto", "4:3", "16:9"]], ["mod", "Modulation", ["fm", "am"]], ["vbw", "AM video bandwidth", ["5", "3", "2"]], ["clamp", "Clamping", "b"],
    ["inv", "Invert", "b"], ["deemph_off", "De-emphasis off", "b"], ["dac_filt", "DAC filter", "b"], ["dac_cinv", "DAC clock invert", "b"],
    ["colorbar", "Colour bars (until restart)", "b"], ["cb_ramp", "Full-range test signal", "b"], ["wfm_src", "Scope source", "b"],
    ["dac_tnr", "Noise filter", ["uit", "minimaal", "licht", "middel", "sterk", "extreem", "auto"]], ["dac_tnr_split", "Noise filter on half", "b"],
    ["dac_tnr_lvl", "Noise filter level control", "b"], ["dac_tnr_contrast", "Noise filter contrast", [0, 100, 0, ""]]]],
  ["preview", [["prev_tnr", "Noise filter", ["uit", "licht", "middel", "sterk", "auto"]], ["prev", "Pictures", "b"], ["prev_fmt", "Format (stored)", ["raw", "jpeg"]],
    ["prev_comb", "Comb filter", "b"], ["prev_raw", "Raw composite", "b"], ["prev_fps", "Frame rate", [25, 50, 0, "fps"]], ["prev_q", "JPEG quality (stored)", [30, 100, 0, ""]],
    ["prev_sat", "Saturation", [0, 200, 0, "%"]], ["prev_hue", "Hue", [-180, 180, 0, "°"]], ["prev_sharp", "Sharpness", [0, 5, 0, ""]],
    ["prev_cfilt", "Chroma line filter", "b"], ["prev_3d", "3D comb", "b"], ["prev_3d_t", "3D motion threshold", [2, 40, 0, ""]]]],
  ["magicsync", [["ms", "RorazAdod regulator", "b"], ["ms_osd", "OSD", "b"], ["osd_auto", "Automatic OSD", "b"], ["osd_u1", "OSD line 1", "b"],
    ["osd_u1_txt", "OSD line 1 text", { text: 1000 }], ["osd_u2", "OSD line 2", "b"], ["osd_u2_txt", "OSD line 2 text", { text: 1000 }],
    ["ms_noburst", "No colour burst", "b"], ["ms_sync", "Sync depth", [10, 80, 0, ""]], ["ms_gainfix", "Fixed gain", "b"], ["ms_gain", "Gain", [0.02, 3.98, 2, ""]],
    ["ms_cont_off", "Test picture off", "b"], ["ms_mask_off", "Vertical mask off", "b"]]],
  ["audio", [["snd", "Source", ["nicam", "auto", "fm"]], ["nc585", "NICAM at 5.85 MHz", "b"], ["f1", "FM left", [5.5, 10, 3, "MHz"]], ["f2", "FM right", [5.5, 10, 3, "MHz"]],
    ["fm_dev", "FM deviation", ["50", "75"]], ["fm_tau", "FM de-emphasis", ["50", "75"]], ["vol_nc", "NICAM volume", [-24, 12, 0, "dB"]], ["vol_fm", "FM volume", [-24, 12, 0, "dB"]],
    ["nc_mirror", "NICAM mirrored", "b"], ["nc_test", "NICAM test", "b"], ["back_hold", "Fallback hold", [10, 2550, 0, "ms"]], ["back_err", "Fallback bit errors", [0, 10050, 0, ""]],
    ["sql", "Squelch", "b"], ["sql_sn", "Squelch S/N", [0, 30, 0, "dB"]]]],
  ["ad936x", [["fpga_fir_off", "FPGA FIR off", "b"], ["ad_fir_off", "AD936x FIR off", "b"], ["ad_follow", "AD936x FIR follows the filter", "b"],
    ["ana_follow", "Analogue filter follows", "b"], ["ana_bw", "Analogue bandwidth", ["30", "40", "56"]], ["rx_ish", "I delay", [-8, 7, 0, ""]], ["rx_qsh", "Q delay", [-8, 7, 0, ""]],
    ["rx_swap", "Swap I and Q", "b"], ["rx_negq", "Negate Q", "b"]]],
  ["spectrum/settings", [["spec", "Spectrum", "b"], ["spec_src", "Source", ["if", "bb"]]]],
  ["vban", [["vban_port", "Port", [1, 65535, 0, ""]], ["vban_dst", "Destinations", "vban"]]],
  ["stream", [["rtsp", "RTSP", "b"], ["rtsp_audio", "Audio", ["pcm", "mp2"]], ["stream_res", "Resolution", ["d1", "cif", "qcif"]], ["stream_q", "JPEG quality", [30, 100, 0, ""]],
    ["stream_fmt", "Format", ["jpeg", "raw"]], ["stream_src", "Shows", ["video", "spectrum", "waveform", "vectorscope"]]]],
  ["system/settings", [["rate", "Status updates", [15, 200, 0, "/s"]]]],
  ["firmware/settings", [["fw_url", "Server URL (API key)", { text: 200 }]]],
  ["other", [["ms_limit", "Limit (stored only)", "b"], ["dac_ph", "DAC chroma phase", [null, null, 0, ""]], ["dac_lph", "DAC luma phase", [null, null, 0, ""]],
    ["dac_test", "DAC test pattern (until restart)", [null, null, 0, ""]], ["wfm_mhzv", "Scope scale", [1, 40, 2, "MHz/V"]], ["prev_d1", "D1 mode (stored)", ["weave", "bob"]],
    ["dc_vertr", "Vertical DC level", [0, 2044, 0, ""]], ["dc_halve", "Halved DC correction", "b"], ["dc_test", "DC test", "b"],
    ["dac_tnr_spike", "Spike filter (stored)", "b"], ["dac_tnr_kleur", "Colour filter (stored)", "b"],
    ["beeld_v", "Picture settings format", "ro"], ["osd_v", "OSD settings format", "ro"], ["mem_act", "Active memory", "ro"]]],
];
// "api_key" and "net" live in the System view.

// Sections named for people; the stored names stay in "data-section".
const SECTION_TITLES = { tuner: "Tuner", lnb: "LNB", video: "Video", preview: "Preview", magicsync: "RorazAdod sync and OSD", audio: "Sound",
  ad936x: "AD936x radio", "spectrum/settings": "Spectrum", vban: "VBAN sound", stream: "Stream (RTSP)", "system/settings": "System",
  "firmware/settings": "Firmware", other: "Other" };
// One line on what a setting does, where its label alone does not tell.
const SETTING_HELP = {
  auto: "Viziziruv: in FM the receiver picks the video filter (27, 16, 8 or 4 MHz) from the C/N",
  ms: "RorazAdod: the software line-sync regulator that holds the picture steady on weak, noisy signals",
  fijn: "fine offset on the tuned frequency", vang: "a narrow filter while seeking", vang_bw: "width of the seek filter, MHz",
  filter: "video filter bandwidth, MHz", dac_tnr: "noise filter on the analogue video output", prev_tnr: "noise filter on the preview pictures",
  prev_fmt: "kept for older pages: the preview follows the stream's Format (Stream section, or the Preview view's switch)",
  prev_q: "kept for older pages: the JPEG quality follows the stream's", snd: "which sound the outputs carry",
  ms_sync: "sync depth of the RorazAdod output, %", spec_src: "IF: the received band around the carrier; baseband: the demodulated signal",
  rate: "status messages a second", fw_url: "where Check looks for index.json and controller.json; needs the API key once one is set",
  vban_dst: "needs the API key once one is set", vban_port: "needs the API key once one is set",
};

function rangeText(kind) {
  if (kind === "b") return "on or off";
  if (Array.isArray(kind) && typeof kind[0] === "number") return kind[0] + " … " + kind[1] + (kind[3] ? " " + kind[3] : "");
  if (Array.isArray(kind) && kind[0] === null) return "any number";
  if (Array.isArray(kind)) return kind.length > 8 ? kind[0] + ", " + kind[1] + " … " + kind[kind.length - 1] : kind.map(choiceWord).join(", ");
  if (kind && kind.text) return "text, at most " + kind.text + " bytes";
  return "";
}

function settingControl(key, kind) {
  if (kind === "b") return boolInput(key, "");
  if (kind === "ro") {
    const s = $("span", { className: "cfg-v" });
    bound.push(() => { s.textContent = cfg ? String(cfg[key]) : "—"; });
    return s;
  }
  if (kind === "lnbs") return lnbEditor();
  if (kind === "vban") return vbanEditor();
  if (Array.isArray(kind) && (typeof kind[0] === "number" || kind[0] === null))
    return numInput(key, { min: kind[0] === null ? undefined : kind[0], max: kind[1] === null ? undefined : kind[1], digits: kind[2], unit: kind[3], cls: "small" });
  if (Array.isArray(kind)) return choiceInput(key, kind);
  return textInput(key, kind.text, { cls: "wide" });
}

function buildSettings() {
  const p = byId("settings-panel");
  for (const [section, rows] of SETTINGS) {
    const body = $("div", { className: "cfg-group" });
    for (const [key, label, kind] of rows) {
      const help = [SETTING_HELP[key], rangeText(kind)].filter((x) => x).join(" · ");
      const row = cfgRow(label, help, settingControl(key, kind));
      const stored = "stored as \u201c" + key + "\u201d";
      const d = $("span", { className: "small cfg-help cfg-default", textContent: stored });
      row.firstChild.append(d);
      if (kind !== "ro" && kind !== "lnbs" && kind !== "vban") {
        const word = (v) => (typeof v === "boolean" ? (v ? "on" : "off") : typeof v === "string" ? choiceWord(v) : JSON.stringify(v));
        bound.push(() => { d.textContent = stored + (defaults && key in defaults ? " · default " + word(defaults[key]) : ""); });
      }
      body.append(row);
    }
    if (section === "magicsync") body.append(cfgRow("Restart", "restart the sync acquisition", button("Restart sync", () => act("ms_reset"), "btn plain")));
    if (section === "stream") body.append(cfgRow("Stream address", "for a media player on the network", streamPanel()));
    if (section === "ad936x") body.append(cfgRow("Defaults", "the AD936x settings back to their defaults", button("AD936x defaults", () => act("ad_defaults"), "btn plain")));
    const d = $("details", { className: "cfg-section", open: section === "tuner" }, $("summary", { textContent: SECTION_TITLES[section] || section }), body);
    d.dataset.section = section;
    p.append(d);
  }
}

// An editor redraws from every "cfg" unless one of its fields is being typed in (a focused
// button does not hold it back); while a change is on its way its buttons wait for the
// answer, so a second click cannot add the same entry twice.
function editorBusy(box) {
  const a = document.activeElement;
  return box.contains(a) && a.tagName !== "BUTTON";
}

function lnbEditor() {
  const box = $("div", { className: "editor", id: "lnb-editor" });
  let pending = false;
  const draw = () => {
    pending = false;
    if (editorBusy(box)) {
      for (const el of box.querySelectorAll("button")) el.disabled = el.dataset.full === "1";
      return;
    }
    const refocus = box.contains(document.activeElement) ? document.activeElement.textContent : null;
    const list = cfg && Array.isArray(cfg.lnbs) ? cfg.lnbs.map((l) => Object.assign({}, l)) : [];
    const save = () => {
      if (!setKey("lnbs", list)) return;
      pending = true;
      for (const b of box.querySelectorAll("button")) b.disabled = true;
    };
    const rows = list.map((l, i) => $("div", { className: "edrow" },
      $("input", { type: "number", className: "small", value: l.id, min: 1, max: 999, title: "id", onchange: (e) => { l.id = Number(e.target.value); save(); } }),
      $("input", { type: "text", className: "small", value: l.naam, maxLength: 15, title: "name", onchange: (e) => { l.naam = e.target.value; save(); } }),
      $("input", { type: "number", className: "small", value: l.lo, step: 0.001, title: "LO MHz", onchange: (e) => { l.lo = Number(e.target.value); save(); } }),
      $("label", { className: "chk" }, $("input", { type: "checkbox", checked: l.boven, onchange: (e) => { l.boven = e.target.checked; save(); } }), " LO above"),
      button("Remove", () => { if (pending) return; list.splice(i, 1); save(); }, "btn plain small")));
    const add = button("Add LNB", () => {
      if (pending) return;
      const id = list.reduce((m, l) => Math.max(m, l.id), 0) + 1;
      list.push({ id: id, naam: "LNB " + id, lo: 9750, boven: false });
      save();
    }, "btn plain small");
    add.disabled = list.length >= 16;
    add.dataset.full = add.disabled ? "1" : "";
    box.replaceChildren(...rows, list.length ? null : $("p", { className: "small cfg-help", textContent: "No LNB: the tuned frequency is the SDR's." }), add);
    if (refocus !== null) {
      const again = [...box.querySelectorAll("button")].find((b) => b.textContent === refocus && !b.disabled) || (add.disabled ? null : add);
      if (again) again.focus();
    }
  };
  bound.push(draw);
  return box;
}

function vbanEditor() {
  const box = $("div", { className: "editor" });
  const draw = () => {
    if (editorBusy(box)) return;
    const list = cfg && Array.isArray(cfg.vban_dst) ? cfg.vban_dst.map((d) => Object.assign({}, d)) : [];
    const save = () => setKey("vban_dst", list);
    box.replaceChildren(...list.map((d, i) => {
      const row = $("div", { className: "edrow" },
        $("label", { className: "chk" }, $("input", { type: "checkbox", checked: d.on, onchange: (e) => { d.on = e.target.checked; save(); } }), " " + (i + 1)),
        $("input", { type: "text", className: "small", value: d.naam, maxLength: 16, title: "stream name", onchange: (e) => { d.naam = e.target.value; save(); } }),
        $("input", { type: "text", className: "small", value: d.ip, placeholder: "IPv4 address", title: "address", onchange: (e) => { d.ip = e.target.value; save(); } }));
      row.dataset.vban = String(i + 1);
      return row;
    }));
  };
  bound.push(draw);
  return box;
}

// ---- system view ----

function buildSystem() {
  const p = byId("system-panel");
  const info = $("dl", { className: "kv", id: "sys-info" });
  const fw = $("div", { id: "fw-info" });
  const ctrl = $("div", { id: "ctrl-info" });
  const fwVersion = $("input", { type: "text", className: "small", placeholder: "version", id: "fw-version" });
  const ctrlVersion = $("input", { type: "text", className: "small", placeholder: "version", id: "ctrl-version" });

  const keyIn = $("input", { type: "password", className: "small", autocomplete: "off", id: "api-key", placeholder: "API key" });
  const keyState = $("span", { className: "cfg-v", id: "key-state" });
  const lockState = $("span", { className: "cfg-v", id: "lock-state" });
  bound.push(drawKeyState);
  // The key is sent once and kept nowhere: not in storage, not in backups.
  const unlock = button("Unlock", () => {
    if (!keyStored()) { toast("No key is set: nothing to unlock", true); keyIn.value = ""; return; }
    if (!keyIn.value) { toast("Enter the key first", true); return; }
    if (send({ t: "auth", key: keyIn.value })) {
      auth.pending = true;
      drawKeyState();
    }
    keyIn.value = "";
  }, "btn plain");
  unlock.id = "unlock";
  keyIn.addEventListener("keydown", (e) => { if (e.key === "Enter") unlock.click(); });
  const newKey = $("input", { type: "password", className: "small", autocomplete: "new-password", placeholder: "new key" });
  const setNew = button("Set key", () => {
    if (!newKey.value) { toast("Enter the new key first", true); return; }
    const first = !keyStored();
    if (setKey("api_key", newKey.value)) {
      // The first key locks this page too: the receiver has not been told it yet.
      if (first) auth.unlocked = false;
      toast(first ? "Key set: unlock the page with it for network, firmware and restart" : "Key changed");
    }
    newKey.value = "";
  }, "btn plain");

  const net = {};
  const netRow = (k, label) => { net[k] = $("input", { type: "text", className: "small", spellcheck: false }); net[k].dataset.net = k; return cfgRow(label, "", net[k]); };
  const dhcp = $("input", { type: "checkbox" });
  bound.push(() => {
    if (!cfg || !cfg.net || p.querySelector(".netbox").contains(document.activeElement)) return;
    dhcp.checked = !!cfg.net.dhcp;
    for (const k of ["ip", "mask", "gw", "dns", "host"]) net[k].value = cfg.net[k] || "";
  });
  const mac = $("input", { type: "text", className: "small", placeholder: "02:00:00:00:00:01" });

  const restoreIn = $("input", { type: "file", accept: "application/json,.json", id: "restore-file" });
  restoreIn.onchange = () => { const f = restoreIn.files[0]; restoreIn.value = ""; restoreBackup(f); };

  const keyed = (verb, title, text, ok, members) => () => {
    if (!mayUseKey()) { needKeyFirst(title); return; }
    ask(title, typeof text === "function" ? text() : text, ok, () => keyAct(verb, typeof members === "function" ? members() : members));
  };
  const fwCheck = button("Check", () => act("fw_check"), "btn");
  fwCheck.id = "fw-check";
  const running = () => (sysInfo && sysInfo.versie ? sysInfo.versie : "the running version");
  const applyNet = () => {
    const n = { dhcp: dhcp.checked };
    for (const k of ["ip", "mask", "gw", "dns", "host"]) n[k] = net[k].value.trim();
    return n;
  };
  const netText = () => {
    const n = applyNet();
    return (n.dhcp ? "The board asks a DHCP server for its address" : "The board takes the address " + (n.ip || "(none)") + ", mask " + (n.mask || "(none)") +
      ", gateway " + (n.gw || "(none)")) + " at once. If it is wrong, this page loses the receiver; it is then reachable only at the new address" +
      (n.host ? " (host name " + n.host + ")." : ".");
  };

  p.append(
    $("h3", { textContent: "Board" }), info,
    $("h3", { textContent: "Firmware" }), fw,
    $("div", { className: "freq" }, fwCheck, fwVersion,
      button("Install", keyed("fw_install", "Install new firmware?", () => "Firmware " + (fwVersion.value || "(no version)") + " is downloaded, checked and installed over " + running() +
        ", which is kept on the SD card for Roll back. It runs after a restart.", "Install", () => ({ versie: fwVersion.value })), "btn plain"),
      button("Roll back", keyed("fw_rollback", "Roll back the firmware?", () => "The previous firmware kept on the SD card (" + (sysInfo && sysInfo.vorige ? sysInfo.vorige : "see Previous firmware") +
        ") is copied back over " + running() + ". It runs after a restart.", "Roll back"), "btn plain"),
      button("Remove files", keyed("fw_remove", "Remove the receiver from flash?", "The receiver's program, web page and start script are deleted from the jffs2 flash. " +
        "The board will not start the receiver again until firmware is put back; power down and take out the SD card afterwards.", "Remove the files"), "btn plain")),
    $("h3", { textContent: "Controller box" }), ctrl,
    $("div", { className: "freq" }, ctrlVersion, button("Install", () => keyAct("ctrl_fw_install", { versie: ctrlVersion.value }), "btn plain")),
    $("h3", { textContent: "Network" }),
    $("div", { className: "netbox" },
      cfgRow("DHCP", "off: the fixed address below", $("label", { className: "chk" }, dhcp, " on")),
      netRow("ip", "Address"), netRow("mask", "Mask"), netRow("gw", "Gateway"), netRow("dns", "DNS"), netRow("host", "Host name"),
      cfgRow("", "", button("Apply network", keyed("net_apply", "Apply the network settings?", netText, "Apply", () => ({ net: applyNet() })), "btn")),
      cfgRow("MAC address", "takes effect after a restart", $("div", { className: "freq" }, mac, button("Set MAC", () => keyAct("mac_set", { mac: mac.value.trim() }), "btn plain")))),
    $("h3", { textContent: "API key" }),
    cfgRow("State", "the page never shows or stores the key", $("div", { className: "freq" }, keyState, lockState)),
    cfgRow("Unlock this page", "for network, firmware, the server URL, VBAN, defaults, restore and restart", $("div", { className: "freq" }, keyIn, unlock)),
    cfgRow("New key", "needs the old key (Unlock) when one is set", $("div", { className: "freq" }, newKey, setNew)),
    $("h3", { textContent: "Backup" }),
    cfgRow("Save", "settings and memories as a file (no key, no network)", button("Download backup", downloadBackup, "btn plain")),
    cfgRow("Restore", "settings and memories from such a file; the key stays as it is", restoreIn),
    $("h3", { textContent: "Receiver" }),
    $("div", { className: "freq" },
      button("Factory defaults", keyed("defaults", "Back to the factory defaults?", "Every setting goes back to its default. The network, the LNB list, the API key and the memories stay.", "Reset the settings"), "btn plain"),
      button("Restart the board", keyed("reboot", "Restart the board?", "The board restarts now: picture, sound and stream stop for about a minute, and this page reconnects by itself.", "Restart"), "btn plain")));
  setInterval(drawFwJob, 1000);
}

function drawKeyState() {
  const k = byId("key-state"), l = byId("lock-state");
  if (!k) return;
  k.textContent = cfg ? (cfg.api_key_set ? "a key is set" : "no key set") : "—";
  const text = !cfg || !cfg.api_key_set ? "" : auth.pending ? "· checking the key …" : auth.unlocked ? "· this page is unlocked" : "· locked";
  l.textContent = text;
  l.className = "cfg-v" + (auth.unlocked && keyStored() ? " unlocked" : "");
  byId("unlock").disabled = auth.pending;
}

// The receiver answers "auth" with {"t":"auth","ok":…} to this page alone.
function authAnswer(m) {
  auth.pending = false;
  auth.unlocked = m.ok === true;
  drawKeyState();
  if (auth.unlocked) toast("Unlocked: this page may now change the network, firmware, server URL and restart the board");
}

function kvList(el, pairs) {
  el.replaceChildren(...pairs.flatMap(([k, v]) => [$("dt", { textContent: k }), $("dd", { textContent: v === undefined || v === null || v === "" ? "—" : String(v) })]));
}

function drawSys() {
  if (!sysInfo) return;
  const s = sysInfo;
  const ifs = s.netinfo && Array.isArray(s.netinfo.ifs) ? s.netinfo.ifs.map((i) => i.n + " " + i.mac + " " + (i.ip || "")).join(" · ") : "";
  kvList(byId("sys-info"), [["Firmware", s.versie], ["Web page", s.web], ["FPGA build", s.datum], ["FPGA commit", s.commit],
    ["Boot MD5", s.boot_md5], ["Timing WNS", s.wns], ["Previous firmware", s.vorige], ["Up", s.uptime], ["Network now", s.net_now], ["Interfaces", ifs]]);
}

// The firmware job that runs, by its message: how long the receiver lets it run (it has no
// verb to stop one sooner) and what the page says about it.
const FW_JOBS = [
  [/^Checking and installing/, "install", 0],
  [/^Checking /, "check", 30],
  [/^Downloading /, "download", 600],
  [/^Restoring /, "rollback", 0],
  [/^Removing /, "remove", 0],
];
const fwJob = { kind: "", since: 0, lastKind: "", lastS: 0 };

function fwKind(f) {
  if (!f || !f.busy) return "";
  const row = FW_JOBS.find(([re]) => re.test(f.msg || ""));
  return row ? row[1] : "job";
}

function fwJobText(f) {
  const kind = fwKind(f), s = Math.floor((performance.now() - fwJob.since) / 1000);
  const limit = (FW_JOBS.find((r) => r[1] === kind) || [])[2] || 0;
  const gives = limit ? " · the receiver gives up after " + (limit >= 60 ? limit / 60 + " min" : limit + " s") + " and cannot stop sooner" : "";
  if (kind === "check") {
    // The receiver asks for controller.json first and index.json after it, whatever its text says.
    const base = /^Checking (.*)index\.json …$/.exec(f.msg || "");
    return "Checking " + (base ? base[1] : "the server") + ": controller.json, then index.json · " + s + " s" + gives;
  }
  return (f.msg || "Working") + " · " + s + " s" + gives;
}

function drawFwJob() {
  const el = byId("fw-job");
  if (el && fwInfo && fwInfo.busy) el.textContent = fwJobText(fwInfo);
}

function drawFw() {
  const el = byId("fw-info");
  if (!fwInfo || !el) return;
  const f = fwInfo, items = [];
  const kind = fwKind(f);
  if (kind !== fwJob.kind) {
    if (fwJob.kind) { fwJob.lastKind = fwJob.kind; fwJob.lastS = (performance.now() - fwJob.since) / 1000; }
    fwJob.kind = kind;
    fwJob.since = performance.now();
  }
  if (f.busy) {
    items.push($("p", { className: "cfg-v fwjob", id: "fw-job", textContent: fwJobText(f) }));
  } else {
    let msg = f.msg || (f.checked ? "checked" : "not checked yet");
    // A check the receiver stopped at its time limit blames index.json, though the first file it asks for is controller.json.
    if (f.bad && fwJob.lastKind === "check" && fwJob.lastS >= 25 && /could not read/.test(msg))
      msg += " · no answer within 30 s (controller.json, then index.json were asked for)";
    items.push($("p", { className: "cfg-v" + (f.bad ? " badtext" : ""), id: "fw-msg", textContent: msg }));
  }
  if (f.busy || f.progress) items.push($("progress", { max: 100, value: f.progress || 0 }));
  for (const [title, o] of [["Available", f.avail], ["On the server", f.server], ["Controller on the server", f.ctrl]]) {
    if (!o) continue;
    const dl = $("dl", { className: "kv" });
    kvList(dl, [["Version", o.versie], ["Web page", o.web], ["Date", o.datum], ["Notes", o.notities]]);
    items.push($("h4", { textContent: title }), dl);
  }
  el.replaceChildren(...items);
  el.dataset.checked = String(!!f.checked);
  el.dataset.busy = String(!!f.busy);
  const check = byId("fw-check");
  if (check) { check.disabled = !!f.busy; check.textContent = kind === "check" ? "Checking …" : "Check"; }
  if (f.avail && f.avail.versie && !byId("fw-version").value) byId("fw-version").value = f.avail.versie;
}

function drawCtrl() {
  const el = byId("ctrl-info");
  if (!ctrlInfo || !el) return;
  const c = ctrlInfo;
  const dl = $("dl", { className: "kv" });
  kvList(dl, [["Box", c.aanwezig ? "connected" : "not connected"], ["Version", c.versie], ["Server", c.server], ["Newer", c.nieuwer ? "yes" : "no"], ["State", c.msg]]);
  el.replaceChildren(dl);
  if (c.busy || c.progress) el.append($("progress", { max: 100, value: c.progress || 0 }));
}

// A backup the page writes never holds the key, nor the network of this board.
function backupObject() {
  const settings = Object.assign({}, cfg || {});
  delete settings.api_key;
  delete settings.api_key_set;
  delete settings.net;
  return { settings: settings, memories: mems };
}

function downloadBackup() {
  downloadBlob(new Blob([JSON.stringify(backupObject(), null, 1)], { type: "application/json" }), "ruzo-backup.json");
}

function restoreBackup(file) {
  if (!file) return;
  file.text().then((text) => {
    let b;
    try { b = JSON.parse(text); } catch (e) { toast("That file is not a backup (no JSON)", true); return; }
    const data = {};
    const s = b && (b.settings || b.cfg);
    if (s && typeof s === "object" && !Array.isArray(s)) {
      data.cfg = Object.assign({}, s);
      delete data.cfg.api_key;       // restore never changes the key
      delete data.cfg.api_key_set;
    }
    const m = b && (b.memories || b.mems);
    if (Array.isArray(m)) data.mems = m;
    if (!data.cfg && !data.mems) { toast("That file holds neither settings nor memories", true); return; }
    if (!mayUseKey()) { needKeyFirst("Restore"); return; }
    const what = [data.cfg ? Object.keys(data.cfg).length + " settings" : "", data.mems ? data.mems.filter((x) => x).length + " memories" : ""].filter((x) => x).join(" and ");
    ask("Restore the backup?", "The " + what + " in " + file.name + " replace the current ones" + (data.mems ? " (every memory place is overwritten)" : "") +
      ". The API key and the network stay as they are.", "Restore", () => keyAct("restore", { data: data }));
  });
}

// ---- spectrum and waterfall ----

let spec = null; // the last spectrum: axis and values
// The waterfall's rows as values, newest first, so that a zoom or a new canvas size draws
// them again in the range on show.
const WATERFALL = { span: "", rows: [], width: 0, height: 0, view: "" };

function resizeCanvases() {
  const dpr = Math.min(window.devicePixelRatio || 1, 2);
  for (const id of ["spectrum", "waterfall", "waveform", "vectorscope", "history"]) {
    const c = byId(id);
    if (!c.clientWidth) continue; // hidden
    const w = Math.max(200, Math.round(c.clientWidth * dpr)), h = Math.max(100, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
      if (id === "waveform") scopeCanvas("waveform");
      if (id === "vectorscope") graticule(...scopeCanvas("vectorscope"));
      if (id === "history") queueHistory();
      if (id === "waterfall" && spec) drawWaterfall();
      if (id === "spectrum" && spec) drawSpectrum();
    }
  }
}

function specColour(name, fallback) {
  const v = getComputedStyle(byId("spectrum")).getPropertyValue(name).trim();
  return v || fallback;
}

const spanKey = (s) => s.kind + " " + s.n + " " + s.f0 + " " + s.df + " " + s.lo;
// Peak hold: the highest value of each bin since the span began or the switch was set.
const peakHold = { on: false, span: "", values: null };

// Zoom: the part of the span on show, as value positions v0 … v1 (0 … n is the whole span).
// It only changes what this page draws; the receiver's span stays as it is. A new span or
// source shows the whole of it again.
const SPEC_MIN_VALUES = 16; // the narrowest view
const specView = { span: "", v0: 0, v1: 0 };

function onSpectrum(dv) {
  if (dv.byteLength < 32) return;
  const n = dv.getUint16(6, true);
  if (dv.byteLength < 32 + n || n === 0) return;
  const floorDb = spec && spec.kind === dv.getUint8(4) ? spec.floorDb : undefined;
  spec = {
    floorDb: floorDb,
    kind: dv.getUint8(4), n: n, f0: dv.getFloat32(8, true), df: dv.getFloat32(12, true), lo: dv.getFloat64(16, true),
    center: dv.getFloat32(24, true), db0: dv.getInt16(28, true), values: new Uint8Array(dv.buffer, dv.byteOffset + 32, n).slice(),
  };
  const k = spanKey(spec);
  if (peakHold.on) {
    if (peakHold.span !== k || !peakHold.values) { peakHold.span = k; peakHold.values = spec.values.slice(); }
    else for (let i = 0; i < n; i++) if (spec.values[i] > peakHold.values[i]) peakHold.values[i] = spec.values[i];
  }
  if (specView.span !== k) {
    specView.span = k;
    specView.v0 = 0;
    specView.v1 = n;
  }
  drawWaterfallRow(); // the waterfall keeps its history while another view is shown
  drawSpecInfo();
  drawZoomInfo();
  if (currentView() === "spectrum") { redrawHover(); drawSpectrum(); }
}

// Hz of value position i, as RF through the LNB for the IF spectrum; baseband from 0.
function specHz(s, i) { return s.kind === 0 ? sdrToRf((s.lo + s.f0 + i * s.df) / 1e6) * 1e6 : s.f0 + i * s.df; }

// The values that the columns of a plot W wide show in the view: column x shows those from
// cols[2x] up to cols[2x + 1] (exclusive), at least one.
function viewColumns(n, W) {
  const cols = new Int32Array(2 * W), v0 = specView.v0, w = specView.v1 - specView.v0;
  for (let x = 0; x < W; x++) {
    const i0 = Math.min(n - 1, Math.floor(v0 + (x / W) * w));
    cols[2 * x] = i0;
    cols[2 * x + 1] = Math.min(n, Math.max(i0 + 1, Math.floor(v0 + ((x + 1) / W) * w)));
  }
  return cols;
}
// The highest of them: a narrow peak between two columns is not lost.
function columnValue(values, cols, x) {
  let v = 0;
  for (let i = cols[2 * x]; i < cols[2 * x + 1]; i++) v = Math.max(v, values[i]);
  return v;
}

// Decimals for frequency labels a step of stepHz apart.
const mhzDigits = (stepHz) => Math.max(0, Math.ceil(-Math.log10(stepHz / 1e6) - 1e-9));

// The level axis follows the noise floor: 80 dB from 15 dB below the median value.
const SPEC_SPAN_DB = 80;
function spectrumFloor(s) {
  const sorted = Array.from(s.values).sort((a, b) => a - b);
  const median = s.db0 + sorted[sorted.length >> 1] * 0.5;
  const floor = Math.floor((median - 15) / 10) * 10;
  // Keep the axis still while the floor wanders a little.
  if (spec.floorDb === undefined || Math.abs(floor - spec.floorDb) >= 10) spec.floorDb = floor;
  return spec.floorDb;
}

function drawSpectrum() {
  const s = spec, c = byId("spectrum"), g = c.getContext("2d");
  const W = c.width, H = c.height, AXIS = 18, top = 4, plotH = H - AXIS - top;
  const floor = spectrumFloor(s);
  const yOf = (db) => top + plotH - Math.max(0, Math.min(1, (db - floor) / SPEC_SPAN_DB)) * plotH;
  g.fillStyle = specColour("--bg", "#101418");
  g.fillRect(0, 0, W, H);
  g.strokeStyle = specColour("--grid", "#2a3340");
  g.lineWidth = 1;
  g.beginPath();
  for (let d = 10; d < SPEC_SPAN_DB; d += 10) { const y = Math.round(yOf(floor + d)) + 0.5; g.moveTo(0, y); g.lineTo(W, y); }
  // The axis of the part on show (the whole span unless zoomed).
  const a = specHz(s, specView.v0), b = specHz(s, specView.v1);
  const span = b - a;
  const stepHz = niceStep(Math.abs(span) / 8);
  const xOf = (hz) => ((hz - a) / span) * W;
  // Whole steps counted from zero, so that a long run of them does not drift.
  const k0 = Math.ceil(Math.min(a, b) / stepHz), k1 = Math.floor(Math.max(a, b) / stepHz);
  for (let k = k0; k <= k1; k++) { const x = Math.round(xOf(k * stepHz)) + 0.5; g.moveTo(x, top); g.lineTo(x, top + plotH); }
  g.stroke();
  if (s.kind === 0) {
    const xc = xOf(sdrToRf((s.lo + s.center) / 1e6) * 1e6);
    g.strokeStyle = specColour("--carrier", "#e0a030");
    g.setLineDash([4, 3]);
    g.beginPath(); g.moveTo(xc, top); g.lineTo(xc, top + plotH); g.stroke();
    g.setLineDash([]);
  }
  // The level as a filled area under the trace, one column per pixel (highest value wins).
  g.fillStyle = specColour("--fill", "#1f6fb4");
  const tops = new Float64Array(W), cols = viewColumns(s.n, W);
  for (let x = 0; x < W; x++) {
    tops[x] = Math.round(yOf(s.db0 + columnValue(s.values, cols, x) * 0.5));
    g.fillRect(x, tops[x], 1, top + plotH - tops[x]);
  }
  g.strokeStyle = specColour("--trace", "#7fd0ff");
  g.beginPath();
  for (let x = 0; x < W; x++) { if (x === 0) g.moveTo(0, tops[0]); else g.lineTo(x + 0.5, tops[x]); }
  g.stroke();
  if (peakHold.on && peakHold.values && peakHold.span === spanKey(s)) {
    g.strokeStyle = specColour("--carrier", "#e0a030");
    g.beginPath();
    for (let x = 0; x < W; x++) {
      const y = Math.round(yOf(s.db0 + columnValue(peakHold.values, cols, x) * 0.5)) + 0.5;
      if (x === 0) g.moveTo(0, y); else g.lineTo(x + 0.5, y);
    }
    g.stroke();
  }
  if (specHover.x !== null) {
    g.strokeStyle = specColour("--label", "#9aa7b4");
    g.beginPath(); g.moveTo(specHover.x + 0.5, top); g.lineTo(specHover.x + 0.5, top + plotH); g.stroke();
  }
  g.fillStyle = specColour("--label", "#9aa7b4");
  g.font = "11px system-ui, sans-serif";
  g.textBaseline = "bottom";
  const digits = mhzDigits(stepHz);
  for (let k = k0; k <= k1; k++) g.fillText((k * stepHz / 1e6).toFixed(digits), xOf(k * stepHz) + 2, H - 2);
  // The unit of the frequency axis, in a box of its own at the right end.
  const unit = s.kind === 0 ? "MHz RF" : "MHz baseband";
  const uw = g.measureText(unit).width + 6;
  g.fillStyle = specColour("--bg", "#101418");
  g.fillRect(W - uw - 2, H - AXIS + 2, uw + 2, AXIS - 2);
  g.fillStyle = specColour("--label", "#9aa7b4");
  g.fillText(unit, W - uw + 1, H - 2);
  g.textBaseline = "top";
  for (let d = 10; d < SPEC_SPAN_DB; d += 10) g.fillText(String(floor + d) + (s.kind === 0 ? " dBµV" : " dB"), 2, yOf(floor + d) + 1);
}

function drawSpecInfo() {
  const s = spec;
  const a = specHz(s, 0), b = specHz(s, s.n);
  let peak = 0;
  for (let i = 1; i < s.n; i++) if (s.values[i] > s.values[peak]) peak = i;
  byId("spec-info").textContent = (a / 1e6).toFixed(1) + " … " + (b / 1e6).toFixed(1) + " MHz" +
    (s.kind === 0 ? " · carrier " + (sdrToRf((s.lo + s.center) / 1e6)).toFixed(3) + " MHz" : " baseband") +
    " · peak " + (specHz(s, peak) / 1e6).toFixed(2) + " MHz";
}

function niceStep(x) {
  const p = Math.pow(10, Math.floor(Math.log10(x || 1)));
  for (const m of [1, 2, 5, 10]) if (m * p >= x) return m * p;
  return 10 * p;
}

function waterColour(db, floor) {
  // dark blue → cyan → yellow → white from the floor up 50 dB
  const t = Math.max(0, Math.min(1, (db - floor - 12) / 45));
  return [Math.round(255 * Math.max(0, t * 2 - 1)), Math.round(255 * Math.min(1, t * 1.6)), Math.round(80 + 175 * Math.min(1, t * 2.2) * (1 - Math.max(0, t - 0.7) * 2))];
}

const WATERFALL_BG = [8, 16, 28];
const viewKey = () => specView.v0 + " " + specView.v1;

// The colours of the 256 value bytes for a row's db0 and floor, kept: a redraw of every row
// asks for the same few again and again.
const WATER_PALETTES = new Map();
function waterPalette(db0, floor) {
  const key = db0 + " " + floor;
  let p = WATER_PALETTES.get(key);
  if (!p) {
    if (WATER_PALETTES.size > 32) WATER_PALETTES.clear();
    p = new Uint8Array(3 * 256);
    for (let v = 0; v < 256; v++) p.set(waterColour(db0 + v * 0.5, floor), 3 * v);
    WATER_PALETTES.set(key, p);
  }
  return p;
}

// One kept row into lines y and y + 1 of an image W wide, in the range on show.
function paintWaterfallRow(d, W, y, row, cols) {
  const p = waterPalette(row.db0, row.floor);
  for (let x = 0; x < W; x++) {
    const c = 3 * columnValue(row.values, cols, x), o = 4 * (y * W + x), o2 = o + 4 * W;
    d[o] = d[o2] = p[c]; d[o + 1] = d[o2 + 1] = p[c + 1]; d[o + 2] = d[o2 + 2] = p[c + 2]; d[o + 3] = d[o2 + 3] = 255;
  }
}

// Every kept row again, for a new range or canvas size.
function drawWaterfall() {
  const c = byId("waterfall"), g = c.getContext("2d"), W = c.width, H = c.height;
  const img = g.createImageData(W, H), d = img.data;
  for (let o = 0; o < d.length; o += 4) { d[o] = WATERFALL_BG[0]; d[o + 1] = WATERFALL_BG[1]; d[o + 2] = WATERFALL_BG[2]; d[o + 3] = 255; }
  const cols = spec ? viewColumns(spec.n, W) : null;
  WATERFALL.rows.forEach((row, k) => { if (2 * k + 1 < H) paintWaterfallRow(d, W, 2 * k, row, cols); });
  g.putImageData(img, 0, 0);
  WATERFALL.width = W;
  WATERFALL.height = H;
  WATERFALL.view = viewKey();
}

function drawWaterfallRow() {
  const c = byId("waterfall"), g = c.getContext("2d"), s = spec;
  const W = c.width, H = c.height;
  // Rows of another span or source would not line up with the axis: a new one starts afresh.
  const span = spanKey(s);
  if (WATERFALL.span !== span) { WATERFALL.span = span; WATERFALL.rows = []; WATERFALL.view = ""; }
  WATERFALL.rows.unshift({ values: s.values, db0: s.db0, floor: spectrumFloor(s) });
  WATERFALL.rows.length = Math.min(WATERFALL.rows.length, Math.ceil(H / 2));
  if (WATERFALL.width !== W || WATERFALL.height !== H || WATERFALL.view !== viewKey()) { drawWaterfall(); return; }
  g.drawImage(c, 0, 0, W, H - 2, 0, 2, W, H - 2);
  const img = g.createImageData(W, 2);
  paintWaterfallRow(img.data, W, 0, WATERFALL.rows[0], viewColumns(s.n, W));
  g.putImageData(img, 0, 0);
}

// The value position, value and RF frequency under a pointer at clientX over canvas c.
function specAt(c, clientX) {
  const r = c.getBoundingClientRect();
  const frac = Math.max(0, Math.min(1, (clientX - r.left) / r.width));
  const pos = specView.v0 + frac * (specView.v1 - specView.v0);
  const i = Math.min(spec.n - 1, Math.floor(pos));
  return { frac: frac, i: i, hz: specHz(spec, pos), x: Math.round(frac * byId("spectrum").width) };
}

// Snapped to the step of the tuning keys.
function clickToTune(ev) {
  if (drag.swallowClick) { drag.swallowClick = false; return; }
  if (!spec || spec.kind !== 0) return;
  const mhz = specAt(ev.currentTarget, ev.clientX).hz / 1e6;
  const snapped = Math.round(mhz / stepMhz) * stepMhz;
  act("rf", { v: Math.round(snapped * 1e3) / 1e3 });
}

const specHover = { x: null, canvas: null, clientX: 0 };
function spectrumHover(ev) {
  specHover.canvas = ev.currentTarget;
  specHover.clientX = ev.clientX;
  if (dragMove(ev)) return;
  redrawHover();
  if (currentView() === "spectrum") drawSpectrum();
}
// The readout for the pointer where it last was: the view under it may have moved. The
// caller draws the spectrum with its line.
function redrawHover() {
  const el = byId("spec-hover");
  if (!spec || !specHover.canvas) return;
  const p = specAt(specHover.canvas, specHover.clientX);
  const db = spec.db0 + spec.values[p.i] * 0.5;
  const mhz = p.hz / 1e6;
  el.textContent = mhz.toFixed(3) + " MHz · " + db.toFixed(1) + (spec.kind === 0 ? " dBµV" : " dB") +
    (spec.kind === 0 ? " · click tunes to " + (Math.round(mhz / stepMhz) * stepMhz).toFixed(3) + " MHz" : "");
  specHover.x = p.x;
}
function spectrumLeave(ev) {
  if (drag.pointers.has(ev.pointerId)) return; // captured: the drag goes on
  specHover.x = null;
  specHover.canvas = null;
  byId("spec-hover").textContent = "";
  if (spec && currentView() === "spectrum") drawSpectrum();
}

// ---- zoom and moving along the span ----

// Show the width (v1 - v0) / factor with value position pos at the fraction at of the plot.
function specZoomTo(factor, pos, at) {
  if (!spec) return;
  const n = spec.n, min = Math.min(n, SPEC_MIN_VALUES);
  let w = (specView.v1 - specView.v0) / factor;
  w = w >= n * 0.999 ? n : Math.max(min, w);
  specSetView(pos - at * w, w);
}
function specSetView(v0, w) {
  const n = spec.n;
  v0 = Math.max(0, Math.min(n - w, v0));
  if (v0 === specView.v0 && v0 + w === specView.v1) return;
  specView.v0 = v0;
  specView.v1 = v0 + w;
  specViewChanged();
}
function specPan(parts) {
  if (!spec) return;
  const w = specView.v1 - specView.v0;
  specSetView(specView.v0 + parts * w, w);
}
function specZoomStep(factor) {
  if (spec) specZoomTo(factor, (specView.v0 + specView.v1) / 2, 0.5);
}
function specZoomReset() {
  if (spec) specSetView(0, spec.n);
}
function specViewChanged() {
  drawWaterfall();
  drawZoomInfo();
  if (currentView() === "spectrum") { redrawHover(); drawSpectrum(); }
}

function drawZoomInfo() {
  const el = byId("spec-zoom");
  if (!el) return;
  const s = spec, zoomed = !!s && (specView.v0 > 0 || specView.v1 < s.n);
  byId("zoom-out").disabled = !zoomed;
  byId("zoom-reset").disabled = !zoomed;
  byId("zoom-in").disabled = !s || specView.v1 - specView.v0 <= Math.min(s.n, SPEC_MIN_VALUES);
  byId("pan-left").disabled = !zoomed || specView.v0 <= 0;
  byId("pan-right").disabled = !zoomed || specView.v1 >= s.n;
  if (!s) { el.textContent = ""; return; }
  const a = specHz(s, specView.v0) / 1e6, b = specHz(s, specView.v1) / 1e6;
  el.textContent = "×" + (s.n / (specView.v1 - specView.v0)).toFixed(1) + " · " + Math.min(a, b).toFixed(3) + " … " + Math.max(a, b).toFixed(3) +
    (s.kind === 0 ? " MHz RF" : " MHz baseband");
}

// The wheel zooms about the pointer, so the frequency under it stays put; sideways (or with
// Shift) it moves along the span. A touchpad's pinch comes as the wheel with Ctrl, in small
// steps.
function spectrumWheel(ev) {
  if (!spec) return;
  ev.preventDefault();
  const px = (ev.deltaMode === 1 ? 33 : ev.deltaMode === 2 ? 800 : 1) * (ev.ctrlKey ? 4 : 1);
  const dx = ev.deltaX * px, dy = ev.deltaY * px;
  const r = ev.currentTarget.getBoundingClientRect();
  const w = specView.v1 - specView.v0;
  if (ev.shiftKey || Math.abs(dx) > Math.abs(dy)) { specPan((Math.abs(dx) > Math.abs(dy) ? dx : dy) / r.width); return; }
  const at = Math.max(0, Math.min(1, (ev.clientX - r.left) / r.width));
  specZoomTo(Math.pow(2, -dy / 300), specView.v0 + at * w, at);
}

// Dragging moves a zoomed view along the span, two fingers zoom it; a click that ended a
// drag does not tune.
const DRAG_PX = 6;
const drag = { pointers: new Map(), startX: 0, startV0: 0, moved: false, swallowClick: false, pinch: null };

function dragDown(ev) {
  if (!spec || (ev.pointerType === "mouse" && ev.button !== 0)) return;
  drag.pointers.set(ev.pointerId, ev.clientX);
  drag.swallowClick = false;
  try { ev.currentTarget.setPointerCapture(ev.pointerId); } catch (e) { /* not capturable */ }
  drag.startX = ev.clientX;
  drag.startV0 = specView.v0;
  drag.moved = false;
  drag.pinch = null;
  if (drag.pointers.size === 2) {
    const [x1, x2] = [...drag.pointers.values()], r = ev.currentTarget.getBoundingClientRect();
    const at = Math.max(0, Math.min(1, ((x1 + x2) / 2 - r.left) / r.width));
    drag.pinch = { dist: Math.max(20, Math.abs(x1 - x2)), w: specView.v1 - specView.v0, pos: specView.v0 + at * (specView.v1 - specView.v0) };
    drag.moved = true;
  }
}

// True when the move belonged to a drag or a pinch.
function dragMove(ev) {
  if (!drag.pointers.has(ev.pointerId)) return false;
  drag.pointers.set(ev.pointerId, ev.clientX);
  const r = ev.currentTarget.getBoundingClientRect();
  if (drag.pinch && drag.pointers.size === 2) {
    const [x1, x2] = [...drag.pointers.values()];
    const at = Math.max(0, Math.min(1, ((x1 + x2) / 2 - r.left) / r.width));
    const n = spec.n, min = Math.min(n, SPEC_MIN_VALUES);
    let w = drag.pinch.w * drag.pinch.dist / Math.max(20, Math.abs(x1 - x2));
    w = w >= n * 0.999 ? n : Math.max(min, w);
    specSetView(drag.pinch.pos - at * w, w);
    return true;
  }
  const w = specView.v1 - specView.v0;
  if (drag.pinch || w >= spec.n) return false;
  const dx = ev.clientX - drag.startX;
  if (!drag.moved && Math.abs(dx) < DRAG_PX) return false;
  drag.moved = true;
  specSetView(drag.startV0 - (dx / r.width) * w, w);
  return true;
}

function dragUp(ev) {
  if (!drag.pointers.delete(ev.pointerId)) return;
  if (drag.moved) drag.swallowClick = ev.type === "pointerup";
  if (drag.pointers.size === 0) drag.pinch = null;
}

// ---- preview ----

let previewBusy = false, previewImage = null;
const previewStats = { n: 0, since: performance.now() };

function onPreview(dv, type) {
  if (currentView() !== "preview") return;
  const c = byId("preview");
  if (type === 5) {
    drawRaw422(c, dv);
    countPreview(dv.getUint16(4, true), dv.getUint16(6, true), "raw");
    return;
  }
  if (previewBusy) return;
  const off = type === 1 ? 4 : 8;
  previewBusy = true;
  createImageBitmap(new Blob([new Uint8Array(dv.buffer, dv.byteOffset + off, dv.byteLength - off)], { type: "image/jpeg" }))
    .then((bmp) => {
      if (c.width !== bmp.width || c.height !== bmp.height) { c.width = bmp.width; c.height = bmp.height; }
      c.getContext("2d").drawImage(bmp, 0, 0);
      countPreview(bmp.width, bmp.height, "JPEG");
      bmp.close();
    })
    .catch(() => { /* a damaged picture is skipped */ })
    .finally(() => { previewBusy = false; });
}

function countPreview(w, h, kind) {
  previewStats.n++;
  const now = performance.now();
  if (now - previewStats.since >= 1000) {
    byId("prev-info").textContent = w + "×" + h + " " + kind + " · " + (previewStats.n * 1000 / (now - previewStats.since)).toFixed(1) + " fps";
    previewStats.n = 0;
    previewStats.since = now;
  }
}

// Planar 4:2:2 (Y w×h, then Cb and Cr w/2×h) to RGB with the full-range (JFIF) matrix the
// JPEG pictures use, so both formats look alike.
const CLAMP = new Uint8ClampedArray(1024);
const CR_R = new Int32Array(256), CB_B = new Int32Array(256), CB_G = new Int32Array(256), CR_G = new Int32Array(256);
for (let i = 0; i < 1024; i++) CLAMP[i] = i - 384;
for (let i = 0; i < 256; i++) {
  CR_R[i] = Math.round(1.402 * (i - 128)) + 384;
  CB_B[i] = Math.round(1.772 * (i - 128)) + 384;
  CB_G[i] = Math.round(-0.344136 * (i - 128));
  CR_G[i] = Math.round(-0.714136 * (i - 128)) + 384;
}
function drawRaw422(c, dv) {
  const w = dv.getUint16(4, true), h = dv.getUint16(6, true);
  if (!w || !h || dv.byteLength < 8 + w * h * 2) return;
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; previewImage = null; }
  const g = c.getContext("2d");
  if (!previewImage) previewImage = g.createImageData(w, h);
  const out = previewImage.data;
  const bytes = new Uint8Array(dv.buffer, dv.byteOffset + 8, w * h * 2);
  const cw = w >> 1, cbAt = w * h, crAt = cbAt + cw * h;
  let o = 0;
  for (let y = 0; y < h; y++) {
    let yi = y * w, ci = y * cw;
    for (let x = 0; x < cw; x++, ci++) {
      const cb = bytes[cbAt + ci], cr = bytes[crAt + ci];
      const rr = CR_R[cr], bb = CB_B[cb], gg = CB_G[cb] + CR_G[cr];
      let Y = bytes[yi++];
      out[o] = CLAMP[Y + rr]; out[o + 1] = CLAMP[Y + gg]; out[o + 2] = CLAMP[Y + bb]; out[o + 3] = 255;
      Y = bytes[yi++];
      out[o + 4] = CLAMP[Y + rr]; out[o + 5] = CLAMP[Y + gg]; out[o + 6] = CLAMP[Y + bb]; out[o + 7] = 255;
      o += 8;
    }
  }
  g.putImageData(previewImage, 0, 0);
}

// ---- scopes ----

const scope = { line: 0, field: 0, l: false, z: false, c: false, r: false };
let scopeTimer = null;

function scopeKeepalive() {
  if (currentView() !== "video" || !connected) return;
  send({ t: "act", a: "wfm", v: scope.line, f: scope.field, l: scope.l, z: scope.z, c: scope.c, r: scope.r });
}

function buildScopes() {
  const bar = byId("scope-bar");
  const flag = (k, label) => {
    const i = $("input", { type: "checkbox", onchange: (e) => { scope[k] = e.target.checked; vectorHint(); scopeKeepalive(); } });
    i.dataset.scope = k;
    return $("label", { className: "chk" }, i, " " + label);
  };
  const field = $("select", { onchange: (e) => { scope.field = Number(e.target.value); vectorNote(""); vectorHint(); scopeKeepalive(); } },
    $("option", { value: "0", textContent: "no field" }), $("option", { value: "1", textContent: "field 1" }), $("option", { value: "2", textContent: "field 2" }));
  const lineIn = numInput(null, { min: 0, max: 625, digits: 0, cls: "small", get: () => scope.line, put: (v) => { scope.line = v; scopeKeepalive(); } });
  bar.append(boolInput("wfm_src", "Source"),
    button("All lines", () => { scope.line = 0; scope.field = 0; field.value = "0"; refreshAll(); scopeKeepalive(); }, "btn plain small"),
    $("span", { className: "cfg-v", textContent: "line" }), lineIn, field,
    flag("l", "luma only"), flag("z", "vertical sync"), flag("c", "vectorscope"), flag("r", "flipped"));
  scopeTimer = setInterval(scopeKeepalive, 1000);
  vectorHint();
  scopeCanvas("waveform");
  graticule(...scopeCanvas("vectorscope"));
}

function scopeCanvas(id) {
  const c = byId(id), g = c.getContext("2d");
  g.fillStyle = specColour("--bg", "#101418");
  g.fillRect(0, 0, c.width, c.height);
  if (id === "waveform") {
    // levels in tenths of the code range
    g.strokeStyle = specColour("--grid", "#2a3340");
    g.beginPath();
    for (let i = 1; i < 10; i++) { const y = Math.round((i / 10) * c.height) + 0.5; g.moveTo(0, y); g.lineTo(c.width, y); }
    g.stroke();
  }
  return [c, g];
}

function onWaveform(dv) {
  const k = dv.getUint8(4), n = dv.getUint16(6, true);
  if (dv.byteLength < 72 + 2 * n) return;
  const [c, g] = scopeCanvas("waveform");
  const W = c.width, H = c.height;
  g.fillStyle = specColour("--trace", "#7fd0ff");
  g.globalAlpha = 0.35;
  const code = (i) => dv.getUint16(72 + 2 * i, true) & 1023;
  const starts = [];
  for (let r = 0; r < k; r++) starts.push(dv.getUint16(8 + 4 * r, true));
  if (!starts.length) for (let s = 0; s + 1728 <= n; s += 1728) starts.push(s);
  for (const s of starts)
    for (let i = 0; i < 1728 && s + i < n; i += 2) g.fillRect((i / 1728) * W, H - (code(s + i) / 1023) * H, 1.5, 1.5);
  g.globalAlpha = 1;
}

function onHistograms(dv) {
  const m = dv.getUint16(4, true), bins = dv.getUint16(6, true);
  if (!m || dv.byteLength < 8 + m * (2 + bins)) return;
  const [c, g] = scopeCanvas("waveform");
  const img = g.createImageData(m, bins);
  for (let l = 0; l < m; l++) {
    const at = 8 + l * (2 + bins) + 2;
    for (let b = 0; b < bins; b++) {
      const v = dv.getUint8(at + b), o = 4 * ((bins - 1 - b) * m + l);
      img.data[o] = v >> 1; img.data[o + 1] = v; img.data[o + 2] = Math.min(255, v + 40); img.data[o + 3] = 255;
    }
  }
  createImageBitmap(img).then((bmp) => { g.drawImage(bmp, 0, 0, c.width, c.height); bmp.close(); });
}

function onVsync(dv) {
  const n = dv.getUint16(6, true);
  if (dv.byteLength < 8 + 2 * n) return;
  const [c, g] = scopeCanvas("waveform");
  const W = c.width, H = c.height;
  g.strokeStyle = specColour("--trace", "#7fd0ff");
  g.beginPath();
  for (let x = 0; x < W; x++) {
    const i0 = Math.floor((x / W) * n), i1 = Math.floor(((x + 1) / W) * n);
    let lo = 1023, hi = 0;
    for (let i = i0; i < i1; i++) { const v = dv.getUint16(8 + 2 * i, true) & 1023; lo = Math.min(lo, v); hi = Math.max(hi, v); }
    g.moveTo(x + 0.5, H - (lo / 1023) * H); g.lineTo(x + 0.5, H - (hi / 1023) * H);
  }
  g.stroke();
}

function graticule(c, g) {
  const W = c.width, H = c.height, R = Math.min(W, H) / 2 - 4;
  g.strokeStyle = specColour("--grid", "#2a3340");
  g.beginPath(); g.arc(W / 2, H / 2, R, 0, 2 * Math.PI); g.moveTo(W / 2 - R, H / 2); g.lineTo(W / 2 + R, H / 2); g.moveTo(W / 2, H / 2 - R); g.lineTo(W / 2, H / 2 + R); g.stroke();
  g.fillStyle = specColour("--label", "#9aa7b4");
  g.font = "11px system-ui, sans-serif";
  g.fillText("U", W - 14, H / 2 - 4);
  g.fillText("V", W / 2 + 4, 14);
  return R;
}

// Points within this much of the centre (of 1600 to the graticule) carry no colour.
const GREY_RADIUS = 80;

function onVectorscope(dv) {
  const blocks = dv.getUint8(4);
  const [c, g] = scopeCanvas("vectorscope");
  const W = c.width, H = c.height, R = graticule(c, g), scale = R / 1600;
  g.fillStyle = specColour("--trace", "#7fd0ff");
  let at = 8, points = 0, far = 0;
  for (let b = 0; b < blocks && dv.byteLength >= at + 4; b++) {
    const count = dv.getUint16(at + 2, true);
    at += 4;
    for (let i = 0; i < count && at + 4 <= dv.byteLength; i++, at += 4) {
      const u = dv.getInt16(at, true), v = dv.getInt16(at + 2, true);
      g.fillRect(W / 2 + u * scale, H / 2 - v * scale, 1.5, 1.5);
      points++;
      far = Math.max(far, Math.hypot(u, v));
    }
  }
  vectorNote(points > 0 && far < GREY_RADIUS
    ? "No colour in these samples: every point sits at the centre, so the chosen lines carry no colour burst (a black-and-white picture, or no station)."
    : "");
}

function vectorNote(text) {
  const el = byId("vec-note");
  if (el.textContent !== text) el.textContent = text;
}

// The vectorscope shows one line pair of one field: until a field is picked it says so.
function vectorHint() {
  if (scope.c && scope.field === 0) vectorNote("Pick field 1 or 2: the vectorscope shows the chosen line pair of one field.");
  else if (!scope.c) vectorNote("Tick \u201cvectorscope\u201d and pick field 1 or 2 to draw it.");
}

// ---- audio ----

let audioCtx = null, audioAt = 0;

function setListening(on) {
  const b = byId("listen");
  if (on && !audioCtx) {
    try { audioCtx = new AudioContext({ sampleRate: 32000 }); } catch (e) { toast("This browser cannot play the sound", true); return; }
  }
  if (!on && audioCtx) { audioCtx.close(); audioCtx = null; }
  b.setAttribute("aria-pressed", String(on));
  b.classList.toggle("on", on);
  if (connected) act("audio", { v: on });
}

function onAudio(dv) {
  if (!audioCtx) return;
  const n = (dv.byteLength - 4) >> 2;
  if (n <= 0) return;
  const buf = audioCtx.createBuffer(2, n, 32000);
  const l = buf.getChannelData(0), r = buf.getChannelData(1);
  for (let i = 0; i < n; i++) { l[i] = dv.getInt16(4 + 4 * i, true) / 32768; r[i] = dv.getInt16(6 + 4 * i, true) / 32768; }
  const src = audioCtx.createBufferSource();
  src.buffer = buf;
  src.connect(audioCtx.destination);
  const now = audioCtx.currentTime;
  if (audioAt < now + 0.03 || audioAt > now + 0.6) audioAt = now + 0.15; // start over after a gap
  src.start(audioAt);
  audioAt += n / 32000;
}

// ---- the socket ----

function handleText(text) {
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  switch (m.t) {
    case "m": onStatus(m); break;
    case "cfg": cfg = m.cfg; refreshAll(); break;
    case "defaults": defaults = m.cfg; refreshAll(); break;
    case "mem": mems = Array.isArray(m.list) ? m.list : []; drawMems(); break;
    case "sys": sysInfo = m; drawSys(); if (drawStreamUrl) drawStreamUrl(); break;
    case "fw": fwInfo = m; drawFw(); break;
    case "ctrlfw": ctrlInfo = m; drawCtrl(); break;
    case "note": toast(m.txt, !!m.bad); break;
    case "auth": authAnswer(m); break;
    default: break; // the controller link's own texts
  }
}

function handleBinary(buf) {
  const dv = new DataView(buf);
  if (dv.byteLength < 4 || dv.getUint8(0) !== 0x4f || dv.getUint8(1) !== 0x52 || dv.getUint8(2) !== 0x42) return;
  switch (dv.getUint8(3)) {
    case 1: case 2: case 5: onPreview(dv, dv.getUint8(3)); break;
    case 3: onSpectrum(dv); break;
    case 4: onAudio(dv); break;
    case 10: if (currentView() === "video") onVectorscope(dv); break;
    case 11: if (currentView() === "video") onWaveform(dv); break;
    case 12: if (currentView() === "video") onHistograms(dv); break;
    case 13: if (currentView() === "video") onVsync(dv); break;
    default: break;
  }
}

function setConnected(on, text) {
  connected = on;
  const c = byId("conn");
  c.textContent = text;
  c.className = "conn " + (on ? "up" : "down");
  document.body.classList.toggle("offline", !on);
}

function connect() {
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  let sock;
  try { sock = new WebSocket(proto + "//" + location.host + "/ws"); } catch (e) { retry(); return; }
  ws = sock;
  sock.binaryType = "arraybuffer";
  sock.onopen = () => {
    retryMs = 1000;
    lastMessageAt = performance.now();
    setConnected(true, "connected");
    // What happened while the page was away comes from the receiver's history.
    if (everOpened) fetchHistory();
    everOpened = true;
    if (audioCtx) act("audio", { v: true });
    scopeKeepalive();
    if (byId("prev-d1").checked) act("d1", { v: true });
  };
  sock.onmessage = (ev) => {
    lastMessageAt = performance.now();
    if (typeof ev.data === "string") handleText(ev.data);
    else handleBinary(ev.data);
  };
  sock.onclose = () => {
    if (ws !== sock) return;
    ws = null;
    // The receiver forgets the unlocking with the socket.
    auth.unlocked = auth.pending = false;
    drawKeyState();
    retry();
  };
  sock.onerror = () => { /* onclose follows */ };
}

function retry() {
  const s = Math.round(retryMs / 1000);
  setConnected(false, "disconnected, retrying in " + s + " s");
  setTimeout(connect, retryMs);
  retryMs = Math.min(retryMs * 2, 8000);
}

// A socket that went quiet is as good as closed: the daemon sends a status at least once a second.
setInterval(() => {
  const now = performance.now();
  if (connected && now - lastMessageAt > 5000 && ws) { ws.close(); }
  if (lastStatus && now - lastStatusAt > 3000) document.body.classList.add("stale");
}, 1000);

// ---- keyboard tuning ----

document.addEventListener("keydown", (e) => {
  if (e.target.closest && e.target.closest("input, select, textarea, button") && !e.target.matches("button")) return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const k = e.key;
  let step = null;
  if (k === "ArrowRight") step = stepMhz;
  else if (k === "ArrowLeft") step = -stepMhz;
  else if (k === "ArrowUp") step = 1;
  else if (k === "ArrowDown") step = -1;
  else if (k === "PageUp") step = 10;
  else if (k === "PageDown") step = -10;
  else if (k === "s" || k === "S") { act("stop"); e.preventDefault(); return; }
  else if (currentView() === "spectrum" && (k === "+" || k === "=" || k === "-" || k === "0")) {
    if (k === "0") specZoomReset(); else specZoomStep(k === "-" ? 0.5 : 2);
    e.preventDefault();
    return;
  }
  if (step !== null) { tuneStep(step); e.preventDefault(); }
});

// ---- start ----

function start() {
  byId("web-version").textContent = WEB_VERSIE;
  for (const b of document.querySelectorAll("[data-step]")) b.onclick = () => tuneStep(Number(b.dataset.step));
  byId("listen").onclick = () => setListening(byId("listen").getAttribute("aria-pressed") !== "true");
  for (const b of document.querySelectorAll("[data-spec]")) b.onclick = () => setKey("spec_src", b.dataset.spec);
  const specOn = byId("spec-on");
  specOn.onchange = () => setKey("spec", specOn.checked);
  bound.push(() => {
    specOn.checked = !!(cfg && cfg.spec);
    for (const b of document.querySelectorAll("[data-spec]")) b.classList.toggle("on", !!cfg && cfg.spec_src === b.dataset.spec);
  });
  const prevOn = byId("prev-on");
  prevOn.onchange = () => setKey("prev", prevOn.checked);
  bound.push(() => { prevOn.checked = !!(cfg && cfg.prev); });
  byId("prev-d1").onchange = (e) => act("d1", { v: e.target.checked });
  for (const id of ["spectrum", "waterfall"]) {
    const c = byId(id);
    c.addEventListener("click", clickToTune);
    c.addEventListener("pointermove", spectrumHover);
    c.addEventListener("pointerleave", spectrumLeave);
    c.addEventListener("pointerdown", dragDown);
    c.addEventListener("pointerup", dragUp);
    c.addEventListener("pointercancel", dragUp);
    c.addEventListener("wheel", spectrumWheel, { passive: false });
  }
  byId("zoom-in").onclick = () => specZoomStep(2);
  byId("zoom-out").onclick = () => specZoomStep(0.5);
  byId("zoom-reset").onclick = specZoomReset;
  byId("pan-left").onclick = () => specPan(-0.25);
  byId("pan-right").onclick = () => specPan(0.25);
  drawZoomInfo();
  byId("spec-peak").onchange = (e) => { peakHold.on = e.target.checked; peakHold.values = null; };
  byId("prev-fmt").append(choiceInput("stream_fmt", ["raw", "jpeg"], ["raw YCbCr (exact colours)", "JPEG (less data)"]));
  window.addEventListener("resize", resizeCanvases);
  buildTune();
  buildSeek();
  buildSettings();
  buildSystem();
  buildScopes();
  buildHistory();
  buildAlign();
  fetchHistory();
  let remembered = null;
  try { remembered = localStorage.getItem(VIEW_KEY); } catch (e) { /* private mode */ }
  // A remembered view this page does not have (one the "/secret" block adds) is not forgotten.
  selectView(remembered || "status", false);
  refreshAll();
  connect();
}

// For the tests and benchmarks of this page: the message handlers as the socket calls them.
const ruzoPage = { handleText: handleText, handleBinary: handleBinary, drawStatus: drawStatus, drawRaw422: drawRaw422, backupObject: backupObject,
  history: () => hist.points.map((p) => Object.assign({}, p)), historiesMerged: () => hist.merged };
window.ruzoPage = ruzoPage;

start();
