import type { MouseEvent } from "react";
import { joinAddress, navigateTo } from "../joinLinks";

export interface ServerEntryProps {
  serverImg?: string;
  serverName?: string;
  serverDesc?: string;
  serverPop?: string;
  serverLink?: string;
  connected: boolean;
}

/** One game server: image, name, description, population and a Join link that works only while
 * a tunnel is up. Absent texts draw as nothing. */
export function ServerEntry(props: ServerEntryProps) {
  const { serverImg, serverName, serverDesc, serverPop, serverLink, connected } = props;

  const onJoin = (event: MouseEvent<HTMLAnchorElement>) => {
    // Without a tunnel, or without an address it may go to, Join does nothing, not even follow
    // "#".
    const address = connected ? joinAddress(serverLink) : null;
    if (address === null) {
      event.preventDefault();
      return;
    }
    try {
      navigateTo(address);
    } catch {
      // A malformed address throws on assignment; the row stays as it is.
    }
  };

  const joinLook = connected
    ? "bg-violet text-white hover-bg-violet-dark cursor-pointer"
    : "bg-grey text-light-grey cursor-not-allowed";

  return (
    <div className="flex items-center w-full min-h-40 bg-row">
      <img className="max-h-40 max-w-50 mr-3" src={serverImg || undefined} alt="" />
      <p className="text-white text-base mr-5">{serverName}</p>
      <p className="text-white">{serverDesc}</p>
      <p className="text-white ml-auto mr-5">{serverPop}</p>
      <a
        href="#"
        className={`flex items-center justify-center min-h-30 px-5 mx-10px rounded-lg no-underline transition-all ${joinLook}`}
        onClick={onJoin}
      >
        Join
      </a>
    </div>
  );
}
