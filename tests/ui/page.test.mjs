// The page: defaults, standalone mode with its pretend wind and location hash, and, with a
// stand-in bridge, the events every control sends and how "kv_state" is taken.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { Suite, REPO, stateMessage, readPng } from './harness.mjs';

const suite = new Suite();
before(() => suite.start());
after(() => suite.stop());

const SITE = 'https://tovelamika.com';
const set = (id, value) => ({ name: 'kv_set', payload: { id, value } });
const gesture = (id, on) => ({ name: 'kv_gesture', payload: { id, on } });
const led = n => `#mixer .strip:nth-child(${n}) .led`;
const slider = (page, name) => page.getByRole('slider', { name, exact: true });

async function attrs(page, selectors, name) {
  const out = {};
  for (const sel of Object.keys(selectors)) out[sel] = await page.locator(sel).getAttribute(name);
  return out;
}

test('loads with the defaults, its own files and no outside request but the font', async () => {
  const s = await suite.open({ clock: true });
  const { page } = s;
  await s.tick(50);
  const knobs = await page.locator('.kn').evaluateAll(els => els.map(e =>
    [e.getAttribute('aria-label'), Number(e.getAttribute('aria-valuenow')), e.getAttribute('aria-valuetext')]));
  // document order: the mixer (in the scene) comes before the main knobs
  assert.deepEqual(knobs, [
    ['Level', 0, '0.0 dB'], ['Level', 0, '0.0 dB'], ['Level', 0, '0.0 dB'], ['Level', 0, '0.0 dB'],
    ['Level', 0, '0.0 dB'], ['Level', 18, '+18.0 dB'],
    ['Speed', 4, '4.0 m/s'], ['Gusts', 0.3, '30 %'], ['Direction', 120, '120° R'],
  ]);
  assert.deepEqual(await attrs(page, {
    '#advanced': 0, '#power': 0, '#furin': 0, '#head': 0, '#cardioid': 0,
    [led(1)]: 0, [led(2)]: 0, [led(3)]: 0, [led(4)]: 0, [led(5)]: 0,
  }, 'aria-pressed'), {
    '#advanced': 'false', '#power': 'true', '#furin': 'false', '#head': 'true', '#cardioid': 'false',
    [led(1)]: 'true', [led(2)]: 'true', [led(3)]: 'true', [led(4)]: 'true', [led(5)]: 'false',
  });
  assert.equal(await page.locator('#space').inputValue(), '0');
  assert.equal(await page.locator('#adv').isVisible(), false);
  assert.equal(await page.locator('#about').isVisible(), false);
  const seals = await page.locator('img').evaluateAll(imgs => imgs.map(i => [i.naturalWidth, i.naturalHeight]));
  assert.deepEqual(seals, [[256, 256], [256, 256]]);
  const skin = await page.evaluate(() => Object.keys(window.TovelamikaSkin).sort());
  assert.deepEqual(skin, ['ARC_SPAN', 'ARC_START', 'FONT', 'TICK_FONT', 'arcPath', 'colors', 'fitCanvas', 'knob', 'polar']);
  await s.close(assert);
});

test('standalone: the location hash sets direction, speed, gusts, chime and the panel', async () => {
  const cases = [
    { hash: 'direction=90&speed=8&adv', want: { Direction: 90, Speed: 8, Gusts: 0.3 }, adv: true, furin: 'false' },
    { hash: 'dir=90', want: { Direction: 120, Speed: 4, Gusts: 0.3 }, adv: false, furin: 'false' },
    { hash: 'gusts=0.5&furin=1&speed=25', want: { Direction: 120, Speed: 25, Gusts: 0.5 }, adv: false, furin: 'true' },
    { hash: 'speed=fast', want: { Direction: 120, Speed: 4, Gusts: 0.3 }, adv: false, furin: 'false' },
  ];
  for (const c of cases) {
    const s = await suite.open({ hash: c.hash, clock: true });
    await s.tick(50);
    const got = {};
    for (const name of Object.keys(c.want)) got[name] = Number(await slider(s.page, name).getAttribute('aria-valuenow'));
    assert.deepEqual(got, c.want, c.hash);
    assert.equal(await s.page.locator('#adv').isVisible(), c.adv, c.hash);
    assert.equal(await s.page.locator('#advanced').getAttribute('aria-pressed'), String(c.adv), c.hash);
    assert.equal(await s.page.locator('#furin').getAttribute('aria-pressed'), c.furin, c.hash);
    await s.close(assert);
  }
});

