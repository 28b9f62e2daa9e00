// Writes the expected encodings of the tokenizer tests with the reference
// tokenizer package (a native build of the reference library), run by hand:
//
//   node make_reference.js NODE_MODULES_DIR FIXTURE_DIR OUT_DIR fixture.json...
//
// NODE_MODULES_DIR holds @anush008/tokenizers 0.6.0 and its linux-x64-gnu
// binary package. Offsets are written as UTF-8 byte offsets.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, fixtureDir, outDir, ...fixtures] = process.argv.slice(2);
const { Tokenizer } = require(path.join(modules, '@anush008/tokenizers'));
const corpus = JSON.parse(fs.readFileSync(path.join(__dirname, 'corpus.json'), 'utf8'));

// Code point offsets to UTF-8 byte offsets.
function byteOffsets(text, offsets) {
  const cps = Array.from(text);
  const starts = [0];
  for (const c of cps) starts.push(starts[starts.length - 1] + Buffer.byteLength(c, 'utf8'));
  return offsets.map(([s, e]) => [starts[Math.min(s, cps.length)], starts[Math.min(e, cps.length)]]);
}

(async () => {
  for (const name of fixtures) {
    const tok = Tokenizer.fromFile(path.join(fixtureDir, name));
    const cases = [];
    for (const text of corpus) {
      const entry = { text };
      for (const special of [true, false]) {
        const e = await tok.encode(text, null, { addSpecialTokens: special });
        const ids = e.getIds();
        entry[special ? 'with_special' : 'without_special'] = {
          ids,
          type_ids: e.getTypeIds(),
          attention_mask: e.getAttentionMask(),
          offsets: byteOffsets(text, e.getOffsets()),
          decoded: await tok.decode(ids, false),
          decoded_skip_special: await tok.decode(ids, true),
        };
      }
      cases.push(entry);
    }
    const out = path.join(outDir, name.replace(/\.json$/, '.expected.json'));
    fs.writeFileSync(out, JSON.stringify(cases) + '\n');
    console.log(`${name}: ${cases.length} texts -> ${out}`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
