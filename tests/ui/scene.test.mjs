// The live scene, read from what it draws: CanvasRenderingContext2D calls recorded by an init script.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Suite, stateMessage } from './harness.mjs';

const suite = new Suite();
before(() => suite.start());
after(() => suite.stop());

// A canvas whose content box is 600 x 400 CSS pixels: f = min(540, 460) = 460, centre (300, 200),
// compass at (562, 362).
const SIZE = {
  viewport: { width: 800, height: 800 },
  style: '.scene canvas { box-sizing: content-box; width: 600px !important; height: 400px !important; }',
};
const GLOW = '#5cc8ee';
const MUTED = '#84a4bb';
const SOURCE = '#ffb454';

const points = item => item.path.filter(p => p.op === 'M' || p.op === 'L');
const motes = frame => frame.filter(d => d.op === 'stroke' && d.style === GLOW && d.path.length === 2);
const threads = frame => frame.find(d => d.op === 'stroke' && d.style === MUTED);
const card = frame => frame.filter(d => d.op === 'fill' && d.style === SOURCE);
const shadow = frame => frame.find(d => d.op === 'fill' && d.path.some(p => p.op === 'ellipse'));
const bell = frame => frame.find(d => d.op === 'fill' && d.style.startsWith('rgba(92, 200, 238'));
const wedge = frame => frame.find(d => d.op === 'fill' && d.style === GLOW && points(d).length === 3);

function assertNear(got, want, what, tol = 0.05) {
  assert.ok(Math.abs(got[0] - want[0]) <= tol && Math.abs(got[1] - want[1]) <= tol,
    `${what}: (${got}) vs (${want})`);
}

const mid = (a, b) => [(a.x + b.x) / 2, (a.y + b.y) / 2];
const fillAlpha = style => Number(/rgba\(92, 200, 238, ([\d.]+)\)/.exec(style)[1]);

test('projection: hook, chain at rest and compass on a 600 x 400 canvas', async () => {
  const s = await suite.open({ bridge: true, clock: true, recordCanvas: true, ...SIZE });
  await s.tickUntil(400);
  await s.deliver('kv_state', stateMessage({ params: { direction: 0 } }));
  await s.tick(5000);  // the air direction glides from 120 to 0 degrees
  const frame = await s.lastFrame();

  const [above, hook, bellTop] = points(threads(frame));
  assertNear([above.x, above.y], [336.8, 3.73], 'thread above the hook');
  assertNear([hook.x, hook.y], [336.8, 77.33], 'hook');
  assertNear([bellTop.x, bellTop.y], [336.8, 95.73], 'bell top');

  const [upper, lower] = card(frame);
  const lp = points(lower);
  assertNear(mid(lp[2], lp[3]), [336.8, 242.93], 'card bottom');
  assert.ok(Math.abs(Math.abs(lp[2].x - lp[3].x) - 0.04 * 613.33) < 0.05, 'card faces the eye: 4 cm wide');
  assert.ok(Math.abs(upper.alpha - 0.35 * 0.95) < 1e-6, 'chime off, card square to the eye');

  const w = points(wedge(frame));
  assertNear(mid(w[0], w[1]), [562, 340], 'wedge base, wind from the front');
  assertNear([w[2].x, w[2].y], [562, 354.3], 'wedge tip');
  await s.close(assert);
});

test('compass wedge marks where the wind comes from', async () => {
  const cases = [
    { dir: 0, base: [562, 340], tip: [562, 354.3], alpha: 0.9 },
    { dir: 90, base: [584, 362], tip: [569.7, 362], alpha: 0.9 },
    { dir: 180, base: [562, 384], tip: [562, 369.7], alpha: 0.9 },
    { dir: -90, base: [540, 362], tip: [554.3, 362], alpha: 0.9 },
    { dir: 90, off: true, base: [584, 362], tip: [569.7, 362], alpha: 0.3 },
  ];
  for (const c of cases) {
    const s = await suite.open({ hash: `direction=${c.dir}`, clock: true, recordCanvas: true, ...SIZE });
    if (c.off) await s.page.click('#power');
    await s.tick(50);
    const frame = await s.lastFrame();
    const w = wedge(frame);
    const p = points(w);
    const what = `direction ${c.dir}${c.off ? ', wind off' : ''}`;
    assertNear(mid(p[0], p[1]), c.base, `${what}: base`);
    assertNear([p[2].x, p[2].y], c.tip, `${what}: tip`);
    assert.ok(Math.abs(Math.hypot(p[0].x - p[1].x, p[0].y - p[1].y) - 10) < 1e-6, `${what}: base 10 px wide`);
    assert.equal(w.alpha, c.alpha, what);
    const label = frame.find(d => d.op === 'text');
    assert.deepEqual([label.text, label.x, label.y, label.align, label.baseline], ['FRONT', 562, 337, 'center', 'bottom']);
    await s.close(assert);
  }
});

