// The instrument's page: one WebSocket to /ws carries the instrument's state
// (pushed by the server whenever it changes) and the page's SCPI commands,
// each answered by a reply with the errors that command left in the queue.
"use strict";

const LINES_PER_WORD = 16;
const RECONNECT_FIRST_MS = 500;
const RECONNECT_MOST_MS = 5000;
const TRANSPORT_NAMES = { raw: "Raw socket", vxi11: "VXI-11", hislip: "HiSLIP", web: "Web page", http: "Web page" };

const $ = (testid) => document.querySelector(`[data-testid="${testid}"]`);
const hex4 = (value) => value.toString(16).toUpperCase().padStart(4, "0");
const lineName = (word, bit) => `w${word}_${bit}`;

let socket = null;
let nextId = 1;
const pending = new Map();  // id -> {resolve, reject}
let reconnectMs = RECONNECT_FIRST_MS;
let everConnected = false;
let triggerWaiter = null;  // resolves when Trigger is pressed for a bus-triggered acquisition

// ---- the status line -------------------------------------------------------

function showStatus(text, kind = "info") {
  const status = $("status");
  status.textContent = text;
  status.dataset.kind = kind;
}

function setConnection(state, text) {
  const connection = $("connection");
  connection.dataset.state = state;
  connection.textContent = text;
}

// ---- the socket ------------------------------------------------------------

function connect() {
  const url = `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/ws`;
  socket = new WebSocket(url);
  socket.addEventListener("open", () => {
    everConnected = true;
    reconnectMs = RECONNECT_FIRST_MS;
    setConnection("open", "Connected");
  });
  socket.addEventListener("message", (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;  // the server sends JSON only; anything else is ignored
    }
    if (message.type === "hello") showHello(message);
    else if (message.type === "state") showState(message);
    else if (message.type === "reply") settle(message);
  });
  socket.addEventListener("close", (event) => {
    for (const { reject } of pending.values()) reject(new Error("the connection closed before the reply"));
    pending.clear();
    const seconds = (reconnectMs / 1000).toFixed(1);
    const why = event.reason ? ` (${event.reason})` : "";
    setConnection("closed", everConnected
      ? `Connection lost${why}; reconnecting in ${seconds} s…`
      : `Cannot connect${why}; trying again in ${seconds} s…`);
    setTimeout(connect, reconnectMs);
    reconnectMs = Math.min(reconnectMs * 2, RECONNECT_MOST_MS);
  });
}

// Sends one SCPI program message; resolves with the server's reply
// ({text, errors}) once it ran in this page's session.
function scpi(text) {
  return new Promise((resolve, reject) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      reject(new Error("not connected to the instrument"));
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ type: "scpi", id, text }));
  });
}

function settle(reply) {
  const waiting = pending.get(reply.id);
  if (!waiting) return;
  pending.delete(reply.id);
  // The errors stay in this page's queue after its reply has named them: emptied,
  // so that a page open for long never fills it (and gets -350 in place of its errors).
  if (Array.isArray(reply.errors) && reply.errors.length && socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify({ type: "scpi", id: nextId++, text: "*CLS" }));
  }
  waiting.resolve({ text: reply.text ?? "", errors: Array.isArray(reply.errors) ? reply.errors : [] });
}

// Runs a command the user asked for; a refusal shows the instrument's own
// sentences on the status line. Resolves with the reply, or null when refused.
async function command(text, done) {
  let reply;
  try {
    reply = await scpi(text);
  } catch (error) {
    showStatus(`${text}: ${error.message}.`, "error");
    return null;
  }
  if (reply.errors.length) {
    showStatus(`${text} refused: ${reply.errors.join("; ")}`, "error");
    return null;
  }
  if (done) showStatus(done, "ok");
  return reply;
}

// ---- welcome ---------------------------------------------------------------

function showHello(hello) {
  const identity = hello.identity || {};
  for (const field of ["manufacturer", "model", "serial", "firmware"]) $(field).textContent = identity[field] ?? "";
  $("title-model").textContent = identity.model ?? "";
  $("host").textContent = hello.host ?? "";
  $("addresses").textContent = (hello.addresses || []).join(", ");
  document.title = `${identity.manufacturer ?? "OstrelTest"} ${identity.model ?? ""} on ${hello.host ?? location.host}`;
  const list = $("resources");
  list.replaceChildren();
  for (const { transport, resource } of hello.resources || []) {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.className = "transport";
    name.textContent = TRANSPORT_NAMES[transport] ?? transport;
    const code = document.createElement("code");
    code.textContent = resource;
    code.dataset.testid = `resource-${transport}`;
    code.id = `resource-${transport}`;
    const copy = document.createElement("button");
    copy.type = "button";
    copy.textContent = "Copy";
    copy.dataset.testid = `copy-${transport}`;
    copy.setAttribute("aria-label", `Copy the ${name.textContent} resource string`);
    copy.addEventListener("click", () => copyText(code));
    item.append(name, code, copy);
    list.append(item);
  }
}

