interface ConnectButtonProps {
  connected: boolean;
  connecting: boolean;
  onClick: () => void;
}

/**
 * The tunnel button. The connected flag decides label and look before the connecting flag; the
 * button is disabled exactly while a connect is under way. The idle look is `btn-connecting` and
 * the connecting look `btn-connect`: the names are the stylesheet's, kept as they are.
 */
export function ConnectButton({ connected, connecting, onClick }: ConnectButtonProps) {
  const [label, look] = connected
    ? ["Disconnect", "btn-disconnect"]
    : connecting
      ? ["Connecting", "btn-connect"]
      : ["Connect", "btn-connecting"];
  return (
    <button
      type="button"
      className={`${look} font-bold w-1-2 h-45 rounded-tl-1rem rounded-br-1rem border-none`}
      disabled={connecting}
      onClick={onClick}
    >
      {label}
    </button>
  );
}
