/** The failure text of the last poll, connect or disconnect; nothing at all while it is empty. */
export function ErrorLine({ text }: { text: string }) {
  if (text === "") return null;
  return <h1 className="text-red text-center w-full z-10">{text}</h1>;
}
