// A reference of the live scene, computed from the scene's own description (its constants,
// formulas and drawing order), frame by frame, for pages whose Math.random returns one constant
// (every mote then starts, and re-enters, at the same place). frame() gives the draw list that the
// canvas recorder of harness.mjs should have recorded, in order.

export const BOX = { x0: -3.2, x1: 3.2, y0: -1.2, y1: 1.8, z0: 0.55, z1: 7 };
export const HOOK = { x: 0.06, y: 0.2, z: 0.75 };
const FLOOR = -1.2;
const DRAW = [0.03, 0.05, 0.04, 0.075, 0.075];
const C = { line: '#1f3b57', glow: '#5cc8ee', muted: '#84a4bb', source: '#ffb454', fg: '#dcedf6', black: '#000000' };
const TICK_FONT = '500 9px Montserrat, sans-serif';

const between = (lo, hi, r) => lo + r * (hi - lo);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const add = (p, q, k = 1) => ({ x: p.x + k * q.x, y: p.y + k * q.y, z: p.z + k * q.z });

// The stand-in wind of a page without the plug-in, at page time t ms.
export function pretendWind(P, tMs) {
  const t = tMs / 1000;
  const u = P.on > 0.5 ? P.speed : 0;
  const g = Math.max(0, u * (1 + P.gusts * (Math.sin(0.9 * t) + 0.5 * Math.sin(2.3 * t))));
  return {
    gust: g,
    angles: [0.02 * g * Math.sin(2.1 * t), 0.05 * g * Math.sin(3.1 * t), 0.06 * g * Math.sin(2.6 * t),
      0.05 * g + 0.04 * Math.sin(3 * t), 0.07 * g + 0.06 * Math.sin(4 * t)],
    twist: 0.5 * Math.sin(1.3 * t) * Math.min(1, g / 4),
  };
}

export class SceneModel {
  // direction: P.direction when the script ran; random: what Math.random returns.
  constructor({ W, H, direction, random, count = 320 }) {
    Object.assign(this, { W, H, random });
    this.motes = [];
    for (let i = 0; i < count; i++) {
      this.motes.push({ ...this.place(), w: between(0, 6.28, random), k: between(0.7, 1.3, random) });
    }
    this.last = 0;  // the page's performance.now() when its script ran
    const d = direction * Math.PI / 180;
    this.tx = -Math.sin(d);
    this.tz = -Math.cos(d);
    this.flash = 0;
  }

  place() {
    const r = this.random;
    return { x: between(BOX.x0, BOX.x1, r), y: between(BOX.y0, BOX.y1, r), z: between(BOX.z0, BOX.z1, r) };
  }

