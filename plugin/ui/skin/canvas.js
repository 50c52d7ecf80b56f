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

  // Sharp on any screen; resizing clears the canvas, so it happens only when the size changed.
  function fitCanvas(canvas, ctx) {
    const r = canvas.getBoundingClientRect();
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