test('standalone: the pretend wind drives the readout', async () => {
  const read = s => s.page.locator('#gust').textContent();

  const steady = await suite.open({ hash: 'speed=8&gusts=0', clock: true });
  assert.equal(await read(steady), '–');
  await steady.tick(100);
  assert.equal(await read(steady), '8.0 m/s');
  await steady.page.click('#power');
  await steady.tick(100);
  assert.equal(await read(steady), 'off');
  await steady.close(assert);

  // speed 4 with 30 % gusts swings between 4 x (1 - 0.45) and 4 x (1 + 0.45)
  const gusty = await suite.open({ clock: true });
  const seen = new Set();
  for (let i = 0; i < 40; i++) {
    await gusty.tick(250);
    const text = await read(gusty);
    const m = /^(\d+\.\d) m\/s$/.exec(text);
    assert.ok(m, text);
    const v = Number(m[1]);
    assert.ok(v >= 2.2 && v <= 5.8, text);
    seen.add(text);
  }
  assert.ok(seen.size >= 10, `readout barely moves: ${[...seen]}`);
  await gusty.close(assert);
});

test('standalone: the site link opens the maker\'s site in a new tab', async () => {
  const s = await suite.open({});
  const url = s.page.url();
  await s.page.click('#signature');
  await s.page.click('#site');
  assert.deepEqual(await s.page.evaluate(() => window.__kvOpened), [[SITE, '_blank', 'noopener']]);
  assert.equal(s.page.url(), url);
  await s.close(assert);
});

test('bridge: every control sends exactly its events', async () => {
  const s = await suite.open({ bridge: true, clock: true });
  const { page } = s;
  const url = page.url();
  const click = sel => () => page.click(sel);
  const visible = sel => page.locator(sel).isVisible();
  const steps = [
    { what: 'wind off', act: click('#power'), sent: [set('on', 0)], pressed: { '#power': 'false' } },
    { what: 'wind on', act: click('#power'), sent: [set('on', 1)], pressed: { '#power': 'true' } },
    { what: 'open panel', act: click('#advanced'), sent: [], pressed: { '#advanced': 'true' }, shown: { '#adv': true } },
    { what: 'header chime', act: click('#furin'), sent: [set('furin', 1)], pressed: { '#furin': 'true', [led(5)]: 'true' } },
    { what: 'mixer chime', act: click(led(5)), sent: [set('furin', 0)], pressed: { '#furin': 'false', [led(5)]: 'false' } },
    { what: 'capsule', act: click(led(1)), sent: [set('capsule', 0)], pressed: { [led(1)]: 'false' } },
    { what: 'air', act: click(led(2)), sent: [set('air', 0)], pressed: { [led(2)]: 'false' } },
    { what: 'leaves', act: click(led(3)), sent: [set('leaves', 0)], pressed: { [led(3)]: 'false' } },
    { what: 'wires', act: click(led(4)), sent: [set('wires', 0)], pressed: { [led(4)]: 'false' } },
    { what: 'wires back', act: click(led(4)), sent: [set('wires', 1)], pressed: { [led(4)]: 'true' } },
    { what: 'cardioid', act: click('#cardioid'), sent: [set('listener', 1)], pressed: { '#head': 'false', '#cardioid': 'true' } },
    { what: 'head', act: click('#head'), sent: [set('listener', 0)], pressed: { '#head': 'true', '#cardioid': 'false' } },
    { what: 'space', act: () => page.selectOption('#space', '2'), sent: [set('space', 2)] },
    { what: 'close panel', act: click('#advanced'), sent: [], pressed: { '#advanced': 'false' }, shown: { '#adv': false } },
    { what: 'about', act: click('#signature'), sent: [], shown: { '#about': true } },
    { what: 'click in dialog', act: click('#about p'), sent: [], shown: { '#about': true } },
    { what: 'click on veil', act: () => page.locator('#about').click({ position: { x: 4, y: 4 } }), sent: [], shown: { '#about': false } },
    { what: 'about again', act: click('#signature'), sent: [], shown: { '#about': true } },
    { what: 'site', act: click('#site'), sent: [{ name: 'kv_open_site', payload: {} }], shown: { '#about': true } },
    { what: 'close', act: click('#aboutClose'), sent: [], shown: { '#about': false } },
  ];
  for (const step of steps) {
    await step.act();
    await s.tick(32);
    assert.deepEqual(await s.takeSent(), step.sent, step.what);
    if (step.pressed) assert.deepEqual(await attrs(page, step.pressed, 'aria-pressed'), step.pressed, step.what);
    for (const [sel, want] of Object.entries(step.shown || {})) assert.equal(await visible(sel), want, step.what);
  }
  assert.equal(page.url(), url, 'the page never navigates');
  assert.deepEqual(await page.evaluate(() => window.__kvOpened), []);
  await s.close(assert);
});

