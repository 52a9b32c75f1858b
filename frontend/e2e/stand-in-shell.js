// Injected before the page's scripts in place of the desktop shell. Every bound call returns a
// promise that the test settles, oldest first, through window.__standIn.settle().
(() => {
  const methods = ["GetServerList", "SConnect", "SDisconnect"];
  const state = { calls: {}, pending: {}, opened: [] };
  const App = {};
  for (const m of methods) {
    state.calls[m] = 0;
    state.pending[m] = [];
    App[m] = () =>
      new Promise((resolve, reject) => {
        state.calls[m] += 1;
        state.pending[m].push({ resolve, reject });
      });
  }
  state.settle = (method, how, value) => {
    const call = state.pending[method].shift();
    if (!call) throw new Error(`no outstanding ${method} call`);
    call[how](value);
  };
  window.__standIn = state;
  window.vantrelo = { App, runtime: { BrowserOpenURL: (url) => void state.opened.push(url) } };
})();
