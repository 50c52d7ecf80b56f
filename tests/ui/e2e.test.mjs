// The road of one user action, end to end: the page in Chromium, served by a real KivaraEditor's
// loopback transport in kivara-page-host, whose KivaraProcessor renders in real time. What the
// processor sees is read from the tool's JSON lines; nothing of the plug-in is stood in for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { REPO, FONT_STYLESHEET, launchBrowser, blockOutside } from './harness.mjs';

const TOOL = process.env.KIVARA_PAGE_HOST || path.join(REPO, 'build', 'tools', 'kivara-page-host');
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

async function until(what, check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

// The tool: a processor, its editor and what a host sees of them.
class PageHost {
  static async start() {
    assert.ok(existsSync(TOOL), `kivara-page-host not built at ${TOOL}`);
    const host = new PageHost();
    host.child = spawn(TOOL, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    host.exited = new Promise(resolve => host.child.on('exit', code => resolve(code)));
    readline.createInterface({ input: host.child.stdout }).on('line', line => host.lines.push(JSON.parse(line)));
    const ready = await until('the tool to start', () => host.lines.find(l => l.event === 'ready'));
    host.lines.length = 0;
    host.url = ready.url;
    host.port = Number(new URL(ready.url).port);
    return host;
  }

  constructor() {
    this.lines = [];
  }

  send(command) {
    this.child.stdin.write(command + '\n');
  }

  // Every line seen so far, forgotten.
  take() {
    return this.lines.splice(0);
  }

  async waitForLine(match, timeoutMs) {
    return until(JSON.stringify(match), () => this.lines.find(l => Object.keys(match).every(k => l[k] === match[k])), timeoutMs);
  }

  async values() {
    this.lines = this.lines.filter(l => l.event !== 'values');
    this.send('values');
    const line = await this.waitForLine({ event: 'values' });
    this.lines.splice(this.lines.indexOf(line), 1);
    return line;
  }

  async quit() {
    this.send('quit');
    this.child.stdin.end();
    assert.equal(await this.exited, 0, 'the tool ends cleanly');
  }
}

// Counts what the page draws of its bell: its fill is the accent with more alpha after a knock.
function bellRecorderInit() {
  window.__bellLit = 0;
  const fill = CanvasRenderingContext2D.prototype.fill;
  CanvasRenderingContext2D.prototype.fill = function (...args) {
    const m = /^rgba\(92, 200, 238, ([\d.]+)\)$/.exec(String(this.fillStyle));
    if (m && Number(m[1]) > 0.085) window.__bellLit++;
    return fill.apply(this, args);
  };
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Opens the plug-in's page as the web view would and records what travels.
async function openPage(host, { bell = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 600, height: 660 } });
  const blocked = await blockOutside(context);
  const page = await context.newPage();
  const errors = [];
  const responses = [];
  const sent = [];
  page.on('pageerror', e => errors.push(String(e)));
  page.on('response', r => responses.push({ url: r.url(), status: r.status(), type: r.headers()['content-type'] }));
  page.on('request', r => { if (r.method() === 'POST') sent.push(JSON.parse(r.postData())); });
  if (bell) await page.addInitScript(bellRecorderInit);
  await page.goto(host.url, { waitUntil: 'load' });
  // The page is live once its bridge has delivered the first state.
  await page.evaluate(() => new Promise(resolve => {
    const handle = window.__JUCE__.backend.addEventListener('kv_state', () => {
      window.__JUCE__.backend.removeEventListener(handle);
      resolve();
    });
  }));
  const s = { context, page, blocked, errors, responses, sent };
  s.close = async () => {
    await context.close();
    assert.deepEqual(blocked, [FONT_STYLESHEET], 'outside requests');
    assert.deepEqual(errors, [], 'page errors');
  };
  return s;
}

function request(port, { method = 'GET', target, host }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: host ? { Host: host } : {} }, res => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

const knob = (page, name) => page.getByRole('slider', { name, exact: true });
const valueOf = async (page, name) => Number(await knob(page, name).getAttribute('aria-valuenow'));
const summary = lines => lines.map(l => [l.event, l.id]);

test('the page loads its six files from the plug-in; the token and the exact Host are required', async () => {
  const host = await PageHost.start();
  const s = await openPage(host);

  const files = {};
  for (const r of s.responses) {
    if (!r.url.startsWith(host.url) || r.url.includes('__kivara__')) continue;
    assert.equal(r.status, 200, r.url);
    files[r.url.slice(host.url.length)] = r.type;
  }
  assert.deepEqual(files, {
    '': 'text/html',
    'skin/tokens.css': 'text/css',
    'skin/components.css': 'text/css',
    'skin/knob.js': 'text/javascript',
    'skin/canvas.js': 'text/javascript',
    'brand/hanko.png': 'image/png',
  });
  const seals = await s.page.locator('img').evaluateAll(imgs => imgs.map(i => i.naturalWidth));
  assert.deepEqual(seals, [256, 256]);

  const root = new URL(host.url).pathname;
  const token = root.slice(1, -1);
  const wrong = (token[0] === 'a' ? 'b' : 'a') + token.slice(1);
  const cases = [
    { target: '/', status: 404 },
    { target: '/skin/knob.js', status: 404 },
    { target: `/${wrong}/`, status: 404 },
    { target: root, host: `localhost:${host.port}`, status: 403 },
    { target: root, host: `kivara.example:${host.port}`, status: 403 },
    { target: root, host: '127.0.0.1', status: 403 },
    { target: root + 'skin/knob.js', status: 200 },
  ];
  for (const c of cases) {
    assert.equal(await request(host.port, c), c.status, JSON.stringify(c));
  }

  await s.close();
  assert.deepEqual(host.take(), [], 'loading changed no parameter');
  await host.quit();
});

test('dragging Speed: one gesture around one change per move, ending at the value the page shows', async () => {
  const host = await PageHost.start();
  const s = await openPage(host);
  const { page } = s;
  await page.evaluate(() => {
    window.__moves = 0;
    document.querySelector('[aria-label="Speed"]').addEventListener('pointermove', e => { if (e.buttons) window.__moves++; });
  });
  host.take();

  const box = await knob(page, 'Speed').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 12; i++) {
    await page.mouse.move(x, y - 5 * i);
  }
  await page.mouse.up();
  await host.waitForLine({ event: 'end', id: 'speed' });

  const moves = await page.evaluate(() => window.__moves);
  const sets = s.sent.filter(m => m.eventId === 'kv_set' && m.payload.id === 'speed');
  const lines = host.take();
  assert.ok(moves >= 6, `pointer moves: ${moves}`);
  assert.equal(sets.length, moves, 'the page sends one kv_set per move');
  assert.deepEqual(summary(lines), [['begin', 'speed'], ...sets.map(() => ['change', 'speed']), ['end', 'speed']]);
  // the processor holds each value as a float
  lines.slice(1, -1).forEach((l, i) => assert.ok(Math.abs(l.value - sets[i].payload.value) < 1e-4, `${l.value} ${sets[i].payload.value}`));

  // Past the page's own hold-off the shown value is the processor's again; a busy machine may
  // take longer than the hold-off to deliver the next state.
  const { params } = await host.values();
  const shown = await until('the page to show the processor\'s speed', async () => {
    const value = await valueOf(page, 'Speed');
    return Math.abs(params.speed - value) < 1e-4 ? value : null;
  });
  assert.ok(shown > 4, `the knob moved up: ${shown}`);
  assert.ok(Math.abs(params.speed - shown) < 1e-4, `processor ${params.speed}, page ${shown}`);
  assert.ok(Math.abs(shown - sets.at(-1).payload.value) < 1e-4, `last sent ${sets.at(-1).payload.value}`);

  await s.close();
  await host.quit();
});