test('bridge: a knob drag is one gesture; wheel, keys and double-click send values alone', async () => {
  const s = await suite.open({ bridge: true, clock: true });
  const { page } = s;
  const speed = slider(page, 'Speed');
  const box = await speed.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;

  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 17, { steps: 5 });
  await page.mouse.up();
  const drag = await s.takeSent();
  assert.deepEqual(drag[0], gesture('speed', true));
  assert.deepEqual(drag.at(-1), gesture('speed', false));
  const moves = drag.slice(1, -1);
  assert.equal(moves.length, 5, 'one kv_set per pointer move');
  assert.ok(moves.every(e => e.name === 'kv_set' && e.payload.id === 'speed'));
  assert.ok(Math.abs(moves.at(-1).payload.value - 6) < 1e-9, `drag ends at ${moves.at(-1).payload.value}`);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Speed');

  await page.mouse.wheel(0, -100);
  await s.tick(32);
  const wheel = await s.takeSent();
  assert.equal(wheel.length, 1);
  assert.equal(wheel[0].payload.id, 'speed');
  assert.ok(Math.abs(wheel[0].payload.value - 6.4) < 1e-9);

  await speed.press('ArrowDown');
  const key = await s.takeSent();
  assert.equal(key.length, 1);
  assert.ok(Math.abs(key[0].payload.value - 6) < 1e-9);

  // the double-click's own presses open and close gestures; its value goes out after, on its own
  await speed.dblclick();
  const dbl = await s.takeSent();
  assert.deepEqual(dbl, [gesture('speed', true), gesture('speed', false), gesture('speed', true),
    gesture('speed', false), set('speed', 4)]);

  const level = page.locator('#mixer .strip:nth-child(6) .kn');
  await page.click('#advanced');
  await level.press('Home');
  await level.press('End');
  await level.dblclick();
  const out = (await s.takeSent()).filter(e => e.name === 'kv_set');
  assert.deepEqual(out, [set('output', -24), set('output', 36), set('output', 18)]);
  await s.close(assert);
});

test('bridge: plug-in values wait 400 ms after load and after the page\'s own change', async () => {
  const s = await suite.open({ bridge: true, clock: true });
  const { page } = s;
  const speed = slider(page, 'Speed');
  const shown = async () => [Number(await speed.getAttribute('aria-valuenow')),
    await page.locator('#cardioid').getAttribute('aria-pressed')];
  const deliverAndPaint = async params => {
    await s.deliver('kv_state', stateMessage({ params }));
    await s.tick(16);
  };

  assert.equal(await s.now(), 0, 'the page starts at time 0 and waits for the test\'s clock');
  await deliverAndPaint({ speed: 9, listener: 1 });
  assert.deepEqual(await shown(), [4, 'false'], 'nothing taken in the first 400 ms');
  await s.tickUntil(400);
  await deliverAndPaint({ speed: 9, listener: 1 });
  assert.deepEqual(await shown(), [9, 'true']);

  await speed.press('ArrowUp');  // 9 -> 9.4, the page's own change
  await s.takeSent();
  const t0 = await s.now();
  for (const [at, want] of [[100, 9.4], [399, 9.4], [400, 9]]) {
    await s.tickUntil(t0 + at);
    await deliverAndPaint({ speed: 9, listener: 1 });
    assert.equal((await shown())[0], want, `at +${at} ms`);
  }
  await s.close(assert);
});

