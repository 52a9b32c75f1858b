#!/usr/bin/env node
// Browser test of the built page: serves dist/ on loopback, opens it in Debian's Chromium at the
// window's size with a stand-in for the desktop shell, and checks layout, looks and behaviour.
// Prints one line per check and a closing "e2e: N passed, N failed"; exits 1 on any failure.
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { buildIfNeeded } from "./build-if-needed.mjs";
import { CHECKS, JOIN_ORIGIN } from "./checks.mjs";
import { serveDist } from "./static-server.mjs";

const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const outputDir = join(frontendDir, "e2e-output");
const settingsFile = process.env.VANTRELO_SETTINGS
  ? resolve(process.env.VANTRELO_SETTINGS)
  : resolve(frontendDir, "../settings/dev.json");
const CHROMIUM = process.env.VANTRELO_CHROMIUM ?? "/usr/bin/chromium";
export const VIEWPORT = { width: 1350, height: 760 };

// The policy the shell sends with every page response, read from the shell's own source so that
// the page is checked under exactly that policy.
function shellContentSecurityPolicy() {
  const header = readFileSync(resolve(frontendDir, "../shell/page_files.h"), "utf8");
  const start = header.indexOf("kPageContentSecurityPolicy =");
  const end = header.indexOf('";\n', start);
  if (start < 0 || end < 0) throw new Error("no kPageContentSecurityPolicy in shell/page_files.h");
  return [...header.slice(start, end + 1).matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
}

async function main() {
  mkdirSync(outputDir, { recursive: true });
  buildIfNeeded(frontendDir, settingsFile, join(outputDir, "build-stamp.json"));
  const settings = JSON.parse(readFileSync(settingsFile, "utf8"));
  const standIn = readFileSync(join(frontendDir, "e2e", "stand-in-shell.js"), "utf8");

  const contentSecurityPolicy = shellContentSecurityPolicy();
  const server = await serveDist(join(frontendDir, "dist"), contentSecurityPolicy);
  const profile = mkdtempSync(join(tmpdir(), "vantrelo-e2e-profile-"));
  let browser;
  let passed = 0;
  let failed = 0;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      // Scrollbars are part of the layout under test.
      ignoreDefaultArgs: ["--hide-scrollbars"],
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      viewport: VIEWPORT,
      deviceScaleFactor: 1,
    });
    // Nothing but the loopback server may be reached; the Join links' https host is answered
    // here.
    await browser.route(/.*/, (route) => {
      const url = route.request().url();
      if (url.startsWith(server.origin + "/")) return route.continue();
      if (url.startsWith(JOIN_ORIGIN + "/")) {
        return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>joined</title>" });
      }
      return route.abort();
    });
    await browser.addInitScript({ content: standIn });

    const ctx = {
      origin: server.origin,
      contentSecurityPolicy,
      settings,
      outputDir,
      async openPage() {
        const page = await browser.newPage();
        // Page timers run only when a check steps them with clock.runFor().
        const start = new Date("2030-01-01T00:00:00Z");
        await page.clock.install({ time: start });
        await page.clock.pauseAt(new Date(start.getTime() + 1000));
        await page.goto(server.origin + "/");
        await page.waitForSelector("[data-testid=control-panel]");
        return page;
      },
    };
    for (const check of CHECKS) {
      try {
        await check.run(ctx);
        passed += 1;
        console.log(`ok - ${check.name}`);
      } catch (err) {
        failed += 1;
        console.log(`not ok - ${check.name}\n    ${String(err?.stack ?? err).replace(/\n/g, "\n    ")}`);
      } finally {
        for (const page of browser.pages()) await page.close();
      }
    }
  } finally {
    await browser?.close();
    await server.close();
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  return failed === 0 && passed > 0;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (err) => {
    console.error(err);
    console.log("e2e: 0 passed, 1 failed");
    process.exit(1);
  },
);
