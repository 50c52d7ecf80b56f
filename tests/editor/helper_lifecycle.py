#!/usr/bin/env python3
"""The real view helper, kivara-webview, driven as the editor drives it, over its channel, under
Xvfb: it embeds its plug in windows of this test's own (plain X calls through ctypes), serves it a
page that reports document.visibilityState and echoes emitted events back, and checks that

- the page is hidden while an ancestor of the plug is unmapped (as when a host hides the window
  that holds the editor and keeps the editor), and shown again when it is mapped;
- an event emitted while the page is hidden does not reach it;
- at the end of its channel, and on SIGTERM (the signal the host's death sends it), the helper
  ends, and every process it started (WebKit's) has ended and been reaped before it: none is
  left running, nor a zombie waiting for a reaper.

Usage: helper_lifecycle.py <kivara-webview> <bridge.js>
Runs in an empty network namespace (only loopback up), as the window tests do; exits 77 (skipped)
when Xvfb is missing or no such namespace can be had."""

import ctypes
import ctypes.util
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HELPER, BRIDGE = sys.argv[1], sys.argv[2]
NAME = "helper-lifecycle"


def skip(why):
    print(f"{NAME}: SKIPPED: {why}")
    sys.exit(77)


def fail(why):
    print(f"{NAME}: FAILED: {why}")
    sys.exit(1)


if not os.environ.get("KIVARA_HELPER_NETNS"):
    os.environ["KIVARA_HELPER_NETNS"] = "1"
    inner = 'ip link set lo up && exec "$0" "$@"'
    command = [sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    for unshare in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if (os.getuid() == 0 or "--user" in unshare) and subprocess.run(unshare + ["true"], capture_output=True).returncode == 0:
            os.execvp("unshare", unshare + ["sh", "-c", inner, *command])
    skip("no empty network namespace here")

if shutil.which("Xvfb") is None:
    skip("Xvfb is missing (tools/install-deps.sh installs it)")

# ---------------------------------------------------------------- an X server of our own
work = tempfile.mkdtemp()
display_file = os.path.join(work, "display")
with open(display_file, "w") as out:
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                            pass_fds=[3], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: os.dup2(out.fileno(), 3))
started = [xvfb]


def end_started():
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()
    shutil.rmtree(work, ignore_errors=True)


