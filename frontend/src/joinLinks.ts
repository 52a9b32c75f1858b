// Which Join links the page follows. The server list comes from a plain-HTTP service, so a
// link is outside data: only the game's join addresses (fivem:) and web pages (https:) are
// followed. Anything else (javascript:, file:, data:, a scheme some program on the desktop
// registered, an address that does not parse) is ignored, as a missing link is.

const FOLLOWED_SCHEMES = ["fivem:", "https:"];

/** The address to go to for a server's link, or null when the link is not to be followed. */
export function joinAddress(link: string | undefined): string | null {
  if (!link) return null;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (!FOLLOWED_SCHEMES.includes(url.protocol)) return null;
  // The parsed form, so that what was checked is exactly what is followed.
  return url.href;
}

/** Sends the page to `address` (the shell hands it to the desktop). */
export function navigateTo(address: string): void {
  window.location.href = address;
}
