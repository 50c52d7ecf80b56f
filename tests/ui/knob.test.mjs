// The skin's knob widget and canvas helpers, through the page's knobs and the skin's own API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Suite } from './harness.mjs';

const suite = new Suite();
before(() => suite.start());
after(() => suite.stop());

const near = (a, b) => Math.abs(a - b) < 1e-9;
const slider = (page, name) => page.getByRole('slider', { name, exact: true });

// Values the page sent for one parameter since the last call.
async function sets(s, id) {
  return (await s.takeSent()).filter(e => e.name === 'kv_set' && e.payload.id === id).map(e => e.payload.value);
}

function assertValues(got, want, what) {
  assert.equal(got.length, want.length, `${what}: ${got} vs ${want}`);
  got.forEach((v, i) => assert.ok(near(v, want[i]), `${what}: ${got} vs ${want}`));
}

test('drag: 170 px cover the range, 700 px with Shift, clamped at the ends', async () => {
  const cases = [
    { knob: 'Speed', id: 'speed', dy: -17, want: 6 },
    { knob: 'Speed', id: 'speed', dy: -70, shift: true, want: 6 },
    { knob: 'Gusts', id: 'gusts', dy: 34, want: 0.14 },
    { knob: 'Direction', id: 'direction', dy: -170, want: 180 },
    { knob: 'Direction', id: 'direction', dy: 7, shift: true, want: 116 },  // 120 - 3.6 snapped
  ];
  for (const c of cases) {
    const s = await suite.open({ bridge: true, clock: true });
    const { page } = s;
    const box = await slider(page, c.knob).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    if (c.shift) await page.keyboard.down('Shift');
    await page.mouse.down();
    await page.mouse.move(x + 3, y + c.dy, { steps: 7 });
    await page.mouse.up();
    if (c.shift) await page.keyboard.up('Shift');
    const got = await sets(s, c.id);
    const what = `${c.knob} ${c.dy}px${c.shift ? ' Shift' : ''}`;
    assert.equal(got.length, 7, what);
    assert.ok(near(got.at(-1), c.want), `${what}: ${got.at(-1)}`);
    assert.ok(near(Number(await slider(page, c.knob).getAttribute('aria-valuenow')), c.want), what);
    await s.close(assert);
  }
});

test('keys nudge by 2 % of the range, snapped, at least one step; Home and End', async () => {
  const cases = [
    { knob: 'Gusts', id: 'gusts', keys: ['ArrowUp'], want: [0.32] },
    { knob: 'Direction', id: 'direction', keys: ['ArrowUp'], want: [127] },
    { knob: 'Direction', id: 'direction', keys: ['ArrowLeft', 'ArrowRight'], want: [113, 120] },
    { knob: 'Speed', id: 'speed', keys: ['ArrowRight', 'ArrowDown'], want: [4.4, 4] },
    { knob: 'Speed', id: 'speed', keys: ['End', 'ArrowUp'], want: [20, 20] },
    { knob: 'Speed', id: 'speed', keys: ['Home', 'ArrowDown', 'ArrowLeft'], want: [0, 0, 0] },
    { knob: 'Speed', id: 'speed', keys: ['a', 'PageUp', 'Enter'], want: [] },
  ];
  const s = await suite.open({ bridge: true, clock: true });
  for (const c of cases) {
    const dial = slider(s.page, c.knob);
    for (const key of c.keys) await dial.press(key);
    assertValues(await sets(s, c.id), c.want, `${c.knob} ${c.keys}`);
    await dial.dblclick();  // back to the default for the next case
    await s.takeSent();
  }
  await s.close(assert);
});

