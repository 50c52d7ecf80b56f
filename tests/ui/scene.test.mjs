// The live scene, read from what it draws: CanvasRenderingContext2D calls recorded by an init script.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Suite, stateMessage } from './harness.mjs';
import { SceneModel, BOX, HOOK, pretendWind, assertFrame } from './scene-model.mjs';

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

// ---- the scene replayed against its reference, frame by frame ----

// Every mote starts, and re-enters, at the middle of the box (Math.random gives 0.5).
const RANDOM = 0.5;

// Runs a page and the reference side by side. Steps: { at } runs the clock to that page time (ms,
// a multiple of 16, one frame per 16 ms); { ff } jumps it (one frame at the end); { send } delivers
// a kv_state (gust, knocks and angles it lacks keep their values, a twist it lacks is 0, links its
// angles leave out hang at 0; E states other expectations); { check } compares the last frame, or with
// check: 'each' every frame of the step. A step may also hold a function run after it, mote(m, T)
// with every reference mote drawn, or frame(got, want).
async function replay(c) {
  const s = await suite.open({ bridge: !c.hash, hash: c.hash, clock: true, recordCanvas: true, random: RANDOM, ...SIZE });
  const P = { on: 1, speed: 4, gusts: 0.3, direction: 120, furin: 0, ...c.P };
  const E = { gust: 0, angles: [0, 0, 0, 0, 0], twist: 0, knocks: 0 };
  const model = new SceneModel({ W: 600, H: 400, direction: P.direction, random: RANDOM });
  let now = 0;
  const frameAt = t => {
    if (c.hash) Object.assign(E, pretendWind(P, t));
    return model.frame(t, P, E);
  };
  for (const [i, step] of c.steps.entries()) {
    const what = `${c.what}, step ${i + 1} ${JSON.stringify(step.send || step.at || step.ff)}`.slice(0, 160);
    if (step.send) {
      assert.ok(now >= 400, 'states are sent after the page\'s first 400 ms');
      await s.deliver('kv_state', step.send);
      Object.assign(P, step.send.params);
      if ('knocks' in step.send && step.send.knocks !== E.knocks && P.furin > 0.5) model.flash = 1;
      for (const key of ['gust', 'knocks']) if (key in step.send) E[key] = step.send[key];
      if ('angles' in step.send) E.angles = [0, 1, 2, 3, 4].map(i => step.send.angles[i] ?? 0);
      E.twist = 'twist' in step.send ? step.send.twist : 0;
      Object.assign(E, step.E);
    }
    let want;
    if (step.at !== undefined) {
      for (let t = now + 16; t <= step.at; t += 16) {
        await s.tick(16);
        want = frameAt(t);
        if (step.check === 'each') assertFrame(assert, await s.lastFrame(), want, `${what} at ${t} ms`);
      }
      now = step.at;
    }
    if (step.ff) {
      await s.fastForward(step.ff);
      now += step.ff;
      want = frameAt(now);
    }
    if (!want) continue;
    assert.equal(await s.now(), now, 'page time');
    const got = await s.lastFrame();
    if (step.check) assertFrame(assert, got, want, what);
    if (step.mote) for (const item of want.filter(d => d.mote)) step.mote(item.mote, model.T, what);
    if (step.frame) step.frame(got, want, what);
    if (step.check) assert.equal(await s.page.locator('#gust').textContent(), model.readout, `${what}: readout`);
  }
  await s.close(assert);
}

const full = (o = {}) => stateMessage({ ...o, params: { gusts: 0.3, direction: 120, furin: 1, ...o.params } });
const moteItems = frame => frame.filter(d => d.what ? d.mote : d.style === GLOW && d.path.length === 2 && d.cap === 'round');
const index = (frame, what) => frame.findIndex(d => d.what === what);

test('the chain, card, clapper ring and bell at non-zero link angles and twist, drawn as specified', async () => {
  // Wind from 120 degrees, the default, so the air's direction needs no glide.
  await replay({
    what: 'angles and twist',
    steps: [
      { at: 400 },
      { send: full({ gust: 3, angles: [0.3, -0.5, 0.4, 0.6, -0.2], twist: 0.7 }), at: 416, check: true },
      { send: full({ gust: 8, angles: [-0.4, 0.25, -0.3, -0.1, 0.5], twist: -1.2 }), at: 464, check: 'each' },
      { send: full({ gust: 8, angles: [1.1, 0.9, -1.3, 1.4, 1.5], twist: 2.6, params: { furin: 0 } }), at: 480, check: true },
    ],
  });
});

