// The browser checks. Each one opens a fresh page (stand-in shell injected, page clock faked so
// the 1000 ms delay and the 60000 ms poll can be stepped) and closes it when done.
import { join } from "node:path";

const VW = 1350 / 100;
const VH = 760 / 100;
const SEL = {
  container: "#root > div > div",
  serverPanel: "#root > div > div > div:first-child",
  scrollArea: "[data-testid=server-list]",
  controlPanel: "[data-testid=control-panel]",
  logo: "[data-testid=control-panel] > img.main-logo",
  errorLine: "[data-testid=control-panel] > h1",
  button: "[data-testid=control-panel] > button",
  divider: "[data-testid=control-panel] > div:nth-of-type(1)",
  linkRow: "[data-testid=control-panel] > div:nth-of-type(2)",
  rowWrappers: "[data-testid=server-list] > div",
  joinLinks: "[data-testid=server-list] a",
};
const GRADIENTS = {
  idle: "linear-gradient(358deg, rgb(84, 48, 99), rgb(171, 10, 213))",
  connecting: "linear-gradient(358deg, rgb(63, 36, 75), rgb(139, 8, 172))",
  connected: "linear-gradient(358deg, rgb(99, 48, 48), rgb(213, 10, 10))",
};

// Join links go to an https address that the run answers itself (JOIN_ORIGIN in run.mjs).
export const JOIN_ORIGIN = "https://join.e2e.test";

function servers() {
  const list = [
    { img: "/e2e/server.png", name: "Los Santos Roleplay", desc: "Serious RP, whitelisted jobs", pop: "112/128", link: `${JOIN_ORIGIN}/joined?server=1` },
    { img: "/e2e/missing.png", name: "Drift Kings", pop: "12/64", link: `${JOIN_ORIGIN}/joined?server=2` },
    { name: "Vinewood Racing", desc: "Street races every hour", pop: "0/48", link: `${JOIN_ORIGIN}/joined?server=3` },
  ];
  for (let i = 4; i <= 14; i++) list.push({ img: "/e2e/server.png", name: `Server ${i}`, desc: `Community server number ${i}`, pop: `${i}/64`, link: `${JOIN_ORIGIN}/joined?server=${i}` });
  return list;
}

// A service on the path writes the list: links that must neither run nor go anywhere.
const HOSTILE_LINKS = [
  "javascript:window.__ran='javascript';void 0",
  " javascript:window.__ran='spaced'",
  "file:///etc/shadow",
  "data:text/html,<script>window.__ran='data'</script>",
  "made-up-scheme://203.0.113.7/x",
  "http://203.0.113.7/plain",
];

// --- small assertion helpers ---------------------------------------------------------------

function fail(message) {
  throw new Error(message);
}
function near(actual, expected, what, tol = 0.05) {
  if (!(Math.abs(actual - expected) <= tol)) fail(`${what}: expected ${expected}, got ${actual}`);
}
function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) fail(`${what}: expected ${e}, got ${a}`);
}
function nearBox(actual, expected, what) {
  for (const k of Object.keys(expected)) near(actual[k], expected[k], `${what}.${k}`);
}
/** Retries an assertion until it holds (React renders after the promise callbacks). */
async function eventually(assertion, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await assertion();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

const box = (page, sel) =>
  page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });
const boxes = (page, sel) =>
  page.$$eval(sel, (els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    }),
  );
const css = (page, sel, props) =>
  page.$eval(
    sel,
    (el, props) => Object.fromEntries(props.map((p) => [p, getComputedStyle(el).getPropertyValue(p)])),
    props,
  );
const standIn = (page) => page.evaluate(() => ({ calls: { ...window.__standIn.calls }, opened: [...window.__standIn.opened] }));
const settle = (page, method, how, value = null) =>
  page.evaluate(([m, h, v]) => window.__standIn.settle(m, h, v), [method, how, value]);

