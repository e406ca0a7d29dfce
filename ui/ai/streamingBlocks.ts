// A streaming answer only ever grows at its end, so what lies before its last blank line
// (outside a code fence) no longer changes. The streaming bubble renders those blocks once
// each and parses only the tail on every frame; parsing the whole answer per frame made a
// long answer cost more with every chunk. The finished answer is rendered whole, so the few
// constructs that span a blank line (loose lists, link definitions) show their final form
// once the answer is done.

// A fence opens with three or more backticks or tildes, indented by at most three blanks.
const FENCE = /^ {0,3}(`{3,}|~{3,})/;

export interface StreamingBlocks {
  /** Finished blocks, each ending with the blank line that ended it. */
  stable: string[];
  /** The text after the last finished block, still growing. */
  tail: string;
}

export function splitStreamingMarkdown(text: string): StreamingBlocks {
  const stable: string[] = [];
  let start = 0;
  let fence: { char: string; length: number } | null = null;
  let at = 0;
  for (;;) {
    const end = text.indexOf('\n', at);
    // an unfinished last line belongs to the tail
    if (end < 0) break;
    const line = text.slice(at, end);
    const next = end + 1;
    const marker = FENCE.exec(line);
    if (fence) {
      const closes = marker !== null && marker[1][0] === fence.char && marker[1].length >= fence.length;
      if (closes && line.trim() === marker[0].trim()) fence = null;
    } else if (marker) {
      fence = { char: marker[1][0], length: marker[1].length };
    } else if (line.trim() === '') {
      if (text.slice(start, at).trim() !== '') stable.push(text.slice(start, next));
      start = next;
    }
    at = next;
  }
  return { stable, tail: text.slice(start) };
}
