import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import jpeg from "jpeg-js";
import { PNG } from "pngjs";
import { BANNER_PATH, LOGO_PATH, makeBannerJpeg, makeLogoRgba, pngPixels } from "./make-artwork.mjs";

// Drawing the 1920 x 900 banner in plain JavaScript takes a few seconds, more on a busy machine.
const DRAW_TIMEOUT_MS = 60000;

describe("artwork", () => {
  it("the committed images are what the generator makes, with the sizes the page expects", () => {
    const banner = readFileSync(BANNER_PATH);
    const logo = readFileSync(LOGO_PATH);
    expect(Buffer.compare(banner, makeBannerJpeg())).toBe(0);
    expect(Buffer.compare(pngPixels(logo), makeLogoRgba())).toBe(0);

    const bannerInfo = jpeg.decode(banner, { useTArray: true });
    expect([bannerInfo.width, bannerInfo.height]).toEqual([1920, 900]);
    const logoInfo = PNG.sync.read(logo);
    expect([logoInfo.width, logoInfo.height]).toEqual([138, 50]);
    const alphas = new Set();
    for (let i = 3; i < logoInfo.data.length; i += 4) alphas.add(logoInfo.data[i]);
    expect(alphas.has(0)).toBe(true); // transparent background
    expect(alphas.has(255)).toBe(true); // solid letters
  }, DRAW_TIMEOUT_MS);
});
