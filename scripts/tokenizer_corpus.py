#!/usr/bin/env python3
"""Writes the corpus of the tokenizer reference tests
(tests/ai/tokenizer/reference/corpus.json), deterministically:

  tokenizer_corpus.py OUT_FILE

The first texts are the hand-written ones of the earlier corpus; then come
samples of many scripts, every white space character and every C0 and C1
control, format characters, combining stacks and texts that normalization
composes or expands, private-use, unassigned and noncharacter code points,
emoji sequences (ZWJ, flags, tags, skin tones, keycaps, recent symbols),
words and texts past every maximum length the product uses, and runs of one
character class long enough to need splitting.

A text is a string, or {"repeat": [[part, count], ...]} for a long text made
of repeated parts (kept short in the file; the tests and the reference
script expand it).
"""
import json
import random
import sys
import unicodedata

HAND = [
    "Hello worlds! Café",
    "The quick brown fox jumps over the lazy dog.",
    "  leading and trailing spaces  ",
    "whitespace\t\truns\n\n\nand   many    spaces",
    "Unaffable overlords, naïve café, crème brûlée.",
    "Café with a combining accent, and ñ too; ﬁ ligature ① Ⅻ ½",
    "Über straße grüßt Ärger. Le garçon déjà vu où ça?",
    "Привет мир, как дела? Ελληνικά ΟΔΟΣ",
    "東京は晴れです。中文分词测试。한국어 문장입니다.",
    "مرحبا بالعالم שלום עולם नमस्ते दुनिया",
    "Emoji 😀 👍🏽 🇫🇷 👨‍👩‍👧 and symbols ™ ©",
    "Numbers 3.14159 1,000,000 and 12345678901234567890123",
    "It's, we're, they've, I'm, you'll, he'd don't won't.",
    "e-mail user_name@example.com http://example.com/a?b=c",
    "hello<|endoftext|>world <|startoftranscript|><|en|><|transcribe|> text<|0.00|> <|1.00|>",
    "un<mask>able <mask> end <s>start</s> <pad>",
    "x[MASK]y [MASK] z [CLS] [SEP]",
    "<start_of_turn>user\nhello<end_of_turn> <unused0>x <bos>",
    "a wor word sword wor.",
    "",
    " ",
    "Supercalifragilisticexpialidocious antidisestablishmentarianism",
    "\u0000control\u0001chars and \ufeffBOM \u200bzero width",
    "ends with space ",
    "A" * 150,
    "mixedCASE Words And ALLCAPS",
]