test('bridge: the focused Space select is never changed under the hand', async () => {
  const s = await suite.open({ bridge: true, clock: true });
  const { page } = s;
  await s.tickUntil(400);
  await page.locator('#space').focus();
  await s.deliver('kv_state', stateMessage({ params: { space: 2 } }));
  await s.tick(100);
  assert.equal(await page.locator('#space').inputValue(), '0');
  await page.locator('#head').focus();
  await s.tick(32);
  assert.equal(await page.locator('#space').inputValue(), '2');
  assert.deepEqual(await s.takeSent(), []);
  await s.close(assert);
});

// ---- state messages that are not as they should be ----

// Everything of the page a user sees but the canvas: the readout, the buttons, the select and the
// knobs' values.
function controls(page) {
  return page.evaluate(() => ({
    readout: document.getElementById('gust').textContent,
    pressed: [...document.querySelectorAll('[aria-pressed]')].map(b => b.getAttribute('aria-pressed')).join(' '),
    space: document.getElementById('space').value,
    knobs: [...document.querySelectorAll('.kn')].map(k => `${k.getAttribute('aria-valuenow')} ${k.getAttribute('aria-valuetext')}`),
  }));
}

// The last frame drawn, as a digest of everything recorded (cheaper to compare than the frame).
function frameDigest(page) {
  return page.evaluate(() => {
    const text = JSON.stringify(window.__kvFrames.at(-1));
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
    return `${window.__kvFrameCount}:${text.length}:${h}`;
  });
}

const VALID = stateMessage({
  params: { speed: 7.5, gusts: 0.45, direction: -60, listener: 1, furin: 1, space: 2, output: 6, capsule: 0, airLevel: -12.5 },
  gust: 5.5, angles: [0.2, -0.3, 0.4, 0.1, -0.25], twist: 0.6, knocks: 3,
});
const NEXT = stateMessage({ params: { on: 0, speed: 3, direction: 45, listener: 0, space: 1 }, gust: 0.04, twist: -0.2, knocks: 3 });

// Values that are not a finite number, as the framework's JSON or a broken sender gives them.
const BAD = [null, 'x', '5', 'NaN', NaN, Infinity, -Infinity, true, {}, [1]];
const without = (o, key) => { const c = { ...o }; delete c[key]; return c; };
const MALFORMED = [
  ['the whole message', [null, 'x', 42, [], [VALID]]],
  ['gust: null with the twist as it is', [{ gust: null, twist: VALID.twist }]],
  ['params', [null, 'x', [1, 2], 5, true].map(v => ({ ...VALID, params: v })).concat([without(VALID, 'params')])],
  ...Object.keys(VALID.params).map(id => [`params.${id}`,
    BAD.map(v => ({ ...VALID, params: { ...VALID.params, [id]: v } })).concat([{ ...VALID, params: without(VALID.params, id) }])]),
  ...['gust', 'knocks'].map(key => [key, BAD.map(v => ({ ...VALID, [key]: v })).concat([without(VALID, key)])]),
  ['twist', BAD.map(v => ({ ...VALID, twist: v }))],
  ['angles', [...[null, 'x', 5, {}].map(v => ({ ...VALID, angles: v })), without(VALID, 'angles'),
    ...BAD.map(v => ({ ...VALID, angles: [v, v, v, v, v] }))]],
  ...[0, 4].map(i => [`angles[${i}]`, BAD.map(v => ({ ...VALID, angles: VALID.angles.map((a, j) => (j === i ? v : a)) }))]),
  // as the bridge parses them: a number too large for a double becomes infinite
  // (each with the twist it had: a state without twist turns the card)
  ['JSON text', [`{"gust":1e999,"twist":${VALID.twist}}`, '{"twist":-1e999}',
    `{"angles":[1e999,${VALID.angles.slice(1)}],"twist":${VALID.twist}}`,
    `{"params":{"direction":1e999,"speed":-1e999},"twist":${VALID.twist}}`].map(json => ({ json }))],
];

