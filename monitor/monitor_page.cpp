#include "monitor/monitor.h"

// The whole page: markup, style and script in one text, nothing loaded from elsewhere. The numbers are
// fetched from /status.json 2.5 times a second, each data thread's frame from /frame once a second.
const char* const kMonitorPage = R"ZFGPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>ZarnoFrameGrabber monitor</title>
<style>
body { font-family: sans-serif; background: #f4f4f4; color: #222; margin: 12px; }
h1 { font-size: 20px; margin: 0 0 8px 0; }
#banner { display: none; padding: 10px; margin-bottom: 8px; font-size: 18px; font-weight: bold;
          background: #c00; color: #fff; border-radius: 4px; }
#banner.on { display: block; }
#state, #disk, #stop, #link { font-family: monospace; margin: 4px 0; }
#disk.low { color: #fff; background: #c00; padding: 2px; }
#link.lost { color: #fff; background: #666; padding: 2px; }
#threads { display: flex; flex-wrap: wrap; gap: 10px; margin-top: 8px; }
.panel { background: #fff; border: 2px solid #ccc; border-radius: 4px; padding: 8px; }
.panel.alarm { border-color: #c00; }
.panel h2 { font-size: 15px; margin: 0 0 6px 0; }
canvas.frame { width: 256px; height: 256px; background: #000; image-rendering: pixelated; display: block; }
canvas.hist { width: 256px; height: 60px; background: #eee; display: block; margin-top: 4px; }
table { font-family: monospace; font-size: 12px; border-collapse: collapse; margin-top: 6px; }
td { padding: 0 6px 0 0; }
td.value { text-align: right; min-width: 90px; }
td.bad { color: #fff; background: #c00; }
td.warn { background: #fc0; }
.note { font-size: 11px; color: #555; font-family: monospace; }
</style>
</head>
<body data-updates="0">
<h1>ZarnoFrameGrabber monitor</h1>
<div id="banner"></div>
<div id="state">waiting for the recorder</div>
<div id="disk"></div>
<div id="stop"></div>
<div id="link"></div>
<div id="threads"></div>
<script>
"use strict";
// The 14 values in screen order, as /status.json names them; the last seven are the decoder's error counters.
let names = [];
const drops = ["DroppedFrames", "DroppedFiles"];
let layout = "";
let last = null;            // the previous status
let dropAlarm = "";         // the latest drop seen while the page is open
let updates = 0;
let lastAnswer = Date.now();
let statusBusy = false;
const frameBusy = {};

function id(c, t, name) { return "v-" + c + "-" + t + "-" + name; }
function key(c, t) { return c + "-" + t; }
function bytes(n) {
  if (n === null || n === undefined) return "unknown";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let u = 0;
  while (n >= 1024 && u < 4) { n /= 1024; ++u; }
  return u === 0 ? n + " B" : n.toFixed(2) + " " + units[u];
}
function clock(s) {
  if (s === null || s === undefined || s < 0) return "-";
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, x = s % 60;
  return h + ":" + String(m).padStart(2, "0") + ":" + String(x).padStart(2, "0");
}
function now() { return new Date().toLocaleTimeString(); }

function build(status) {
  const box = document.getElementById("threads");
  box.textContent = "";
  for (const th of status.threads) {
    const c = th.card, t = th.thread;
    const panel = document.createElement("div");
    panel.className = "panel";
    panel.id = "panel-" + key(c, t);
    const h = document.createElement("h2");
    h.textContent = "Card " + c + " thread " + t;
    panel.appendChild(h);
    const frame = document.createElement("canvas");
    frame.className = "frame"; frame.id = "img-" + key(c, t); frame.width = 256; frame.height = 256;
    panel.appendChild(frame);
    const hist = document.createElement("canvas");
    hist.className = "hist"; hist.id = "hist-" + key(c, t); hist.width = 256; hist.height = 60;
    panel.appendChild(hist);
    const note = document.createElement("div");
    note.className = "note"; note.id = "note-" + key(c, t); note.textContent = "waiting for a frame";
    panel.appendChild(note);
    const table = document.createElement("table");
    for (const name of names) {
      const row = table.insertRow();
      row.insertCell().textContent = name;
      const cell = row.insertCell();
      cell.className = "value"; cell.id = id(c, t, name); cell.textContent = "0";
    }
    panel.appendChild(table);
    box.appendChild(panel);
  }
}

function show(status) {
  const shape = status.cards + "x" + status.threadsPerCard;
  if (shape !== layout) {
    names = status.threads.length ? Object.keys(status.threads[0]).filter(k => k !== "card" && k !== "thread") : [];
    build(status); layout = shape; last = null;
  }
  let alarms = [];
  for (const th of status.threads) {
    const c = th.card, t = th.thread;
    let alarm = false;
    for (const name of names) {
      const cell = document.getElementById(id(c, t, name));
      if (!cell) continue;
      cell.textContent = String(th[name]);
      const isDrop = drops.includes(name);
      cell.className = "value" + (th[name] > 0 ? (isDrop ? " bad" : (names.indexOf(name) >= names.length - 7 ? " warn" : "")) : "");
      if (isDrop && th[name] > 0) alarm = true;
    }
    const before = last ? last.threads.find(x => x.card === c && x.thread === t) : null;
    if (before) {
      for (const name of drops) {
        if (th[name] > before[name])
          dropAlarm = "Frames dropped: card " + c + " thread " + t + " " + name + " +" + (th[name] - before[name]) +
                      " (now " + th[name] + ") at " + now();
      }
    }
    document.getElementById("panel-" + key(c, t)).className = "panel" + (alarm ? " alarm" : "");
  }
  const d = status.disk;
  const before = last ? last.disk : null;
  if (before && d.FilesNotWritten > before.FilesNotWritten)
    dropAlarm = "Files not written: " + d.FilesNotWritten + " at " + now();
  if (dropAlarm) alarms.push(dropAlarm);
  const low = d.TimeLeft !== null && d.TimeLeft < 3600;
  if (low) alarms.push("Less than an hour of disk left: " + clock(d.TimeLeft) + " at " + bytes(d.WriteRate) + "/s");
  const diskLine = document.getElementById("disk");
  diskLine.textContent = "FreeDiskSpace = " + bytes(d.FreeDiskSpace) + "   WriteRate = " + bytes(Math.round(d.WriteRate)) +
      "/s   TimeLeft = " + clock(d.TimeLeft) + "   FilesNotWritten = " + d.FilesNotWritten;
  diskLine.className = low ? "low" : "";
  const banner = document.getElementById("banner");
  banner.textContent = alarms.join(" | ");
  banner.className = alarms.length ? "on" : "";
  document.getElementById("state").textContent = "State: " + status.state + "   (updated " +
      new Date(status.time).toLocaleTimeString() + ")";
  document.getElementById("stop").textContent = status.stop.map(s =>
      "Card " + s.card + ": " + s.frames + " frames in " + s.files + " files still to write").join("   ");
  last = status;
  ++updates;
  document.body.dataset.updates = String(updates);
}

async function refreshStatus() {
  if (statusBusy) return;
  statusBusy = true;
  const link = document.getElementById("link");
  try {
    const answer = await fetch("/status.json", {cache: "no-store"});
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    show(await answer.json());
    lastAnswer = Date.now();
    link.textContent = ""; link.className = "";
  } catch (e) {
    link.textContent = "No answer from the recorder since " + new Date(lastAnswer).toLocaleTimeString();
    link.className = "lost";
  } finally {
    statusBusy = false;
  }
}

function drawHistogram(canvas, bins, low, high, min, max) {
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  let top = 1;
  for (const b of bins) top = Math.max(top, b);
  const scale = canvas.height / Math.log(1 + top);
  g.fillStyle = "#346";
  for (let i = 0; i < bins.length; ++i) {
    const h = Math.log(1 + bins[i]) * scale;
    g.fillRect(i * canvas.width / bins.length, canvas.height - h, Math.max(1, canvas.width / bins.length), h);
  }
  g.fillStyle = "#c00";
  const span = Math.max(1, max - min + 1);
  for (const v of [low, high]) g.fillRect((v - min) * canvas.width / span, 0, 1, canvas.height);
}

async function refreshFrame(c, t) {
  const k = key(c, t);
  if (frameBusy[k]) return;
  frameBusy[k] = true;
  try {
    const answer = await fetch("/frame?card=" + c + "&thread=" + t, {cache: "no-store"});
    if (answer.status !== 200) return;
    const h = answer.headers;
    const w = Number(h.get("X-Frame-Width")), ht = Number(h.get("X-Frame-Height"));
    const buffer = await answer.arrayBuffer();
    if (!(w > 0 && ht > 0) || buffer.byteLength < w * ht + 1024) return;
    const pixels = new Uint8Array(buffer, 0, w * ht);
    const canvas = document.getElementById("img-" + k);
    if (!canvas) return;
    if (canvas.width !== w || canvas.height !== ht) {
      canvas.width = w; canvas.height = ht;
      canvas.style.height = Math.round(256 * ht / w) + "px";  // 256 px wide, in the frame's proportions
    }
    const g = canvas.getContext("2d");
    const image = g.createImageData(w, ht);
    for (let i = 0; i < w * ht; ++i) {
      const v = pixels[i];
      image.data[4 * i] = v; image.data[4 * i + 1] = v; image.data[4 * i + 2] = v; image.data[4 * i + 3] = 255;
    }
    g.putImageData(image, 0, 0);
    const view = new DataView(buffer, w * ht, 1024);
    const bins = [];
    for (let i = 0; i < 256; ++i) bins.push(view.getUint32(4 * i, true));
    const low = Number(h.get("X-Frame-Low")), high = Number(h.get("X-Frame-High"));
    const min = Number(h.get("X-Frame-Min")), max = Number(h.get("X-Frame-Max"));
    drawHistogram(document.getElementById("hist-" + k), bins, low, high, min, max);
    document.getElementById("note-" + k).textContent = "frame " + h.get("X-Frame-Index") + ", 1:" +
        h.get("X-Frame-Step") + ", shown " + low + ".." + high + " of " + min + ".." + max;
    canvas.dataset.frames = String(Number(canvas.dataset.frames || 0) + 1);
  } catch (e) {
  } finally {
    frameBusy[k] = false;
  }
}

function refreshFrames() {
  if (!last) return;
  for (const th of last.threads) refreshFrame(th.card, th.thread);
}

refreshStatus();
setInterval(refreshStatus, 400);
setInterval(refreshFrames, 1000);
</script>
</body>
</html>
)ZFGPAGE";
