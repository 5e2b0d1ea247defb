#!/usr/bin/env python3
"""Checks of the layer picture, read from the build itself.

platform-headers: no object of src/ depends on a header of ngtcp2, GnuTLS, GStreamer or GLib,
  directly or through another header. The compiler's own dependency records (the depfiles that
  ninja keeps, `ninja -t deps`) list every header a unit read, system headers included, so an
  include through a lib/ header or a third header is caught as well as a direct one.
include-roots: a target's objects reach the headers of the targets it links and nothing else; the
  lighter half of a split module cannot include the heavier half's headers, lib/ nothing of src/. Each case preprocesses
  one #include line with the exact flags of one of the module's objects.

Both refuse to pass vacuously: every src/ object the build knows must have a dependency record,
lib/'s QUIC and WebRTC objects must show the headers looked for, and each reachable header must
resolve with the same flags that refuse the unreachable ones.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

# Path components that mark a header of the platform libraries that only lib/ may use.
PLATFORM_DIRS = {"ngtcp2", "gnutls", "gstreamer-1.0", "glib-2.0"}

# lib/ objects known to include those headers: seen in their records, they show the records hold
# system headers at all.
WITNESSES = {
    "lib/libp2p/src/quic.cpp": {"ngtcp2", "gnutls"},
    "lib/rtc/src/peer_connection.cpp": {"gstreamer-1.0", "glib-2.0"},
}

# (an object of the module, headers its flags must reach, headers they must not reach).
ROOT_CASES = [
    ("src/core/error.cpp", ["core/error.hpp"], ["appdata/paths.hpp", "webrtc/signal.hpp"]),
    ("src/appdata/paths.cpp", ["appdata/paths.hpp", "appdata/chunk_cache.hpp"],
     ["appdata/identity.hpp", "libp2p/keys.hpp", "tracker/tracker.hpp"]),
    ("src/appdata/identity.cpp", ["appdata/identity.hpp", "appdata/paths.hpp"], ["p2p/node.hpp"]),
    ("src/p2p/chunk_protocol.cpp", ["p2p/chunk_protocol.hpp"],
     ["p2p/node.hpp", "appdata/chunk_cache.hpp", "libp2p/swarm.hpp"]),
    ("src/p2p/node.cpp", ["p2p/node.hpp", "p2p/chunk_protocol.hpp"], ["downloader/flow.hpp"]),
    ("src/tracker/tracker.cpp", ["tracker/tracker.hpp", "appdata/config.hpp"],
     ["appdata/identity.hpp", "p2p/node.hpp", "libp2p/keys.hpp", "store/store.hpp"]),
    ("src/webrtc/signal.cpp", ["webrtc/signal.hpp", "webrtc/data_msg.hpp"],
     ["webrtc/session.hpp", "webrtc/dc_handler.hpp", "appdata/chunk_cache.hpp", "rtc/webrtc.hpp"]),
    ("src/webrtc/session.cpp", ["webrtc/session.hpp", "webrtc/signal.hpp"], ["app/context.hpp"]),
    ("src/downloader/flow.cpp", ["downloader/flow.hpp", "p2p/node.hpp"], ["webrtc/session.hpp"]),
    # lib/ sees nothing of src/.
    ("lib/libp2p/src/quic.cpp", ["libp2p/swarm.hpp", "os_error/os_error.hpp"], ["core/error.hpp"]),
    ("lib/rtc/src/websocket.cpp", ["rtc/websocket.hpp", "http_status/status.hpp"],
     ["core/error.hpp", "libp2p/keys.hpp"]),
]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def compile_commands(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        return json.load(f)


def rel_source(entry, source_dir):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    return os.path.relpath(path, source_dir)


def command_argv(entry):
    return shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])


def object_of(entry):
    """The object the entry compiles, as ninja names it (relative to the build directory)."""
    if "output" in entry:
        return entry["output"]
    argv = command_argv(entry)
    for i, a in enumerate(argv[:-1]):
        if a == "-o":
            return argv[i + 1]
    return None


def ninja_deps(ninja, build_dir):
    """{object path as ninja names it: (status, [dependency paths])}"""
    out = subprocess.run([ninja, "-C", build_dir, "-t", "deps"], check=True, capture_output=True,
                         text=True).stdout
    records, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target, _, rest = line.partition(": #deps")
            current = (rest.rsplit("(", 1)[-1].rstrip(")") if "(" in rest else "", [])
            records[target] = current
        elif current is not None:
            current[1].append(line.strip())
    return records


def platform_dirs_of(path):
    return PLATFORM_DIRS.intersection(path.split("/"))


def check_platform_headers(args):
    entries = compile_commands(args.build_dir)
    records = ninja_deps(args.ninja, args.build_dir)
    checked, bad, witnessed = 0, [], {}
    for e in entries:
        src = rel_source(e, args.source_dir)
        obj = object_of(e)
        if obj is None:
            fail("compile_commands.json names no object for " + src)
        if src in WITNESSES:
            rec = records.get(obj)
            witnessed[src] = set().union(*(platform_dirs_of(d) for d in rec[1])) if rec else set()
        if not src.startswith("src/"):
            continue
        rec = records.get(obj)
        if rec is None or not rec[1]:
            fail(f"no dependency record for {obj} ({src}): build every target before this test")
        checked += 1
        for dep in rec[1]:
            if platform_dirs_of(dep):
                bad.append(f"{src} depends on {dep}")
    if checked == 0:
        fail("the build knows no object of src/")
    for src, wanted in WITNESSES.items():
        if not wanted <= witnessed.get(src, set()):
            fail(f"the dependency record of {src} shows {sorted(witnessed.get(src, set()))}, not "
                 f"{sorted(wanted)}: the records leave out headers and this check would see nothing")
    if bad:
        fail("src/ reaches headers that only lib/ may include:\n  " + "\n  ".join(bad))
    print(f"ok: {checked} objects of src/, none reaches {sorted(PLATFORM_DIRS)}")


def preprocess_argv(entry, source):
    """The object's compile command, preprocessing `source` only: no object, no depfile."""
    argv = command_argv(entry)
    if os.path.basename(argv[0]) == "ccache":
        argv = argv[1:]
    out, skip = [], 0
    for a in argv:
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
        elif a in ("-c", "-MD", "-MMD") or a == entry["file"]:
            pass
        else:
            out.append(a)
    return out + ["-E", "-o", os.devnull, source]


