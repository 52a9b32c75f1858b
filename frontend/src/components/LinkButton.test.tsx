import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { MainScreen } from "./MainScreen";
import settings from "../../../settings/dev.json";

describe("link buttons", () => {
  it("open the build-settings addresses, left to right, and leave the page alone", () => {
    const shell = installFakeShell();
    render(<MainScreen />);
    const before = window.location.href;
    const buttons = ["Discord", "Web site", "Download FiveM", "Payment"].map((name) =>
      screen.getByRole("button", { name }),
    );
    expect(buttons.map((b) => b.firstElementChild?.className)).toEqual([
      "fa-brands fa-discord",
      "fa-solid fa-globe",
      "fa-solid fa-download",
      "fa-solid fa-hand-holding-dollar",
    ]);
    buttons.forEach((b) => fireEvent.click(b));
    expect(shell.openedUrls).toEqual([
      settings.discord_invite_url,
      settings.website_url,
      settings.client_download_url,
      settings.payment_url,
    ]);
    expect(window.location.href).toBe(before);
  });
});
