// Reads the four link-button addresses from a build settings file. The addresses are baked into
// the page at build time; the page reads nothing at run time.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export const LINK_KEYS = [
  "discord_invite_url",
  "website_url",
  "client_download_url",
  "payment_url",
] as const;

export type LinkKey = (typeof LINK_KEYS)[number];
export type LinkSettings = Record<LinkKey, string>;

// `envPath` comes from VANTRELO_SETTINGS and is taken relative to the working directory, as any
// path given on a command line would be; without it the development settings are used.
export function settingsPath(frontendDir: string, envPath: string | undefined): string {
  return envPath ? resolve(envPath) : resolve(frontendDir, "../settings/dev.json");
}

export function parseLinkSettings(text: string, source: string): LinkSettings {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (err) {
    throw new Error(`${source}: not valid JSON (${(err as Error).message})`);
  }
  if (typeof doc !== "object" || doc === null || Array.isArray(doc)) {
    throw new Error(`${source}: expected a JSON object at the top level`);
  }
  const record = doc as Record<string, unknown>;
  const links = {} as LinkSettings;
  for (const key of LINK_KEYS) {
    const value = record[key];
    if (typeof value !== "string" || !/^https?:\/\/\S+$/.test(value)) {
      throw new Error(`${source}: ${key}: expected an http(s) address, got ${JSON.stringify(value)}`);
    }
    links[key] = value;
  }
  return links;
}

export function loadLinkSettings(path: string): LinkSettings {
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch (err) {
    throw new Error(`cannot read build settings ${path}: ${(err as Error).message}`);
  }
  return parseLinkSettings(text, path);
}