test('a kv_state without angles leaves the chain as it hangs, without twist the card faces the wind', async () => {
  const angles = [0.2, -0.3, 0.5, 0.35, -0.45];
  await replay({
    what: 'no angles, no twist',
    steps: [
      { at: 400 },
      { send: full({ gust: 2, angles, twist: 0.9 }), at: 416, check: true },
      { send: { params: { on: 1 }, gust: 5, knocks: 0 }, E: { angles, twist: 0 }, at: 448, check: 'each' },
      // a short list: the links it does not name hang straight down
      { send: { gust: 4, angles: [0.1, -0.2], twist: -0.4 }, E: { angles: [0.1, -0.2, 0, 0, 0] }, at: 464, check: true },
      { send: { gust: 4, angles: [] }, E: { angles: [0, 0, 0, 0, 0], twist: 0 }, at: 480, check: true },
    ],
  });
});

test('after a kv_state with twist 0.4, one without twist draws the card facing the wind', async () => {
  const s = await suite.open({ bridge: true, clock: true, recordCanvas: true, ...SIZE });
  await s.tickUntil(400);
  await s.deliver('kv_state', stateMessage({ params: { direction: 0 } }));
  await s.tick(5000);  // the air direction glides from 120 to 0 degrees: the wind comes from the front
  const lowerHalf = async () => {
    const [, lower] = card(await s.lastFrame());
    const lp = points(lower);
    return { width: Math.abs(lp[2].x - lp[3].x), alpha: lower.alpha };
  };

  await s.deliver('kv_state', stateMessage({ params: { direction: 0 }, twist: 0.4 }));
  await s.tick(16);
  const turned = await lowerHalf();
  assert.ok(turned.width < 0.04 * 613.33 * 0.95, `turned 0.4 rad, the card is narrower: ${turned.width}`);
  assert.ok(Math.abs(turned.alpha - 0.35 * (0.4 + 0.55 * Math.cos(0.4)) * 0.93) < 1e-4, `and darker: ${turned.alpha}`);

  const { twist, ...withoutTwist } = stateMessage({ params: { direction: 0 } });
  assert.equal(twist, 0);
  await s.deliver('kv_state', withoutTwist);
  await s.tick(16);
  const facing = await lowerHalf();
  assert.ok(Math.abs(facing.width - 0.04 * 613.33) < 0.05, `square to the eye, 4 cm wide: ${facing.width}`);
  assert.ok(Math.abs(facing.alpha - 0.35 * 0.95 * 0.93) < 1e-6, 'at full light');
  await s.close(assert);
});

test('the air\'s direction glides as a vector with a 0.5 s time constant; dt is capped at 0.05 s', async () => {
  await replay({
    what: 'glide',
    steps: [
      { at: 400 },
      { send: full({ gust: 6, params: { direction: -30 } }), at: 496, check: 'each' },
      { ff: 992, check: true },
      { at: 1520, check: 'each' },
      // opposite the current direction: the vector shrinks and grows again
      { send: full({ gust: 6, params: { direction: 150 } }), at: 1920 },
      { ff: 2992, check: true },
      { at: 4960, check: true },
    ],
  });
});