  // One animation frame at page time now (ms) with the page's P and E; returns the draw list.
  frame(now, P, E) {
    const out = [];
    const { W, H } = this;
    const dt = Math.min(0.05, (now - this.last) / 1000);
    this.last = now;

    const f = Math.min(0.9 * W, 1.15 * H);
    const proj = p => ({ x: W / 2 + f * p.x / p.z, y: H / 2 - f * p.y / p.z, s: f / p.z });
    const M = p => ({ op: 'M', x: p.x, y: p.y });
    const L = p => ({ op: 'L', x: p.x, y: p.y });

    const a = P.direction * Math.PI / 180;
    const rate = Math.min(1, 2 * dt);
    this.tx += (-Math.sin(a) - this.tx) * rate;
    this.tz += (-Math.cos(a) - this.tz) * rate;
    const tl = Math.hypot(this.tx, this.tz) || 1;
    const T = { x: this.tx / tl, z: this.tz / tl };
    const Wv = { x: T.z, z: -T.x };

    const u = E.gust;
    const alpha = Math.min(1, u / 6);

    const grid = [];
    for (let x = -4; x <= 4; x++) grid.push(M(proj({ x, y: FLOOR, z: 0.6 })), L(proj({ x, y: FLOOR, z: 9 })));
    for (const z of [0.8, 1.2, 1.8, 2.7, 4, 6, 9]) grid.push(M(proj({ x: -4, y: FLOOR, z })), L(proj({ x: 4, y: FLOOR, z })));
    out.push({ what: 'floor grid', op: 'stroke', style: C.line, alpha: 0.55, width: 1, path: grid });

    const far = [];
    const near = [];
    for (const m of this.motes) {
      m.w += dt * (1.2 + 5 * P.gusts) * m.k;
      const wa = Math.sin(m.w) * P.gusts * 0.5;
      const wb = Math.cos(0.73 * m.w) * P.gusts * 0.35;
      const v = { x: T.x + Wv.x * wa, y: wb, z: T.z + Wv.z * wa };
      Object.assign(m, add(m, v, 0.45 * u * m.k * dt));
      if (m.x < BOX.x0 || m.x > BOX.x1 || m.y < BOX.y0 || m.y > BOX.y1 || m.z < BOX.z0 || m.z > BOX.z1) {
        Object.assign(m, this.place());
        if (Math.abs(T.x) > Math.abs(T.z)) m.x = T.x > 0 ? BOX.x0 : BOX.x1;
        else m.z = T.z > 0 ? BOX.z0 : BOX.z1;
      }
      (m.z > HOOK.z ? far : near).push({ m: { ...m }, v });
    }
    const streaks = (list, what) => {
      const lit = P.on > 0.5 || u > 0.1 ? 1 : 0.3;
      for (const { m, v } of list) {
        const tail = add(m, v, -(0.04 + 0.045 * u * m.k));
        if (tail.z < 0.45) continue;
        const p = proj(m);
        out.push({
          what, op: 'stroke', style: C.glow, cap: 'round', alpha: (0.08 + 0.5 * alpha) * Math.min(1, 1.6 / m.z) * lit,
          width: clamp(0.006 * p.s, 0.5, 2), path: [M(p), L(proj(tail))], mote: m,
        });
      }
    };
    streaks(far, 'far mote');

    const on = P.furin > 0.5;
    const joint = (from, th, len) => ({
      x: from.x + len * Math.sin(th) * T.x, y: from.y - len * Math.cos(th), z: from.z + len * Math.sin(th) * T.z,
    });
    const J = [];
    let jp = HOOK;
    for (let i = 0; i < 5; i++) J.push(jp = joint(jp, E.angles[i] ?? 0, DRAW[i]));
    const [top, clapper, knot, mid, bottom] = J;

    const norm = p => { const l = Math.hypot(p.x, p.y, p.z); return { x: p.x / l, y: p.y / l, z: p.z / l }; };
    const cross = (p, q) => ({ x: p.y * q.z - p.z * q.y, y: p.z * q.x - p.x * q.z, z: p.x * q.y - p.y * q.x });
    const axis = norm(add(top, HOOK, -1));
    const e1 = norm(cross(axis, { x: 0, y: 0, z: 1 }));
    const e2 = cross(axis, e1);
    const rc = add(top, axis, 0.05);
    const rim = [];
    for (let i = 0; i < 5; i++) {
      const t = 2 * Math.PI * i / 5 + 0.3;
      rim.push(proj(add(add(rc, e1, 0.042 * Math.cos(t)), e2, 0.042 * Math.sin(t))));
    }

    const sh = proj({ x: mid.x, y: FLOOR, z: mid.z });
    out.push({ what: 'shadow', op: 'fill', style: C.black, alpha: on ? 0.35 : 0.15,
      path: [{ op: 'ellipse', x: sh.x, y: sh.y, rx: 0.08 * sh.s, ry: 0.018 * sh.s }] });

    const op = on ? 1 : 0.35;
    out.push({ what: 'threads', op: 'stroke', style: C.muted, alpha: op, width: 1, path: [
      M(proj({ ...HOOK, y: HOOK.y + 0.12 })), L(proj(HOOK)), L(proj(top)), M(proj(top)), L(proj(clapper)), L(proj(knot))] });

    const psi = E.twist;
    const h = { x: 0.02 * (Wv.x * Math.cos(psi) + T.x * Math.sin(psi)), y: 0, z: 0.02 * (Wv.z * Math.cos(psi) + T.z * Math.sin(psi)) };
    const facing = Math.abs(T.z * Math.cos(psi) - Wv.z * Math.sin(psi));
    for (const [what, p, q, shade] of [['card upper half', knot, mid, 1], ['card lower half', mid, bottom, 0.93]]) {
      out.push({ what, op: 'fill', style: C.source, alpha: op * (0.4 + 0.55 * facing) * shade, path: [
        M(proj(add(p, h, -1))), L(proj(add(p, h))), L(proj(add(q, h))), L(proj(add(q, h, -1))), { op: 'Z' }] });
    }

    const ring = [];
    for (let i = 0; i <= 16; i++) {
      const t = i * Math.PI / 8;
      const q = proj({
        x: clapper.x + 0.008 * Math.cos(t) * Math.cos(psi), y: clapper.y + 0.008 * Math.sin(t), z: clapper.z + 0.008 * Math.cos(t) * Math.sin(psi),
      });
      ring.push(i === 0 ? M(q) : L(q));
    }
    out.push({ what: 'clapper ring', op: 'stroke', style: C.fg, alpha: op, width: 1.6, path: ring });

    // the fill is the glow's components with the opacity written to three decimals (the canvas
    // reads the text back without trailing zeros)
    const blur = this.flash > 0.01 ? 22 * this.flash : 0;
    const pentagon = [M(rim[0]), ...rim.slice(1).map(L), { op: 'Z' }];
    out.push({ what: 'bell fill', op: 'fill', style: `rgba(92, 200, 238, ${+(0.08 + 0.18 * this.flash).toFixed(3)})`, alpha: op, blur, path: pentagon });
    out.push({ what: 'bell rim', op: 'stroke', style: C.glow, alpha: op, width: 2, blur, path: pentagon });
    const pTop = proj(top);
    out.push({ what: 'bell ribs', op: 'stroke', style: C.glow, alpha: op * 0.8, width: 1.2, blur, path: rim.flatMap(c => [M(pTop), L(c)]) });
    this.flash = Math.max(0, this.flash - 4 * dt);

    streaks(near, 'near mote');

    const R = 22;
    const ox = W - 38;
    const oy = H - 38;
    out.push({ what: 'compass', op: 'stroke', style: C.line, alpha: 1, width: 1, path: [{ op: 'arc', x: ox, y: oy, r: R }] });
    const b = { x: ox - R * T.x, y: oy + R * T.z };
    out.push({ what: 'compass wedge', op: 'fill', style: C.glow, alpha: P.on > 0.5 ? 0.9 : 0.3, path: [
      M({ x: b.x + 5 * T.z, y: b.y + 5 * T.x }), L({ x: b.x - 5 * T.z, y: b.y - 5 * T.x }),
      L({ x: ox - 0.35 * R * T.x, y: oy + 0.35 * R * T.z }), { op: 'Z' }] });
    out.push({ what: 'compass dot', op: 'fill', style: C.fg, alpha: 1, path: [{ op: 'arc', x: ox, y: oy, r: 2.5 }] });
    out.push({ what: 'compass label', op: 'text', text: 'FRONT', x: ox, y: oy - R - 3, font: TICK_FONT, style: C.muted, align: 'center', baseline: 'bottom' });

    this.readout = P.on > 0.5 || u > 0.05 ? u.toFixed(1) + ' m/s' : 'off';
    this.T = T;
    return out;
  }
}