test('wheel: notches of 100 px or 3 lines, fractions carried, Shift finer', async () => {
  const px = (deltaY, shiftKey = false) => ({ deltaMode: 0, deltaY, shiftKey });
  const line = deltaY => ({ deltaMode: 1, deltaY });
  const cases = [
    { what: 'touchpad', knob: 'Speed', id: 'speed', events: [px(-20), px(-20), px(-20), px(-20), px(-20)], want: [[], [], [], [], [4.4]] },
    { what: 'two notches at once, half carried', knob: 'Speed', id: 'speed', events: [px(250), px(50)], want: [[3.2], [2.8]] },
    { what: 'line mode', knob: 'Speed', id: 'speed', events: [line(3)], want: [[3.6]] },
    { what: 'line mode, small', knob: 'Speed', id: 'speed', events: [line(-1), line(-1), line(-1)], want: [[], [], [4.4]] },
    { what: 'page mode', knob: 'Direction', id: 'direction', events: [{ deltaMode: 2, deltaY: -3 }], want: [[127]] },
    { what: 'Shift: 0.5 % lands on the same value, one step', knob: 'Gusts', id: 'gusts', events: [px(-100, true)], want: [[0.31]] },
    { what: 'Shift on Speed', knob: 'Speed', id: 'speed', events: [px(100, true)], want: [[3.9]] },
  ];
  for (const c of cases) {
    const s = await suite.open({ bridge: true, clock: true });
    const dial = slider(s.page, c.knob);
    for (let i = 0; i < c.events.length; i++) {
      const notCancelled = await dial.evaluate((el, init) => el.dispatchEvent(new WheelEvent('wheel', { ...init, bubbles: true, cancelable: true })), c.events[i]);
      assert.equal(notCancelled, false, `${c.what}: the wheel event is cancelled`);
      assertValues(await sets(s, c.id), c.want[i], `${c.what}, event ${i + 1}`);
    }
    await s.close(assert);
  }
});

test('double-click: the given target, or the value kept by resetDefault', async () => {
  const s = await suite.open({});
  const { page } = s;
  await page.evaluate(() => {
    const host = document.createElement('div');
    host.style.cssText = 'position: fixed; left: 20px; top: 120px; z-index: 40; display: flex; gap: 20px';
    document.body.append(host);
    window.made = {};
    for (const [name, def] of [['plain', undefined], ['none', null], ['fn', () => 2.5]]) {
      const rec = { v: 5, sets: [] };
      const opts = { label: name, min: 0, max: 10, step: 0.5, get: () => rec.v, set: v => { rec.v = v; rec.sets.push(v); } };
      if (def !== undefined) opts.def = def;
      rec.handle = window.TovelamikaSkin.knob(host, opts);
      window.made[name] = rec;
    }
  });
  const made = name => page.evaluate(n => window.made[n].sets.slice(), name);
  const dial = name => page.getByRole('slider', { name, exact: true });

  await dial('plain').dblclick();
  assert.deepEqual(await made('plain'), [], 'no target before resetDefault');
  await page.evaluate(() => window.made.plain.handle.resetDefault());
  await dial('plain').press('ArrowUp');  // 2 % of 10 snaps back to 5: one step instead
  await dial('plain').dblclick();
  assert.deepEqual(await made('plain'), [5.5, 5]);

  await page.evaluate(() => window.made.none.handle.resetDefault());
  await dial('none').press('ArrowUp');
  await dial('none').dblclick();
  assert.deepEqual(await made('none'), [5.5], 'def null: never a target');

  await dial('fn').dblclick();
  assert.deepEqual(await made('fn'), [2.5]);
  await s.close(assert);
});

test('arcs: from the scale start, or from twelve o\'clock on a bipolar knob', async () => {
  const cases = [
    { hash: 'direction=0', knob: 'Direction', arc: '', text: '0° front' },
    { hash: 'direction=90', knob: 'Direction', arc: 'M32.00 5.00A27 27 0 0 1 56.94 21.67', text: '90° R' },
    { hash: 'direction=-90', knob: 'Direction', arc: 'M32.00 5.00A27 27 0 0 0 7.06 21.67', text: '90° L' },
    { hash: 'direction=-180', knob: 'Direction', arc: 'M32.00 5.00A27 27 0 0 0 12.91 51.09', text: '180° back' },
    { hash: '', knob: 'Speed', arc: 'M12.91 51.09A27 27 0 0 1 5.33 27.78', text: '4.0 m/s' },
    { hash: 'speed=0', knob: 'Speed', arc: '', text: '0.0 m/s' },
    { hash: 'speed=30', knob: 'Speed', arc: 'M12.91 51.09A27 27 0 1 1 51.09 51.09', text: '30.0 m/s' },
  ];
  for (const c of cases) {
    const s = await suite.open({ hash: c.hash, clock: true });
    await s.tick(32);
    const dial = slider(s.page, c.knob);
    assert.equal(await dial.locator('path.v').getAttribute('d'), c.arc, c.hash);
    assert.equal(await dial.getAttribute('aria-valuetext'), c.text, c.hash);
    await s.close(assert);
  }
});

