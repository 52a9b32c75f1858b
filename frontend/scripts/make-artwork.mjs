#!/usr/bin/env node
// Makes the page's two images from code: the banner (JPEG) and the logo (PNG with transparency).
// `node scripts/make-artwork.mjs` writes them into src/assets/; with --check it only compares
// freshly made images with the committed ones and exits 1 on a difference.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import jpeg from "jpeg-js";
import { PNG } from "pngjs";
import { BANNER_HEIGHT, BANNER_WIDTH, renderBanner } from "./artwork/banner.mjs";
import { LOGO_HEIGHT, LOGO_WIDTH, renderLogo } from "./artwork/logo.mjs";

const assetsDir = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "assets");
export const BANNER_PATH = join(assetsDir, "banner.jpg");
export const LOGO_PATH = join(assetsDir, "logo.png");

export function makeBannerJpeg() {
  const image = { width: BANNER_WIDTH, height: BANNER_HEIGHT, data: renderBanner() };
  return jpeg.encode(image, 88).data;
}

export function makeLogoRgba() {
  return renderLogo();
}

export function encodeLogoPng(rgba) {
  const png = new PNG({ width: LOGO_WIDTH, height: LOGO_HEIGHT, colorType: 6 });
  rgba.copy(png.data);
  return PNG.sync.write(png, { colorType: 6 });
}

/** Pixels of a PNG file. The compressed bytes depend on the zlib in use; the pixels do not. */
export function pngPixels(buffer) {
  return PNG.sync.read(buffer).data;
}

function main() {
  const check = process.argv.includes("--check");
  const banner = makeBannerJpeg();
  const logo = makeLogoRgba();
  if (!check) {
    writeFileSync(BANNER_PATH, banner);
    writeFileSync(LOGO_PATH, encodeLogoPng(logo));
    console.log(`wrote ${BANNER_PATH} and ${LOGO_PATH}`);
    return;
  }
  const bannerSame = Buffer.compare(readFileSync(BANNER_PATH), banner) === 0;
  const logoSame = Buffer.compare(pngPixels(readFileSync(LOGO_PATH)), logo) === 0;
  console.log(`banner.jpg ${bannerSame ? "matches" : "DIFFERS"}; logo.png ${logoSame ? "matches" : "DIFFERS"}`);
  process.exit(bannerSame && logoSame ? 0 : 1);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
