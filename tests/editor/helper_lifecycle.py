#!/usr/bin/env python3
"""The real view helper, kivara-webview, driven as the editor drives it, over its channel, under
Xvfb: it embeds its plug in windows of this test's own (plain X calls through ctypes), serves it a
page that reports document.visibilityState and echoes emitted events back, and checks that

- with a session bus that accepts connections and never answers (a hung desktop session), and an
  accessibility bus that does the same, its check passes and its page loads, and neither it nor
  anything it starts ever connects to either bus;
- a right-click in the page shows no menu: no window of the helper's appears, and it holds no
  grab of the pointer as a menu would;
- a link with `download` that the user clicks, and a resource of a type WebKit cannot show,
  save nothing: no file in the home folder (a temporary one) holds what was served, or is named
  after it (GStreamer's own registry cache may appear there: it is printed, not a download);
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
import threading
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

# ---------------------------------------------------------------- a home, and buses that never answer
work = tempfile.mkdtemp()
home = os.path.join(work, "home")
os.mkdir(home)
os.environ["HOME"] = home
for variable in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_DOWNLOAD_DIR"):
    os.environ.pop(variable, None)

bus_path = os.path.join(work, "bus")
bus = socket.socket(socket.AF_UNIX)
bus.bind(bus_path)
bus.listen(64)
bus_connections = []


def accept_and_never_answer():
    while True:
        try:
            connection, _ = bus.accept()
        except OSError:
            return
        bus_connections.append(connection)


threading.Thread(target=accept_and_never_answer, daemon=True).start()
hung_bus = "unix:path=" + bus_path
os.environ["DBUS_SESSION_BUS_ADDRESS"] = hung_bus
os.environ["AT_SPI_BUS_ADDRESS"] = hung_bus


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(where, name), folder)
                  for where, folders, names in os.walk(folder) for name in names)


def holds_download(path):
    """Whether a file is, or is the beginning of, one of the resources a download would save."""
    if "linked" in path or "unshowable" in path:
        return True
    try:
        with open(os.path.join(home, path), "rb") as saved:
            content = saved.read(1 << 20)
    except OSError:
        return False
    return b"kivara linked" in content or b"kivara unshowable" in content


# ---------------------------------------------------------------- an X server of our own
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
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                       ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    x11.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]

    class XWindowAttributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                    ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                    ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]

    xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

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
      addEventListener('contextmenu', () => backend.emitEvent('contextmenu', 1));
      backend.addEventListener('echo', payload => backend.emitEvent('echoed', payload));
      backend.addEventListener('download', () => {
        const link = document.createElement('a');
        link.href = 'kivara://page/linked.bin';
        link.download = 'linked.bin';
        link.textContent = 'download';
        link.style = 'position:fixed;left:0;top:0;width:100%;height:100%;display:block';
        document.body.appendChild(link);
        const frame = document.createElement('iframe');
        frame.src = 'kivara://page/unshowable.bin';
        document.body.appendChild(frame);
        backend.emitEvent('download', 'asked');
      });
    })();
    """
    # What the test serves besides the page: neither may end up on disk.
    DOWNLOADS = {b"/linked.bin": (b"application/octet-stream", b"\x00kivara linked\n" * 512),
                 b"/unshowable.bin": (b"application/x-kivara-unshowable", b"\x00kivara unshowable\n" * 512)}

    class Helper:
        def __init__(self, *options):
            self.channel, theirs = socket.socketpair()
            self.process = subprocess.Popen([HELPER, *options, str(os.getpid())], pass_fds=[3], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
            started.insert(0, self.process)
            theirs.close()
            self.buffer = b""
            self.requested = []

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
                    self.requested.append(fields[1])
                    mime, body = (b"text/html", PAGE) if fields[1] == b"/" else DOWNLOADS.get(fields[1], (None, b""))
                    self.send(RESOURCE, fields[0], b"0" if mime is None else b"1", mime or b"", body)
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

    def xembed_info(window):
        """The window's _XEMBED_INFO as (version, flags), or None."""
        atom = x11.XInternAtom(x, b"_XEMBED_INFO", 0)
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if x11.XGetWindowProperty(x, window, atom, 0, 2, 0, atom, ctypes.byref(kind), ctypes.byref(fmt),
                                  ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0:
            return None
        try:
            if kind.value != atom or fmt.value != 32 or count.value < 2:
                return None
            values = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
            return values[0], values[1]
        finally:
            if data:
                x11.XFree(data)

    def show_page():
        """A helper whose page is loaded in a window of ours: top > holder > the plug."""
        helper = Helper()
        first = helper.message(30)
        if first is None or first[0] != READY:
            fail(f"the helper did not say ready: {first!r}")
        plug = int(first[1][0])
        # The embedder reads the plug's XEmbed state as soon as it hears of the plug: by then it
        # must be on the server, saying the plug wants to be mapped.
        info = xembed_info(plug)
        if info is None or not info[1] & 1:
            fail(f"when the helper said ready, its plug's XEmbed state was {info!r}, not mapped")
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

    def mapped_override_redirect_windows():
        """The root's children that are mapped and placed by their client, as menus are."""
        root_return, parent_return = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x11.XSync(x, 0)
        if not x11.XQueryTree(x, root, ctypes.byref(root_return), ctypes.byref(parent_return),
                              ctypes.byref(children), ctypes.byref(count)):
            fail("cannot list the root window's children")
        found = set()
        for i in range(count.value):
            attributes = XWindowAttributes()
            if x11.XGetWindowAttributes(x, children[i], ctypes.byref(attributes)) and \
                    attributes.map_state != 0 and attributes.override_redirect:
                found.add(children[i])
        if children:
            x11.XFree(children)
        return found

    def pointer_is_grabbed():
        """Whether another client holds the pointer, as an open menu does."""
        result = x11.XGrabPointer(x, root, 0, 0, 1, 1, 0, 0, 0)  # GrabModeAsync, no cursor, CurrentTime
        x11.XUngrabPointer(x, 0)
        x11.XSync(x, 0)
        return result != 0  # GrabSuccess is 0; AlreadyGrabbed 1

    # ------------------------------------------------------------ the check, with buses that never answer
    # The AT-SPI bus is also found on the root window, where an accessibility service publishes it.
    x11.XChangeProperty(x, root, x11.XInternAtom(x, b"AT_SPI_BUS", 0), x11.XInternAtom(x, b"STRING", 0), 8, 0,
                        hung_bus.encode(), len(hung_bus))
    x11.XSync(x, 0)
    check = Helper("--check")
    try:
        status = check.process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("the check did not end within 60 s: it waits for the session bus")
    check.channel.close()
    if status != 0:
        fail(f"the check failed ({status})")
    print(f"{NAME}: the check passes with a session bus that never answers")

    # ------------------------------------------------------------ no context menu, no download
    helper, top, holder = show_page()
    if pointer_is_grabbed():
        fail("the pointer is grabbed before the right-click")
    menus_before = mapped_override_redirect_windows()
    xtst.XTestFakeMotionEvent(x, -1, 300, 200, 0)
    xtst.XTestFakeButtonEvent(x, 3, 1, 0)
    xtst.XTestFakeButtonEvent(x, 3, 0, 0)
    x11.XSync(x, 0)
    expect(helper, "right-click", ("contextmenu", 1))
    # The view has handled the click once what the page sent after it has come back.
    helper.send(EMIT, b"echo", b"3")
    expect(helper, "after the right-click", ("echoed", 3))
    if pointer_is_grabbed():
        fail("a right-click grabbed the pointer: a menu is open")
    new_windows = mapped_override_redirect_windows() - menus_before
    if new_windows:
        fail(f"a right-click opened windows {sorted(new_windows)}: a menu")
    print(f"{NAME}: a right-click shows no menu")

    # A link with `download` over the whole page, clicked as a user would, and a frame whose
    # resource WebKit cannot show.
    home_before = files_under(home)
    helper.send(EMIT, b"download", b"1")
    expect(helper, "downloads", ("download", "asked"))
    xtst.XTestFakeButtonEvent(x, 1, 1, 0)
    xtst.XTestFakeButtonEvent(x, 1, 0, 0)
    x11.XSync(x, 0)
    deadline = time.monotonic() + 30
    while b"/unshowable.bin" not in helper.requested and time.monotonic() < deadline:
        helper.send(EMIT, b"echo", b"4")
        if helper.page_event() != ("echoed", 4):
            fail("the page stopped answering after the downloads were asked for")
    if b"/unshowable.bin" not in helper.requested:
        fail(f"the view never asked for the resource it cannot show (asked for {helper.requested})")
    # Nothing to wait for when nothing happens: look at the home folder for a while.
    for _ in range(30):
        saved = [path for path in files_under(home) if path not in home_before and holds_download(path)]
        if saved:
            fail(f"a download saved {saved}")
        time.sleep(0.1)
    helper.send(EMIT, b"echo", b"5")
    expect(helper, "the page after the downloads", ("echoed", 5))
    others = [path for path in files_under(home) if path not in home_before]
    print(f"{NAME}: neither download saved anything (asked for: {[path.decode() for path in helper.requested]}; "
          f"other new files: {others or 'none'})")

    # ------------------------------------------------------------ hidden and shown by an ancestor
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

    if bus_connections:
        fail(f"{len(bus_connections)} connections reached the session or accessibility bus")
    print(f"{NAME}: nothing connected to the session or accessibility bus")
    print(f"{NAME}: 1 passed, 0 failed")
finally:
    end_started()
