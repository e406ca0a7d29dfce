// Loads the interface and monospace faces from the bundle, so text re-renders in them as soon
// as they are ready; the stylesheet declares the same faces with swap display meanwhile.
import dmSans400 from '@fontsource/dm-sans/files/dm-sans-latin-400-normal.woff2?inline';
import dmSans500 from '@fontsource/dm-sans/files/dm-sans-latin-500-normal.woff2?inline';
import dmSans600 from '@fontsource/dm-sans/files/dm-sans-latin-600-normal.woff2?inline';
import dmSans700 from '@fontsource/dm-sans/files/dm-sans-latin-700-normal.woff2?inline';
import mono400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?inline';
import mono700 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2?inline';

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

const DATA_URL = /^data:[^,]*;base64,/;

function fontBytes(dataUrl: string): ArrayBuffer {
  const binary = atob(dataUrl.replace(DATA_URL, ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

async function loadFace({ family, weight, src }: FontSource): Promise<void> {
  const source = DATA_URL.test(src) ? fontBytes(src) : `url(${JSON.stringify(src)})`;
  const face = new FontFace(family, source, { weight, style: 'normal' });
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
