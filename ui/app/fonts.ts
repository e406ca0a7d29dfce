// Loads the interface and monospace faces at start, so text re-renders in them as soon as they
// are ready; the stylesheet declares the same faces with swap display meanwhile. Both name the
// same files, so the build ships each face once, as a WOFF2 file of the app's own scheme.
import dmSans400 from '@fontsource/dm-sans/files/dm-sans-latin-400-normal.woff2';
import dmSans500 from '@fontsource/dm-sans/files/dm-sans-latin-500-normal.woff2';
import dmSans600 from '@fontsource/dm-sans/files/dm-sans-latin-600-normal.woff2';
import dmSans700 from '@fontsource/dm-sans/files/dm-sans-latin-700-normal.woff2';
import mono400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2';
import mono700 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2';

interface FontSource {
  family: string;
  weight: string;
  src: string;
}

const FONTS: FontSource[] = [
  { family: 'DM Sans', weight: '400', src: dmSans400 },
  { family: 'DM Sans', weight: '500', src: dmSans500 },
  { family: 'DM Sans', weight: '600', src: dmSans600 },
  { family: 'DM Sans', weight: '700', src: dmSans700 },
  { family: 'JetBrains Mono', weight: '400', src: mono400 },
  { family: 'JetBrains Mono', weight: '700', src: mono700 },
];

async function loadFace({ family, weight, src }: FontSource): Promise<void> {
  const face = new FontFace(family, `url(${JSON.stringify(src)})`, { weight, style: 'normal' });
  await face.load();
  document.fonts.add(face);
}

let pending: Promise<void> | null = null;

/** Starts loading the six faces once; later calls return the same job. Failures are ignored. */
export function loadFonts(): Promise<void> {
  if (!pending) {
    pending =
      typeof FontFace === 'undefined'
        ? Promise.resolve()
        : Promise.allSettled(FONTS.map(loadFace)).then(() => undefined);
  }
  return pending;
}
