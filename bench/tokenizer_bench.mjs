// Times the npm package `tiktoken` (cl100k_base, special tokens allowed) on the corpus that
// tokenizer_bench writes: argv[2] names a JSON array of strings. Prints
// {"load_ms": n, "runs": [{"tokens": n, "ms": n, "rounds": n}, ...]}.
import fs from "node:fs";
import { createRequire } from "node:module";
import { performance } from "node:perf_hooks";

const require = createRequire(import.meta.url);
const { get_encoding } = require("tiktoken");

const texts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const minMs = Number(process.argv[3] ?? 500);
const t0 = performance.now();
const enc = get_encoding("cl100k_base");
const loadMs = performance.now() - t0;
enc.encode("warm up", "all");

const runs = texts.map((text) => {
  let rounds = 0, tokens = 0;
  const start = performance.now();
  let ms = 0;
  do {
    tokens = enc.encode(text, "all").length;
    rounds++;
    ms = performance.now() - start;
  } while (ms < minMs);
  return { tokens, ms, rounds };
});
enc.free();
process.stdout.write(JSON.stringify({ load_ms: loadMs, runs }));