// The clipboard where the browser allows it (a secure context: localhost, or
// the page over HTTPS); elsewhere the text is selected for the user to copy.
async function copyText(element) {
  const text = element.textContent;
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      showStatus(`Copied ${text}`, "ok");
      return;
    } catch {
      // refused (no permission): select it instead
    }
  }
  const range = document.createRange();
  range.selectNodeContents(element);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  showStatus(`Selected ${text}: press Ctrl+C to copy it.`, "info");
}

// ---- live view -------------------------------------------------------------

function buildLamps() {
  for (const group of document.querySelectorAll("[data-lamps]")) {
    const word = Number(group.dataset.lamps);
    for (let bit = 0; bit < LINES_PER_WORD; bit++) {
      const name = lineName(word, bit);
      const lamp = document.createElement("span");
      lamp.className = "lamp";
      lamp.setAttribute("role", "img");
      lamp.dataset.testid = `lamp-${name}`;
      lamp.dataset.level = "unknown";
      lamp.setAttribute("aria-label", `${name} unknown`);
      const label = document.createElement("span");
      label.className = "lamp-label";
      label.textContent = name;
      label.setAttribute("aria-hidden", "true");
      const cell = document.createElement("span");
      cell.className = "lamp-cell";
      cell.append(lamp, label);
      group.append(cell);
    }
  }
  for (const group of document.querySelectorAll("[data-lines]")) {
    const word = Number(group.dataset.lines);
    for (let bit = 0; bit < LINES_PER_WORD; bit++) {
      const name = lineName(word, bit);
      const toggle = document.createElement("button");
      toggle.type = "button";
      toggle.className = "line";
      toggle.textContent = name;
      toggle.dataset.testid = `line-${name}`;
      toggle.setAttribute("aria-pressed", "false");
      toggle.setAttribute("aria-label", `output ${name}`);
      toggle.title = `Set or clear output line ${name}`;
      toggle.addEventListener("click", () => {
        const level = toggle.getAttribute("aria-pressed") === "true" ? 0 : 1;
        command(`DIG:DATA:BIT ${level},W${word}_${bit}`, `${name} set ${level ? "high" : "low"}.`);
      });
      group.append(toggle);
    }
  }
}

function showState(state) {
  const inputs = Array.isArray(state.inputs) ? state.inputs : [];
  const outputs = Array.isArray(state.outputs) ? state.outputs : [];
  for (let word = 0; word < 2; word++) {
    if (Number.isInteger(inputs[word])) {
      $(`input-w${word}`).textContent = hex4(inputs[word]);
      for (let bit = 0; bit < LINES_PER_WORD; bit++) {
        const name = lineName(word, bit);
        const level = (inputs[word] >> bit) & 1 ? "high" : "low";
        const lamp = $(`lamp-${name}`);
        if (lamp.dataset.level !== level) {
          lamp.dataset.level = level;
          lamp.setAttribute("aria-label", `${name} ${level}`);
        }
      }
    }
    if (Number.isInteger(outputs[word])) {
      $(`output-w${word}`).textContent = hex4(outputs[word]);
      for (let bit = 0; bit < LINES_PER_WORD; bit++) {
        $(`line-${lineName(word, bit)}`).setAttribute("aria-pressed", (outputs[word] >> bit) & 1 ? "true" : "false");
      }
    }
  }
  $("lock").textContent = state.lock ? state.lock : "none";
  if (typeof state.acquisition === "string") $("acq-state").textContent = state.acquisition;
}

function wireWrites() {
  for (const form of document.querySelectorAll("form.write")) {
    const word = Number(form.dataset.word);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const field = form.elements.value;
      const text = field.value.trim().replace(/^(#h|0x)/i, "");
      if (!/^[0-9A-Fa-f]{1,4}$/.test(text)) {
        field.setAttribute("aria-invalid", "true");
        showStatus(`Word ${word}: "${field.value}" is no hexadecimal word (0 to FFFF).`, "error");
        return;
      }
      field.removeAttribute("aria-invalid");
      const value = text.toUpperCase().padStart(4, "0");
      command(`SOUR:DIG:DATA #H${value},(@${word + 1})`, `Word ${word} written: ${value}.`);
    });
  }
}

// ---- self-test -------------------------------------------------------------

// Errors 100 to 131 name the faulty input lines 0 to 31 with the self-test's
// sentence: 103,"w0_3 stuck low".
function faultOf(error) {
  const found = /^(\d+),"(.*)"$/.exec(error);
  if (!found) return null;
  const code = Number(found[1]);
  if (code < 100 || code > 131) return null;
  const line = code - 100;
  return { line: lineName(line >> 4, line & 15), sentence: found[2] };
}

