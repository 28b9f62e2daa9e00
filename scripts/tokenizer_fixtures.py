#!/usr/bin/env python3
"""Deterministic tokenizer.json fixtures for the tokenizer tests.

  tokenizer_fixtures.py small OUT_DIR   the small fixtures committed under tests/ai/tokenizer/fixtures
  tokenizer_fixtures.py large OUT_DIR   the large generated fixtures (written at test time, never committed)

Each family copies the component mix of a published file: BERT WordPiece
(MiniLM), GPT-2 byte-level BPE with Whisper's added tokens, RoBERTa byte-level
BPE (CLAP), Gemma BPE with byte fallback (SigLIP 2), a Metaspace BPE, and a
WordPiece file with sequences of normalizers and pre-tokenizers, RoBERTa with
a prefix space and offset trimming, and byte-level BPE behind NFC and a split
on Unicode symbols. Vocabularies
come from a fixed text and a seeded random walk over its words, so the same
command always writes the same bytes.
"""
import json
import os
import random
import sys
import unicodedata

TEXT = """The quick brown fox jumps over the lazy dog. Hello world, hello there!
Unaffable overlords were running and jumping in 1984 and 2024; the café served naïve crème brûlée.
Über straße grüßt Ärger. Le garçon déjà vu où ça? El niño está aquí. Привет мир, как дела?
東京は晴れです。中文分词测试。 한국어 문장입니다. مرحبا بالعالم שלום עולם नमस्ते दुनिया
It's, we're, they've, I'm, you'll, he'd don't won't. e-mail user_name@example.com 3.14159 1,000,000
Emoji 😀 👍🏽 🇫🇷 and symbols ™ © ½ ﬁ ① Ⅻ tabs\tand  double  spaces   end"""


def byte_alphabet():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTES = byte_alphabet()


def added(i, content, special=True, normalized=False, lstrip=False, rstrip=False, single_word=False):
    return {"id": i, "content": content, "single_word": single_word, "lstrip": lstrip, "rstrip": rstrip,
            "normalized": normalized, "special": special}


def words_of(text):
    return [w for w in text.replace("\t", " ").split() if w]


def join(a, b, prefix):
    """The text of merging a and b: a continuing prefix of b is dropped."""
    return a + (b[len(prefix):] if prefix and b.startswith(prefix) else b)


def bpe_encode(symbols, ranks, prefix=None):
    """Applies ranked merges to a list of symbols, lowest rank first."""
    symbols = list(symbols)
    while len(symbols) > 1:
        best = None
        for i in range(len(symbols) - 1):
            r = ranks.get((symbols[i], symbols[i + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        symbols[i:i + 2] = [join(symbols[i], symbols[i + 1], prefix)]
    return symbols


def learn_merges(units, base_vocab, n_merges, rng, prefix=None):
    """Merges drawn from the units: each step encodes a random unit with the
    merges so far and merges one adjacent pair of it."""
    vocab = dict(base_vocab)
    merges = []
    ranks = {}
    tries = 0
    while len(merges) < n_merges and tries < n_merges * 20:
        tries += 1
        unit = rng.choice(units)
        syms = bpe_encode(unit, ranks, prefix)
        if len(syms) < 2:
            continue
        i = rng.randrange(len(syms) - 1)
        pair = (syms[i], syms[i + 1])
        if pair in ranks:
            continue
        merged = join(pair[0], pair[1], prefix)
        ranks[pair] = len(merges)
        merges.append(pair)
        if merged not in vocab:
            vocab[merged] = len(vocab)
    return vocab, merges


def byte_level_units(text, prefix_space=True):
    units = []
    for w in words_of(text):
        for form in ([" " + w, w] if prefix_space else [w]):
            units.append([BYTES[b] for b in form.encode("utf-8")])
    return units


def byte_level_vocab(text, n_merges, seed, specials_first=()):
    base = {}
    for t in specials_first:
        base[t] = len(base)
    for b in range(256):
        base[BYTES[b]] = len(base)
    return learn_merges(byte_level_units(text)[:20000], base, n_merges, random.Random(seed))


def gpt2_family(n_merges, seed, text=TEXT):
    vocab, merges = byte_level_vocab(text, n_merges, seed)
    n = len(vocab)
    names = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>", "<|transcribe|>",
             "<|nocaptions|>", "<|notimestamps|>"]
    toks = [added(n + i, t, rstrip=(t == "<|transcribe|>")) for i, t in enumerate(names)]
    stamps = ["<|0.00|>", "<|0.02|>", "<|1.00|>", "<|30.00|>"]
    toks += [added(n + len(names) + i, t, special=False) for i, t in enumerate(stamps)]
    vocab["<|endoftext|>"] = n  # the model also lists end of text, as GPT-2's does
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": toks,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
            {"type": "TemplateProcessing",
             "single": [{"SpecialToken": {"id": "<|startoftranscript|>", "type_id": 0}},
                        {"SpecialToken": {"id": "<|notimestamps|>", "type_id": 0}},
                        {"Sequence": {"id": "A", "type_id": 0}},
                        {"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}}],
             "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
             "special_tokens": {t: {"id": t, "ids": [n + names.index(t)], "tokens": [t]}
                                for t in ["<|startoftranscript|>", "<|notimestamps|>", "<|endoftext|>"]}}]},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def roberta_family(n_merges, seed):
    specials = ["<s>", "<pad>", "</s>", "<unk>"]
    vocab, merges = byte_level_vocab(TEXT, n_merges, seed, specials)
    mask = len(vocab)
    vocab["<mask>"] = mask
    toks = [added(i, t) for i, t in enumerate(specials)] + [added(mask, "<mask>", lstrip=True)]
    return {
        "version": "1.0",
        "truncation": {"direction": "Right", "max_length": 24, "strategy": "LongestFirst", "stride": 0},
        "padding": None, "added_tokens": toks, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
                           "trim_offsets": True, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }


def char_vocab(text, keep, rng):
    chars = sorted(set(text.replace(" ", "\u2581").replace("\t", "")))
    rng.shuffle(chars)
    return sorted(chars[:keep])


def gemma_family(n_merges, seed, text=TEXT, keep_chars=60):
    rng = random.Random(seed)
    specials = ["<pad>", "<eos>", "<bos>", "<unk>", "<mask>"]
    vocab = {t: i for i, t in enumerate(specials)}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for c in char_vocab(text, keep_chars, rng):
        if c not in vocab:
            vocab[c] = len(vocab)
    known = set(vocab)
    units = []
    for line in text.split("\n"):
        line = line.replace(" ", "\u2581")
        # Runs of known characters only: merges are learned on what the model can spell.
        run = []
        for ch in line:
            if ch in known:
                run.append(ch)
            elif run:
                units.append(run[:16])
                run = []
        if run:
            units.append(run[:16])
        for w in line.split("\u2581"):
            if w and all(c in known for c in w):
                units.append(["\u2581"] + list(w) if "\u2581" in known else list(w))
    vocab, merges = learn_merges(units, vocab, n_merges, rng)
    n = len(vocab)
    extra = ["<start_of_turn>", "<end_of_turn>"]
    toks = [added(i, t) for i, t in enumerate(specials)]
    toks += [added(n + i, t) for i, t in enumerate(extra)]
    toks.append(added(n + 2, "<unused0>", special=False))
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": toks,
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious",
                          "invert": False},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                                    {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "<bos>", "type_id": 1}},
                                    {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }


