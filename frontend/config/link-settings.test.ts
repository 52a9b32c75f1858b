import { describe, expect, it } from "vitest";
import { parseLinkSettings } from "./link-settings";

const good = {
  discord_invite_url: "https://discord.test/x",
  website_url: "https://site.test",
  client_download_url: "https://dl.test/c.exe",
  payment_url: "http://pay.test/",
};

describe("link settings", () => {
  it("takes the four addresses and ignores other keys", () => {
    expect(parseLinkSettings(JSON.stringify({ ...good, service_api_host: "h" }), "s.json")).toEqual(good);
  });

  it.each([
    ["missing key", { ...good, payment_url: undefined }, /payment_url: expected an http\(s\) address, got undefined/],
    ["not a string", { ...good, website_url: 5 }, /website_url: .*got 5/],
    ["not an address", { ...good, discord_invite_url: "javascript:alert(1)" }, /discord_invite_url/],
  ])("rejects a file with a %s, naming the key", (_what, doc, message) => {
    expect(() => parseLinkSettings(JSON.stringify(doc), "s.json")).toThrow(message);
  });

  it("rejects text that is not a JSON object", () => {
    expect(() => parseLinkSettings("[1]", "s.json")).toThrow(/s.json: expected a JSON object/);
    expect(() => parseLinkSettings("{", "s.json")).toThrow(/s.json: not valid JSON/);
  });
});