def reaches(entry, header):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write(f'#include "{header}"\n')
        name = f.name
    try:
        r = subprocess.run(preprocess_argv(entry, name), cwd=entry["directory"], capture_output=True,
                           text=True)
    finally:
        os.unlink(name)
    if r.returncode == 0:
        return True
    # GCC's and clang's words for a header that no include root holds.
    missing = (f"{header}: No such file or directory", f"'{header}' file not found")
    if any(m in r.stderr for m in missing):
        return False
    # The header was opened and something it includes failed: the header itself is reachable.
    if f"In file included from {name}:1" in r.stderr:
        return True
    fail(f"preprocessing #include \"{header}\" failed otherwise:\n{r.stderr}")


def check_include_roots(args):
    by_source = {rel_source(e, args.source_dir): e for e in compile_commands(args.build_dir)}
    problems = []
    for src, reachable, unreachable in ROOT_CASES:
        entry = by_source.get(src)
        if entry is None:
            fail(f"the build has no object for {src}")
        for h in reachable:
            if not reaches(entry, h):
                problems.append(f"{src} cannot include {h}, which its module links")
        for h in unreachable:
            if reaches(entry, h):
                problems.append(f"{src} can include {h}: its module does not link that header's module")
    if problems:
        fail("\n  ".join(["include roots:"] + problems))
    print(f"ok: {len(ROOT_CASES)} targets see exactly the headers of what they link")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("check", choices=["platform-headers", "include-roots"])
    p.add_argument("--build-dir", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--ninja", default="ninja")
    args = p.parse_args()
    args.source_dir = os.path.realpath(args.source_dir)
    if args.check == "platform-headers":
        check_platform_headers(args)
    else:
        check_include_roots(args)


if __name__ == "__main__":
    main()
