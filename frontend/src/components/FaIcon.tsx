// Icons: Font Awesome Free 6 (CC BY 4.0); the build puts the notice at the top of the script.
import type { IconDefinition } from "@fortawesome/free-solid-svg-icons";

interface FaIconProps {
  /** The icon-font classes, e.g. "fa-solid fa-globe". */
  classes: string;
  icon: IconDefinition;
}

/** One icon drawn as inline SVG at the font size of its parent, in its text colour. */
export function FaIcon({ classes, icon }: FaIconProps) {
  const [width, height, , , pathData] = icon.icon;
  const paths = Array.isArray(pathData) ? pathData : [pathData];
  return (
    <i className={classes} aria-hidden="true">
      <svg
        className="fa-svg"
        viewBox={`0 0 ${width} ${height}`}
        style={{ width: `${width / height}em` }}
        focusable="false"
      >
        {paths.map((d, i) => (
          <path key={i} d={d} />
        ))}
      </svg>
    </i>
  );
}
