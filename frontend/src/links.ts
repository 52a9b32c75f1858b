// The four link buttons of the control panel, left to right. Addresses come from the build
// settings file; the icons are Font Awesome Free 6 icons bundled with the page.
import { faDiscord } from "@fortawesome/free-brands-svg-icons";
import { faDownload, faGlobe, faHandHoldingDollar } from "@fortawesome/free-solid-svg-icons";
import type { IconDefinition } from "@fortawesome/free-solid-svg-icons";

export interface LinkTarget {
  label: string;
  iconClasses: string;
  icon: IconDefinition;
  url: string;
}

export const LINKS: readonly LinkTarget[] = [
  { label: "Discord", iconClasses: "fa-brands fa-discord", icon: faDiscord, url: __DISCORD_INVITE_URL__ },
  { label: "Web site", iconClasses: "fa-solid fa-globe", icon: faGlobe, url: __WEBSITE_URL__ },
  {
    label: "Download FiveM",
    iconClasses: "fa-solid fa-download",
    icon: faDownload,
    url: __CLIENT_DOWNLOAD_URL__,
  },
  {
    label: "Payment",
    iconClasses: "fa-solid fa-hand-holding-dollar",
    icon: faHandHoldingDollar,
    url: __PAYMENT_URL__,
  },
];
