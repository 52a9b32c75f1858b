import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { MainScreen } from "./MainScreen";

const CONNECT_DELAY_MS = 1000;
const POLL_INTERVAL_MS = 60000;

const button = () => screen.getByRole("button", { name: /^(Connect|Connecting|Disconnect)$/ });
const errorLine = () => screen.queryByRole("heading")?.textContent ?? null;
const look = () => ({ label: button().textContent, className: button().className.split(" ")[0], disabled: (button() as HTMLButtonElement).disabled });
const joinLinks = () => screen.queryAllByRole("link", { name: "Join" });

describe("connect control", () => {
  let shell: FakeShell;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    shell = installFakeShell();
    render(<MainScreen />);
  });

  async function connectSuccessfully() {
    fireEvent.click(button());
    act(() => vi.advanceTimersByTime(CONNECT_DELAY_MS));
    await shell.resolve("SConnect", shell.calls("SConnect") - 1);
  }

  it("goes idle -> connecting -> connected, calling SConnect only after the delay", async () => {
    await shell.reject("GetServerList", 0, "failed to get serverlist data");
    expect(look()).toEqual({ label: "Connect", className: "btn-connecting", disabled: false });

    fireEvent.click(button());
    expect(look()).toEqual({ label: "Connecting", className: "btn-connect", disabled: true });
    act(() => vi.advanceTimersByTime(CONNECT_DELAY_MS - 1));
    expect(shell.calls("SConnect")).toBe(0);
    fireEvent.click(button()); // disabled: nothing happens
    act(() => vi.advanceTimersByTime(1));
    expect(shell.calls("SConnect")).toBe(1);
    expect(errorLine()).toBe("failed to get serverlist data"); // unchanged until the outcome

    act(() => vi.advanceTimersByTime(CONNECT_DELAY_MS * 5));
    expect(shell.calls("SConnect")).toBe(1);

    await shell.resolve("SConnect", 0);
    expect(look()).toEqual({ label: "Disconnect", className: "btn-disconnect", disabled: false });
    expect(errorLine()).toBeNull();
    expect(shell.calls("SDisconnect")).toBe(0);
  });

  it("follows a failed connect with exactly one SDisconnect, whose settling shows the text", async () => {
    fireEvent.click(button());
    act(() => vi.advanceTimersByTime(CONNECT_DELAY_MS));
    await shell.reject("SConnect", 0, "update your program");

    // Back to idle at once, while the disconnect is still outstanding; a new connect may begin.
    expect(look()).toEqual({ label: "Connect", className: "btn-connecting", disabled: false });
    expect(shell.calls("SDisconnect")).toBe(1);
    expect(errorLine()).toBeNull();

    await shell.resolve("SDisconnect", 0);
    expect(errorLine()).toBe("update your program");
    expect(shell.calls("SDisconnect")).toBe(1);

    // The next successful poll clears the failure text.
    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS));
    await shell.resolve("GetServerList", 1, []);
    expect(errorLine()).toBeNull();
  });

  it.each([
    { what: "SDisconnect rejects", connectText: "update your program", disconnect: "reject", shown: "stop failed" },
    { what: "connect text is empty", connectText: "", disconnect: "resolve", shown: "earlier text" },
  ])("after a failed connect: $what", async ({ connectText, disconnect, shown }) => {
    await shell.reject("GetServerList", 0, "earlier text");
    fireEvent.click(button());
    act(() => vi.advanceTimersByTime(CONNECT_DELAY_MS));
    await shell.reject("SConnect", 0, connectText);
    if (disconnect === "reject") await shell.reject("SDisconnect", 0, "stop failed");
    else await shell.resolve("SDisconnect", 0);
    expect(errorLine()).toBe(shown);
    expect(look().label).toBe("Connect");
  });

  it("disconnects on request, leaving the error line as it was", async () => {
    await connectSuccessfully();
    act(() => vi.advanceTimersByTime(POLL_INTERVAL_MS));
    await shell.reject("GetServerList", 1, "failed to get serverlist data");

    fireEvent.click(button());
    expect(shell.calls("SDisconnect")).toBe(1);
    expect(look()).toEqual({ label: "Disconnect", className: "btn-disconnect", disabled: false });
    fireEvent.click(button()); // no guard while connected: a second request goes out
    expect(shell.calls("SDisconnect")).toBe(2);

    await shell.resolve("SDisconnect", 0);
    expect(look()).toEqual({ label: "Connect", className: "btn-connecting", disabled: false });
    expect(errorLine()).toBe("failed to get serverlist data");
  });

  it("a rejected SDisconnect shows its text and still ends the connected state", async () => {
    await connectSuccessfully();
    fireEvent.click(button());
    await shell.reject("SDisconnect", 0, "stop failed");
    expect(errorLine()).toBe("stop failed");
    expect(look().label).toBe("Connect");
  });

  it("turns the Join links on and off with the connected state, without refetching", async () => {
    await shell.resolve("GetServerList", 0, [{ name: "a", pop: "1/2", link: "fivem://connect/a" }]);
    const enabled = () => joinLinks().map((a) => a.classList.contains("cursor-pointer"));
    expect(enabled()).toEqual([false]);
    await connectSuccessfully();
    expect(enabled()).toEqual([true]);
    fireEvent.click(button());
    await shell.resolve("SDisconnect", 0);
    expect(enabled()).toEqual([false]);
    expect(shell.calls("GetServerList")).toBe(1);
  });
});
