import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { loadLinkSettings, settingsPath } from "./config/link-settings";

// The bundled icons ask for this notice wherever their path data is shipped.
const ICON_NOTICE =
  "/*! Icons: Font Awesome Free 6 by @fontawesome - https://fontawesome.com " +
  "License - https://fontawesome.com/license/free (Icons: CC BY 4.0) */\n";

// Puts the notice on top of the script after minification, which drops comments.
function iconNotice(): Plugin {
  return {
    name: "vantrelo-icon-notice",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === "chunk" && file.isEntry) file.code = ICON_NOTICE + file.code;
      }
    },
  };
}

const frontendDir = dirname(fileURLToPath(import.meta.url));
const links = loadLinkSettings(settingsPath(frontendDir, process.env.VANTRELO_SETTINGS));

export default defineConfig({
  root: frontendDir,
  base: "/",
  plugins: [react(), iconNotice()],
  define: {
    __DISCORD_INVITE_URL__: JSON.stringify(links.discord_invite_url),
    __WEBSITE_URL__: JSON.stringify(links.website_url),
    __CLIENT_DOWNLOAD_URL__: JSON.stringify(links.client_download_url),
    __PAYMENT_URL__: JSON.stringify(links.payment_url),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // The logo is small enough to be inlined by default; the shell serves it as a file.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}", "config/**/*.test.ts", "scripts/**/*.test.mjs"],
    setupFiles: ["src/test/setup.ts"],
  },
});
