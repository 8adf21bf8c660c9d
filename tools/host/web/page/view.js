// The live view: the newest messages on top, the stream as it arrives, older ones from the
// store on scroll. Every name and value is put on the page as text (textContent), never as HTML.
"use strict";

const MAX_ROWS = 5000;      // rows kept on the page; the oldest go first
const MAX_PAUSED = 5000;    // messages held while paused; beyond that they are only counted
const OLDER_PAGE = 100;     // older messages asked for at a time

const rows = document.getElementById("rows");
const scroller = document.getElementById("scroller");
const statusText = document.getElementById("status");
const olderText = document.getElementById("older");
const nameFilter = document.getElementById("name-filter");
const textFilter = document.getElementById("text-filter");
const pauseButton = document.getElementById("pause");

let source = null;
let hasHistory = false;
let streamStart = 0;        // the host's clock when the stream began, in microseconds
let oldest = null;          // the receive time (microseconds) of the oldest row shown
let olderDone = false;      // the store has nothing older for these filters
let loadingOlder = false;
let generation = 0;         // bumped on every new stream, so stale answers are dropped
let paused = false;
let held = [];
let heldMissed = 0;
let received = 0;

function two(n, width = 2) { return String(n).padStart(width, "0"); }

function timeText(micros) {
  const date = new Date(Math.floor(micros / 1000));
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.` +
    two(micros % 1000000, 6);
}

// One name or value: text or hex, with the whole length when only a part was sent.
function valueElement(value) {
  const span = document.createElement("span");
  span.className = "value";
  if (value.hex !== undefined) {
    span.classList.add("hex");
    span.textContent = value.hex;
  } else if (value.text === "") {
    span.classList.add("empty");
    span.textContent = "(empty)";
  } else {
    span.textContent = value.text;
  }
  if (value.length !== undefined) {
    const cut = document.createElement("span");
    cut.className = "cut";
    cut.textContent = ` … (${value.length} bytes)`;
    span.appendChild(cut);
  }
  return span;
}

function messageRow(message) {
  const row = document.createElement("tr");
  const time = document.createElement("td");
  time.textContent = timeText(message.time);
  const name = document.createElement("td");
  name.appendChild(valueElement(message.name));
  const values = document.createElement("td");
  for (const value of message.values) values.appendChild(valueElement(value));
  row.append(time, name, values);
  row.dataset.time = String(message.time);
  return row;
}

function noticeRow(text) {
  const row = document.createElement("tr");
  row.className = "notice";
  const cell = document.createElement("td");
  cell.colSpan = 3;
  cell.textContent = text;
  row.appendChild(cell);
  return row;
}

function trimRows() {
  if (rows.rows.length <= MAX_ROWS) return;
  while (rows.rows.length > MAX_ROWS) rows.deleteRow(rows.rows.length - 1);
  olderDone = false;
  oldest = null;
  for (let at = rows.rows.length - 1; at >= 0 && oldest === null; at -= 1) {
    const time = rows.rows[at].dataset.time;
    if (time !== undefined) oldest = Number(time);
  }
}

function showNewest(message) {
  rows.insertBefore(messageRow(message), rows.firstChild);
  if (oldest === null) oldest = message.time;
  trimRows();
}

function showStatus() {
  let text = paused ? `paused, ${held.length + heldMissed} waiting` : "live";
  statusText.textContent = `${text} · ${received} received`;
}

function arrived(message) {
  received += 1;
  if (!paused) {
    showNewest(message);
  } else if (held.length < MAX_PAUSED) {
    held.push(message);
  } else {
    heldMissed += 1;
  }
  showStatus();
}

function missed(count) {
  const text = `${count} messages missed: this view fell behind the stream`;
  if (paused) {
    heldMissed += count;
  } else {
    rows.insertBefore(noticeRow(text), rows.firstChild);
  }
}

function filters() {
  const query = new URLSearchParams();
  if (nameFilter.value) query.set("name", nameFilter.value);
  if (textFilter.value) query.set("text", textFilter.value);
  return query;
}

function nearBottom() {
  return scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 200;
}

async function loadOlder() {
  if (!hasHistory || olderDone || loadingOlder || oldest === null && rows.rows.length > 0) return;
  loadingOlder = true;
  const mine = generation;
  const query = filters();
  query.set("before", String(oldest === null ? streamStart : oldest));
  query.set("limit", String(OLDER_PAGE));
  olderText.textContent = "loading older messages";
  try {
    const answer = await fetch(`/history?${query}`, { credentials: "same-origin" });
    if (!answer.ok) throw new Error(`the store answered ${answer.status}`);
    const older = await answer.json();
    if (mine !== generation) return;
    for (const message of older) {
      rows.appendChild(messageRow(message));
      oldest = message.time;
    }
    if (older.length < OLDER_PAGE) olderDone = true;
    olderText.textContent = olderDone ? "no older messages" : "";
  } catch (error) {
    if (mine === generation) olderText.textContent = `older messages: ${error.message}`;
  } finally {
    if (mine === generation) loadingOlder = false;
  }
  if (mine === generation && !olderDone && nearBottom()) loadOlder();
}

function connect() {
  if (source) source.close();
  const query = filters().toString();
  source = new EventSource(query ? `/events?${query}` : "/events");
  source.addEventListener("hello", (event) => {
    // A new stream, or the same one after a reconnect: it starts again from the newest.
    const hello = JSON.parse(event.data);
    hasHistory = hello.history === true;
    streamStart = hello.now;
    generation += 1;  // answers for the stream before are dropped
    loadingOlder = false;
    held = [];
    heldMissed = 0;
    rows.replaceChildren();
    oldest = null;
    olderDone = false;
    olderText.textContent = hasHistory ? "" : "older messages are kept only with a store";
  });
  source.addEventListener("message", (event) => arrived(JSON.parse(event.data)));
  source.addEventListener("missed", (event) => missed(Number(event.data)));
  source.addEventListener("ready", () => {
    showStatus();
    if (nearBottom()) loadOlder();
  });
  source.addEventListener("error", () => {
    statusText.textContent = source.readyState === EventSource.CLOSED
      ? "closed: reload the page" : "reconnecting";
  });
}

let filterTimer = null;
function filtersChanged() {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(connect, 250);
}

pauseButton.addEventListener("click", () => {
  paused = !paused;
  pauseButton.textContent = paused ? "Resume" : "Pause";
  if (!paused) {
    for (const message of held) showNewest(message);
    if (heldMissed > 0) missed(heldMissed);
    held = [];
    heldMissed = 0;
  }
  showStatus();
});
nameFilter.addEventListener("input", filtersChanged);
textFilter.addEventListener("input", filtersChanged);
scroller.addEventListener("scroll", () => { if (nearBottom()) loadOlder(); });
connect();
