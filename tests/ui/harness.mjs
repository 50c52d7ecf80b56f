// Loopback-only browser harness for the page tests: a static server for plugin/ui,
// Chromium that resolves nothing but loopback, and a record of every outside request.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { inflateSync } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const UI_DIR = path.join(REPO, 'plugin', 'ui');

// The one outside request the page may try: the web font stylesheet (always blocked here).
export const FONT_STYLESHEET =
  'https://fonts.googleapis.com/css2?family=Montserrat:wght@400;500;600;700&display=swap';

// The wall time (Date.now()) of a paused page; its performance.now() starts at 0.
const PAUSED_WALL_TIME = 24 * 3600 * 1000;

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

export function isLoopback(url) {
  try {
    return LOOPBACK.has(new URL(url).hostname);
  } catch {
    return false;
  }
}

export function startServer() {
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const rel = urlPath === '/' ? 'index.html' : urlPath.slice(1);
    const file = path.resolve(UI_DIR, rel);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(UI_DIR + path.sep) || !type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise(resolve => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, base: `http://127.0.0.1:${server.address().port}/` });
    });
  });
}

// Aborts every request of the context that is not to loopback; returns the list of those tried.
export async function blockOutside(context) {
  const blocked = [];
  await context.route(url => !isLoopback(url.href), route => {
    blocked.push(route.request().url());
    return route.abort('blockedbyclient');
  });
  await context.routeWebSocket(url => !isLoopback(url.href), ws => {
    blocked.push(ws.url());
    return ws.close();
  });
  return blocked;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KIVARA_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // no quotes: there is no shell, quotes would become part of the rule and void it
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
    ],
  });
}

// Stand-in for the framework's page bridge: records what the page emits and lets the test
// deliver events to the listeners the page registered.
function bridgeInit() {
  const listeners = {};
  window.__kvSent = [];
  window.__kvDeliver = (name, payload) => {
    for (const fn of listeners[name] || []) fn(payload);
  };
  window.__JUCE__ = {
    backend: {
      emitEvent(name, payload) {
        window.__kvSent.push({ name, payload: JSON.parse(JSON.stringify(payload)) });
      },
      addEventListener(name, fn) {
        (listeners[name] = listeners[name] || []).push(fn);
        return [name, fn];
      },
    },
  };
}

// Records what the scene draws, per frame: every fill and stroke with its style and path.
function canvasRecorderInit() {
  const P = CanvasRenderingContext2D.prototype;
  let path = [];
  let frame = [];
  window.__kvFrames = [];
  const wrap = (name, before) => {
    const orig = P[name];
    P[name] = function (...args) {
      before.call(this, args);
      return orig.apply(this, args);
    };
  };
  window.__kvFrameCount = 0;
  // a frame starts with clearing the canvas and is complete when the callback returns
  wrap('clearRect', () => {
    frame = [];
    window.__kvFrameCount++;
    window.__kvFrames.push(frame);
    if (window.__kvFrames.length > 4) window.__kvFrames.shift();
  });
  wrap('beginPath', () => { path = []; });
  wrap('moveTo', ([x, y]) => { path.push({ op: 'M', x, y }); });
  wrap('lineTo', ([x, y]) => { path.push({ op: 'L', x, y }); });
  wrap('closePath', () => { path.push({ op: 'Z' }); });
  wrap('arc', ([x, y, r]) => { path.push({ op: 'arc', x, y, r }); });
  wrap('ellipse', ([x, y, rx, ry]) => { path.push({ op: 'ellipse', x, y, rx, ry }); });
  const record = op => function () {
    frame.push({
      op, path: path.slice(), style: op === 'fill' ? this.fillStyle : this.strokeStyle,
      alpha: this.globalAlpha, width: this.lineWidth, blur: this.shadowBlur, cap: this.lineCap,
    });
  };
  wrap('fill', function () { record('fill').call(this); });
  wrap('stroke', function () { record('stroke').call(this); });
  wrap('fillText', function ([text, x, y]) {
    frame.push({ op: 'text', text, x, y, font: this.font, style: this.fillStyle, align: this.textAlign, baseline: this.textBaseline });
  });
}

// Math.random as a test wants it: one constant for every draw, or a fixed sequence (xorshift32)
// that two pages share.
function randomInit(r) {
  if (typeof r === 'number') {
    Math.random = () => r;
    return;
  }
  let x = r.seed >>> 0 || 1;
  Math.random = () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}

// window.open never leaves the page in tests: calls are recorded instead.
function openRecorderInit() {
  window.__kvOpened = [];
  window.open = (...args) => { window.__kvOpened.push(args); return null; };
}

export class Suite {
  async start() {
    const { server, base } = await startServer();
    this.server = server;
    this.base = base;
    this.browser = await launchBrowser();
  }

  async stop() {
    await this.browser?.close();
    await new Promise(resolve => this.server ? this.server.close(resolve) : resolve());
  }

