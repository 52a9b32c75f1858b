import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ServerEntry, type ServerEntryProps } from "./ServerEntry";

function renderRow(props: Partial<ServerEntryProps>) {
  const { container } = render(<ServerEntry connected={false} {...props} />);
  const row = container.firstElementChild as HTMLElement;
  return {
    row,
    img: row.querySelector("img")!,
    texts: Array.from(row.querySelectorAll("p")).map((p) => p.textContent),
    join: screen.getByRole("link", { name: "Join" }),
  };
}

describe("ServerEntry", () => {
  afterEach(() => vi.restoreAllMocks());

  it("draws absent keys as nothing", () => {
    const { row, img, texts } = renderRow({ serverName: "Los Santos RP", serverPop: "5/32" });
    expect(texts).toEqual(["Los Santos RP", "", "5/32"]);
    expect(img.hasAttribute("src")).toBe(false);
    expect(img.getAttribute("alt")).toBe("");
    expect(row.textContent).not.toMatch(/undefined|null/);
  });

  it("shows every field it is given, in order", () => {
    const { img, texts } = renderRow({
      serverImg: "https://img.test/a.png",
      serverName: "n",
      serverDesc: "d",
      serverPop: "12/64",
      serverLink: "fivem://connect/x",
    });
    expect(img.getAttribute("src")).toBe("https://img.test/a.png");
    expect(texts).toEqual(["n", "d", "12/64"]);
  });

  it("Join does nothing while disconnected: default suppressed, address unchanged", () => {
    const before = window.location.href;
    const { join } = renderRow({ serverLink: "#joined", serverPop: "0/0" });
    expect(join.getAttribute("href")).toBe("#");
    expect(join.className).toContain("cursor-not-allowed");
    const notPrevented = fireEvent.click(join);
    expect(notPrevented).toBe(false);
    expect(window.location.href).toBe(before);
  });

  it("Join on a row without a link does nothing even while connected", () => {
    const before = window.location.href;
    const { join } = renderRow({ connected: true, serverPop: "0/0" });
    expect(fireEvent.click(join)).toBe(false);
    expect(window.location.href).toBe(before);
  });

  it("Join while connected swallows an exception from the location assignment", () => {
    const errors: unknown[] = [];
    const onError = (e: ErrorEvent) => errors.push(e.error);
    window.addEventListener("error", onError);
    const { join } = renderRow({ connected: true, serverLink: "http://[not-an-address", serverPop: "0/0" });
    expect(join.className).toContain("cursor-pointer");
    expect(fireEvent.click(join)).toBe(true); // default action not suppressed
    window.removeEventListener("error", onError);
    expect(errors).toEqual([]);
  });
});
