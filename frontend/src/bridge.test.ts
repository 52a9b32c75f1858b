import { describe, expect, it } from "vitest";
import { getServerList, openURL, sConnect, sDisconnect, SHELL_MISSING } from "./bridge";

describe("bridge", () => {
  it("rejects every call with a clear text outside the desktop shell", async () => {
    delete window.vantrelo;
    for (const call of [getServerList, sConnect, sDisconnect]) {
      await expect(call()).rejects.toBe(SHELL_MISSING);
    }
    expect(() => openURL("https://example.test/")).not.toThrow();
  });

  it("passes rejection texts through unchanged and turns anything else into text", async () => {
    window.vantrelo = {
      App: {
        GetServerList: () => Promise.reject("failed to get serverlist data"),
        SConnect: () => Promise.reject(new Error("shell error")),
        SDisconnect: () => {
          throw "thrown text";
        },
      },
    };
    await expect(getServerList()).rejects.toBe("failed to get serverlist data");
    await expect(sConnect()).rejects.toBe("shell error");
    await expect(sDisconnect()).rejects.toBe("thrown text");
  });

  it("hands results through, a null list as empty", async () => {
    const list = [{ name: "a", pop: "1/2" }];
    window.vantrelo = {
      App: {
        GetServerList: () => Promise.resolve(list),
        SConnect: () => Promise.resolve(null),
        SDisconnect: () => Promise.resolve(null),
      },
    };
    await expect(getServerList()).resolves.toEqual(list);
    await expect(sConnect()).resolves.toBeNull();
    window.vantrelo.App!.GetServerList = () => Promise.resolve(null);
    await expect(getServerList()).resolves.toEqual([]);
  });
});