  // Opens the page in a fresh context. Options: bridge, hash, clock (a fake clock, paused before
  // the page loads; step it with tick), recordCanvas, viewport, reducedMotion, deviceScaleFactor,
  // style (extra CSS for the test), random (a number every Math.random() returns, or { seed }),
  // init (a function run in the page before its scripts).
  async open(opts = {}) {
    const context = await this.browser.newContext({
      viewport: opts.viewport || { width: 600, height: 660 },
      deviceScaleFactor: opts.deviceScaleFactor || 1,
      reducedMotion: opts.reducedMotion || 'no-preference',
    });
    const blocked = await blockOutside(context);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', e => errors.push(String(e)));
    await page.addInitScript(openRecorderInit);
    if (opts.bridge) await page.addInitScript(bridgeInit);
    if (opts.recordCanvas) await page.addInitScript(canvasRecorderInit);
    if (opts.random !== undefined) await page.addInitScript(randomInit, opts.random);
    if (opts.init) await page.addInitScript(opts.init);
    if (opts.style) await page.addInitScript(css => {
      document.addEventListener('DOMContentLoaded', () => {
        const s = document.createElement('style');
        s.textContent = css;
        document.head.append(s);
      });
    }, opts.style);
    if (opts.clock) {
      // Paused before the page exists, so the page's own performance.now() starts at exactly 0
      // and moves only with tick. No install first: its time would be replayed into the page
      // together with the real time that passed until the pause, and the pause would fail
      // ("Cannot fast-forward to the past") once the blank page's running clock had overtaken
      // its target. The blank page's clock starts at 0 here, so a target a day ahead is never
      // in its past.
      await page.clock.pauseAt(PAUSED_WALL_TIME);
    }
    await page.goto(this.base + (opts.hash ? '#' + opts.hash : ''), { waitUntil: 'load' });
    return new Session(context, page, blocked, errors);
  }
}

export class Session {
  constructor(context, page, blocked, errors) {
    Object.assign(this, { context, page, blocked, errors });
  }

  // Steps the fake clock: timers, animation frames and performance.now() together.
  async tick(ms) {
    await this.page.clock.runFor(ms);
  }

  // Jumps the fake clock: every due timer and animation frame runs once, at the end.
  async fastForward(ms) {
    await this.page.clock.fastForward(ms);
  }

  async now() {
    return this.page.evaluate(() => performance.now());
  }

  // Runs the clock until the page is at least ms old by its own performance.now().
  async tickUntil(ms) {
    const now = await this.now();
    if (now < ms) await this.tick(Math.ceil(ms - now));
  }

  // Events the page emitted through the stand-in bridge, and forget them.
  async takeSent() {
    return this.page.evaluate(() => window.__kvSent.splice(0));
  }

  async deliver(name, payload) {
    await this.page.evaluate(([n, p]) => window.__kvDeliver(n, p), [name, payload]);
  }

  // The draw record of the last frame drawn.
  async lastFrame() {
    return this.page.evaluate(() => window.__kvFrames[window.__kvFrames.length - 1]);
  }

  // Animation frames drawn so far (with recordCanvas).
  async frameCount() {
    return this.page.evaluate(() => window.__kvFrameCount);
  }

  // Closes the context; the only outside request must have been the font stylesheet,
  // and the page must have thrown nothing but the errors a test provoked.
  async close(assert, { errors = [] } = {}) {
    await this.context.close();
    assert.deepEqual(this.blocked, [FONT_STYLESHEET], 'outside requests');
    assert.deepEqual(this.errors, errors, 'page errors');
  }
}

// A "kv_state" as the plug-in sends it, with overrides.
export function stateMessage({ params = {}, ...rest } = {}) {
  return {
    params: {
      on: 1, speed: 4, gusts: 0.30000001192092896, direction: 120, listener: 0, furin: 0, output: 18, space: 0,
      capsule: 1, capsuleLevel: 0, air: 1, airLevel: 0, leaves: 1, leavesLevel: 0, wires: 1, wiresLevel: 0,
      furinLevel: 0, ...params,
    },
    gust: 0, angles: [0, 0, 0, 0, 0], lengths: [0.03, 0.05, 0.04, 0.15, 0.15], twist: 0, knocks: 0, peak: 0,
    ...rest,
  };
}

// Reads a PNG as the browser's screenshots write it (8 bits per channel, RGB or RGBA, not
// interlaced): pixel(x, y) gives [r, g, b].
export function readPng(buf) {
  assert(buf.readUInt32BE(0) === 0x89504e47, 'a PNG');
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert(data[8] === 8 && (data[9] === 2 || data[9] === 6) && data[12] === 0, 'an 8-bit RGB(A) PNG without interlacing');
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? px[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const pred = [0, a, b, (a + b) >> 1, paeth][filter];
      px[y * stride + i] = (line[i] + pred) & 255;
    }
  }
  return { width, height, pixel: (x, y) => [...px.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}