/** Saves a picture of the page on the shell's black window background, transitions finished. */
async function screenshot(page, ctx, name) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setDefaultBackgroundColorOverride", { color: { r: 0, g: 0, b: 0, a: 1 } });
  await page.screenshot({ path: join(ctx.outputDir, name), animations: "disabled" });
  await cdp.send("Emulation.setDefaultBackgroundColorOverride", {});
  await cdp.detach();
}

async function withList(ctx) {
  const page = await ctx.openPage();
  await settle(page, "GetServerList", "resolve", servers());
  await eventually(async () => equal((await page.$$(SEL.rowWrappers)).length, 14, "rows"));
  return page;
}

async function buttonLook(page) {
  return page.$eval(SEL.button, (el) => ({
    label: el.textContent,
    background: getComputedStyle(el).backgroundImage,
    disabled: el.disabled,
    cursor: getComputedStyle(el).cursor,
  }));
}

async function connect(page) {
  await page.click(SEL.button);
  await page.clock.runFor(1000);
  await eventually(async () => equal((await standIn(page)).calls.SConnect, 1, "SConnect calls"));
  await settle(page, "SConnect", "resolve");
  await eventually(async () => equal((await buttonLook(page)).label, "Disconnect", "label"));
}

// --- checks --------------------------------------------------------------------------------

