// Runs the WebView2 channel script and the bridge and runtime scripts in a plain JavaScript
// context whose chrome.webview is a stand-in: node channel_driver.js <scripts.js> <origin>
// Checks that a page call travels as a channel message and settles from the host's reply.
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");

const scripts = fs.readFileSync(process.argv[2], "utf8");
const origin = process.argv[3];

const posted = [];
const listeners = [];
const windowListeners = [];
const context = {
  location: { origin },
  chrome: {
    webview: {
      postMessage: (message) => posted.push(JSON.parse(JSON.stringify(message))),
      addEventListener: (type, listener) => { if (type === "message") listeners.push(listener); },
    },
  },
  addEventListener: (type, listener) => windowListeners.push({ type, listener }),
  getComputedStyle: () => ({ getPropertyValue: () => "" }),
  setTimeout,
  Element: function () {},
};
context.window = context;
vm.createContext(context);
let failed = null;
try {
  vm.runInContext(scripts, context);
} catch (e) {
  failed = e;
}

function reply(seq, text) {
  for (const listener of listeners) listener({ data: { seq, reply: text } });
}

(async () => {
  if (origin !== "http://app.vantrelo.invalid") {
    // Another origin gets no channels, so the page scripts find nothing to talk to.
    assert.strictEqual(context.webkit, undefined);
    assert.ok(failed instanceof Error || (failed && failed.name === "TypeError"));
    return;
  }
  if (failed) throw failed;
  const app = context.vantrelo.App;
  const first = app.GetServerList();
  const second = app.SConnect();
  assert.strictEqual(posted.length, 2);
  assert.strictEqual(posted[0].channel, "vantreloBridge");
  const call = JSON.parse(posted[0].body);
  assert.strictEqual(call.method, "App.GetServerList");
  assert.strictEqual(JSON.stringify(call.args), "[]");
  assert.notStrictEqual(posted[0].seq, posted[1].seq);

  // Replies may come in any order; an unknown sequence number is ignored.
  reply(9999, '{"id":9999,"result":1}');
  reply(posted[1].seq, JSON.stringify({ id: JSON.parse(posted[1].body).id, error: "update your program" }));
  reply(posted[0].seq, JSON.stringify({ id: call.id, result: [{ name: "a" }] }));
  // Values of the script's own realm: compared by their JSON.
  assert.strictEqual(JSON.stringify(await first), '[{"name":"a"}]');
  await assert.rejects(second, (e) => e === "update your program");

  // The runtime channel: no open without a user's action; its reply is null.
  context.vantrelo.runtime.BrowserOpenURL("https://example.com/");
  assert.strictEqual(posted.length, 2);

  // A click of the user's is reported (once, before the page's own handlers); one that script
  // made is not.
  const click = (isTrusted) => {
    for (const { type, listener } of windowListeners) if (type === "click") listener({ isTrusted });
  };
  click(false);
  assert.strictEqual(posted.length, 2);
  click(true);
  assert.strictEqual(posted.length, 3);
  assert.strictEqual(posted[2].channel, "vantreloGesture");
  assert.strictEqual(posted[2].body, "");

  // The channels cannot be replaced by the page.
  assert.throws(() => { "use strict"; context.webkit.messageHandlers.vantreloBridge = null; });
})().then(
  () => console.log("ok"),
  (e) => { console.error(e); process.exit(1); });
