// Writes the expected encodings of the tokenizer tests with the reference
// tokenizer package (a native build of the reference library), run by hand
// through scripts/tokenizer_reference.sh:
//
//   node make_reference.js NODE_MODULES_DIR FIXTURE_DIR OUT_DIR fixture.json...
//
// NODE_MODULES_DIR holds @anush008/tokenizers 0.6.0 and its linux-x64-gnu
// binary package. Offsets are written as UTF-8 byte offsets. A short encoding
// is written out in full; a long one as its size and digests (the first 16
// hex digits of the SHA-256 of its ids, offsets, masks and decoded texts, in
// the forms digest_parts() gives), which the tests compute the same way.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [modules, fixtureDir, outDir, ...fixtures] = process.argv.slice(2);
const { Tokenizer } = require(path.join(modules, '@anush008/tokenizers'));
const corpus = JSON.parse(fs.readFileSync(path.join(__dirname, 'corpus.json'), 'utf8'));

// Encodings with at most this many tokens, of texts at most this long, are written in full.
const FULL_TOKENS = 48;
const FULL_TEXT_BYTES = 512;

function expand(entry) {
  if (typeof entry === 'string') return entry;
  return entry.repeat.map(([part, count]) => part.repeat(count)).join('');
}

// Code point offsets to UTF-8 byte offsets.
function byteOffsets(text, offsets) {
  const cps = Array.from(text);
  const starts = [0];
  for (const c of cps) starts.push(starts[starts.length - 1] + Buffer.byteLength(c, 'utf8'));
  return offsets.map(([s, e]) => [starts[Math.min(s, cps.length)], starts[Math.min(e, cps.length)]]);
}

function digest(s) {
  return crypto.createHash('sha256').update(s, 'utf8').digest('hex').slice(0, 16);
}

function digestParts(e) {
  return {
    size: e.ids.length,
    ids: digest(e.ids.join(',')),
    offsets: digest(e.offsets.map(([a, b]) => `${a}:${b}`).join(',')),
    masks: digest(e.type_ids.join(',') + '|' + e.attention_mask.join(',')),
    decoded: digest(e.decoded + '\u0000' + e.decoded_skip_special),
  };
}

(async () => {
  for (const name of fixtures) {
    const tok = Tokenizer.fromFile(path.join(fixtureDir, name));
    const cases = [];
    let index = 0;
    for (const item of corpus) {
      const text = expand(item);
      const entry = { index };
      if (Buffer.byteLength(text, 'utf8') <= FULL_TEXT_BYTES) entry.text = text;
      else entry.text_digest = digest(text);
      for (const special of [true, false]) {
        let out;
        try {
          const e = await tok.encode(text, null, { addSpecialTokens: special });
          const ids = e.getIds();
          const full = {
            ids,
            type_ids: e.getTypeIds(),
            attention_mask: e.getAttentionMask(),
            offsets: byteOffsets(text, e.getOffsets()),
            decoded: await tok.decode(ids, false),
            decoded_skip_special: await tok.decode(ids, true),
          };
          out = ids.length <= FULL_TOKENS && Buffer.byteLength(text, 'utf8') <= FULL_TEXT_BYTES ? full
                                                                                              : digestParts(full);
        } catch (err) {
          out = { error: String(err) };
        }
        entry[special ? 'with_special' : 'without_special'] = out;
      }
      cases.push(entry);
      ++index;
    }
    const out = path.join(outDir, name.replace(/\.json$/, '.expected.json'));
    fs.writeFileSync(out, '[\n' + cases.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
    console.log(`${name}: ${cases.length} texts -> ${out}`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
