'use strict';
// See bare_terminal.html.
(function () {
  const query = new URLSearchParams(location.search);
  const mib = Number(query.get('mib') || '64');
  const wantCols = Number(query.get('cols') || '0');
  const wantRows = Number(query.get('rows') || '0');
  const steadySecs = Number(query.get('steady') || '0');
  const CHUNK = 64 * 1024;
  const LIMIT = 4 * 1024 * 1024; // as ui/terminal/outputFeed.ts
  const MARKER = 'end-of-stream';

  function makeStream() {
    const chunks = [];
    let line = new Uint8Array(CHUNK);
    let used = 0;
    const put = (bytes) => {
      let at = 0;
      while (at < bytes.length) {
        const n = Math.min(bytes.length - at, CHUNK - used);
        line.set(bytes.subarray(at, at + n), used);
        used += n;
        at += n;
        if (used === CHUNK) {
          chunks.push(line);
          line = new Uint8Array(CHUNK);
          used = 0;
        }
      }
    };
    const random = new Uint8Array(mib * 1048576);
    for (let at = 0; at < random.length; at += 65536) crypto.getRandomValues(random.subarray(at, at + 65536));
    const alphabet = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
    const row = new Uint8Array(78);
    let col = 0;
    let bytes = 0;
    const emit = (c) => {
      row[col++] = c;
      if (col === 76) {
        row[76] = 13;
        row[77] = 10;
        put(row);
        bytes += 78;
        col = 0;
      }
    };
    for (let i = 0; i < random.length; i += 3) {
      const a = random[i], b = i + 1 < random.length ? random[i + 1] : 0, c = i + 2 < random.length ? random[i + 2] : 0;
      emit(alphabet[a >> 2]);
      emit(alphabet[((a & 3) << 4) | (b >> 4)]);
      emit(i + 1 < random.length ? alphabet[((b & 15) << 2) | (c >> 6)] : 61);
      emit(i + 2 < random.length ? alphabet[c & 63] : 61);
    }
    if (col > 0) {
      put(row.subarray(0, col));
      put(new Uint8Array([13, 10]));
      bytes += col + 2;
    }
    const tail = new TextEncoder().encode(MARKER + '\r\n');
    put(tail);
    bytes += tail.length;
    if (used > 0) chunks.push(line.subarray(0, used));
    return { chunks, bytes };
  }

  // The app's terminal font, size and ligature rule (ui/terminal), so that the widget draws the
  // same glyphs: painted without compositing, this face costs the page's main thread about a
  // third more than the system's monospace.
  const term = new Terminal({ scrollback: 10000, fontSize: 14, fontFamily: 'JetBrains Mono', cursorBlink: true });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  const report = (result) => { document.title = 'result:' + JSON.stringify(result); };

  // Writes the chunks in order with the app's back pressure; then() once the widget has parsed them.
  function feed(chunks) {
    return new Promise((resolve) => {
      let next = 0;
      let pending = 0;
      const pump = () => {
        if (next === chunks.length && pending === 0) resolve();
        while (next < chunks.length && pending < LIMIT) {
          const chunk = chunks[next++];
          pending += chunk.length;
          term.write(chunk, () => {
            pending -= chunk.length;
            pump();
          });
        }
      };
      pump();
    });
  }

  function flood() {
    const { chunks, bytes } = makeStream();
    requestAnimationFrame(() => {
      const start = performance.now();
      // the bench starts counting this process's CPU time here, after the stream is made
      document.title = 'start';
      feed(chunks);
      const rows = () => document.querySelector('.xterm-rows');
      let frames = 0;
      const look = () => {
        frames++;
        const shown = [...rows().children].some((r) => r.textContent.trimEnd() === MARKER);
        const ms = performance.now() - start;
        if (shown || ms > 120000) {
          report({ ms: shown ? ms : null, bytes, frames, cols: term.cols, rows: term.rows });
          return;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
  }

  // The memory phase's output: the stream, then what `while :; do seq 1 2000; sleep 0.1; done`
  // prints, for steadySecs; the title says "steady" when that starts.
  function steady() {
    let text = '';
    for (let i = 1; i <= 2000; i++) text += i + '\r\n';
    const lines = new TextEncoder().encode(text);
    const made = makeStream();
    feed(made.chunks).then(() => {
      made.chunks.length = 0;
      document.title = 'steady';
      const start = performance.now();
      let writes = 0;
      const timer = setInterval(() => {
        if (performance.now() - start >= steadySecs * 1000) {
          clearInterval(timer);
          report({ ms: performance.now() - start, writes, cols: term.cols, rows: term.rows });
          return;
        }
        writes++;
        // a copy each time, as output from the app's bridge is a new array each time
        term.write(lines.slice());
      }, 100);
    });
  }

  document.fonts.load("14px 'JetBrains Mono'").finally(() => {
    term.open(document.getElementById('term'));
    if (wantCols > 0 && wantRows > 0) term.resize(wantCols, wantRows);
    else fit.fit();
    if (steadySecs > 0) steady();
    else flood();
  });
})();