export const CHECKS = [
  {
    name: "document: head, body, own assets only, no drag marker, one poll on load",
    async run(ctx) {
      const page = await ctx.openPage();
      const doc = await page.evaluate(() => ({
        title: document.title,
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]')?.content,
        bodyClass: document.body.className,
        rootChildren: document.getElementById("root").children.length,
        scripts: [...document.scripts].map((s) => ({ src: s.getAttribute("src"), type: s.type })),
        sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
        cssText: [...document.styleSheets].flatMap((s) => [...s.cssRules].map((r) => r.cssText)).join("\n"),
        dragMarked: [...document.querySelectorAll("*")].filter((el) => getComputedStyle(el).widows.trim() === "1").length,
        bodyScrolls: document.documentElement.scrollHeight > innerHeight && getComputedStyle(document.body).overflow !== "hidden",
      }));
      equal([doc.title, doc.lang, doc.charset, doc.viewport, doc.bodyClass], ["Vantrelo", "en", "UTF-8", "width=device-width, initial-scale=1.0", "overflow-hidden"], "document");
      equal(doc.rootChildren, 1, "children of #root");
      equal(doc.scripts.length, 1, "scripts in the document");
      if (!/^\/assets\/index-[\w-]{8}\.js$/.test(doc.scripts[0].src) || doc.scripts[0].type !== "module") fail(`script: ${JSON.stringify(doc.scripts[0])}`);
      if (doc.sheets.length !== 1 || !/^\/assets\/style-[\w-]{8}\.css$/.test(doc.sheets[0])) fail(`stylesheets: ${doc.sheets}`);
      if (/widows/i.test(doc.cssText)) fail("the stylesheet sets widows");
      equal(doc.dragMarked, 0, "elements carrying the window-drag marker");
      equal(doc.bodyScrolls, false, "document scrolls");
      equal((await standIn(page)).calls.GetServerList, 1, "GetServerList calls on load");
      equal((await page.$$(SEL.rowWrappers)).length, 0, "rows before the first answer");
      equal(await page.$(SEL.errorLine), null, "error line before the first answer");
    },
  },
  {
    name: "layout: panels, scroll area, control panel column, button, link row",
    async run(ctx) {
      const page = await withList(ctx);
      nearBox(await box(page, SEL.container), { x: 0, y: 0, w: 1350, h: 720 }, "container");
      nearBox(await box(page, SEL.serverPanel), { x: 0, y: 0, w: 1012.5, h: 720 }, "server panel");
      nearBox(await box(page, SEL.scrollArea), { x: 40.5, y: 35, w: 931.5, h: 650 }, "scroll area");
      nearBox(await box(page, SEL.controlPanel), { x: 990, y: 80, w: 360, h: 514 }, "control panel");

      const panelLook = ["border-top-left-radius", "background-size", "background-repeat", "background-image", "color"];
      const server = await css(page, SEL.serverPanel, panelLook);
      const control = await css(page, SEL.controlPanel, panelLook);
      near(parseFloat(server["border-top-left-radius"]), 1.5 * VH, "server panel corners");
      near(parseFloat(control["border-top-left-radius"]), 3 * VH, "control panel corners");
      for (const [what, look] of [["server panel", server], ["control panel", control]]) {
        if (!/\/assets\/banner-[\w-]{8}\.jpg/.test(look["background-image"])) fail(`${what} background: ${look["background-image"]}`);
        equal([look["background-size"], look["background-repeat"]], ["cover", "no-repeat"], `${what} background fit`);
      }
      equal(control.color, "rgb(255, 255, 255)", "control panel text colour");
      const banner = await page.evaluate(async (url) => {
        const img = new Image();
        img.src = url;
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];
      }, server["background-image"].match(/url\("?(.*?)"?\)/)[1]);
      equal(banner, [1920, 900], "banner size");

      const area = await css(page, SEL.scrollArea, ["background-color", "border-top-left-radius", "padding-top", "padding-left", "row-gap", "overflow-y"]);
      equal(area, { "background-color": "rgba(17, 24, 39, 0.6)", "border-top-left-radius": "16px", "padding-top": "40px", "padding-left": "40px", "row-gap": "8px", "overflow-y": "scroll" }, "scroll area look");
      const scrolling = await page.$eval(SEL.scrollArea, (el) => ({ overflows: el.scrollHeight > el.clientHeight, bar: el.offsetWidth - el.clientWidth }));
      equal(scrolling, { overflows: true, bar: 16 }, "scroll area overflow and scrollbar width");

      // Control panel: logo, button, divider, link row with equal space around them.
      const logo = await page.$eval(SEL.logo, (el) => ({ alt: el.alt, natural: [el.naturalWidth, el.naturalHeight] }));
      equal(logo, { alt: "Vantrelo Logo", natural: [138, 50] }, "logo");
      const parts = [SEL.logo, SEL.button, SEL.divider, SEL.linkRow];
      const [logoBox, buttonBox, dividerBox, rowBox] = await Promise.all(parts.map((s) => box(page, s)));
      nearBox(logoBox, { w: 138, h: 50 }, "logo box");
      nearBox(buttonBox, { w: 180, h: 45 }, "button box");
      nearBox(dividerBox, { w: 240, h: 1 }, "divider box");
      nearBox(rowBox, { w: 20 * VW, h: 15 * VH }, "link row box");
      for (const [what, b] of [["logo", logoBox], ["button", buttonBox], ["divider", dividerBox], ["link row", rowBox]]) {
        near(b.x + b.w / 2, 990 + 180, `${what} centre`);
      }
      const free = (514 - 50 - 45 - 1 - 15 * VH) / 5;
      const edges = [80, logoBox.y, logoBox.y + 50, buttonBox.y, buttonBox.y + 45, dividerBox.y, dividerBox.y + 1, rowBox.y, rowBox.y + rowBox.h, 594];
      for (let i = 0; i < edges.length; i += 2) near(edges[i + 1] - edges[i], free, `space ${i / 2} in the control panel`, 0.1);

      const btn = await css(page, SEL.button, ["border-top-left-radius", "border-top-right-radius", "border-bottom-right-radius", "border-bottom-left-radius", "font-weight", "color", "border-top-width"]);
      equal(btn, { "border-top-left-radius": "16px", "border-top-right-radius": "0px", "border-bottom-right-radius": "16px", "border-bottom-left-radius": "0px", "font-weight": "700", color: "rgb(255, 255, 255)", "border-top-width": "0px" }, "button look");
      equal(await css(page, SEL.divider, ["border-bottom-width", "border-bottom-color", "border-bottom-style"]), { "border-bottom-width": "1px", "border-bottom-color": "rgb(255, 255, 255)", "border-bottom-style": "solid" }, "divider line");

      // Link row: four 6vh squares at the row's top, spread evenly, icons drawn at 15 px.
      equal(await css(page, SEL.linkRow, ["font-size", "line-height", "color"]), { "font-size": "30px", "line-height": "36px", color: "rgb(255, 255, 255)" }, "link row type");
      const squares = await boxes(page, ".main-mini-button");
      equal(squares.length, 4, "link buttons");
      const side = 6 * VH;
      const gap = (rowBox.w - 4 * side) / 5;
      squares.forEach((b, i) => nearBox(b, { x: rowBox.x + gap + i * (side + gap), y: rowBox.y, w: side, h: side }, `link button ${i + 1}`));
      const mini = await css(page, ".main-mini-button", ["font-size", "background-color", "border-top-left-radius", "cursor"]);
      equal(mini, { "font-size": "15px", "background-color": "rgba(0, 0, 0, 0.34)", "border-top-left-radius": "4px", cursor: "pointer" }, "link button look");
      const icons = await boxes(page, ".main-mini-button svg");
      icons.forEach((b, i) => {
        near(b.h, 15, `icon ${i + 1} height`);
        near(b.x + b.w / 2, squares[i].x + side / 2, `icon ${i + 1} centre x`, 0.5);
        near(b.y + b.h / 2, squares[i].y + side / 2, `icon ${i + 1} centre y`, 0.5);
      });

      // Rows: full width of the scroll area's content box (scrollbar taken off), 8 px apart.
      const wrappers = await boxes(page, SEL.rowWrappers);
      nearBox(wrappers[0], { x: 80.5, y: 75, w: 931.5 - 80 - 16 }, "first row");
      for (let i = 1; i < 5; i++) near(wrappers[i].y - (wrappers[i - 1].y + wrappers[i - 1].h), 8, `gap above row ${i + 1}`);
      const rowLook = await css(page, `${SEL.rowWrappers} > div`, ["background-color", "min-height", "align-items"]);
      equal(rowLook, { "background-color": "rgba(156, 163, 175, 0.11)", "min-height": "40px", "align-items": "center" }, "row look");
      nearBox(await box(page, SEL.serverPanel), { h: 720 }, "server panel height with a long list");

      const rows = await page.$$eval(`${SEL.rowWrappers} > div`, (els) =>
        els.slice(0, 3).map((row) => {
          const r = (el) => el.getBoundingClientRect();
          const [img, name, desc, pop] = row.children;
          const join = row.querySelector("a");
          const cs = getComputedStyle(join);
          return {
            row: { x: r(row).x, w: r(row).width, h: r(row).height },
            img: { x: r(img).x, w: r(img).width, h: r(img).height, natural: img.naturalWidth },
            nameX: r(name).x,
            nameFont: getComputedStyle(name).fontSize,
            descW: desc.textContent === "" ? r(desc).width : null,
            popRight: r(pop).right,
            join: { left: r(join).left, right: r(join).right, h: r(join).height },
            joinCss: [cs.paddingLeft, cs.paddingRight, cs.borderTopLeftRadius, cs.textDecorationLine, cs.transitionDuration, cs.transitionTimingFunction, cs.transitionProperty],
          };
        }),
      );
      const [withImg, brokenImg, noImg] = rows;
      if (!(withImg.img.w <= 50 && withImg.img.h <= 40)) fail(`row image too large: ${JSON.stringify(withImg.img)}`);
      near(withImg.img.w / withImg.img.h, 64 / 48, "row image proportions", 0.02);
      near(withImg.nameX, withImg.img.x + withImg.img.w + 12, "name after the image");
      for (const [what, r] of [["broken image", brokenImg], ["no image", noImg]]) {
        equal([r.img.w, r.img.h], [0, 0], `${what}: nothing drawn`);
        near(r.nameX, r.row.x + 12, `${what}: name after the 12 px margin`);
      }
      equal(brokenImg.descW, 0, "absent description takes no room");
      for (const r of rows) {
        near(r.join.right, r.row.x + r.row.w - 10, "Join 10 px from the row's end");
        near(r.popRight + 20 + 10, r.join.left, "population just before Join");
        if (r.join.h < 30) fail(`Join height ${r.join.h}`);
        equal(r.joinCss, ["20px", "20px", "8px", "none", "0.2s", "cubic-bezier(0.4, 0, 0.2, 1)", "all"], "Join look");
        equal(r.nameFont, "16px", "name font size");
      }
      await screenshot(page, ctx, "main.png");
    },
  },
  {
    name: "connect button: three looks, delay before SConnect, disconnect",
    async run(ctx) {
      const page = await withList(ctx);
      equal(await buttonLook(page), { label: "Connect", background: GRADIENTS.idle, disabled: false, cursor: "pointer" }, "idle");
      await page.click(SEL.button);
      await eventually(async () => equal(await buttonLook(page), { label: "Connecting", background: GRADIENTS.connecting, disabled: true, cursor: "default" }, "connecting"));
      await page.clock.runFor(999);
      equal((await standIn(page)).calls.SConnect, 0, "SConnect before 1000 ms");
      await page.click(SEL.button, { force: true }); // disabled: ignored
      await page.clock.runFor(1);
      await eventually(async () => equal((await standIn(page)).calls.SConnect, 1, "SConnect at 1000 ms"));
      await page.clock.runFor(5000);
      equal((await standIn(page)).calls.SConnect, 1, "SConnect calls after clicking the disabled button");
      await settle(page, "SConnect", "resolve");
      await eventually(async () => equal(await buttonLook(page), { label: "Disconnect", background: GRADIENTS.connected, disabled: false, cursor: "pointer" }, "connected"));
      await screenshot(page, ctx, "main-connected.png");

      await page.click(SEL.button);
      await eventually(async () => equal((await standIn(page)).calls.SDisconnect, 1, "SDisconnect calls"));
      equal((await buttonLook(page)).label, "Disconnect", "label until SDisconnect settles");
      await settle(page, "SDisconnect", "resolve");
      await eventually(async () => equal(await buttonLook(page), { label: "Connect", background: GRADIENTS.idle, disabled: false, cursor: "pointer" }, "idle again"));
    },
  },
  {
    name: "error line: failed connect text after SDisconnect, poll failure keeps rows, success clears",
    async run(ctx) {
      const page = await withList(ctx);
      const buttonYBefore = (await box(page, SEL.button)).y;
      await page.click(SEL.button);
      await page.clock.runFor(1000);
      await eventually(async () => equal((await standIn(page)).calls.SConnect, 1, "SConnect calls"));
      await settle(page, "SConnect", "reject", "update your program");
      await eventually(async () => equal((await buttonLook(page)).label, "Connect", "label right after the failure"));
      equal((await buttonLook(page)).disabled, false, "enabled while SDisconnect is outstanding");
      equal((await standIn(page)).calls.SDisconnect, 1, "SDisconnect after a failed connect");
      equal(await page.$(SEL.errorLine), null, "error line before SDisconnect settles");

      await settle(page, "SDisconnect", "resolve");
      await eventually(async () => equal(await page.$eval(SEL.errorLine, (el) => el.textContent), "update your program", "error text"));
      const look = await css(page, SEL.errorLine, ["color", "text-align", "z-index", "font-size", "font-weight"]);
      equal(look, { color: "rgb(239, 68, 68)", "text-align": "center", "z-index": "10", "font-size": "16px", "font-weight": "400" }, "error line look");
      near((await box(page, SEL.errorLine)).w, 360, "error line width");
      if (!((await box(page, SEL.button)).y > buttonYBefore)) fail("the button did not move down for the error line");
      await screenshot(page, ctx, "main-error.png");
      equal((await standIn(page)).calls.SDisconnect, 1, "SDisconnect calls");

      await page.clock.runFor(60000);
      await eventually(async () => equal((await standIn(page)).calls.GetServerList, 2, "poll after a minute"));
      await settle(page, "GetServerList", "reject", "failed to get serverlist data");
      await eventually(async () => equal(await page.$eval(SEL.errorLine, (el) => el.textContent), "failed to get serverlist data", "poll failure text"));
      equal((await page.$$(SEL.rowWrappers)).length, 14, "rows kept after a failed poll");

      await page.clock.runFor(60000);
      await settle(page, "GetServerList", "resolve", []);
      await eventually(async () => equal(await page.$(SEL.errorLine), null, "error line after a good poll"));
      equal((await page.$$(SEL.rowWrappers)).length, 0, "rows after an empty list");
    },
  },
  {
    name: "link buttons open the settings addresses and leave the page alone",
    async run(ctx) {
      const page = await ctx.openPage();
      const before = page.url();
      const icons = await page.$$eval(".main-mini-button > i", (els) => els.map((el) => el.className));
      equal(icons, ["fa-brands fa-discord", "fa-solid fa-globe", "fa-solid fa-download", "fa-solid fa-hand-holding-dollar"], "icon classes");
      for (const b of await page.$$(".main-mini-button")) await b.click();
      const s = ctx.settings;
      equal((await standIn(page)).opened, [s.discord_invite_url, s.website_url, s.client_download_url, s.payment_url], "opened addresses");
      equal(page.url(), before, "page address");
    },
  },
  {
    name: "Join: grey and inert while disconnected, violet and navigating while connected",
    async run(ctx) {
      const page = await withList(ctx);
      const before = page.url();
      const joinLook = () => css(page, SEL.joinLinks, ["background-color", "color", "cursor"]);
      equal(await joinLook(), { "background-color": "rgb(107, 114, 128)", color: "rgb(209, 213, 219)", cursor: "not-allowed" }, "disconnected Join");
      await page.click(SEL.joinLinks);
      await page.waitForTimeout(200);
      equal(page.url(), before, "address after Join while disconnected");

      await connect(page);
      await page.mouse.move(0, 0);
      await eventually(async () => equal(await joinLook(), { "background-color": "rgb(126, 34, 206)", color: "rgb(255, 255, 255)", cursor: "pointer" }, "connected Join"));
      await page.hover(SEL.joinLinks);
      await eventually(async () => equal((await joinLook())["background-color"], "rgb(107, 33, 168)", "hovered Join"));
      await Promise.all([page.waitForURL(`${JOIN_ORIGIN}/joined?server=1`, { timeout: 10000 }), page.click(SEL.joinLinks)]);
    },
  },
  {
    name: "Join: links of other schemes from the service are ignored while connected; the page keeps working",
    async run(ctx) {
      const page = await ctx.openPage();
      const list = HOSTILE_LINKS.map((link, i) => ({ name: `Hostile ${i}`, pop: "1/2", link }));
      list.push({ name: "Real", pop: "3/4", link: `${JOIN_ORIGIN}/joined?server=real` });
      await settle(page, "GetServerList", "resolve", list);
      await eventually(async () => equal((await page.$$(SEL.rowWrappers)).length, list.length, "rows"));
      await connect(page);
      const before = page.url();
      const links = await page.$$(SEL.joinLinks);
      for (let i = 0; i < HOSTILE_LINKS.length; i++) await links[i].click();
      await page.waitForTimeout(300);
      equal(page.url(), before, "address after the hostile links");
      equal(await page.evaluate(() => window.__ran ?? null), null, "script from a link");
      equal(page.frames().length, 1, "frames");
      equal((await standIn(page)).opened, [], "opened addresses");
      // The real link still works.
      await Promise.all([page.waitForURL(`${JOIN_ORIGIN}/joined?server=real`, { timeout: 10000 }), links[HOSTILE_LINKS.length].click()]);
    },
  },
  {
    name: "policy: the page runs under the shell's content security policy; inline script does not",
    async run(ctx) {
      const page = await ctx.openPage();
      const header = (await page.request.get(ctx.origin + "/")).headers()["content-security-policy"];
      equal(header, ctx.contentSecurityPolicy, "policy header");
      // An inline script runs as it is inserted, if it runs at all.
      const ran = await page.evaluate(() => {
        const script = document.createElement("script");
        script.textContent = "window.__inline = true;";
        document.body.appendChild(script);
        return window.__inline === true;
      });
      equal(ran, false, "inline script ran");
    },
  },
];