async function runSelftest() {
  const button = $("selftest-run");
  const verdict = $("selftest-verdict");
  const faults = $("selftest-faults");
  button.disabled = true;
  verdict.textContent = "Testing…";
  faults.replaceChildren();
  try {
    const reply = await scpi("*TST?");
    const found = reply.errors.map(faultOf).filter(Boolean);
    const other = reply.errors.filter((error) => !faultOf(error));
    if (other.length) {
      verdict.textContent = "The self-test did not run.";
      verdict.dataset.verdict = "none";
      showStatus(`*TST? refused: ${other.join("; ")}`, "error");
    } else if (reply.text.trim() === "0") {
      verdict.textContent = "Every line good.";
      verdict.dataset.verdict = "pass";
    } else {
      verdict.textContent = `${found.length} faulty line${found.length === 1 ? "" : "s"}:`;
      verdict.dataset.verdict = "fail";
      for (const { line, sentence } of found) {
        const item = document.createElement("li");
        item.dataset.testid = `fault-${line}`;
        item.textContent = sentence;
        faults.append(item);
      }
    }
  } catch (error) {
    verdict.textContent = `The self-test did not finish: ${error.message}.`;
    verdict.dataset.verdict = "none";
  } finally {
    button.disabled = false;
  }
}

// ---- acquisition -----------------------------------------------------------

const numbers = (text) => text.split(",").filter((s) => s.trim() !== "").map(Number);

async function runAcquisition(event) {
  event.preventDefault();
  const points = Number($("acq-points").value);
  const interval = $("acq-interval").value.trim();
  const source = $("acq-trigger").value;
  if (!Number.isInteger(points) || points < 1 || points > 1000000) {
    showStatus("Points: a whole number from 1 to 1000000.", "error");
    return;
  }
  // A number with an optional unit, or MIN/MAX/DEF: nothing that would end the command.
  if (!/^([0-9.]+([eE][-+]?[0-9]+)?\s*(S|MS|US|NS)?|MIN|MAX|DEF)$/i.test(interval)) {
    showStatus(`Interval: "${interval}" is no time (0.001, 1 MS, 250 US, MIN).`, "error");
    return;
  }
  const start = $("acq-start");
  start.disabled = true;
  try {
    const setup = `FORM ASC;:FORM:DIG DEC;:ACQ:POIN ${points};:SAMP:TIM ${interval};:TRIG:SOUR ${source};:INIT`;
    if (!(await command(setup, "Acquiring…"))) return;
    if (source === "BUS") {
      // *TRG must go before *OPC?, which holds this page's later commands back.
      showStatus("Waiting for the trigger: press Trigger.", "info");
      await new Promise((resolve) => { triggerWaiter = resolve; });
      triggerWaiter = null;
      if (!(await command("*TRG", "Triggered; acquiring…"))) return;
    }
    // *OPC? answers once the points are kept; this page's later commands wait behind it.
    if (!(await command("*OPC?"))) return;
    const words = await command("FETC?");
    const times = await command("FETC:TIM?");
    if (!words || !times) return;
    const samples = numbers(words.text);
    plot(numbers(times.text), samples);
    showStatus(`Acquired ${samples.length / 2} samples.`, "ok");
  } finally {
    start.disabled = false;
  }
}

function plot(times, words) {
  const canvas = $("acq-plot");
  const context = canvas.getContext("2d");
  const count = Math.min(times.length, words.length / 2);
  const style = getComputedStyle(canvas);
  const left = 48, right = 8, top = 4, bottom = 20;
  const rowHeight = (canvas.height - top - bottom) / 32;
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.font = "10px sans-serif";
  context.textBaseline = "middle";
  context.fillStyle = style.color;
  const first = count ? times[0] : 0;
  const span = count > 1 ? Math.max(times[count - 1] - first, 1) : 1;
  const x = (t) => left + ((t - first) / span) * (canvas.width - left - right);
  for (let line = 0; line < 32; line++) {
    const word = line >> 4, bit = line & 15;
    const base = top + (line + 1) * rowHeight - 2;
    context.fillStyle = style.color;
    context.fillText(lineName(word, bit), 2, base - rowHeight / 2 + 2);
    context.strokeStyle = line < 16 ? "#1f6fb2" : "#b25a1f";
    context.beginPath();
    for (let i = 0; i < count; i++) {
      const level = (words[2 * i + word] >> bit) & 1;
      const y = base - level * (rowHeight - 4);
      if (i === 0) context.moveTo(x(times[i]), y);
      else context.lineTo(x(times[i]), y);  // a step: the level holds until the next sample
      if (i + 1 < count) context.lineTo(x(times[i + 1]), y);
    }
    context.stroke();
  }
  context.fillStyle = style.color;
  context.fillText("0 µs", left, canvas.height - bottom / 2);
  const end = `${span} µs`;
  context.fillText(end, canvas.width - right - context.measureText(end).width, canvas.height - bottom / 2);
  canvas.setAttribute("aria-label", `${count} samples of the 32 input lines over ${span} µs`);
  $("acq-caption").textContent = `${count} samples over ${span} µs; download the CSV for the values.`;
  canvas.dataset.samples = String(count);
}

// ---- start -----------------------------------------------------------------

buildLamps();
wireWrites();
$("selftest-run").addEventListener("click", runSelftest);
$("acquire-form").addEventListener("submit", runAcquisition);
$("acq-trigger-now").addEventListener("click", () => {
  if (triggerWaiter) triggerWaiter();
  else command("TRIG", "Triggered.");  // another client's acquisition waiting for any trigger
});
connect();
