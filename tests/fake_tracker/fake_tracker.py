#!/usr/bin/env python3
"""A fake store tracker for tests and local demos (Python 3 standard library only).

It serves the whole tracker API on loopback:

    GET  /api/health                               -> 200 {"ok":true}
    POST /api/invite/redeem   {code, device_id}    -> {token, expires_at, device_id}
    GET  /api/apps                                 -> {"apps":[...]}
    GET  /api/version?app=NAME                     -> {"current": "..."}
    GET  /api/download/{release}/manifest?device=D -> the manifest (x-kevantor-token required)
    GET  /api/release/{release}/seeds              -> [SeedNode, ...]
    POST /api/release/{release}/seeds              -> registers a seed (x-kevantor-admin required)
    GET  /api/release/{release}/chunk/{i}?device=D -> the chunk bytes (x-kevantor-token required)

and a few control endpoints for tests (never part of the real API):

    GET  /__requests          every request seen so far, as a JSON array (see "Request records")
    POST /__script            body {"<endpoint>": [entry, ...], ...}: appends scripted replies
    POST /__reset             forgets the request records and the scripts
    GET  /__state             {"releases": {...}, "seeds": {...}, "tokens": {...}, "invites": {...}}

Command line
------------

    fake_tracker.py [--host 127.0.0.1] [--port 0] [--port-file FILE]
                    [--tls-cert CERT --tls-key KEY]
                    [--release-file ID=PATH[,app=A][,version=V][,chunk_size=N][,watermark=W]] ...
                    [--gen-release ID[,app=A][,version=V][,size=N][,chunk_size=N][,seed=S][,watermark=W]] ...
                    [--export-dir DIR]
                    [--apps-file FILE] [--signed]
                    [--invite CODE] ... [--token TOKEN] ... [--any-invite]
                    [--expires-at TEXT] [--admin-key KEY]
                    [--seeds-file FILE]
                    [--script-file FILE]
                    [--log FILE]

    fake_tracker.py make-test-ca DIR [SAN ...]
                                          writes DIR/ca.pem, DIR/ca.key, DIR/server.pem,
                                          DIR/server.key: a CA and a server certificate signed by
                                          it, for the subjectAltName entries given (such as
                                          DNS:example.test, IP:127.0.0.1; default localhost,
                                          127.0.0.1 and ::1), made with the openssl CLI

On start it prints "LISTENING <port>" on standard output (flushed) and, with --port-file, writes the
port number to that file (atomically, via a rename). It runs until killed (SIGTERM/SIGINT).

Releases: --release-file splits a given bundle file into chunks (default chunk size 65536);
--gen-release generates SIZE deterministic pseudo-random bytes (from SEED, default the id). The
manifest carries the chunk digests and the bundle digest; watermark=W adds the reply header
`x-kevantor-watermark: W` to the manifest reply. --export-dir writes each release's bundle as
DIR/<id>.bin and its manifest as DIR/<id>.manifest.json, so a test can compare downloads.

Apps: by default one entry per release (id = app, name = app, version, release_id, signed as given
by --signed). --apps-file replaces the list with a JSON array of AppEntry objects. /api/version
answers the version of the app's last release (or of the apps list entry), 404 otherwise.

Tokens: each --invite CODE is a single-use code; --any-invite accepts any code. Redeeming gives the
token "tok-<code>", the expiry --expires-at (default "2027-01-01T00:00:00Z") and the device id of the
request. --token T adds a token that is accepted without a redemption. Manifest and chunk requests
without a known token get 401. Seed registrations need `x-kevantor-admin` equal to --admin-key
(403 otherwise; without --admin-key every registration is refused). A registration replaces the
earlier one of the same device for that release. --seeds-file preloads a JSON object
{"<release>": [SeedNode, ...]}.

Scripts: a scripted entry overrides the reply of the next request to an endpoint; entries are used
in order, and when an endpoint's entries run out it behaves normally again. Endpoint names:
health, redeem, apps, version, manifest, seeds_get, seeds_post, chunk. An entry is an object:

    {"status": 429,                     status code (default 200)
     "reason": "Too Many Requests",     optional reason phrase on the status line
     "headers": [["retry-after","3"]],  extra headers, in order (duplicates allowed); values are
                                        written as latin-1, so "\\u0080" is the byte 0x80
     "body": "text",                    body text (UTF-8); or "body_b64": "..." for raw bytes;
                                        without either, a 2xx reply gets the normal body and any
                                        other status an empty one
     "pass": true,                      use the normal reply (with "delay" still applied)
     "delay": 0.5,                      seconds to wait before the status line
     "body_delay": 2.0,                 seconds to wait after the headers, before the body
     "close": true,                     close the connection after this reply ("Connection: close")
     "truncate": 100,                   send only the first 100 bytes of the body (the length
                                        announced stays the whole body's), then close
     "drop": true,                      close it after this reply without announcing it (as an
                                        idle time-out would), so a kept-alive client finds it dead;
                                        "drop": "before" closes it once the request is read, before
                                        any reply byte (the time-out striking just as a request on
                                        the kept-alive connection arrives); its record has status null
     "length": 1000000000000,           announce this Content-Length instead of the body's own
     "stream": 100000000,               send this many filler bytes as the body instead (written
                                        64 KiB at a time until the client goes away, for at most
                                        60 s); announced as its Content-Length unless "length" or
                                        "chunked" says otherwise
     "chunked": true,                   send the body with "Transfer-Encoding: chunked", in chunks
                                        of 64 KiB, and no Content-Length
     "chunk_line": "100000000",         with "chunked": the chunk-size line of one chunk that
                                        carries the whole body (here 4 GiB announced)
     "repeat": 3}                       use the entry that many times (default 1)

--script-file FILE loads the same object as POST /__script at start.

Request records
---------------

Every request (control endpoints excepted) is appended to the in-memory list and, with --log, as
one JSON line to FILE: {"seq": n, "time": monotonic seconds, "conn": connection number, "method",
"path" (without the query), "query", "target" (raw request target), "headers": [[name, value], ...]
(values decoded as latin-1, i.e. one character per byte), "body" (UTF-8 text, invalid bytes
replaced), "body_b64", "endpoint" (the endpoint name as used by scripts, null for an unknown
path), "sni" (the TLS server name the client sent, null without TLS or SNI), "status" (the status
answered)}.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import random
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

ENDPOINTS = ("health", "redeem", "apps", "version", "manifest", "seeds_get", "seeds_post", "chunk")


# ----- releases -------------------------------------------------------------------------------


class Release:
    def __init__(self, release_id, app, version, data, chunk_size, watermark=None):
        self.release_id = release_id
        self.app = app
        self.version = version
        self.data = data
        self.chunk_size = max(1, chunk_size)
        self.watermark = watermark
        self.chunks = [data[i:i + self.chunk_size] for i in range(0, len(data), self.chunk_size)]

    def manifest(self):
        return {
            "release_id": self.release_id,
            "app": self.app,
            "version": self.version,
            "total_size": len(self.data),
            "chunk_size": self.chunk_size,
            "chunks": [{"index": i, "size": len(c), "sha256": hashlib.sha256(c).hexdigest()}
                       for i, c in enumerate(self.chunks)],
            "bundle_sha256": hashlib.sha256(self.data).hexdigest(),
            "cert": None,
            "signature": None,
        }


def parse_spec(text):
    """ "ID=PATH,k=v,..." or "ID,k=v,..." -> (first, {k: v})"""
    parts = text.split(",")
    opts = {}
    for p in parts[1:]:
        k, _, v = p.partition("=")
        opts[k.strip()] = v
    return parts[0], opts


def generated_bytes(seed, size):
    rng = random.Random(seed)
    return rng.randbytes(size)


# ----- server state ---------------------------------------------------------------------------


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.releases = {}
        self.apps = None
        self.signed = args.signed
        self.invites = {c: False for c in args.invite}  # code -> used
        self.any_invite = args.any_invite
        self.tokens = {t: None for t in args.token}     # token -> device id (None: any)
        self.expires_at = args.expires_at
        self.admin_key = args.admin_key
        self.seeds = {}                                  # release -> list of seed dicts
        self.scripts = {e: [] for e in ENDPOINTS}
        self.requests = []
        self.log_path = args.log
        self.conn_counter = 0

        for spec in args.release_file:
            rid, opts = parse_spec(spec)
            rid, _, path = rid.partition("=")
            with open(path, "rb") as f:
                data = f.read()
            self.add_release(rid, opts, data)
        for spec in args.gen_release:
            rid, opts = parse_spec(spec)
            size = int(opts.get("size", "200000"))
            data = generated_bytes(opts.get("seed", rid), size)
            self.add_release(rid, opts, data)
        if args.apps_file:
            with open(args.apps_file, encoding="utf-8") as f:
                self.apps = json.load(f)
        if args.seeds_file:
            with open(args.seeds_file, encoding="utf-8") as f:
                self.seeds = json.load(f)
        if args.script_file:
            with open(args.script_file, encoding="utf-8") as f:
                self.add_scripts(json.load(f))
        if args.export_dir:
            os.makedirs(args.export_dir, exist_ok=True)
            for r in self.releases.values():
                with open(os.path.join(args.export_dir, r.release_id + ".bin"), "wb") as f:
                    f.write(r.data)
                with open(os.path.join(args.export_dir, r.release_id + ".manifest.json"), "w",
                          encoding="utf-8") as f:
                    json.dump(r.manifest(), f, ensure_ascii=False)

    def add_release(self, rid, opts, data):
        self.releases[rid] = Release(rid, opts.get("app", "app-" + rid), opts.get("version", "1.0.0"), data,
                                     int(opts.get("chunk_size", "65536")), opts.get("watermark"))

    def add_scripts(self, obj):
        with self.lock:
            for name, entries in obj.items():
                if name not in self.scripts:
                    raise ValueError("unknown endpoint " + name)
                for e in entries:
                    for _ in range(int(e.get("repeat", 1))):
                        self.scripts[name].append(e)

    def next_script(self, name):
        with self.lock:
            if self.scripts[name]:
                return self.scripts[name].pop(0)
        return None

    def app_list(self):
        if self.apps is not None:
            return self.apps
        return [{"id": r.app, "name": r.app, "version": r.version, "release_id": r.release_id,
                 "signed": self.signed} for r in self.releases.values()]

    def record(self, rec):
        with self.lock:
            rec["seq"] = len(self.requests)
            self.requests.append(rec)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(rec, ensure_ascii=False) + "\n")


# ----- request handling -----------------------------------------------------------------------


class Reply:
    def __init__(self, status=200, body=b"", headers=None, content_type="application/json"):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        self.content_type = content_type


def json_reply(obj, status=200):
    return Reply(status, json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))


def error_reply(status, message):
    return json_reply({"error": message}, status)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-tracker"
    sys_version = ""

    def setup(self):
        super().setup()
        st = self.server.state
        with st.lock:
            st.conn_counter += 1
            self.conn_id = st.conn_counter

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def handle_any(self, method):
        st = self.server.state
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, url.query

        if path.startswith("/__"):
            return self.control(method, path, body)

        endpoint, handler = self.route(method, path, query, body)
        rec = {
            "time": time.monotonic(), "conn": self.conn_id, "method": method, "path": path, "query": query,
            "target": self.path, "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "body_b64": base64.b64encode(body).decode(),
            "endpoint": endpoint, "sni": getattr(self.request, "kv_sni", None),
        }

        script = st.next_script(endpoint) if endpoint else None
        delay = body_delay = 0.0
        close = drop = False
        truncate = None
        framing = {}
        if script is None or script.get("pass"):
            reply = handler()  # the normal reply, with its side effects (invites, registrations)
            if script is not None:
                reply.headers.extend(script.get("headers", []))
        else:
            status = int(script.get("status", 200))
            if "body" in script:
                reply = Reply(status, script["body"].encode("utf-8"))
            elif "body_b64" in script:
                reply = Reply(status, base64.b64decode(script["body_b64"]))
            elif 200 <= status <= 299:
                normal = handler()
                reply = Reply(status, normal.body, normal.headers, normal.content_type)
            else:
                reply = Reply(status, b"")
            reply.headers.extend(script.get("headers", []))
            reply.reason = script.get("reason")
        if script is not None:
            delay = float(script.get("delay", 0))
            body_delay = float(script.get("body_delay", 0))
            close = bool(script.get("close", False))
            drop = script.get("drop", False)
            truncate = script.get("truncate")
            framing = {k: script[k] for k in ("length", "stream", "chunked", "chunk_line") if k in script}
        if drop == "before":
            rec["status"] = None
            st.record(rec)
            self.close_connection = True
            return
        rec["status"] = reply.status
        st.record(rec)

        if delay:
            time.sleep(delay)
        if framing:
            self.send_framed(reply, framing, body_delay)
        else:
            self.send_reply(reply, body_delay, close, truncate)
        if drop or truncate is not None:
            self.close_connection = True

    def send_reply(self, reply, body_delay=0.0, close=False, truncate=None):
        reason = getattr(reply, "reason", None)
        if reason is None:
            reason = self.responses.get(reply.status, ("Unknown",))[0]
        head = ["HTTP/1.1 %d %s" % (reply.status, reason)]
        head.append("Content-Type: " + reply.content_type)
        head.append("Content-Length: %d" % len(reply.body))
        for k, v in reply.headers:
            head.append("%s: %s" % (k, v))
        if close:
            head.append("Connection: close")
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        try:
            self.wfile.write(data)
            self.wfile.flush()
            if body_delay:
                time.sleep(body_delay)
            self.wfile.write(reply.body if truncate is None else reply.body[:int(truncate)])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
            return
        if close:
            self.close_connection = True

    def send_framed(self, reply, framing, body_delay=0.0):
        """A reply with a lying length, a streamed filler body or chunked framing; the connection is
        closed afterwards."""
        stream = framing.get("stream")
        chunked = bool(framing.get("chunked"))
        head = ["HTTP/1.1 %d %s" % (reply.status, self.responses.get(reply.status, ("Unknown",))[0]),
                "Content-Type: " + reply.content_type]
        if chunked:
            head.append("Transfer-Encoding: chunked")
        else:
            length = framing.get("length", stream if stream is not None else len(reply.body))
            head.append("Content-Length: %d" % int(length))
        head += ["%s: %s" % (k, v) for k, v in reply.headers]
        head.append("Connection: close")
        self.close_connection = True
        piece = 65536

        def pieces():
            if stream is None:
                for i in range(0, len(reply.body), piece):
                    yield reply.body[i:i + piece]
                return
            filler = b"\xa5" * piece
            left, until = int(stream), time.monotonic() + 60
            while left > 0 and time.monotonic() < until:
                yield filler[:min(piece, left)]
                left -= piece

        try:
            self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            self.wfile.flush()
            if body_delay:
                time.sleep(body_delay)
            line = framing.get("chunk_line")
            if chunked and line is not None:
                self.wfile.write(("%s\r\n" % line).encode("latin-1"))
            for p in pieces():
                if chunked and line is None:
                    self.wfile.write(b"%x\r\n" % len(p) + p + b"\r\n")
                else:
                    self.wfile.write(p)
            if chunked:
                self.wfile.write(b"\r\n0\r\n\r\n" if line is not None else b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    # --- control endpoints ---

    def control(self, method, path, body):
        st = self.server.state
        if path == "/__requests":
            with st.lock:
                reply = json_reply(list(st.requests))
        elif path == "/__script" and method == "POST":
            try:
                st.add_scripts(json.loads(body or b"{}"))
                reply = json_reply({"ok": True})
            except (ValueError, TypeError) as e:
                reply = error_reply(400, str(e))
        elif path == "/__reset" and method == "POST":
            with st.lock:
                st.requests.clear()
                for e in ENDPOINTS:
                    st.scripts[e].clear()
            reply = json_reply({"ok": True})
        elif path == "/__state":
            with st.lock:
                reply = json_reply({
                    "releases": {k: r.manifest() for k, r in st.releases.items()},
                    "seeds": st.seeds, "tokens": st.tokens, "invites": st.invites,
                })
        else:
            reply = error_reply(404, "no such control endpoint")
        self.send_reply(reply)

    # --- the tracker API ---

    def token_device(self):
        """The device bound to the request's token; False when the token is unknown."""
        st = self.server.state
        raw = self.headers.get("x-kevantor-token")
        if raw is None:
            return False
        token = raw.encode("latin-1").decode("utf-8", "replace")
        with st.lock:
            if token not in st.tokens:
                return False
            return st.tokens[token]

    def route(self, method, path, query, body):
        """(endpoint name or None, a function that makes the normal reply)."""
        st = self.server.state
        q = urllib.parse.parse_qs(query, keep_blank_values=True)
        parts = [urllib.parse.unquote(p) for p in path.split("/")]
        # parts[0] is "" (the path starts with "/")
        if method == "GET" and path == "/api/health":
            return "health", lambda: json_reply({"ok": True})
        if method == "POST" and path == "/api/invite/redeem":
            return "redeem", lambda: self.redeem(body)
        if method == "GET" and path == "/api/apps":
            return "apps", lambda: json_reply({"apps": st.app_list()})
        if method == "GET" and path == "/api/version":
            return "version", lambda: self.version(q.get("app", [""])[0])
        if len(parts) == 5 and parts[1] == "api" and parts[2] == "download" and parts[4] == "manifest" \
                and method == "GET":
            return "manifest", lambda: self.manifest(parts[3])
        if len(parts) == 5 and parts[1] == "api" and parts[2] == "release" and parts[4] == "seeds":
            if method == "GET":
                return "seeds_get", lambda: self.seed_list(parts[3])
            if method == "POST":
                return "seeds_post", lambda: self.register(parts[3], body)
        if len(parts) == 6 and parts[1] == "api" and parts[2] == "release" and parts[4] == "chunk" \
                and method == "GET":
            return "chunk", lambda: self.chunk(parts[3], parts[5])
        return None, lambda: error_reply(404, "not found")

    def version(self, app):
        for a in reversed(self.server.state.app_list()):
            if a.get("id") == app:
                return json_reply({"current": a.get("version")})
        return error_reply(404, "unknown app")

    def manifest(self, rid):
        if self.token_device() is False:
            return error_reply(401, "invalid token")
        r = self.server.state.releases.get(rid)
        if r is None:
            return error_reply(404, "unknown release")
        reply = json_reply(r.manifest())
        if r.watermark is not None:
            reply.headers.append(("x-kevantor-watermark", r.watermark))
        return reply

    def seed_list(self, rid):
        st = self.server.state
        with st.lock:
            return json_reply(list(st.seeds.get(rid, [])))

    def chunk(self, rid, index_text):
        if self.token_device() is False:
            return error_reply(401, "invalid token")
        r = self.server.state.releases.get(rid)
        try:
            index = int(index_text)
        except ValueError:
            index = -1
        if r is None or not (0 <= index < len(r.chunks)):
            return error_reply(404, "unknown chunk")
        return Reply(200, r.chunks[index], content_type="application/octet-stream")

    def redeem(self, body):
        st = self.server.state
        try:
            req = json.loads(body)
            code, device = req["code"], req["device_id"]
        except (ValueError, KeyError, TypeError):
            return error_reply(400, "bad request")
        with st.lock:
            if code in st.invites:
                if st.invites[code]:
                    return error_reply(409, "invite already used")
                st.invites[code] = True
            elif not st.any_invite:
                return error_reply(404, "unknown invite")
            token = "tok-" + code
            st.tokens[token] = device
        return json_reply({"token": token, "expires_at": st.expires_at, "device_id": device})

    def register(self, rid, body):
        st = self.server.state
        key = self.headers.get("x-kevantor-admin")
        if st.admin_key is None or key is None or key.encode("latin-1") != st.admin_key.encode("utf-8"):
            return error_reply(403, "admin key required")
        try:
            req = json.loads(body)
            seed = {"device_id": req["device_id"], "release_id": rid, "chunks": req["chunks"],
                    "peer_id": req["peer_id"], "addrs": req["addrs"]}
        except (ValueError, KeyError, TypeError):
            return error_reply(400, "bad request")
        with st.lock:
            lst = [s for s in st.seeds.get(rid, []) if s.get("device_id") != seed["device_id"]
                   or s.get("peer_id") != seed["peer_id"]]
            lst.append(seed)
            st.seeds[rid] = lst
        return json_reply({"ok": True})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, tls_ctx):
        self.state = state
        self.tls_ctx = tls_ctx
        family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.address_family = family
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a stalled client blocks nobody.
        if self.tls_ctx is not None:
            request.settimeout(10)
            try:
                request = self.tls_ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            request.settimeout(None)
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):  # failed handshakes are expected in tests
        pass


