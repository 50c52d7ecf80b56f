/* Tovelamika skin: rotary knob. Draws in a 64 x 64 SVG box; angles in degrees, 0 at twelve o'clock, clockwise. */
(function () {
  'use strict';
  const skin = window.TovelamikaSkin = window.TovelamikaSkin || {};
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const ARC_START = -135;
  const ARC_SPAN = 270;
  const DRAG_PX = 170;        // pixels for the whole range
  const DRAG_PX_FINE = 700;   // the same with Shift
  const NUDGE = 0.02;         // fraction of the range per key or wheel step
  const NUDGE_FINE = 0.005;   // the same with Shift (wheel)

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  function polar(r, deg) {
    const a = (deg - 90) * Math.PI / 180;
    return [32 + r * Math.cos(a), 32 + r * Math.sin(a)];
  }

  function arcPath(r, from, to) {
    if (Math.abs(to - from) < 0.01) return '';
    const p0 = polar(r, from);
    const p1 = polar(r, to);
    const large = Math.abs(to - from) > 180 ? 1 : 0;
    const sweep = to > from ? 1 : 0;
    return 'M' + p0[0].toFixed(2) + ' ' + p0[1].toFixed(2) +
      'A' + r + ' ' + r + ' 0 ' + large + ' ' + sweep + ' ' +
      p1[0].toFixed(2) + ' ' + p1[1].toFixed(2);
  }

  function svg(tag, cls, attrs) {
    const e = document.createElementNS(SVG_NS, tag);
    if (cls) e.setAttribute('class', cls);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }

  function div(cls) {
    const e = document.createElement('div');
    e.className = cls;
    return e;
  }

  function knob(host, o) {
    if (typeof host === 'string') host = document.getElementById(host);
    const min = o.min;
    const max = o.max;
    const step = o.step || 1;
    const log = !!o.log;
    const fmt = o.fmt || String;

    const toN = v => log ? Math.log(v / min) / Math.log(max / min) : (v - min) / (max - min);
    const snap = v => clamp(Math.round(v / step) * step, min, max);
    const fromN = n => snap(log ? min * Math.pow(max / min, n) : min + n * (max - min));

    let saved = null;     // double-click target kept by resetDefault
    let last = null;      // last painted value
    let wheelAcc = 0;     // wheel steps not yet taken
    let drag = null;      // { y, n } while a drag is on

    const el = div('knob');
    const kn = div('kn');
    kn.tabIndex = 0;
    kn.setAttribute('role', 'slider');
    kn.setAttribute('aria-label', o.label);
    const box = svg('svg', '', { viewBox: '0 0 64 64', 'aria-hidden': 'true' });
    const body = svg('circle', 'body', { cx: 32, cy: 32, r: 19 });
    const track = svg('path', 'track', { d: arcPath(27, ARC_START, ARC_START + ARC_SPAN) });
    const arc = svg('path', 'v', { d: '' });
    const ptr = svg('line', 'p', {});
    box.append(body, track, arc, ptr);
    kn.append(box);
    const lbl = div('lbl');
    lbl.textContent = o.label;
    const val = div('val');
    el.append(kn, lbl, val);

    function paint() {
      const v = o.get();
      const text = fmt(v);
      if (v === last && val.textContent) return;
      last = v;
      const a = ARC_START + clamp(toN(v), 0, 1) * ARC_SPAN;
      arc.setAttribute('d', o.bipolar ? arcPath(27, 0, a) : arcPath(27, ARC_START, a));
      const p0 = polar(10, a);
      const p1 = polar(17, a);
      ptr.setAttribute('x1', p0[0].toFixed(2));
      ptr.setAttribute('y1', p0[1].toFixed(2));
      ptr.setAttribute('x2', p1[0].toFixed(2));
      ptr.setAttribute('y2', p1[1].toFixed(2));
      val.textContent = text;
      kn.setAttribute('aria-valuemin', min);
      kn.setAttribute('aria-valuemax', max);
      kn.setAttribute('aria-valuenow', v);
      kn.setAttribute('aria-valuetext', text);
    }

    function commit(v) {
      o.set(v);
      paint();
    }

    // Moves at least one step, also where the snapped percentage lands on the same value.
    function nudge(dir, amount) {
      const v = o.get();
      let next = fromN(clamp(toN(v) + dir * amount, 0, 1));
      if (next === v) next = clamp(Math.round((v + dir * step) / step) * step, min, max);
      commit(next);
    }

    kn.addEventListener('pointerdown', e => {
      kn.setPointerCapture(e.pointerId);
      kn.focus({ preventScroll: true });
      drag = { y: e.clientY, n: toN(o.get()) };
      e.preventDefault();
    });
    kn.addEventListener('pointermove', e => {
      if (!drag) return;
      drag.n = clamp(drag.n + (drag.y - e.clientY) / (e.shiftKey ? DRAG_PX_FINE : DRAG_PX), 0, 1);
      drag.y = e.clientY;
      commit(fromN(drag.n));
    });
    const endDrag = () => { drag = null; };
    kn.addEventListener('pointerup', endDrag);
    kn.addEventListener('pointercancel', endDrag);

    kn.addEventListener('wheel', e => {
      e.preventDefault();
      // a mouse notch is about 100 px; line and page modes count 3 per notch
      wheelAcc += e.deltaMode === 0 ? e.deltaY / 100 : e.deltaY / 3;
      const steps = Math.trunc(wheelAcc);
      if (!steps) return;
      wheelAcc -= steps;
      nudge(steps < 0 ? 1 : -1, Math.abs(steps) * (e.shiftKey ? NUDGE_FINE : NUDGE));
    }, { passive: false });

    kn.addEventListener('keydown', e => {
      switch (e.key) {
        case 'ArrowUp': case 'ArrowRight': nudge(1, NUDGE); break;
        case 'ArrowDown': case 'ArrowLeft': nudge(-1, NUDGE); break;
        case 'Home': commit(min); break;
        case 'End': commit(max); break;
        default: return;
      }
      e.preventDefault();
    });

    kn.addEventListener('dblclick', () => {
      const target = typeof o.def === 'function' ? o.def() : (o.def !== undefined ? o.def : saved);
      if (target === null || target === undefined) return;
      commit(target);
    });

    host.append(el);
    if (!o.deferPaint) paint();

    return {
      el,
      kn,
      paint,
      resetDefault() { if (o.def === undefined) saved = o.get(); },
    };
  }

  Object.assign(skin, { knob, arcPath, polar, ARC_START, ARC_SPAN });
})();
