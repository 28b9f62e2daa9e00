"""Updates the demo's digest override file (a JSON object of relative path to
SHA-256) for the files of a models folder:

    demo_digests.py <overrides.json> <models folder> [<relative path of a stand-in> ...]

Each stand-in named gets the digest of its file as generated now. Every other
entry stays, the ones the user added among them (a real file of another
revision, as a refused run advises), unless the folder now holds a file of
that name with another digest: that entry was written for a file that is no
longer there (a stand-in since replaced by a real file), and would refuse the
file that is. The file is written beside itself and renamed.
"""
import hashlib
import json
import os
import sys


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main(argv):
    if len(argv) < 2:
        print("usage: demo_digests.py <overrides.json> <models folder> [stand-in ...]", file=sys.stderr)
        return 2
    path, models, stand_ins = argv[0], argv[1], argv[2:]
    entries = {}
    if os.path.exists(path):
        try:
            with open(path, encoding="utf-8") as f:
                entries = json.load(f)
        except (OSError, ValueError) as e:
            entries = e
        if not isinstance(entries, dict) or not all(isinstance(v, str) for v in entries.values()):
            why = f" ({entries})" if isinstance(entries, Exception) else ""
            print(f"[demo] {path} is not a JSON object of relative path to SHA-256{why}; "
                  "correct it (or remove it to start afresh) and run again", file=sys.stderr)
            return 1
    kept = {}
    for rel, digest in entries.items():
        if rel in stand_ins:
            continue
        file = os.path.join(models, rel)
        if os.path.isfile(file) and sha256(file) != digest.lower():
            continue
        kept[rel] = digest
    for rel in stand_ins:
        kept[rel] = sha256(os.path.join(models, rel))
    with open(path + ".partial", "w", encoding="utf-8") as f:
        json.dump(kept, f, indent=2)
        f.write("\n")
    os.replace(path + ".partial", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