# ----- test CA ---------------------------------------------------------------------------------


def make_test_ca(directory, names=("DNS:localhost", "IP:127.0.0.1", "IP:::1")):
    """Writes ca.pem/ca.key and server.pem/server.key into directory; the server certificate names
    `names` as its subjectAltName entries (default localhost, 127.0.0.1 and ::1)."""
    os.makedirs(directory, exist_ok=True)
    j = lambda name: os.path.join(directory, name)  # noqa: E731

    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=fake tracker test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", j("ca.key"), "-out", j("ca.pem"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", j("server.key"),
        "-out", j("server.csr"))
    with open(j("server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(names) + "\n")
    run("openssl", "x509", "-req", "-in", j("server.csr"), "-CA", j("ca.pem"), "-CAkey", j("ca.key"),
        "-CAcreateserial", "-days", "3650", "-extfile", j("server.ext"), "-out", j("server.pem"))
    return j("ca.pem"), j("server.pem"), j("server.key")


# ----- main ------------------------------------------------------------------------------------


def main(argv):
    if argv and argv[0] == "make-test-ca":
        if len(argv) < 2:
            print("usage: fake_tracker.py make-test-ca DIR [SAN ...]", file=sys.stderr)
            return 2
        if len(argv) > 2:
            make_test_ca(argv[1], argv[2:])
        else:
            make_test_ca(argv[1])
        return 0

    p = argparse.ArgumentParser(description="fake store tracker for tests")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--release-file", action="append", default=[])
    p.add_argument("--gen-release", action="append", default=[])
    p.add_argument("--export-dir")
    p.add_argument("--apps-file")
    p.add_argument("--signed", action="store_true")
    p.add_argument("--invite", action="append", default=[])
    p.add_argument("--any-invite", action="store_true")
    p.add_argument("--token", action="append", default=[])
    p.add_argument("--expires-at", default="2027-01-01T00:00:00Z")
    p.add_argument("--admin-key")
    p.add_argument("--seeds-file")
    p.add_argument("--script-file")
    p.add_argument("--log")
    args = p.parse_args(argv)

    tls_ctx = None
    if args.tls_cert:
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_ctx.load_cert_chain(args.tls_cert, args.tls_key)

        def remember_sni(sock, name, _ctx):
            sock.kv_sni = name  # recorded with each request of the connection
        tls_ctx.sni_callback = remember_sni

    state = State(args)
    server = Server((args.host, args.port), state, tls_ctx)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    print("LISTENING %d" % port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