test('each button and the Space choice change exactly their parameter, inside a gesture of their own', async () => {
  const host = await PageHost.start();
  const s = await openPage(host);
  const { page } = s;
  await page.locator('#advanced').click(); // shows the mixer, sends nothing
  await sleep(100);
  assert.deepEqual(host.take(), []);

  const cases = [
    { label: 'Wind', act: () => page.locator('#power').click(), id: 'on', value: 0 },
    { label: 'Fūrin', act: () => page.locator('#furin').click(), id: 'furin', value: 1 },
    { label: 'mixer switch', act: () => page.locator('#mixer .strip:nth-child(2) .led').click(), id: 'air', value: 0 },
    { label: 'Cardioid', act: () => page.locator('#cardioid').click(), id: 'listener', value: 1 },
    { label: 'Head', act: () => page.locator('#head').click(), id: 'listener', value: 0 },
    { label: 'Space', act: () => page.locator('#space').selectOption('2'), id: 'space', value: 2 },
  ];
  for (const c of cases) {
    await c.act();
    await host.waitForLine({ event: 'end', id: c.id });
    await sleep(50);
    const lines = host.take();
    assert.deepEqual(summary(lines), [['begin', c.id], ['change', c.id], ['end', c.id]], c.label);
    assert.equal(lines[1].value, c.value, c.label);
    assert.equal((await host.values()).params[c.id], c.value, c.label);
  }

  await s.close();
  await host.quit();
});