test('skin geometry: arcPath and polar', async () => {
  const s = await suite.open({});
  const got = await s.page.evaluate(() => {
    const k = window.TovelamikaSkin;
    return {
      track: k.arcPath(27, k.ARC_START, k.ARC_START + k.ARC_SPAN),
      tiny: k.arcPath(27, 10, 10.009),
      back: k.arcPath(19, 90, -100),
      polar: k.polar(10, 90),
    };
  });
  assert.deepEqual(got, {
    track: 'M12.91 51.09A27 27 0 1 1 51.09 51.09',
    tiny: '',
    back: 'M51.00 32.00A19 19 0 1 0 13.29 35.30',
    polar: [42, 32],
  });
  await s.close(assert);
});

test('fitCanvas sizes for the pixel ratio and leaves an unchanged canvas alone', async () => {
  const s = await suite.open({ deviceScaleFactor: 1.5 });
  const got = await s.page.evaluate(() => {
    const c = document.createElement('canvas');
    c.style.cssText = 'position: fixed; left: 0; top: 0; width: 300px; height: 200px';
    document.body.append(c);
    const ctx = c.getContext('2d');
    const fit = () => {
      const r = window.TovelamikaSkin.fitCanvas(c, ctx);
      return { css: [r.width, r.height], px: [c.width, c.height], scale: ctx.getTransform().a };
    };
    const first = fit();
    ctx.fillStyle = '#ff0000';
    ctx.fillRect(10, 10, 4, 4);
    const second = fit();
    const kept = ctx.getImageData(18, 18, 1, 1).data[0];
    c.style.width = '400px';
    const third = fit();
    return { first, second, kept, third, cleared: ctx.getImageData(18, 18, 1, 1).data[0] };
  });
  assert.deepEqual(got.first, { css: [300, 200], px: [450, 300], scale: 1.5 });
  assert.deepEqual(got.second, got.first);
  assert.equal(got.kept, 255, 'a second call at the same size keeps the content');
  assert.deepEqual(got.third, { css: [400, 200], px: [600, 300], scale: 1.5 });
  assert.equal(got.cleared, 0, 'a resize clears');
  await s.close(assert);
});

test('every knob tells assistive technology its range, value and text', async () => {
  const s = await suite.open({ clock: true, hash: 'adv' });
  await s.tick(32);
  const got = await s.page.locator('.kn').evaluateAll(els => els.map(e => [e.closest('.strip')
    ? `${e.closest('.strip').firstChild.textContent} ${e.getAttribute('aria-label')}` : e.getAttribute('aria-label'),
    e.getAttribute('role'), Number(e.getAttribute('aria-valuemin')), Number(e.getAttribute('aria-valuemax')),
    Number(e.getAttribute('aria-valuenow')), e.getAttribute('aria-valuetext')]));
  assert.deepEqual(got, [
    ['Capsule Level', 'slider', -36, 24, 0, '0.0 dB'],
    ['Air Level', 'slider', -36, 24, 0, '0.0 dB'],
    ['Leaves Level', 'slider', -36, 24, 0, '0.0 dB'],
    ['Wires Level', 'slider', -36, 24, 0, '0.0 dB'],
    ['Fūrin Level', 'slider', -36, 24, 0, '0.0 dB'],
    ['Output Level', 'slider', -24, 36, 18, '+18.0 dB'],
    ['Speed', 'slider', 0, 20, 4, '4.0 m/s'],
    ['Gusts', 'slider', 0, 0.8, 0.3, '30 %'],
    ['Direction', 'slider', -180, 180, 120, '120° R'],
  ]);
  await s.close(assert);
});

test('value texts round halves upward', async () => {
  const cases = [
    { hash: 'gusts=0.125', knob: 'Gusts', text: '13 %' },
    { hash: 'gusts=0.005', knob: 'Gusts', text: '1 %' },
    { hash: 'direction=-44.5', knob: 'Direction', text: '44° L' },
    { hash: 'direction=44.5', knob: 'Direction', text: '45° R' },
    { hash: 'direction=-0.5', knob: 'Direction', text: '0° front' },
    { hash: 'direction=-179.5', knob: 'Direction', text: '179° L' },
    { hash: 'direction=179.5', knob: 'Direction', text: '180° back' },
  ];
  for (const c of cases) {
    const s = await suite.open({ clock: true, hash: c.hash });
    await s.tick(16);
    assert.equal(await slider(s.page, c.knob).getAttribute('aria-valuetext'), c.text, c.hash);
    await s.close(assert);
  }
});
