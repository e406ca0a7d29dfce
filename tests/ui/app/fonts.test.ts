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

describe('loadFonts', () => {
  it('loads the six bundled faces from their bytes once, ignoring failures', async () => {
    vi.stubGlobal('FontFace', FakeFontFace);
    const added: FakeFontFace[] = [];
    Object.defineProperty(document, 'fonts', { value: { add: (f: FakeFontFace) => added.push(f) }, configurable: true });
    vi.resetModules();
    const { loadFonts } = await import('../../../ui/app/fonts');

    const first = loadFonts();
    expect(loadFonts()).toBe(first);
    await expect(first).resolves.toBeUndefined();

    expect(FakeFontFace.made.map((f) => `${f.family} ${f.descriptors.weight}`)).toEqual([
      'DM Sans 400',
      'DM Sans 500',
      'DM Sans 600',
      'DM Sans 700',
      'JetBrains Mono 400',
      'JetBrains Mono 700',
    ]);
    for (const face of FakeFontFace.made) {
      expect(face.source).toBeInstanceOf(ArrayBuffer);
      // WOFF2 files start with the signature "wOF2"
      expect(new TextDecoder().decode(new Uint8Array(face.source as ArrayBuffer).slice(0, 4))).toBe('wOF2');
    }
    expect(added).toHaveLength(5);
  });
});
