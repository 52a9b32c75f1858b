// The product's logo: the word "Vantrelo" drawn from stroke glyphs of our own, with a violet "V"
// and a soft glow, on a transparent background. 138 x 50, RGBA.
import { clamp01, mix, rgb, toByte } from "./raster.mjs";

export const LOGO_WIDTH = 138;
export const LOGO_HEIGHT = 50;

const STROKE = 3; // stroke width in pixels
const H = STROKE / 2;
const BASELINE = 37;
const CAP_TOP = BASELINE - 24;
const X_TOP = BASELINE - 17;
const BOWL = (17 - STROKE) / 2; // radius of round lower-case bowls
const GAP = 2.5; // space between glyph boxes

const seg = (x1, y1, x2, y2) => ({ kind: "seg", x1, y1, x2, y2 });
// Arc of the circle (cx, cy, r) from angle a0 to a1 (radians, a0 < a1, y pointing down, so
// growing angles turn clockwise on screen).
const arc = (cx, cy, r, a0, a1) => ({ kind: "arc", cx, cy, r, a0, a1 });
const circle = (cx, cy, r) => arc(cx, cy, r, 0, Math.PI * 2);

// Each glyph takes the left edge of its box and returns its strokes and the box width.
const GLYPHS = {
  V: (x) => {
    const w = 18;
    return {
      width: w + STROKE,
      strokes: [seg(x + H, CAP_TOP + H, x + H + w / 2, BASELINE - H), seg(x + H + w / 2, BASELINE - H, x + H + w, CAP_TOP + H)],
    };
  },
  a: (x) => {
    const cx = x + H + BOWL;
    const cy = BASELINE - 17 / 2;
    return {
      width: 2 * BOWL + STROKE,
      strokes: [circle(cx, cy, BOWL), seg(cx + BOWL, X_TOP + H, cx + BOWL, BASELINE - H)],
    };
  },
  n: (x) => {
    const r = 6;
    const left = x + H;
    const top = X_TOP + H;
    return {
      width: 2 * r + STROKE,
      strokes: [
        seg(left, top, left, BASELINE - H),
        arc(left + r, top + r, r, Math.PI, Math.PI * 2),
        seg(left + 2 * r, top + r, left + 2 * r, BASELINE - H),
      ],
    };
  },
  t: (x) => {
    const stem = x + H + 3;
    const foot = 3;
    return {
      width: 8 + STROKE,
      strokes: [
        seg(stem, CAP_TOP + 4, stem, BASELINE - H - foot),
        arc(stem + foot, BASELINE - H - foot, foot, Math.PI / 2, Math.PI),
        seg(x + H, X_TOP + H, x + H + 8, X_TOP + H),
      ],
    };
  },
  r: (x) => {
    const r = 6;
    const left = x + H;
    const top = X_TOP + H;
    return {
      width: r + r * Math.cos(Math.PI * 0.3) + STROKE,
      strokes: [seg(left, top, left, BASELINE - H), arc(left + r, top + r, r, Math.PI, Math.PI * 1.7)],
    };
  },
  e: (x) => {
    const cx = x + H + BOWL;
    const cy = BASELINE - 17 / 2;
    return {
      width: 2 * BOWL + STROKE,
      strokes: [seg(cx - BOWL, cy, cx + BOWL, cy), arc(cx, cy, BOWL, 0.75, Math.PI * 2)],
    };
  },
  l: (x) => ({ width: STROKE, strokes: [seg(x + H, CAP_TOP + H, x + H, BASELINE - H)] }),
  o: (x) => ({ width: 2 * BOWL + STROKE, strokes: [circle(x + H + BOWL, BASELINE - 17 / 2, BOWL)] }),
};

const KERNING = { Va: -2.5 };

function distance(s, px, py) {
  if (s.kind === "seg") {
    const dx = s.x2 - s.x1;
    const dy = s.y2 - s.y1;
    const len2 = dx * dx + dy * dy;
    const t = len2 === 0 ? 0 : clamp01(((px - s.x1) * dx + (py - s.y1) * dy) / len2);
    return Math.hypot(px - (s.x1 + t * dx), py - (s.y1 + t * dy));
  }
  const vx = px - s.cx;
  const vy = py - s.cy;
  let angle = Math.atan2(vy, vx);
  while (angle < s.a0) angle += Math.PI * 2;
  if (angle <= s.a1) return Math.abs(Math.hypot(vx, vy) - s.r);
  const end = (a) => Math.hypot(px - (s.cx + s.r * Math.cos(a)), py - (s.cy + s.r * Math.sin(a)));
  return Math.min(end(s.a0), end(s.a1));
}

/** Lays the word out centred in the image; returns the strokes of "V" and of the rest. */
function layout(word) {
  const boxes = [];
  let pen = 0;
  for (let i = 0; i < word.length; i++) {
    const ch = word[i];
    if (i > 0) pen += GAP + (KERNING[word[i - 1] + ch] ?? 0);
    const probe = GLYPHS[ch](0);
    boxes.push({ ch, x: pen });
    pen += probe.width;
  }
  const left = (LOGO_WIDTH - pen) / 2;
  const accent = [];
  const rest = [];
  for (const box of boxes) {
    const glyph = GLYPHS[box.ch](left + box.x);
    (box.ch === "V" ? accent : rest).push(...glyph.strokes);
  }
  return { accent, rest };
}

/** Returns the logo as straight (not premultiplied) RGBA bytes, row by row. */
export function renderLogo() {
  const { accent, rest } = layout("Vantrelo");
  const data = Buffer.alloc(LOGO_WIDTH * LOGO_HEIGHT * 4);
  const glowColor = rgb("#8b5cf6");
  const accentTop = rgb("#d8b4fe");
  const accentBottom = rgb("#8b5cf6");
  const textTop = rgb("#ffffff");
  const textBottom = rgb("#ddd6fe");
  for (let y = 0; y < LOGO_HEIGHT; y++) {
    const shade = clamp01((y + 0.5 - CAP_TOP) / (BASELINE - CAP_TOP));
    const accentColor = mix(accentTop, accentBottom, shade);
    const textColor = mix(textTop, textBottom, shade);
    for (let x = 0; x < LOGO_WIDTH; x++) {
      const px = x + 0.5;
      const py = y + 0.5;
      const dAccent = Math.min(...accent.map((s) => distance(s, px, py)));
      const dRest = Math.min(...rest.map((s) => distance(s, px, py)));
      const coverAccent = clamp01(H + 0.5 - dAccent);
      const coverRest = clamp01(H + 0.5 - dRest);
      const outside = Math.max(0, Math.min(dAccent, dRest) - H);
      const glow = 0.45 * Math.exp(-(outside * outside) / 5);

      // Paint glow, then the violet V, then the white letters, each "over" what lies below.
      let color = glowColor;
      let alpha = glow;
      for (const [c, a] of [
        [accentColor, coverAccent],
        [textColor, coverRest],
      ]) {
        const out = a + alpha * (1 - a);
        if (out > 0) color = mix(color, c, a / out);
        alpha = out;
      }
      const i = (y * LOGO_WIDTH + x) * 4;
      data[i] = toByte(color[0]);
      data[i + 1] = toByte(color[1]);
      data[i + 2] = toByte(color[2]);
      data[i + 3] = toByte(alpha);
    }
  }
  return data;
}
