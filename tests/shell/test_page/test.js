// Exercises the bridge and reports each outcome through App.Report, which the test host prints
// on standard output as "report <text>".
(function () {
  "use strict";
  var app = window.vantrelo && window.vantrelo.App;
  function report(text) {
    return app.Report(text);
  }
  function outcome(name, promise) {
    return promise.then(
      function (value) { return report(name + " resolved " + JSON.stringify(value)); },
      function (reason) {
        return report(name + " rejected " + typeof reason + " " + JSON.stringify(reason));
      });
  }
  if (!app) {
    document.title = "no bridge";
    return;
  }
  report("loaded " + location.href + " runtime " + typeof window.vantrelo.runtime.BrowserOpenURL);
  // Where the page starts inside the window (below the window's own title bar): the height it has.
  report("viewport height " + window.innerHeight);
  // A call that never returns must hold up nothing else.
  app.Never().then(function () { report("never settled"); });
  Promise.all([
    outcome("echo", app.Echo({ a: [1, "two"] })),
    outcome("fail", app.Fail()),
    outcome("empty-error", app.EmptyError()),
    outcome("nothing", app.Nothing()),
    outcome("bad-args", app.Echo()),
  ]).then(function () {
    try {
      eval("1");
      report("eval ran");
    } catch (e) {
      report("eval refused");
    }
    // What an outside value could try without a click of the user's: nothing of it may run,
    // open anything or replace this page.
    location.href = "javascript:window.vantrelo.App.Report('javascript address ran')";
    setTimeout(function () {
      var blob = new Blob(["<script>top.location.href='https://203.0.113.7/blob-frame'<\/script>"],
                          { type: "text/html" });
      [
        "data:text/html,<script>top.location.href='https://203.0.113.7/data-frame'<\/script>",
        URL.createObjectURL(blob),
        "https://203.0.113.7/frame",
        "made-up-scheme://203.0.113.7/frame",
      ].forEach(function (src) {
        var frame = document.createElement("iframe");
        frame.src = src;
        document.body.appendChild(frame);
      });
      window.vantrelo.runtime.BrowserOpenURL("https://203.0.113.7/from-timer");
      location.href = "https://203.0.113.7/navigated";
      setTimeout(function () {
        location.href = "made-up-scheme://203.0.113.7/navigated";
        setTimeout(function () { report("still " + location.href); }, 800);
      }, 300);
    }, 100);
  });
  // Clicked by the test: of these only the web address may go out.
  document.getElementById("open-button").addEventListener("click", function () {
    window.vantrelo.runtime.BrowserOpenURL("file:///etc/shadow");
    window.vantrelo.runtime.BrowserOpenURL("made-up-scheme://203.0.113.7/x");
    window.vantrelo.runtime.BrowserOpenURL("https://203.0.113.7/opened?id=secret");
  });
})();
