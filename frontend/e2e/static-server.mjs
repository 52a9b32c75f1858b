// Serves the built page on a loopback port, plus two test-only resources: a server image for the
// rows and a landing page that a Join link can navigate to.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { PNG } from "pngjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
};

function serverIconPng() {
  const png = new PNG({ width: 64, height: 48 });
  for (let y = 0; y < 48; y++) {
    for (let x = 0; x < 64; x++) {
      const i = (y * 64 + x) * 4;
      png.data[i] = 40 + x * 3;
      png.data[i + 1] = 120;
      png.data[i + 2] = 200 - y * 2;
      png.data[i + 3] = 255;
    }
  }
  return PNG.sync.write(png);
}

/** Starts the server, every page file sent with `contentSecurityPolicy`; resolves with its
 * origin and a close function. */
export async function serveDist(distDir, contentSecurityPolicy) {
  const icon = serverIconPng();
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? "/", "http://localhost").pathname;
    if (path === "/e2e/server.png") {
      res.writeHead(200, { "content-type": "image/png" }).end(icon);
      return;
    }
    if (path === "/e2e/joined") {
      res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>joined</title>");
      return;
    }
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res
        .writeHead(200, {
          "content-type": TYPES[extname(file)] ?? "application/octet-stream",
          "content-security-policy": contentSecurityPolicy,
        })
        .end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