# Real sentences in widely used scripts.
SENTENCES = [
    "Tiếng Việt có dấu: Đường phố Hà Nội rất đông đúc.",
    "Türkçe: Işık ılık, süt sıcak; İstanbul ve ıspanak.",
    "Polski: Zażółć gęślą jaźń. Łódź, Gdańsk, Kraków.",
    "Čeština a slovenčina: Příliš žluťoučký kůň úpěl ďábelské ódy.",
    "Română: Şi ţară, și țară — diacritice vechi și noi.",
    "Íslenska: Þjóðin öll, æðarfugl og ðæ.",
    "Español: ¿Dónde está el niño? ¡Qué pingüino!",
    "Português: Não há ações sem razões; coração, pão.",
    "Українська: Ґанок, їжак, єнот і щастя.",
    "Српски: Ђурђевак, љубав, њива, џеп, ћирилица.",
    "Ελληνικά: Σίσυφος ΣΊΣΥΦΟΣ ὁ ἄνθρωπος ᾅδης.",
    "Հայերեն: Բարեւ աշխարհ։ Եւ ուրախ եմ։",
    "ქართული: გამარჯობა მსოფლიო!",
    "עברית: שָׁלוֹם עוֹלָם, מַה שְּׁלוֹמְךָ?",
    "العربية: السَّلامُ عَلَيْكُمْ، كَيْفَ حالُكَ؟ ١٢٣ ٤٥٦",
    "فارسی: سلام دنیا، حال شما چطور است؟ ۱۲۳",
    "اردو: ہیلو دنیا، آپ کیسے ہیں؟",
    "ܠܫܢܐ ܣܘܪܝܝܐ: ܫܠܡܐ ܥܠܡܐ",
    "ދިވެހި: ހެލޯ ދުނިޔެ",
    "ߒߞߏ: ߊߟߎ ߦߋ ߞߎ߲߬",
    "हिन्दी: नमस्ते दुनिया, आप कैसे हैं? क़ ख़ ग़ ज़ ड़ ढ़ फ़",
    "বাংলা: হ্যালো বিশ্ব, আপনি কেমন আছেন? ০১২৩",
    "ਪੰਜਾਬੀ: ਸਤ ਸ੍ਰੀ ਅਕਾਲ ਦੁਨੀਆ",
    "ગુજરાતી: નમસ્તે વિશ્વ",
    "ଓଡ଼ିଆ: ନମସ୍କାର ବିଶ୍ୱ",
    "தமிழ்: வணக்கம் உலகம், எப்படி இருக்கிறீர்கள்?",
    "తెలుగు: హలో ప్రపంచం",
    "ಕನ್ನಡ: ನಮಸ್ಕಾರ ಜಗತ್ತು",
    "മലയാളം: ഹലോ ലോകം, സുഖമാണോ?",
    "සිංහල: ආයුබෝවන් ලෝකය",
    "ไทย: สวัสดีชาวโลก ภาษาไทยไม่มีช่องว่างระหว่างคำ",
    "ລາວ: ສະບາຍດີໂລກ",
    "བོད་ཡིག: བཀྲ་ཤིས་བདེ་ལེགས།",
    "မြန်မာ: မင်္ဂလာပါ ကမ္ဘာ",
    "ខ្មែរ: សួស្តីពិភពលោក",
    "한국어: 안녕하세요 세계, 각 옛한글 ᄒᆞᆫ",
    "日本語: こんにちは世界、カタカナとひらがなと漢字。ｶﾀｶﾅ ﾊﾝｶｸ",
    "中文：你好，世界！繁體中文：電腦軟體。𠀀𠀁𪚥",
    "ᠮᠣᠩᠭᠣᠯ: ᠰᠠᠢᠨ ᠪᠠᠢᠨ᠎ᠠ ᠤᠤ",
    "ግዕዝ: ሰላም ለዓለም",
    "ᏣᎳᎩ: ᎣᏏᏲ ᎡᎶᎯ",
    "ᓀᐦᐃᔭᐍᐏᐣ: ᑕᐻ ᐊᒋᒧᓯ",
    "᚛ᚑᚌᚐᚋ᚜ ᚠᚢᚦᚨᚱᚲ",
    "ⵜⴰⵎⴰⵣⵉⵖⵜ: ⴰⵣⵓⵍ ⴰⵎⴰⴹⵍ",
    "ꕙꔤ: ꕉꕜꕮ ꔔꘋ",
    "ꦧꦱꦗꦮ: ꦲꦭꦺꦴ ꦢꦸꦤꦶꦪ",
    "ᬩᬮᬶ: ᬒᬁ ᬲ᭄ᬯᬲ᭄ᬢ᭄ᬬᬲ᭄ᬢᬸ",
    "ᮞᮥᮔ᮪ᮓ: ᮠᮜᮧ ᮓᮥᮔᮤᮃ",
    "ᜊᜌ᜔ᜊᜌᜒᜈ᜔: ᜋᜑᜎ᜔",
    "ꆈꌠꁱꂷ: ꀉꂿ ꄮꈐ",
    "ㄅㄆㄇㄈ ㄓㄨˋ ㄧㄣ",
    "ⲘⲉⲧⲢⲉⲙⲛ̀ⲭⲏⲙⲓ: Ⲡⲛⲟⲩⲧⲉ",
    "𐌲𐌿𐍄𐌹𐍃𐌺 𐌰𐌽𐍃𐌹𐌿𐍃",
    "𐌀𐌁𐌂 𐌃𐌄𐌅 Old Italic",
    "𒀀𒀁𒀂 𒄑𒂗 cuneiform",
    "𓀀𓀁𓂀 𓃰𓆣 hieroglyphs",
    "𞤀𞤣𞤤𞤢𞤥 𞤆𞤵𞤤𞤢𞤪",
    "𐓏𐓘𐓻𐓣𐓟 Osage",
    "⠓⠑⠇⠇⠕ ⠺⠕⠗⠇⠙ braille",
    "𝐁𝐨𝐥𝐝 𝕯𝖔𝖚𝖇𝖑𝖊 𝒮𝒸𝓇𝒾𝓅𝓉 ℌ𝔢𝔩𝔩𝔬 𝟙𝟚𝟛 math letters",
    "𐐔𐐯𐑅𐐨𐑉𐐯𐐻 Deseret 𐑖𐑱𐑝𐑾𐑯 Shavian",
    "ⰀⰁⰂ Glagolitic ⰰⰱⰲ",
    "ᚠᛇᚻ᛫ᛒᛦᚦ runes",
    "ᐁᐃᐅ ᑭᑯᑲ syllabics",
    "ꤊꤢ꤬ꤛꤢ꤭ Kayah Li",
    "ꢀꢂꢃ Saurashtra ꢒꢵ",
    "ᥖᥭᥰ Tai Le ᥘᥣᥲ",
    "ᨅᨔ ᨕᨘᨁᨗ Buginese",
    "ꪁꪫꪱ Tai Viet",
]

