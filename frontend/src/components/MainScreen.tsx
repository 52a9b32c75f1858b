import { useEffect, useState } from "react";
import { getServerList, sConnect, sDisconnect, type Server } from "../bridge";
import { LINKS } from "../links";
import logoUrl from "../assets/logo.png";
import { ConnectButton } from "./ConnectButton";
import { ErrorLine } from "./ErrorLine";
import { LinkButton } from "./LinkButton";
import { ServerEntry } from "./ServerEntry";

export const POLL_INTERVAL_MS = 60000;
export const CONNECT_DELAY_MS = 1000;

/**
 * The one screen: the server list on the left, the control panel on the right. The screen's
 * state is the page's only record of the tunnel; it never asks the back end whether one is up.
 */
export function MainScreen() {
  const [errorText, setErrorText] = useState("");
  const [connected, setConnected] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [servers, setServers] = useState<Server[]>([]);

  // Poll the server list at once and then every minute. Calls are not serialised: each result is
  // applied when its own call settles, so a slow call can overwrite a newer list.
  useEffect(() => {
    const poll = () => {
      getServerList().then(
        (list) => {
          setErrorText("");
          setServers(list);
        },
        (reason: string) => setErrorText(reason),
      );
    };
    poll();
    const timer = setInterval(poll, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);

  // Stops the tunnel. `message` is the failure text of a connect that went before, shown once
  // the back end has taken the stop request.
  const disconnect = (message?: string) => {
    sDisconnect().then(
      () => {
        if (message) setErrorText(message);
        setConnected(false);
      },
      (reason: string) => {
        setErrorText(reason);
        setConnected(false);
      },
    );
  };

  const connect = () => {
    setConnecting(true);
    setTimeout(() => {
      sConnect().then(
        () => {
          setErrorText("");
          setConnected(true);
          setConnecting(false);
        },
        (reason: string) => {
          disconnect(reason);
          setConnecting(false);
        },
      );
    }, CONNECT_DELAY_MS);
  };

  const onConnectButton = () => {
    if (connected) disconnect();
    else if (!connecting) connect();
  };

  return (
    <div className="relative w-full h-720 overflow-hidden">
      <div className="absolute left-0 top-0 w-3-4 h-720 rounded-1_5vh bg-banner bg-cover bg-no-repeat flex items-center justify-center">
        <div
          className="flex flex-col gap-2 w-92pct h-650 p-10 rounded-1rem bg-scroll-area overflow-y-scroll scrollbar-black"
          data-testid="server-list"
        >
          {servers.map((server, index) => (
            <div key={index}>
              <ServerEntry
                serverImg={server.img}
                serverName={server.name}
                serverDesc={server.desc}
                serverPop={server.pop}
                serverLink={server.link}
                connected={connected}
              />
            </div>
          ))}
        </div>
      </div>
      <div
        className="absolute right-0 top-5rem w-360 h-514 rounded-3vh bg-banner bg-cover bg-no-repeat text-white flex flex-col items-center justify-evenly"
        data-testid="control-panel"
      >
        <img className="main-logo" src={logoUrl} alt="Vantrelo Logo" />
        <ErrorLine text={errorText} />
        <ConnectButton connected={connected} connecting={connecting} onClick={onConnectButton} />
        <div className="w-2-3 border-b border-white" />
        <div className="flex justify-evenly items-start w-20vw h-15vh text-white text-3xl">
          {LINKS.map((target) => (
            <LinkButton key={target.url + target.iconClasses} target={target} />
          ))}
        </div>
      </div>
    </div>
  );
}
