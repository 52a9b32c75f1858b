// Small helpers shared by the artwork generators: a seeded random source, colour parsing and
// blending. Everything here is plain arithmetic so a run gives the same pixels every time.

/** mulberry32: a tiny seeded generator, enough for dithering noise. */
export function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** "#rrggbb" to [r, g, b] in 0..1. */
export function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

export function clamp01(v) {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

export function mix(a, b, t) {
  return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
}

/** 0..1 channel to a byte, with optional dither offset in bytes. */
export function toByte(v, dither = 0) {
  const b = Math.round(clamp01(v) * 255 + dither);
  return b < 0 ? 0 : b > 255 ? 255 : b;
}