WHITESPACE = [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) + \
    [0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
NOT_WHITESPACE = [0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x1C, 0x1D, 0x1E, 0x1F]
FORMAT = [0xAD, 0x600, 0x61C, 0x6DD, 0x70F, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2061,
          0x2062, 0x2063, 0x2064, 0x2066, 0x2067, 0x2068, 0x2069, 0xFFF9, 0xFFFA, 0xFFFB, 0x110BD, 0x1D173,
          0xE0001, 0xE0020, 0xE007F]
PRIVATE_USE = [0xE000, 0xE123, 0xF8FF, 0xF0000, 0xFFFFD, 0x100000, 0x10FFFD]
UNASSIGNED = [0x378, 0x379, 0x380, 0x557, 0x5C8, 0xE3B, 0x2FE0, 0xD7FF, 0x50000, 0xE0080, 0x3FFFD]
NONCHARACTERS = [0xFDD0, 0xFDEF, 0xFFFE, 0xFFFF, 0x1FFFE, 0x10FFFF]

EMOJI = [
    "👨‍👩‍👧‍👦 family, 👩🏽‍💻 coder, 🧑🏿‍🤝‍🧑🏻 people, 🏳️‍🌈 flag, 🏳️‍⚧️ flag",
    "🇯🇵🇺🇸🇩🇪🇧🇷 flags 🇪🇺 and a lone 🇦 indicator",
    "🏴󠁧󠁢󠁳󠁣󠁴󠁿 🏴󠁧󠁢󠁷󠁬󠁳󠁿 tag sequences",
    "👋👋🏻👋🏼👋🏽👋🏾👋🏿 skin tones, 🏻 alone",
    "keycaps 1️⃣ #️⃣ *️⃣ 🔟 and ❤️ ❤ ☺️ ☺ with and without VS16",
    "Unicode 15: 🪿 goose 🫨 shaking 🩵 light blue 🛜 wireless 🪼 jellyfish 🫎 moose 🪻",
    " 🪿",
    "a🪿b🫨c\U0001FA75d",
    "😀😃😄😁😆😅🤣😂🙂🙃🫠😉😊😇🥰😍🤩😘",
    "✈️🚀🛸 ⌚⌛ ☔☕ ♈♉ ⚡⚽ ⛄⛅ 〰️ 〽️ ㊗️ ㊙️",
    "emoji in words: ab😀cd e😀😀f 😀. 😀, (😀)",
]

COMBINING = [
    "e\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308\u0309\u030a stack",
    "Z\u0351\u036b\u0343\u036a\u0302\u036b\u033d\u034f\u0334\u0319\u0324\u031e\u0349\u035a\u032f\u031e\u0320\u034dA\u0334\u0335\u031c\u0330\u0354L\u0368\u0369\u0342\u0352\u0351\u0308G\u0337O\u0336\u0321 zalgo",
    "e\u0301x\u0323",
    "a\u0301\u0323b\u0323\u0301c",
    "\u1e0b\u0323x\u0301",
    "\u0958\u0301b \u0929 \u0931 \u0934",
    "\uac00\u11a8z\u0301 \u1100\u1161\u11a8 \u1100\u1161",
    "\u212b\u0301a \u2126 \u212a",
    "\u0344x\u0301 \u0340\u0341\u0343",
    "\u1fb3\u0301y \u1f80\u0345",
    "A\u030a\u0301b\u0301",
    "\ufb2c\u05b0x \ufb1d \ufb4e",
    "\u0f73\u0f71x\u0301 \u0f77 \u0f79",
    "q\u0307\u0323\u0301",
    "a\u0316\u0301 o\u031b\u0323\u0301",
    "\u0b47\u0b3e \u0b47\u0b57 \u0bc6\u0bbe \u0dd9\u0dcf",
    "ﬁ ﬂ ﬀ ﬃ ㎞ ㍿ ½ ¼ ⁴ ₂ ™ ℃ ℉ Ⅻ ⅻ ⑳ ⒜ ㈱ ﷺ ﷻ",
    "\ufdfa\ufdfa\ufdfa",
    "İstanbul ΣΊΣΥΦΟΣ ΌΣΟΣ ǅ ǈ ǋ ß ẞ ŉ ΐ",
    "\u0301 leading mark, \u0301\u0301 two",
    "ﾊﾟ ｶﾞ ｶﾞｷﾞ half-width voiced",
    "a\u00bd b\u00a8c \u00b5\u0301 \u00aa\u0301 x\u00a0\u0301y \u00b2\u00b3\u00b9\u00bc\u00be",
]

LONG_WORDS = [
    "x" * 99 + " end", "y" * 100 + " end", "z" * 101 + " end", "pneumonoultra" * 20,
    "é" * 120, "中" * 300, "a" * 1000 + "b",
]


def chars(cps):
    return [chr(c) for c in cps]


def script_words(rng):
    """Pseudo-words from the letters of many blocks, for the scripts the
    sentences above leave out."""
    blocks = [
        (0x0370, 0x03FF), (0x0400, 0x04FF), (0x0530, 0x058F), (0x0590, 0x05FF), (0x0600, 0x06FF),
        (0x0900, 0x097F), (0x0980, 0x09FF), (0x0A80, 0x0AFF), (0x0B80, 0x0BFF), (0x0C00, 0x0C7F),
        (0x0D00, 0x0D7F), (0x0E00, 0x0E7F), (0x0F00, 0x0FFF), (0x1000, 0x109F), (0x10A0, 0x10FF),
        (0x1200, 0x137F), (0x13A0, 0x13FF), (0x1780, 0x17FF), (0x1800, 0x18AF), (0x1E00, 0x1EFF),
        (0x3040, 0x309F), (0x30A0, 0x30FF), (0x4E00, 0x4FFF), (0xAC00, 0xADFF), (0xA000, 0xA48F),
        (0x10400, 0x1044F), (0x1E900, 0x1E95F), (0x16A0, 0x16FF), (0x2C00, 0x2C5F), (0x2D30, 0x2D7F),
    ]
    out = []
    for lo, hi in blocks:
        letters = [chr(c) for c in range(lo, hi + 1) if unicodedata.category(chr(c)).startswith(("L", "M", "N"))]
        words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 7))) for _ in range(6)]
        out.append(" ".join(words) + rng.choice([".", ",", "!", "?", ""]))
    return out


