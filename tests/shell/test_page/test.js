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
  // A call that never returns must hold up nothing else.
  app.Never().then(function () { report("never settled"); });
  Promise.all([
    outcome("echo", app.Echo({ a: [1, "two"] })),
    outcome("fail", app.Fail()),
    outcome("empty-error", app.EmptyError()),
    outcome("nothing", app.Nothing()),
    outcome("bad-args", app.Echo()),
  ]).then(function () {
    window.vantrelo.runtime.BrowserOpenURL("https://203.0.113.7/opened");
    // An outside address must not replace this page: it goes to the default handler instead.
    location.href = "https://203.0.113.7/navigated";
    setTimeout(function () { report("still " + location.href); }, 500);
  });
})();
