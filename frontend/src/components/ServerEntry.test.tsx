import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import * as joinLinks from "../joinLinks";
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

  it("Join while connected follows fivem: and https: links", () => {
    const navigate = vi.spyOn(joinLinks, "navigateTo").mockImplementation(() => {});
    for (const [link, address] of [
      ["fivem://connect/203.0.113.7:30120", "fivem://connect/203.0.113.7:30120"],
      ["https://join.test/server?id=1", "https://join.test/server?id=1"],
      ["HTTPS://Join.Test/a", "https://join.test/a"],
    ]) {
      const { join } = renderRow({ connected: true, serverLink: link, serverPop: "0/0" });
      expect(fireEvent.click(join)).toBe(true); // default action not suppressed
      expect(navigate).toHaveBeenLastCalledWith(address);
      cleanup();
    }
  });

  it("Join while connected ignores links of any other scheme, as it does a missing link", () => {
    const navigate = vi.spyOn(joinLinks, "navigateTo").mockImplementation(() => {});
    const before = window.location.href;
    for (const link of [
      "javascript:window.vantrelo.App.Run()",
      " javascript:alert(1)",
      "JaVaScRiPt:alert(1)",
      "file:///etc/shadow",
      "data:text/html,<script>alert(1)</script>",
      "blob:https://join.test/1",
      "made-up-scheme://203.0.113.7/x",
      "http://203.0.113.7/plain",
      "/relative/path",
      "http://[not-an-address",
    ]) {
      const { join } = renderRow({ connected: true, serverLink: link, serverPop: "0/0" });
      expect(fireEvent.click(join), link).toBe(false);
      cleanup();
    }
    expect(navigate).not.toHaveBeenCalled();
    expect(window.location.href).toBe(before);
  });

  it("Join while connected swallows an exception from the navigation", () => {
    vi.spyOn(joinLinks, "navigateTo").mockImplementation(() => {
      throw new Error("refused");
    });
    const errors: unknown[] = [];
    const onError = (e: ErrorEvent) => errors.push(e.error);
    window.addEventListener("error", onError);
    const { join } = renderRow({ connected: true, serverLink: "https://join.test/x", serverPop: "0/0" });
    expect(join.className).toContain("cursor-pointer");
    expect(fireEvent.click(join)).toBe(true); // default action not suppressed
    window.removeEventListener("error", onError);
    expect(errors).toEqual([]);
  });
});
