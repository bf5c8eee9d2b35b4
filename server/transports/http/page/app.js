// The page's side of the WebSocket: the instrument's identity and resource
// strings from "hello", the lines and the lock from each "state", and SCPI
// commands sent as "scpi" with their replies shown as they come.
"use strict";

const hex = (word) => "#H" + word.toString(16).toUpperCase().padStart(4, "0");
const text = (id, value) => { document.getElementById(id).textContent = value; };
let next = 1;

function show(line) {
    const log = document.getElementById("log");
    log.textContent += line + "\n";
}

const socket = new WebSocket("ws://" + location.host + "/ws");
socket.onopen = () => text("status", "Connected.");
socket.onclose = () => text("status", "Disconnected.");
socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.type === "hello") {
        const table = document.getElementById("identity");
        for (const [field, value] of Object.entries(message.identity)) {
            const row = table.insertRow();
            row.insertCell().textContent = field;
            row.insertCell().textContent = value;
        }
        const list = document.getElementById("resources");
        for (const entry of message.resources) {
            const item = document.createElement("li");
            item.textContent = entry.transport + ": " + entry.resource;
            list.appendChild(item);
        }
    } else if (message.type === "state") {
        text("in0", hex(message.inputs[0]));
        text("in1", hex(message.inputs[1]));
        text("out0", hex(message.outputs[0]));
        text("out1", hex(message.outputs[1]));
        text("lock", message.lock === "" ? "free" : message.lock);
        text("acquisition", message.acquisition);
    } else if (message.type === "reply") {
        if (message.text !== "")
            show(message.text);
        for (const error of message.errors)
            show("error " + error);
    }
};

document.getElementById("command").onsubmit = (event) => {
    event.preventDefault();
    const command = document.getElementById("text").value;
    show("> " + command);
    socket.send(JSON.stringify({type: "scpi", id: next++, text: command}));
};