test('motes: 320, or 90 with reduced motion, drifting on the wind', async () => {
  for (const [reducedMotion, count] of [['no-preference', 320], ['reduce', 90]]) {
    // from the front, so every streak's tail lies behind its head and none is skipped
    const s = await suite.open({ hash: 'direction=0', clock: true, recordCanvas: true, reducedMotion, ...SIZE });
    await s.tick(50);
    const a = motes(await s.lastFrame());
    await s.tick(100);
    const b = motes(await s.lastFrame());
    assert.equal(a.length, count, reducedMotion);
    assert.equal(b.length, count, reducedMotion);
    const heads = list => new Set(list.map(d => `${d.path[0].x.toFixed(3)},${d.path[0].y.toFixed(3)}`));
    const before = heads(a);
    const moved = [...heads(b)].filter(h => !before.has(h)).length;
    assert.ok(moved > count * 0.9, `${reducedMotion}: only ${moved} of ${count} moved`);
    await s.close(assert);
  }
});

test('readout and mote light follow the wind and its switch', async () => {
  const cases = [
    { what: 'calm, wind on', on: 1, gust: 0, text: '0.0 m/s', brightest: 0.08, still: true },
    { what: 'wind off, almost calm', on: 0, gust: 0.05, text: 'off', brightest: (0.08 + 0.5 * 0.05 / 6) * 0.3 },
    { what: 'wind off, still blowing', on: 0, gust: 0.2, text: '0.2 m/s', brightest: 0.08 + 0.5 * 0.2 / 6 },
    { what: 'strong', on: 1, gust: 9, text: '9.0 m/s', brightest: 0.58 },
  ];
  for (const c of cases) {
    const s = await suite.open({ bridge: true, clock: true, recordCanvas: true, ...SIZE });
    await s.tickUntil(400);
    await s.deliver('kv_state', stateMessage({ params: { on: c.on }, gust: c.gust }));
    await s.tick(32);
    const a = motes(await s.lastFrame());
    assert.equal(await s.page.locator('#gust').textContent(), c.text, c.what);
    const brightest = Math.max(...a.map(d => d.alpha));
    assert.ok(Math.abs(brightest - c.brightest) < 1e-9, `${c.what}: ${brightest}`);
    if (c.still) {
      await s.tick(100);
      const b = motes(await s.lastFrame());
      assert.deepEqual(b.map(d => d.path[0]), a.map(d => d.path[0]), `${c.what}: motes stand still`);
    }
    await s.close(assert);
  }
});

test('chime: faint when off; the bell lights on a knock only with the chime on', async () => {
  const s = await suite.open({ bridge: true, clock: true, recordCanvas: true, ...SIZE });
  const look = async () => {
    await s.tick(16);
    const f = await s.lastFrame();
    const b = bell(f);
    return { shadow: shadow(f).alpha, threads: threads(f).alpha, fill: fillAlpha(b.style), blur: b.blur };
  };
  const state = (furin, knocks) => s.deliver('kv_state', stateMessage({ params: { furin }, knocks }));
  const OFF = { shadow: 0.15, threads: 0.35, fill: 0.08, blur: 0 };
  const ON = { shadow: 0.35, threads: 1, fill: 0.08, blur: 0 };

  assert.deepEqual(await look(), OFF, 'at load');
  await state(1, 3);
  assert.deepEqual(await look(), OFF, 'first 400 ms: the chime stays off, the count is stored');
  await s.tickUntil(400);
  await state(1, 3);
  assert.deepEqual(await look(), ON, 'same count: no knock');
  await state(1, 4);
  assert.deepEqual(await look(), { ...ON, fill: 0.26, blur: 22 }, 'knock');
  await s.tick(100);
  const fading = await look();
  assert.ok(fading.blur > 0 && fading.blur < 22 && fading.fill > 0.08 && fading.fill < 0.26, 'fading');
  await s.tick(200);
  assert.deepEqual(await look(), ON, 'gone after 0.25 s');

  await state(0, 5);
  assert.deepEqual(await look(), OFF, 'chime off: a knock does not light');
  await state(1, 6);
  assert.equal((await look()).blur, 22, 'lit');
  await state(0, 6);
  const stillFading = await look();
  assert.ok(stillFading.threads === 0.35 && stillFading.blur > 0, 'a light already running still fades');
  await s.close(assert);
});
