import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { MainScreen } from "./MainScreen";

const POLL_INTERVAL_MS = 60000;

const names = () =>
  Array.from(screen.getByTestId("server-list").querySelectorAll("p.text-base")).map((p) => p.textContent);
const errorLine = () => screen.queryByRole("heading");

describe("server-list poll", () => {
  let shell: FakeShell;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    shell = installFakeShell();
  });

  it("asks once on show, then every minute without waiting for earlier calls", async () => {
    render(<MainScreen />);
    expect(shell.calls("GetServerList")).toBe(1);
    expect(names()).toEqual([]);
    expect(errorLine()).toBeNull();

    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS - 1));
    expect(shell.calls("GetServerList")).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(shell.calls("GetServerList")).toBe(2);
    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS));
    expect(shell.calls("GetServerList")).toBe(3);
  });

  it("applies results in the order the calls settle, not the order they were made", async () => {
    render(<MainScreen />);
    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS));
    await shell.resolve("GetServerList", 1, [{ name: "newer", pop: "1/2" }]);
    expect(names()).toEqual(["newer"]);
    await shell.resolve("GetServerList", 0, [{ name: "older-a", pop: "0/0" }, { name: "older-b", pop: "0/0" }]);
    expect(names()).toEqual(["older-a", "older-b"]);
  });

  it("keeps the last list on a rejected call, and clears the text on the next success", async () => {
    render(<MainScreen />);
    await shell.resolve("GetServerList", 0, [{ name: "alpha", pop: "3/32" }]);

    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS));
    await shell.reject("GetServerList", 1, "failed to get serverlist data");
    expect(errorLine()?.textContent).toBe("failed to get serverlist data");
    expect(names()).toEqual(["alpha"]);

    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS));
    await shell.resolve("GetServerList", 2, [{ name: "beta", pop: "1/8" }]);
    expect(errorLine()).toBeNull();
    expect(names()).toEqual(["beta"]);

    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS));
    await shell.resolve("GetServerList", 3, []);
    expect(names()).toEqual([]);
  });

  it("treats a null list as empty", async () => {
    render(<MainScreen />);
    await shell.resolve("GetServerList", 0, null);
    expect(names()).toEqual([]);
    expect(errorLine()).toBeNull();
  });

  it("stops asking once the screen is removed", async () => {
    const { unmount } = render(<MainScreen />);
    unmount();
    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS * 3));
    expect(shell.calls("GetServerList")).toBe(1);
  });
});
