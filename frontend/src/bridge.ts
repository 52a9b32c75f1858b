// The page's only door to the desktop shell. The shell places the bound application object and
// its runtime calls under `window.vantrelo` before the page's scripts run. Every bound call
// returns a promise that resolves with the method's result (or null) and rejects with the back
// end's error text as a plain string. Nothing else in the page touches these globals.

/** One game server as the back end hands it over; keys with empty texts are left out. */
export interface Server {
  img?: string;
  name?: string;
  desc?: string;
  pop?: string;
  link?: string;
}

export interface BoundApp {
  GetServerList(): Promise<Server[] | null>;
  SConnect(): Promise<null>;
  SDisconnect(): Promise<null>;
}

export interface ShellRuntime {
  BrowserOpenURL(url: string): void;
}

export interface ShellGlobals {
  App: BoundApp;
  runtime: ShellRuntime;
}

declare global {
  interface Window {
    vantrelo?: Partial<ShellGlobals>;
  }
}

/** Rejection text when the page runs outside the desktop shell (a plain browser). */
export const SHELL_MISSING = "the desktop shell is not available";

// The shell rejects with plain strings; anything else is turned into text here so the screen
// only ever holds strings.
function asText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

function callApp<K extends keyof BoundApp>(method: K): ReturnType<BoundApp[K]> {
  const app = window.vantrelo?.App;
  const fn = app?.[method];
  if (typeof fn !== "function") {
    return Promise.reject(SHELL_MISSING) as ReturnType<BoundApp[K]>;
  }
  let pending: Promise<unknown>;
  try {
    pending = Promise.resolve(fn.call(app));
  } catch (err) {
    pending = Promise.reject(err);
  }
  return pending.catch((reason: unknown) => Promise.reject(asText(reason))) as ReturnType<
    BoundApp[K]
  >;
}

/** The service's game servers. A null result counts as an empty list. */
export function getServerList(): Promise<Server[]> {
  return callApp("GetServerList").then((list) => list ?? []);
}

/** Runs the back end's connection procedure; settles when a tunnel is up or has failed. */
export function sConnect(): Promise<null> {
  return callApp("SConnect");
}

/** Asks the back end to stop the tunnel; settles once the request is handed over. */
export function sDisconnect(): Promise<null> {
  return callApp("SDisconnect");
}

/** Opens an address in the user's browser. Reports nothing; outside the shell it does nothing. */
export function openURL(url: string): void {
  const runtime = window.vantrelo?.runtime;
  if (typeof runtime?.BrowserOpenURL !== "function") return;
  try {
    runtime.BrowserOpenURL(url);
  } catch {
    // The shell reports no failure of this call to the page; neither do we.
  }
}