test('kv_state: a malformed message changes nothing visible; the scene goes on and follows the next valid state', async () => {
  // Two pages with the same motes and the same clock; only the first gets the malformed messages.
  const open = () => suite.open({ bridge: true, clock: true, recordCanvas: true, random: { seed: 2024 } });
  const [a, b] = [await open(), await open()];
  const both = async fn => Promise.all([fn(a), fn(b)]);
  const deliverRaw = (s, m) => s.page.evaluate(text => window.__kvDeliver('kv_state', JSON.parse(text)), m);
  await both(s => s.tickUntil(400));
  await both(s => s.deliver('kv_state', VALID));
  await both(s => s.tick(16));
  const shown = await controls(a.page);
  assert.equal(shown.readout, '5.5 m/s');

  let before = await frameDigest(a.page);
  for (const [field, messages] of MALFORMED) {
    for (const m of messages) {
      const what = `${field}: ${JSON.stringify(m, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v)).slice(0, 120)}`;
      await (m && m.json ? deliverRaw(a, m.json) : a.deliver('kv_state', m));
      await both(s => s.tick(16));
      const [da, db] = await Promise.all([frameDigest(a.page), frameDigest(b.page)]);
      if (da !== db) assert.deepEqual(await a.lastFrame(), await b.lastFrame(), `${what}: the scene is drawn as without the message`);
      assert.equal(da, db, `${what}: the scene is drawn as without the message`);
      assert.notEqual(da, before, `${what}: the scene moves on`);
      before = da;
      assert.deepEqual(await controls(a.page), shown, `${what}: the controls`);
    }
  }

  await both(s => s.deliver('kv_state', NEXT));
  await both(s => s.tick(16));
  const next = await controls(a.page);
  assert.deepEqual(next, await controls(b.page), 'the next valid state is taken');
  assert.equal(next.readout, 'off');
  assert.equal(next.space, '1');
  assert.equal(await a.page.locator('#power').getAttribute('aria-pressed'), 'false');
  assert.equal(await slider(a.page, 'Direction').getAttribute('aria-valuetext'), '45° R');
  assert.deepEqual(await a.lastFrame(), await b.lastFrame());
  await both(s => s.close(assert));
});

test('kv_state {gust: null}, then a valid state: the scene keeps moving and the controls follow', async () => {
  const s = await suite.open({ bridge: true, clock: true, recordCanvas: true });
  await s.tickUntil(400);
  await s.deliver('kv_state', stateMessage({ gust: 4 }));
  await s.tick(16);
  await s.deliver('kv_state', { gust: null });
  const frames = await s.frameCount();
  await s.tick(160);
  assert.equal(await s.frameCount(), frames + 10, 'frames go on');
  assert.equal(await s.page.locator('#gust').textContent(), '4.0 m/s');
  await s.deliver('kv_state', stateMessage({ params: { on: 0 }, gust: 2 }));
  const before = await s.lastFrame();
  await s.tick(16);
  assert.notDeepEqual(await s.lastFrame(), before, 'the motes still move');
  assert.equal(await s.page.locator('#power').getAttribute('aria-pressed'), 'false', 'Wind follows the plug-in');
  assert.equal(await s.page.locator('#gust').textContent(), '2.0 m/s');
  await s.close(assert);
});

test('a frame that throws stops neither the animation nor the controls, and leaves no drawing state behind', async () => {
  // The bell's fill throws once while it glows: its shadow blur is set at that moment.
  const s = await suite.open({
    bridge: true, clock: true, recordCanvas: true,
    init: () => {
      window.__kvThrow = 0;
      const fill = CanvasRenderingContext2D.prototype.fill;
      CanvasRenderingContext2D.prototype.fill = function (...args) {
        if (window.__kvThrow > 0 && this.shadowBlur > 0) {
          window.__kvThrow--;
          throw new Error('a broken frame');
        }
        return fill.apply(this, args);
      };
    },
  });
  await s.tickUntil(400);
  await s.page.evaluate(() => { window.__kvThrow = 1; });
  await s.deliver('kv_state', stateMessage({ params: { furin: 1 }, gust: 3, knocks: 1 }));
  const frames = await s.frameCount();
  // the fake clock hands on what its callbacks threw
  await assert.rejects(s.tick(16), /a broken frame/, 'the frame threw');
  assert.equal(await s.page.evaluate(() => window.__kvThrow), 0);
  await s.tick(16);
  const frame = await s.lastFrame();
  const lit = frame.findIndex(d => d.blur > 0);
  assert.ok(lit > 0, 'the bell still glows');
  assert.deepEqual(frame.slice(0, lit).filter(d => d.blur !== 0), [], 'nothing before the bell glows');
  assert.equal(frame.at(-1).text, 'FRONT', 'the frame is drawn to its end');
  await s.deliver('kv_state', stateMessage({ params: { furin: 1, on: 0 }, gust: 3, knocks: 1 }));
  await s.tick(16);
  assert.equal(await s.frameCount(), frames + 3);
  assert.equal(await s.page.locator('#power').getAttribute('aria-pressed'), 'false', 'the controls follow');
  await s.close(assert);
});

