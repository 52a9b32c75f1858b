import type { LinkTarget } from "../links";
import { openURL } from "../bridge";
import { FaIcon } from "./FaIcon";

/** A small square button that opens its address in the user's browser and does nothing else. */
export function LinkButton({ target }: { target: LinkTarget }) {
  return (
    <button
      type="button"
      aria-label={target.label}
      className="main-mini-button flex items-center justify-center w-6vh h-6vh bg-black-34 rounded cursor-pointer"
      onClick={() => openURL(target.url)}
    >
      <FaIcon classes={target.iconClasses} icon={target.icon} />
    </button>
  );
}