try:
    for _ in range(300):
        text = open(display_file).read().strip()
        if text or xvfb.poll() is not None:
            break
        time.sleep(0.1)
    if not text:
        fail("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + text

    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    for call in ("XMapWindow", "XUnmapWindow"):
        getattr(x11, call).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XReparentWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
    x11.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

    x = x11.XOpenDisplay(None)
    if not x:
        fail("cannot open the display")

    # ------------------------------------------------------------ the channel, as the editor speaks it
    def frame(kind, fields):
        body = bytes([kind]) + b"".join(struct.pack("<I", len(f)) + f for f in fields)
        return struct.pack("<I", len(body)) + body

    SCRIPT, NAVIGATE, EMIT, RESOURCE = 1, 2, 3, 4
    READY, REQUEST, EVENT, FAILED = 16, 17, 18, 19

    PAGE = b"<!doctype html><html><body style='margin:0;background:#0b1928'></body></html>"
    PROBE = b"""
    (function () {
      const backend = window.__JUCE__.backend;
      const report = () => backend.emitEvent('visibility', document.visibilityState);
      document.addEventListener('visibilitychange', report);
      addEventListener('load', report);
      backend.addEventListener('echo', payload => backend.emitEvent('echoed', payload));
    })();
    """

    class Helper:
        def __init__(self):
            self.channel, theirs = socket.socketpair()
            self.process = subprocess.Popen([HELPER, str(os.getpid())], pass_fds=[3], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
            started.insert(0, self.process)
            theirs.close()
            self.buffer = b""

        def send(self, kind, *fields):
            self.channel.sendall(frame(kind, list(fields)))

        def message(self, timeout):
            deadline = time.monotonic() + timeout
            while True:
                if len(self.buffer) >= 4:
                    size = struct.unpack("<I", self.buffer[:4])[0]
                    if len(self.buffer) >= 4 + size:
                        body, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
                        fields, at = [], 1
                        while at < len(body):
                            length = struct.unpack("<I", body[at:at + 4])[0]
                            fields.append(body[at + 4:at + 4 + length])
                            at += 4 + length
                        return body[0], fields
                ready, _, _ = select.select([self.channel], [], [], max(0.0, deadline - time.monotonic()))
                data = self.channel.recv(1 << 16) if ready else b""
                if not data:
                    return None
                self.buffer += data

        def page_event(self, timeout=20):
            """The next page event, answering the page's requests on the way; None when none comes."""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                message = self.message(deadline - time.monotonic())
                if message is None:
                    return None
                kind, fields = message
                if kind == REQUEST:
                    found = fields[1] == b"/"
                    self.send(RESOURCE, fields[0], b"1" if found else b"0", b"text/html" if found else b"", PAGE if found else b"")
                elif kind == EVENT:
                    event = json.loads(fields[0])
                    return event["eventId"], event["payload"]
                elif kind == FAILED:
                    fail(f"the helper failed: {fields[0]!r}")
            return None

        def children(self):
            found = []
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        stat = open(f"/proc/{entry}/stat").read()
                    except OSError:
                        continue
                    if int(stat[stat.rindex(")") + 2:].split()[1]) == self.process.pid:
                        found.append(int(entry))
            return found

    def gone(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    root = x11.XDefaultRootWindow(x)

    def show_page():
        """A helper whose page is loaded in a window of ours: top > holder > the plug."""
        helper = Helper()
        first = helper.message(30)
        if first is None or first[0] != READY:
            fail(f"the helper did not say ready: {first!r}")
        plug = int(first[1][0])
        top = x11.XCreateSimpleWindow(x, root, 0, 0, 600, 400, 0, 0, 0)
        holder = x11.XCreateSimpleWindow(x, top, 0, 0, 600, 400, 0, 0, 0)
        x11.XMapWindow(x, holder)
        x11.XMapWindow(x, top)
        helper.send(SCRIPT, open(BRIDGE, "rb").read() + PROBE)
        helper.send(NAVIGATE, b"kivara://page/")
        x11.XReparentWindow(x, plug, holder, 0, 0)
        x11.XResizeWindow(x, plug, 600, 400)
        x11.XMapWindow(x, plug)
        x11.XSync(x, 0)
        if helper.page_event() != ("visibility", "visible"):
            fail("the page did not load as visible")
        return helper, top, holder

    def expect(helper, what, wanted):
        got = helper.page_event()
        if got != wanted:
            fail(f"{what}: the page reported {got!r}, not {wanted!r}")
        print(f"{NAME}: {what}: {got[1]}")

    def expect_nothing_left(helper, children, how):
        if len(children) < 2:
            fail(f"WebKit's processes were not found among the helper's children: {children}")
        left = [pid for pid in children if not gone(pid)]
        if left:
            fail(f"{how}: the helper left {left} behind")
        print(f"{NAME}: {how}: ended, and none of its {len(children)} processes is left")

    # ------------------------------------------------------------ hidden and shown by an ancestor
    helper, top, holder = show_page()
    for window, label in ((top, "top window"), (holder, "holder")):
        x11.XUnmapWindow(x, window)
        x11.XSync(x, 0)
        expect(helper, f"{label} unmapped", ("visibility", "hidden"))
        helper.send(EMIT, b"echo", b"1")  # a hidden page gets no events
        x11.XMapWindow(x, window)
        x11.XSync(x, 0)
        expect(helper, f"{label} mapped again", ("visibility", "visible"))
        helper.send(EMIT, b"echo", b"2")
        expect(helper, "an event emitted while it is shown", ("echoed", 2))

    # ------------------------------------------------------------ the end at the end of the channel
    children = helper.children()
    helper.channel.close()
    status = helper.process.wait(timeout=30)
    if status != 0:
        fail(f"at the channel's end the helper ended with {status}")
    expect_nothing_left(helper, children, "channel closed")

    # ------------------------------------------------------------ the end on SIGTERM
    helper, top, holder = show_page()
    children = helper.children()
    helper.process.send_signal(signal.SIGTERM)
    status = helper.process.wait(timeout=30)
    if status != -signal.SIGTERM:
        fail(f"on SIGTERM the helper ended with {status}")
    expect_nothing_left(helper, children, "SIGTERM")
    helper.channel.close()

    print(f"{NAME}: 1 passed, 0 failed")
finally:
    end_started()
