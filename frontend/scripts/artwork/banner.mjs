// The background of both panels: a dark violet-blue field with soft glows and thin flowing
// ribbons. 1920 x 900, RGB.
import { clamp01, mix, rgb, seededRandom, toByte } from "./raster.mjs";

export const BANNER_WIDTH = 1920;
export const BANNER_HEIGHT = 900;

const TOP_LEFT = rgb("#0b0a26");
const BOTTOM_RIGHT = rgb("#160a33");

// Glows: centre (fractions of width/height), radius (fraction of width), colour, strength.
const GLOWS = [
  { x: 0.16, y: 0.22, r: 0.3, color: rgb("#6d28d9"), strength: 0.42 },
  { x: 0.84, y: 0.74, r: 0.34, color: rgb("#1d4ed8"), strength: 0.36 },
  { x: 0.58, y: 0.1, r: 0.22, color: rgb("#a21caf"), strength: 0.22 },
  { x: 0.34, y: 0.92, r: 0.26, color: rgb("#4338ca"), strength: 0.3 },
  { x: 0.95, y: 0.12, r: 0.16, color: rgb("#7c3aed"), strength: 0.2 },
];

// Ribbons: bundles of thin sine curves across the width.
const RIBBONS = [
  { y: 0.62, amp: 0.16, freq: 1.3, phase: 0.4, spread: 0.012, lines: 9, color: rgb("#c4b5fd"), alpha: 0.1 },
  { y: 0.38, amp: 0.12, freq: 0.9, phase: 2.1, spread: 0.01, lines: 7, color: rgb("#93c5fd"), alpha: 0.07 },
];

function ribbonLight(fx, fy) {
  let light = 0;
  for (const rb of RIBBONS) {
    const base =
      rb.y +
      rb.amp * Math.sin(fx * Math.PI * 2 * rb.freq + rb.phase) +
      rb.amp * 0.35 * Math.sin(fx * Math.PI * 2 * rb.freq * 2.3 + rb.phase * 1.7);
    for (let i = 0; i < rb.lines; i++) {
      const offset = (i - (rb.lines - 1) / 2) * rb.spread * (1 + 0.6 * Math.sin(fx * 5 + i));
      const d = (fy - base - offset) * BANNER_HEIGHT; // distance in pixels
      light += rb.alpha * Math.exp(-(d * d) / 1.6);
    }
  }
  return light;
}

/** Returns the banner as RGBA bytes (alpha always 255), row by row. */
export function renderBanner() {
  const data = Buffer.alloc(BANNER_WIDTH * BANNER_HEIGHT * 4);
  const random = seededRandom(0x5eed_0001);
  const aspect = BANNER_HEIGHT / BANNER_WIDTH;
  const lavender = rgb("#c4b5fd");
  for (let y = 0; y < BANNER_HEIGHT; y++) {
    const fy = y / (BANNER_HEIGHT - 1);
    for (let x = 0; x < BANNER_WIDTH; x++) {
      const fx = x / (BANNER_WIDTH - 1);
      let color = mix(TOP_LEFT, BOTTOM_RIGHT, clamp01(fx * 0.55 + fy * 0.45));
      for (const g of GLOWS) {
        const dx = fx - g.x;
        const dy = (fy - g.y) * aspect;
        const w = g.strength * Math.exp(-(dx * dx + dy * dy) / (g.r * g.r));
        color = mix(color, g.color, w);
      }
      color = mix(color, lavender, clamp01(ribbonLight(fx, fy)));
      // Darken towards the edges so text on the panels stays readable.
      const vx = fx - 0.5;
      const vy = fy - 0.5;
      const vignette = 1 - 0.45 * clamp01((vx * vx + vy * vy) * 2.2);
      const i = (y * BANNER_WIDTH + x) * 4;
      const dither = random() - 0.5;
      data[i] = toByte(color[0] * vignette, dither);
      data[i + 1] = toByte(color[1] * vignette, dither);
      data[i + 2] = toByte(color[2] * vignette, dither);
      data[i + 3] = 255;
    }
  }
  return data;
}
