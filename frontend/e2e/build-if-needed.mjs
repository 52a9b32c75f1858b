// Rebuilds dist/ when the page's sources, its build files or the settings file changed since
// the last build the browser test made, or when dist/ is missing.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

function newestMtime(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return readdirSync(path).reduce((max, name) => Math.max(max, newestMtime(join(path, name))), st.mtimeMs);
}

export function buildIfNeeded(frontendDir, settingsFile, stampFile) {
  const inputs = ["index.html", "vite.config.ts", "tsconfig.json", "package-lock.json", "config", "src"]
    .map((p) => join(frontendDir, p))
    .concat(settingsFile);
  const stamp = JSON.stringify({ settingsFile, newest: Math.max(...inputs.map(newestMtime)) });
  const fresh =
    existsSync(join(frontendDir, "dist", "index.html")) &&
    existsSync(stampFile) &&
    readFileSync(stampFile, "utf8") === stamp;
  if (fresh) {
    console.log("e2e: dist/ is up to date");
    return;
  }
  console.log("e2e: building dist/");
  const result = spawnSync("npm", ["run", "build"], {
    cwd: frontendDir,
    stdio: "inherit",
    env: { ...process.env, VANTRELO_SETTINGS: settingsFile },
  });
  if (result.status !== 0) throw new Error(`npm run build failed (status ${result.status})`);
  mkdirSync(join(stampFile, ".."), { recursive: true });
  writeFileSync(stampFile, stamp);
}
