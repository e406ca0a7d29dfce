import { afterEach, describe, expect, it, vi } from 'vitest';

class FakeFontFace {
  static made: FakeFontFace[] = [];
  constructor(
    public family: string,
    public source: ArrayBuffer | string,
    public descriptors: { weight: string; style: string },
  ) {
    FakeFontFace.made.push(this);
  }
  load() {
    // one face that fails must not stop the others
    return this.descriptors.weight === '500' ? Promise.reject(new Error('bad font')) : Promise.resolve(this);
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  FakeFontFace.made = [];
});

// Vitest hands CSS imports over empty, and the UI's type setup has no Node types: read the
// stylesheet itself through Node's modules named at run time.
async function readStylesheet(relative: string): Promise<string> {
  const [fsName, urlName] = ['node:fs', 'node:url'];
  const { readFileSync } = await import(/* @vite-ignore */ fsName);
  const { fileURLToPath } = await import(/* @vite-ignore */ urlName);
  return readFileSync(fileURLToPath(new URL(relative, import.meta.url).href), 'utf8');
}

interface DeclaredFace {
  face: string;
  display: string;
  sources: string[];
}

function declaredFaces(css: string): DeclaredFace[] {
  return [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body]) => {
    const value = (name: string) => body.match(new RegExp(`${name}:\\s*([^;]+);`))?.[1].trim() ?? '';
    return {
      face: `${value('font-family').replace(/'/g, '')} ${value('font-weight')}`,
      display: value('font-display'),
      sources: value('src').split(/,\s*(?=url\()/),
    };
  });
}

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

describe('fonts', () => {
  it('loads the six faces from the very files the stylesheet declares, once, ignoring failures', async () => {
    vi.stubGlobal('FontFace', FakeFontFace);
    const added: FakeFontFace[] = [];
    Object.defineProperty(document, 'fonts', { value: { add: (f: FakeFontFace) => added.push(f) }, configurable: true });
    vi.resetModules();
    const { loadFonts } = await import('../../../ui/app/fonts');

    const first = loadFonts();
    expect(loadFonts()).toBe(first);
    await expect(first).resolves.toBeUndefined();

    // Each face declared once, as a single WOFF2 file; no second format, no inline copy.
    const declared = declaredFaces(await readStylesheet('../../../ui/styles/fonts.css'));
    const faces = [
      'DM Sans 400',
      'DM Sans 500',
      'DM Sans 600',
      'DM Sans 700',
      'JetBrains Mono 400',
      'JetBrains Mono 700',
    ];
    expect(declared.map((d) => d.face)).toEqual(faces);
    const sheetFile = new Map<string, string>();
    for (const { face, display, sources } of declared) {
      expect(display).toBe('swap');
      expect(sources).toHaveLength(1);
      const [, file, format] = sources[0].match(/^url\('([^']+)'\) format\('([^']+)'\)$/) ?? [];
      expect(format).toBe('woff2');
      expect(file).toMatch(/^@fontsource\/[a-z-]+\/files\/[a-z0-9-]+\.woff2$/);
      sheetFile.set(face, fileName(file));
    }

    expect(FakeFontFace.made.map((f) => `${f.family} ${f.descriptors.weight}`)).toEqual(faces);
    for (const made of FakeFontFace.made) {
      const [, url] = String(made.source).match(/^url\("([^"]+)"\)$/) ?? [];
      expect(url, 'the script must not hold its own copy of the bytes').not.toMatch(/^data:/);
      expect(fileName(url)).toBe(sheetFile.get(`${made.family} ${made.descriptors.weight}`));
    }
    expect(added).toHaveLength(5);
  });
});