def main():
    rng = random.Random(59)
    texts = list(HAND)
    texts += SENTENCES
    texts += script_words(rng)
    for c in WHITESPACE + NOT_WHITESPACE:
        ch = chr(c)
        texts.append("k" + ch + "ß")
        texts.append(ch + "word" + ch + ch + "next" + ch)
    texts.append("".join(chr(c) for c in WHITESPACE) + "all" + "".join(chr(c) for c in reversed(WHITESPACE)))
    for c in list(range(0x00, 0x20)) + [0x7F] + list(range(0x80, 0xA0)):
        texts.append("a" + chr(c) + "b " + chr(c) + " c" + chr(c))
    texts.append("".join(chr(c) for c in range(0x00, 0x20)) + "C0 C1" + "".join(chr(c) for c in range(0x80, 0xA0)))
    texts.append("Windows-1252 read as Latin-1: title\u0085 and \u0093quoted\u0094 \u0096 dash\u0085")
    for group in (FORMAT, PRIVATE_USE, UNASSIGNED, NONCHARACTERS):
        for c in group:
            texts.append("x" + chr(c) + "y " + chr(c) + " z" + chr(c) + "." + chr(c) + "中" + chr(c))
        texts.append(" ".join(chr(c) for c in group))
    texts += EMOJI
    texts += COMBINING
    texts += LONG_WORDS
    # Texts past every maximum length (77, 128, 512 tokens and more).
    pool = [t for t in SENTENCES + HAND[:14] if t]
    for n in (40, 120, 400):
        texts.append(" ".join(rng.choice(pool) for _ in range(n)))
    texts.append("\n\n".join(rng.choice(pool) for _ in range(60)) + "\n")
    # Mixed runs of the classes a pre-tokenizer splits on.
    for _ in range(20):
        parts = ["a", "Z", "1", " ", "\n", "!", "中", "é", "😀", "\u0301", "\t", "'s", "<mask>", "[MASK]"]
        texts.append("".join(rng.choice(parts) * rng.randint(1, 5) for _ in range(30)))
    # Long runs of one class: a million characters need splitting.
    texts.append({"repeat": [["x ", 1], ["a", 1050000], [" end", 1]]})
    texts.append({"repeat": [[" ", 1000000], ["x", 1]]})
    texts.append({"repeat": [["7", 300000], [" ", 1], ["中", 200000]]})
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write("[\n")
        f.write(",\n".join(" " + json.dumps(t, ensure_ascii=False) for t in texts))
        f.write("\n]\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