test('an absurd location hash never leaves the scene with values that are not numbers', async () => {
  // speed 1e308 overflows the pretend wind to infinity, gusts 1e308 the motes' wander
  const s = await suite.open({ hash: 'speed=1e308&gusts=1e308', clock: true, recordCanvas: true });
  for (let i = 0; i < 20; i++) {
    await s.tick(16);
    assert.match(await s.page.locator('#gust').textContent(), /^[\d.e+]+ m\/s$/, 'the readout shows a number');
  }
  await slider(s.page, 'Speed').press('Home');
  await slider(s.page, 'Gusts').press('Home');
  await s.tick(32);
  const frame = await s.lastFrame();
  const coords = frame.flatMap(d => (d.path || []).flatMap(p => [p.x, p.y]).filter(v => v !== undefined));
  assert.deepEqual(coords.filter(v => !Number.isFinite(v)), [], 'every point drawn is finite');
  assert.equal(frame.filter(d => d.style === '#5cc8ee' && d.cap === 'round' && d.path.length === 2).length, 320, 'every mote drawn');
  assert.equal(await s.page.locator('#gust').textContent(), '0.0 m/s');
  await s.close(assert);
});

// ---- the site link ----

test('the site link: a middle-click is a click, any other button does nothing, nothing navigates', async () => {
  const cases = [
    { bridge: true, button: 'left', sent: [{ name: 'kv_open_site', payload: {} }], opened: [] },
    { bridge: true, button: 'middle', sent: [{ name: 'kv_open_site', payload: {} }], opened: [] },
    { bridge: true, button: 'right', sent: [], opened: [] },
    { bridge: false, button: 'middle', opened: [[SITE, '_blank', 'noopener']] },
    { bridge: false, button: 'right', opened: [] },
  ];
  for (const c of cases) {
    const what = `${c.bridge ? 'bridge' : 'standalone'}, ${c.button} button`;
    const s = await suite.open({ bridge: c.bridge });
    const popups = [];
    s.context.on('page', p => popups.push(p.url()));
    const url = s.page.url();
    await s.page.click('#signature');
    await s.page.click('#site', { button: c.button });
    await s.page.evaluate(() => new Promise(requestAnimationFrame));
    if (c.bridge) assert.deepEqual(await s.takeSent(), c.sent, what);
    assert.deepEqual(await s.page.evaluate(() => window.__kvOpened), c.opened, what);
    assert.deepEqual(popups, [], `${what}: no new browsing context`);
    assert.equal(s.page.url(), url, `${what}: the page stays`);
    await s.close(assert);
  }
});

// ---- controls ----

test('pointercancel ends a knob\'s drag and its gesture', async () => {
  const s = await suite.open({ bridge: true, clock: true });
  const { page } = s;
  const box = await slider(page, 'Direction').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 10, { steps: 2 });
  assert.deepEqual((await s.takeSent()).map(e => e.name), ['kv_gesture', 'kv_set', 'kv_set']);
  await slider(page, 'Direction').dispatchEvent('pointercancel', { pointerId: 1, isPrimary: true, pointerType: 'mouse' });
  assert.deepEqual(await s.takeSent(), [gesture('direction', false)], 'the gesture ends with the cancel');
  await page.mouse.move(x, y - 40, { steps: 3 });
  assert.deepEqual(await s.takeSent(), [], 'moves after the cancel change nothing');
  await page.mouse.up();
  await s.close(assert);
});

test('the Space choice shows the plug-in\'s value rounded to the nearest option, halves upward', async () => {
  const s = await suite.open({ bridge: true, clock: true });
  await s.tickUntil(400);
  for (const [value, shown] of [[0.5, '1'], [1.4999, '1'], [1.5, '2'], [2.4, '2'], [0.4999, '0'], [-0.5, '0']]) {
    await s.deliver('kv_state', stateMessage({ params: { space: value } }));
    await s.tick(16);
    assert.equal(await s.page.locator('#space').inputValue(), shown, `space ${value}`);
  }
  await s.close(assert);
});

