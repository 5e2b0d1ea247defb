// A static stand-in for the tracker, fast enough to measure the downloader against: it answers the
// manifest, seed-list and chunk paths of the tracker API from files under ROOT, keeps connections
// alive and counts chunk requests. Loopback only.
//
//   node static_tracker.js ROOT        prints "LISTENING <port>", runs until killed
//
// ROOT/<release>/manifest.json      GET /api/download/<release>/manifest
// ROOT/<release>/seeds.json         GET /api/release/<release>/seeds ("[]" when missing)
// ROOT/<release>/chunk/<i>          GET /api/release/<release>/chunk/<i>
// GET /__count                      {"<release>": chunk requests so far, ...}
// POST /api/release/<release>/seeds is accepted and ignored.
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");

const root = process.argv[2];
const counts = {};

function send(res, status, body, type) {
  res.writeHead(status, { "content-type": type || "application/json", "content-length": body.length });
  res.end(body);
}

function sendFile(res, file, fallback, type) {
  fs.readFile(file, (err, buf) => {
    if (err) {
      if (fallback !== undefined) return send(res, 200, Buffer.from(fallback));
      return send(res, 404, Buffer.from('{"error":"not found"}'));
    }
    send(res, 200, buf, type || "application/json");
  });
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  const parts = url.pathname.split("/").map((p) => decodeURIComponent(p));
  req.resume();
  if (url.pathname === "/api/health") return send(res, 200, Buffer.from('{"ok":true}'));
  if (url.pathname === "/__count") return send(res, 200, Buffer.from(JSON.stringify(counts)));
  const bad = parts.some((p) => p.includes("/") || p === "..");
  if (bad) return send(res, 404, Buffer.from("{}"));
  if (parts.length === 5 && parts[1] === "api" && parts[2] === "download" && parts[4] === "manifest")
    return sendFile(res, path.join(root, parts[3], "manifest.json"));
  if (parts.length === 5 && parts[1] === "api" && parts[2] === "release" && parts[4] === "seeds") {
    if (req.method === "POST") return req.on("end", () => send(res, 200, Buffer.from('{"ok":true}')));
    return sendFile(res, path.join(root, parts[3], "seeds.json"), "[]");
  }
  if (parts.length === 6 && parts[1] === "api" && parts[2] === "release" && parts[4] === "chunk" &&
      /^\d+$/.test(parts[5])) {
    counts[parts[3]] = (counts[parts[3]] || 0) + 1;
    return sendFile(res, path.join(root, parts[3], "chunk", parts[5]), undefined, "application/octet-stream");
  }
  send(res, 404, Buffer.from('{"error":"not found"}'));
});
server.keepAliveTimeout = 120000;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write("LISTENING " + server.address().port + "\n");
});
