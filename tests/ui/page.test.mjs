// The page: defaults, standalone mode with its pretend wind and location hash, and, with a
// stand-in bridge, the events every control sends and how "kv_state" is taken.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { Suite, REPO, stateMessage } from './harness.mjs';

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

test('screenshot: standalone with the Advanced panel open', async () => {
  const out = process.env.KIVARA_ARTIFACTS_DIR || path.join(REPO, 'build', 'artifacts');
  mkdirSync(out, { recursive: true });
  const s = await suite.open({ hash: 'adv' });
  await s.page.waitForTimeout(1500);  // let the motes drift in real time
  assert.equal(await s.page.locator('#adv').isVisible(), true);
  await s.page.screenshot({ path: path.join(out, 'page-standalone.png') });
  await s.close(assert);
});