def metaspace_family(n_merges, seed):
    doc = gemma_family(n_merges, seed, keep_chars=45)
    doc["normalizer"] = {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Strip", "strip_left": False,
                                                                                   "strip_right": True}]}
    doc["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": True}
    doc["decoder"] = {"type": "Sequence", "decoders": [{"type": "ByteFallback"},
                                                       {"type": "Metaspace", "replacement": "\u2581",
                                                        "prepend_scheme": "first", "split": True},
                                                       {"type": "Fuse"},
                                                       {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
    doc["model"]["fuse_unk"] = False
    doc["model"]["ignore_merges"] = True
    doc["model"]["byte_fallback"] = False
    doc["post_processor"]["single"].append({"SpecialToken": {"id": "<eos>", "type_id": 0}})
    doc["post_processor"]["special_tokens"]["<eos>"] = {"id": "<eos>", "ids": [1], "tokens": ["<eos>"]}
    return doc


def wordpiece_vocab(text, size, seed, lowercase=True, strip=True):
    rng = random.Random(seed)
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab = {t: i for i, t in enumerate(specials)}
    norm = text.lower() if lowercase else text
    if strip:
        norm = "".join(c for c in unicodedata.normalize("NFD", norm) if unicodedata.category(c) != "Mn")
    words = []
    cur = []
    for ch in norm:
        if ch.isalnum():
            cur.append(ch)
        else:
            if cur:
                words.append("".join(cur))
                cur = []
            if not ch.isspace():
                words.append(ch)
    if cur:
        words.append("".join(cur))
    for ch in sorted(set("".join(words))):
        for form in (ch, "##" + ch):
            if form not in vocab:
                vocab[form] = len(vocab)
    candidates = []
    for w in words:
        for i in range(len(w)):
            for j in range(i + 2, min(len(w), i + 8) + 1):
                candidates.append(("##" if i > 0 else "") + w[i:j])
    candidates = sorted(set(candidates))
    rng.shuffle(candidates)
    for c in candidates:
        if len(vocab) >= size:
            break
        if c not in vocab:
            vocab[c] = len(vocab)
    return vocab


def bert_processing_template(cls_id, sep_id):
    return {"type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [cls_id], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [sep_id], "tokens": ["[SEP]"]}}}


def bert_family(size, seed, truncation=None, padding=None):
    vocab = wordpiece_vocab(TEXT, size, seed)
    toks = [added(i, t) for i, t in enumerate(["[PAD]", "[UNK]", "[CLS]", "[SEP]"])]
    toks.append(added(4, "[MASK]", lstrip=True))
    return {
        "version": "1.0", "truncation": truncation, "padding": padding, "added_tokens": toks,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": bert_processing_template(2, 3),
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def wordpiece_mix(size, seed):
    doc = bert_family(size, seed)
    doc["normalizer"] = {"type": "Sequence", "normalizers": [
        {"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}, {"type": "Strip", "strip_left": True,
                                                                          "strip_right": True},
        {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}]}
    doc["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"},
        {"type": "Split", "pattern": {"Regex": "[-_@]"}, "behavior": "Removed", "invert": False},
        {"type": "Punctuation", "behavior": "Isolated"},
        {"type": "Digits", "individual_digits": True}]}
    doc["post_processor"] = {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}
    doc["added_tokens"].append(added(len(doc["model"]["vocab"]), "wor", special=False, normalized=True,
                                     single_word=True))
    return doc


def bpe_whitespace_mix(n_merges, seed):
    # Word-level BPE with a continuing prefix and an end-of-word suffix.
    rng = random.Random(seed)
    words = words_of(unicodedata.normalize("NFKC", TEXT).lower())
    chars = sorted(set("".join(words)))
    vocab = {"<unk>": 0}
    for c in chars:
        for form in (c, "##" + c, c + "</w>", "##" + c + "</w>"):
            vocab.setdefault(form, len(vocab))
    units = []
    for w in words:
        syms = [("##" if i else "") + c + ("</w>" if i == len(w) - 1 else "") for i, c in enumerate(w)]
        units.append(syms)
    vocab, merges = learn_merges(units, vocab, n_merges, rng, prefix="##")
    return {
        "version": "1.0", "truncation": None,
        "padding": {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8, "pad_id": 0,
                    "pad_type_id": 0, "pad_token": "<unk>"},
        "added_tokens": [added(0, "<unk>")],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": None,
        "decoder": {"type": "BPEDecoder", "suffix": "</w>"},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": "##",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def roberta_prefix_space(n_merges, seed):
    # RoBERTa with a prefix space and offset trimming, as CLAP's text side is set up.
    doc = roberta_family(n_merges, seed)
    doc["pre_tokenizer"]["add_prefix_space"] = True
    doc["post_processor"]["add_prefix_space"] = True
    return doc


def nfc_symbols(n_merges, seed):
    # Byte-level BPE behind NFC and a split on symbols, letters and numbers.
    doc = gpt2_family(n_merges, seed)
    doc["normalizer"] = {"type": "NFC"}
    doc["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": " ?\\p{S}+| ?\\p{L}+| ?\\p{N}+|\\s+|[^\\s\\p{L}\\p{N}\\p{S}]+"},
         "behavior": "Isolated", "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]}
    doc["post_processor"] = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                             "use_regex": True}
    return doc


def big_text(seed, n_words):
    rng = random.Random(seed)
    base = words_of(TEXT)
    return " ".join(rng.choice(base) + (rng.choice(base) if rng.random() < 0.3 else "") for _ in range(n_words))


SMALL = {
    "bert.json": None,  # written by hand
    "minilm.json": lambda: bert_family(400, 11,
                                       truncation={"direction": "Right", "max_length": 16,
                                                   "strategy": "LongestFirst", "stride": 0},
                                       padding={"strategy": {"Fixed": 20}, "direction": "Right",
                                                "pad_to_multiple_of": None, "pad_id": 0, "pad_type_id": 0,
                                                "pad_token": "[PAD]"}),
    "whisper.json": lambda: gpt2_family(400, 12),
    "clap.json": lambda: roberta_family(400, 13),
    "gemma.json": lambda: gemma_family(300, 14),
    "metaspace.json": lambda: metaspace_family(300, 15),
    "wordpiece_mix.json": lambda: wordpiece_mix(300, 16),
    "bpe_mix.json": lambda: bpe_whitespace_mix(300, 17),
    "clap_prefix_space.json": lambda: roberta_prefix_space(400, 18),
    "nfc_symbols.json": lambda: nfc_symbols(400, 19),
}

LARGE = {
    "large_whisper.json": lambda: gpt2_family(12000, 21, text=TEXT + "\n" + big_text(1, 4000)),
    "large_gemma.json": lambda: gemma_family(12000, 22, text=TEXT + "\n" + big_text(2, 4000), keep_chars=150),
    "large_bert.json": lambda: bert_family(6000, 23),
}


def write(path, doc):
    # Written aside and renamed: test processes running side by side may
    # generate the same file at once.
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=None if "large" in os.path.basename(path) else 1)
        f.write("\n")
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("small", "large"):
        print(__doc__)
        return 2
    table = SMALL if sys.argv[1] == "small" else LARGE
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, make in table.items():
        if make is not None:
            write(os.path.join(sys.argv[2], name), make())
    return 0


if __name__ == "__main__":
    sys.exit(main())