test('the skin\'s tokens: grounds, text and accents as the page paints them', async () => {
  const s = await suite.open({ clock: true });
  const got = await s.page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const tokens = {};
    for (const t of ['--bg', '--chassis', '--panel', '--well', '--line', '--fg', '--muted', '--glow', '--glow-dim', '--on-glow',
      '--glow-shadow', '--glow-shadow-soft', '--source', '--block', '--warn', '--knob-body', '--knob-rim', '--tip-bg', '--scrim',
      '--veil', '--float-shadow', '--dialog-shadow', '--ui']) tokens[t] = root.getPropertyValue(t).trim();
    const body = getComputedStyle(document.body);
    return { tokens, html: root.backgroundColor, body: [body.backgroundColor, body.color], scheme: root.colorScheme };
  });
  assert.deepEqual(got, {
    tokens: {
      '--bg': '#060d17', '--chassis': '#0b1928', '--panel': '#0e2033', '--well': '#081421', '--line': '#1f3b57',
      '--fg': '#dcedf6', '--muted': '#84a4bb', '--glow': '#5cc8ee', '--glow-dim': '#2b7fa9', '--on-glow': '#04202f',
      '--glow-shadow': 'rgba(92, 200, 238, .45)', '--glow-shadow-soft': 'rgba(92, 200, 238, .4)', '--source': '#ffb454',
      '--block': '#ff7a6b', '--warn': '#f2b84b', '--knob-body': '#102a42', '--knob-rim': '#25496a', '--tip-bg': '#12314c',
      '--scrim': 'rgba(8, 20, 33, .8)', '--veil': 'rgba(4, 12, 20, .6)', '--float-shadow': '0 6px 22px rgba(0, 0, 0, .55)',
      '--dialog-shadow': '0 10px 30px rgba(0, 0, 0, .6)', '--ui': '"Montserrat", "Segoe UI", sans-serif',
    },
    html: 'rgb(6, 13, 23)',
    body: ['rgb(6, 13, 23)', 'rgb(220, 237, 246)'],
    scheme: 'dark',
  });
  await s.close(assert);
});

// ---- layout ----

test('the Advanced mixer keeps every strip\'s contents inside it, down to the smallest window', async () => {
  const cases = [
    // the size the editor opens at: the switches as the skin draws them, a dot beside the name
    { width: 600, height: 660, led: { flexDirection: 'row', columnGap: '6px', paddingLeft: '2px', paddingRight: '2px', letterSpacing: '0.5px' }, strip: 84 },
    { width: 540, height: 600, led: { flexDirection: 'row', columnGap: '6px', paddingLeft: '2px', paddingRight: '2px', letterSpacing: '0.5px' } },
    { width: 520, height: 560 },
    { width: 440, height: 500 },
  ];
  for (const c of cases) {
    const what = `${c.width} x ${c.height}`;
    const s = await suite.open({ hash: 'adv', clock: true, viewport: { width: c.width, height: c.height } });
    await s.tick(32);
    const got = await s.page.evaluate(() => {
      const box = e => e.getBoundingClientRect();
      const faults = [];
      const inside = (inner, outer, name) => {
        const i = box(inner);
        const o = box(outer);
        const cs = getComputedStyle(outer);
        const l = o.left + parseFloat(cs.borderLeftWidth);
        const r = o.right - parseFloat(cs.borderRightWidth);
        if (i.left < l - 0.01 || i.right > r + 0.01 || i.top < o.top - 0.01 || i.bottom > o.bottom + 0.01) {
          faults.push(`${name}: ${i.left.toFixed(2)}..${i.right.toFixed(2)} in ${l.toFixed(2)}..${r.toFixed(2)}`);
        }
      };
      const strips = [...document.querySelectorAll('#mixer .strip')];
      strips.forEach((strip, n) => {
        for (const el of strip.querySelectorAll('.led, .tiny, .kn, .lbl, .val')) inside(el, strip, `strip ${n + 1} ${el.className}`);
        const led = strip.querySelector('.led');
        if (led && led.scrollWidth > led.clientWidth) faults.push(`strip ${n + 1}: switch needs ${led.scrollWidth} px of ${led.clientWidth}`);
        inside(strip, document.getElementById('mixer'), `strip ${n + 1}`);
      });
      inside(document.getElementById('adv'), document.querySelector('.scene'), 'panel');
      const cs = getComputedStyle(strips[0].querySelector('.led'));
      return {
        faults,
        led: { flexDirection: cs.flexDirection, columnGap: cs.columnGap, paddingLeft: cs.paddingLeft, paddingRight: cs.paddingRight, letterSpacing: cs.letterSpacing },
        strips: strips.map(st => box(st).width),
      };
    });
    assert.deepEqual(got.faults, [], what);
    if (c.led) assert.deepEqual(got.led, c.led, `${what}: switch style`);
    if (c.strip) assert.deepEqual(got.strips, Array(6).fill(c.strip), `${what}: strip widths`);
    await s.close(assert);
  }
});