test('motes re-enter at the upwind face: far when it lies beyond the hook, near in front of it', async () => {
  const HUGE = 1e4;  // every mote leaves the box in one frame
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  const at = (face, value) => (m, T, what) => assert.ok(near(m[face], value), `${what}: re-entered at ${face} = ${m[face]}`);
  const order = near => (got, want, what) => {
    const motes = moteItems(got).length;
    assert.equal(motes, 320, `${what}: motes drawn`);
    const firstMote = got.findIndex(d => d.style === GLOW && d.cap === 'round' && d.path.length === 2);
    const ribs = index(want, 'bell ribs');
    assert.ok(near ? firstMote > ribs : firstMote < index(want, 'shadow'), `${what}: motes drawn ${near ? 'over' : 'under'} the chime`);
  };
  await replay({
    what: 're-entry',
    steps: [
      { at: 400, check: true, frame: order(false), mote: at('z', (BOX.z0 + BOX.z1) / 2) },
      // from the front: the air comes towards the eye and motes re-enter at the far face
      { send: full({ gust: 0, params: { direction: 0 } }), at: 1600 },
      { send: full({ gust: HUGE, params: { direction: 0 } }), at: 1616, check: true },
      { send: full({ gust: 0, params: { direction: 0 } }), at: 1632, check: true, mote: at('z', BOX.z1), frame: order(false) },
      // from the right: the air goes left, motes re-enter on the right
      { send: full({ gust: 0, params: { direction: 90 } }), at: 2800 },
      { send: full({ gust: HUGE, params: { direction: 90 } }), at: 2816 },
      { send: full({ gust: 0, params: { direction: 90 } }), at: 2832, check: true, mote: at('x', BOX.x1), frame: order(false) },
      // from behind: the air goes away from the eye, motes re-enter at the near face, in front of the hook
      { send: full({ gust: 0, params: { direction: 180 } }), at: 4000 },
      { send: full({ gust: HUGE, params: { direction: 180 } }), at: 4016 },
      { send: full({ gust: 0, params: { direction: 180 } }), at: 4032, check: true, mote: at('z', BOX.z0), frame: order(true) },
      // from the left: re-entry on the left
      { send: full({ gust: 0, params: { direction: -90 } }), at: 5200 },
      { send: full({ gust: HUGE, params: { direction: -90 } }), at: 5216 },
      { send: full({ gust: 0, params: { direction: -90 } }), at: 5232, check: true, mote: at('x', BOX.x0) },
    ],
  });
});

test('a streak is skipped when its tail is nearer than 0.45 m; its width follows its depth', async () => {
  // Wind from behind, gusts 0: every mote re-enters at z = 0.55 and then flies straight away. One
  // frame at gust u moves it by 0.45 u x 0.016 and draws its tail 0.04 + 0.045 u behind it:
  // the tail lies at 0.51 - 0.0378 u.
  const gustFor = tailZ => (0.51 - tailZ) / 0.0378;
  const HUGE = 1e4;
  const drawn = n => (got, want, what) => assert.equal(moteItems(got).length, n, `${what}: streaks drawn`);
  const widths = w => (got, want, what) => {
    // the canvas keeps line widths in single precision
    for (const d of moteItems(got)) assert.ok(Math.abs(d.width - w) < 1e-6, `${what}: width ${d.width}, expected ${w}`);
  };
  await replay({
    what: 'tail',
    steps: [
      { at: 400, frame: widths(0.006 * 460 / ((BOX.z0 + BOX.z1) / 2)) },
      { send: full({ gust: 0, params: { direction: 180, gusts: 0 } }), at: 4000 },
      { send: full({ gust: HUGE, params: { direction: 180, gusts: 0 } }), at: 4016 },
      { send: full({ gust: gustFor(0.4515), params: { direction: 180, gusts: 0 } }), at: 4032, check: true, frame: drawn(320) },
      { send: full({ gust: 0, params: { direction: 180, gusts: 0 } }), at: 4048, check: true, frame: widths(2) },
      { send: full({ gust: HUGE, params: { direction: 180, gusts: 0 } }), at: 4064 },
      { send: full({ gust: gustFor(0.4485), params: { direction: 180, gusts: 0 } }), at: 4080, check: true, frame: drawn(0) },
      { send: full({ gust: 0, params: { direction: 0, gusts: 0 } }), at: 6000 },
      { send: full({ gust: HUGE, params: { direction: 0, gusts: 0 } }), at: 6016 },
      { send: full({ gust: 0, params: { direction: 0, gusts: 0 } }), at: 6032, check: true, frame: widths(0.5) },
    ],
  });
});

test('without the plug-in the pretend wind swings the chain and twists the card', async () => {
  // a strong wind, and a light one whose twist stays below its full swing (wind under 4 m/s)
  for (const P of [{ speed: 9, gusts: 0.5, furin: 1, direction: 45 }, { speed: 2.5, gusts: 0.3, furin: 1, direction: -100 }]) {
    await replay({
      what: `pretend wind at ${P.speed} m/s`,
      hash: new URLSearchParams(P).toString(),
      P,
      steps: [
        { at: 64, check: 'each' },
        { at: 1600, check: true },
        { at: 2400, check: true },
        { ff: 512, check: true },
      ],
    });
  }
});