test('kv_state keeps coming and the controls follow the processor, automation included', async () => {
  const host = await PageHost.start();
  for (const command of ['set speed 9.5', 'set furin 1', 'set space 1', 'set direction -45']) host.send(command);
  await host.waitForLine({ event: 'automation', id: 'direction' });

  const s = await openPage(host);
  const { page } = s;

  const counted = await page.evaluate(() => new Promise(resolve => {
    const got = [];
    window.__JUCE__.backend.addEventListener('kv_state', m => got.push(m));
    setTimeout(() => resolve({
      count: got.length,
      keys: Object.keys(got[0]),
      integerKnocks: got.every(m => Number.isInteger(m.knocks)),
      params: Object.keys(got[0].params).length,
    }), 2000);
  }));
  // The editor's timer runs every 16 ms (its own test pins the interval): 125 in 2 s on an idle
  // machine. A busy machine delivers fewer, never more, so only the ceiling is tight; the floor
  // shows that the state keeps coming rather than arriving once.
  assert.ok(counted.count >= 5 && counted.count <= 190, `kv_state in 2 s: ${counted.count}`);
  assert.deepEqual(counted.keys, ['params', 'gust', 'angles', 'lengths', 'twist', 'knocks', 'peak']);
  assert.equal(counted.params, 17);
  assert.ok(counted.integerKnocks);

  // The page is well past its first 400 ms: it shows what the processor holds.
  assert.equal(await valueOf(page, 'Speed'), 9.5);
  assert.equal(await valueOf(page, 'Direction'), -45);
  assert.equal(await page.locator('#furin').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#space').inputValue(), '1');

  // Automation while the page is open.
  host.send('set direction 30');
  host.send('set gusts 0.55');
  host.send('set listener 1');
  // the page shows the parameter's float value: gusts 0.55 arrives as 0.550000011920929
  const near = (a, b) => Math.abs(a - b) < 1e-6;
  await until('the page to show the automation', async () =>
    near(await valueOf(page, 'Direction'), 30) && near(await valueOf(page, 'Gusts'), 0.55)
    && (await page.locator('#cardioid').getAttribute('aria-pressed')) === 'true', 3000);
  assert.deepEqual(summary(host.take().filter(l => l.event !== 'automation')), [], 'the page echoed nothing back');

  await s.close();
  await host.quit();
});

test('with the chime on in a strong wind the knocks grow and the bell lights', async () => {
  const host = await PageHost.start();
  for (const command of ['set furin 1', 'set speed 20', 'set gusts 0.8']) host.send(command);
  await host.waitForLine({ event: 'automation', id: 'gusts' });

  const s = await openPage(host, { bell: true });
  const { page } = s;
  const knocks = () => page.evaluate(() => new Promise(resolve => {
    const handle = window.__JUCE__.backend.addEventListener('kv_state', m => {
      window.__JUCE__.backend.removeEventListener(handle);
      resolve(m.knocks);
    });
  }));
  const first = await knocks();
  await until('more knocks', async () => (await knocks()) > first, 10000);
  await until('the bell to light', () => page.evaluate(() => window.__bellLit > 0), 5000);
  assert.ok((await host.values()).knocks > first);

  await s.close();
  await host.quit();
});

test('closing the editor while a knob is held ends its gesture and the server', async () => {
  const host = await PageHost.start();
  const s = await openPage(host);
  const { page } = s;
  host.take();

  const box = await knob(page, 'Direction').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 20, { steps: 4 });
  await host.waitForLine({ event: 'begin', id: 'direction' });
  await until('a move', () => host.lines.some(l => l.event === 'change'));

  // Requests in flight while the editor goes: each is answered or refused, none takes the host down.
  const root = new URL(host.url).pathname;
  const burst = [];
  for (let i = 0; i < 40; i++) {
    burst.push(new Promise(resolve => {
      const req = http.request({ host: '127.0.0.1', port: host.port, method: i % 2 ? 'POST' : 'GET',
        path: root + (i % 2 ? '__kivara__/events' : 'brand/hanko.png') }, res => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
        res.on('error', () => resolve('reset'));
      });
      req.on('error', e => resolve(e.code));
      req.end(i % 2 ? '{"eventId":"kv_unheard","payload":{}}' : undefined);
    }));
    if (i === 20) host.send('destroy');
  }
  const outcomes = await Promise.all(burst);
  for (const o of outcomes) assert.ok([200, 204, 'ECONNREFUSED', 'ECONNRESET', 'EPIPE', 'reset'].includes(o), String(o));

  await host.waitForLine({ event: 'destroyed' });
  const lines = host.take();
  const end = lines.findIndex(l => l.event === 'end');
  assert.ok(end >= 0, 'the held gesture was ended');
  assert.equal(lines[end].id, 'direction');
  assert.equal(lines.filter(l => l.event === 'begin' || l.event === 'end').length, 2);
  assert.ok(end < lines.findIndex(l => l.event === 'destroyed'));

  const refused = await new Promise(resolve => {
    const socket = net.connect(host.port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve('connected'); });
    socket.on('error', e => resolve(e.code));
  });
  assert.equal(refused, 'ECONNREFUSED');

  await page.mouse.up(); // the page's release finds nobody
  await sleep(100);
  assert.deepEqual(host.take(), []);
  assert.equal((await host.values()).editor, false);

  await s.context.close();
  assert.deepEqual(s.blocked, [FONT_STYLESHEET]);
  await host.quit();
});