// Compares a recorded frame with the reference, item by item, in drawing order.
export function assertFrame(assert, got, want, what) {
  const close = (a, b, tol) => Math.abs(a - b) <= tol;
  const label = (i, w) => `${what}: item ${i} (${w.what})`;
  for (let i = 0; i < Math.max(got.length, want.length); i++) {
    const g = got[i];
    const w = want[i];
    assert.ok(g && w, `${what}: ${got.length} items drawn, ${want.length} expected; first unmatched: ${JSON.stringify(g || w).slice(0, 200)}`);
    assert.equal(g.op, w.op, label(i, w));
    assert.equal(g.style, w.style, label(i, w));
    if (w.op === 'text') {
      assert.deepEqual([g.text, g.x, g.y, g.font, g.align, g.baseline], [w.text, w.x, w.y, w.font, w.align, w.baseline], label(i, w));
      continue;
    }
    assert.ok(close(g.alpha, w.alpha, 1e-6), `${label(i, w)}: opacity ${g.alpha}, expected ${w.alpha}`);
    if (w.op === 'stroke') assert.ok(close(g.width, w.width, 1e-6), `${label(i, w)}: width ${g.width}, expected ${w.width}`);
    assert.ok(close(g.blur, w.blur || 0, 1e-6), `${label(i, w)}: blur ${g.blur}, expected ${w.blur || 0}`);
    if (w.cap) assert.equal(g.cap, w.cap, label(i, w));
    assert.equal(g.path.length, w.path.length, `${label(i, w)}: path of ${g.path.length}, expected ${w.path.length}`);
    w.path.forEach((wp, j) => {
      const gp = g.path[j];
      assert.equal(gp.op, wp.op, `${label(i, w)}: path step ${j}`);
      for (const k of ['x', 'y', 'r', 'rx', 'ry']) {
        if (k in wp) assert.ok(close(gp[k], wp[k], 1e-6), `${label(i, w)}: path step ${j} ${k} = ${gp[k]}, expected ${wp[k]}`);
      }
    });
  }
}
