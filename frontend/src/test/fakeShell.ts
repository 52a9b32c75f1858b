// A stand-in for the desktop shell's globals: every bound call returns a promise that the test
// settles by hand, in any order, the way concurrent back-end tasks would.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { Server } from "../bridge";

type Method = "GetServerList" | "SConnect" | "SDisconnect";

interface PendingCall {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export interface FakeShell {
  calls(method: Method): number;
  /** Settles the n-th call (0-based) of a method, inside act() so the screen updates. */
  resolve(method: Method, n: number, value?: Server[] | null): Promise<void>;
  reject(method: Method, n: number, text: string): Promise<void>;
  openedUrls: string[];
}

export function installFakeShell(): FakeShell {
  const pending: Record<Method, PendingCall[]> = { GetServerList: [], SConnect: [], SDisconnect: [] };
  const bound = (method: Method) =>
    vi.fn(
      () =>
        new Promise((resolve, reject) => {
          pending[method].push({ resolve, reject });
        }),
    );
  const openedUrls: string[] = [];
  window.vantrelo = {
    App: {
      GetServerList: bound("GetServerList") as () => Promise<Server[] | null>,
      SConnect: bound("SConnect") as () => Promise<null>,
      SDisconnect: bound("SDisconnect") as () => Promise<null>,
    },
    runtime: { BrowserOpenURL: (url: string) => void openedUrls.push(url) },
  };
  const call = (method: Method, n: number) => {
    const c = pending[method][n];
    if (!c) throw new Error(`${method} call #${n} was never made`);
    return c;
  };
  return {
    calls: (method) => pending[method].length,
    resolve: (method, n, value = null) => act(async () => call(method, n).resolve(value)),
    reject: (method, n, text) => act(async () => call(method, n).reject(text)),
    openedUrls,
  };
}