test('the scene\'s canvas shows its bitmap pixel for pixel: 1 px lines stay sharp', async () => {
  for (const deviceScaleFactor of [1, 2]) {
    const what = `pixel ratio ${deviceScaleFactor}`;
    const s = await suite.open({ clock: true, deviceScaleFactor });
    await s.tick(32);
    // one-pixel columns, alternately white and black, over the whole bitmap
    const content = await s.page.evaluate(() => {
      const c = document.getElementById('scene');
      const ctx = c.getContext('2d');
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, c.width, c.height);
      ctx.fillStyle = '#fff';
      for (let x = 0; x < c.width; x += 2) ctx.fillRect(x, 0, 1, c.height);
      const r = c.getBoundingClientRect();
      return { x: r.left + c.clientLeft, y: r.top + c.clientTop, width: c.clientWidth, height: c.clientHeight, bitmap: [c.width, c.height] };
    });
    assert.deepEqual(content.bitmap, [content.width * deviceScaleFactor, content.height * deviceScaleFactor], `${what}: bitmap of the content box`);
    const png = readPng(await s.page.screenshot({ clip: { x: content.x, y: content.y, width: content.width, height: content.height } }));
    assert.equal(png.width, content.bitmap[0], what);
    const y = png.height >> 1;
    const wrong = [];
    for (let x = 0; x < png.width; x++) {
      const want = x % 2 ? 0 : 255;
      if (png.pixel(x, y).some(v => v !== want)) wrong.push(x);
    }
    assert.deepEqual(wrong.slice(0, 10), [], `${what}: columns that are not pure white or black`);
    await s.close(assert);
  }
});

test('screenshot: standalone with the Advanced panel open, on the skin\'s grounds', async () => {
  const out = process.env.KIVARA_ARTIFACTS_DIR || path.join(REPO, 'build', 'artifacts');
  mkdirSync(out, { recursive: true });
  const s = await suite.open({ hash: 'adv', clock: true });
  await s.tick(1500);  // let the motes drift
  const file = path.join(out, 'page-standalone.png');
  const png = readPng(await s.page.screenshot({ path: file }));
  const at = async sel => s.page.locator(sel).boundingBox();
  const panel = await at('#adv');
  const canvas = await at('#scene');
  const colours = {
    'page ground': png.pixel(2, 2),
    'rack line': png.pixel(8, 300),
    'panel border': png.pixel(Math.round(panel.x + panel.width / 2), Math.round(panel.y)),
    'panel inside': png.pixel(Math.round(panel.x + 4), Math.round(panel.y + 4)),
    'canvas border': png.pixel(Math.round(canvas.x + canvas.width / 2), Math.round(canvas.y)),
  };
  assert.deepEqual(colours, {
    'page ground': [6, 13, 23], 'rack line': [31, 59, 87], 'panel border': [43, 127, 169], 'panel inside': [11, 25, 40],
    'canvas border': [31, 59, 87],
  });
  // the readout over the scene is lit in the accent
  const read = await at('#gust');
  let accent = 0;
  for (let y = Math.ceil(read.y); y < read.y + read.height; y++) {
    for (let x = Math.ceil(read.x); x < read.x + read.width; x++) if (png.pixel(x, y).join() === '92,200,238') accent++;
  }
  assert.ok(accent > 20, `readout pixels in the accent: ${accent}`);
  await s.close(assert);
});
