/* Tovelamika skin: colour and sizing helpers for canvas drawing. */
(function () {
  'use strict';
  const skin = window.TovelamikaSkin = window.TovelamikaSkin || {};

  // Canvas drawing cannot use CSS variables, so the tokens are read once the sheet has loaded.
  function colors() {
    const cs = getComputedStyle(document.documentElement);
    const token = name => cs.getPropertyValue(name).trim();
    return {
      source: token('--source'),
      glow: token('--glow'),
      dim: token('--glow-dim'),
      block: token('--block'),
      line: token('--line'),
      fg: token('--fg'),
      muted: token('--muted'),
      well: token('--well'),
    };
  }

  // Sharp on any screen: the bitmap is as large as the content box, where the browser shows it
  // (sized from the border box, it would be squeezed inside the border and blur). Resizing
  // clears the canvas, so it happens only when the size changed.
  function fitCanvas(canvas, ctx) {
    const b = canvas.getBoundingClientRect();
    const cs = getComputedStyle(canvas);
    const px = name => parseFloat(cs.getPropertyValue(name)) || 0;
    const left = px('border-left-width') + px('padding-left');
    const top = px('border-top-width') + px('padding-top');
    const r = new DOMRect(b.left + left, b.top + top,
      Math.max(0, b.width - left - px('border-right-width') - px('padding-right')),
      Math.max(0, b.height - top - px('border-bottom-width') - px('padding-bottom')));
    const p = window.devicePixelRatio || 1;
    const w = Math.round(r.width * p);
    const h = Math.round(r.height * p);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    ctx.setTransform(p, 0, 0, p, 0, 0);
    return r;
  }

  Object.assign(skin, {
    colors,
    fitCanvas,
    FONT: '600 10px "Montserrat", "Segoe UI", sans-serif',
    TICK_FONT: '500 9px "Montserrat", sans-serif',
  });
})();
