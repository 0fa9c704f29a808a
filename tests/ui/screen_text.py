#!/usr/bin/python3
"""screen_text.py - what a person reads on the screen, and where.

  screen_text.py text SHOT              prints the words of the screenshot SHOT, upper-case
  screen_text.py find SHOT WORD [ROW]   prints "X Y", the centre of WORD in screen pixels; with ROW,
                                        the WORD nearest to a word ROW on its line; without, the
                                        top-most one. Exits 1 when it is not there.

Reads with tesseract, on a grey copy upscaled twice (which it reads most reliably), and on its
negative for light words on dark buttons."""

import os
import subprocess
import sys
import tempfile

SCALE = 2


def read(image, env):
    tsv = subprocess.run(["tesseract", image, "-", "tsv"], check=True, capture_output=True, text=True, env=env).stdout
    out = []
    for line in tsv.splitlines()[1:]:
        f = line.split("\t")
        if len(f) < 12 or not f[11].strip():
            continue
        left, top, width, height = (int(v) / SCALE for v in f[6:10])
        out.append({"text": f[11].strip(), "x": left, "y": top, "w": width, "h": height})
    return out


def words(shot):
    # One thread: tesseract's own threads only fight each other on a loaded machine.
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    with tempfile.TemporaryDirectory() as tmp:
        grey = os.path.join(tmp, "grey.png")
        negative = os.path.join(tmp, "negative.png")
        subprocess.run(["convert", shot, "-colorspace", "Gray", "-resize", f"{SCALE * 100}%", grey], check=True)
        subprocess.run(["convert", grey, "-negate", negative], check=True)
        return read(grey, env) + read(negative, env)


def same_line(a, b):
    return a["y"] < b["y"] + b["h"] and b["y"] < a["y"] + a["h"]


def main(argv):
    if len(argv) >= 3 and argv[1] == "text":
        print(" ".join(w["text"] for w in words(argv[2])).upper())
        return 0
    if len(argv) in (4, 5) and argv[1] == "find":
        found = words(argv[2])
        want = argv[3].upper()
        hits = [w for w in found if w["text"].upper().strip(".,:;") == want]
        if len(argv) == 5:
            # The WORD nearest to a ROW word on its line: a link's second word, a button's row.
            rows = [w for w in found if argv[4].upper() in w["text"].upper()]
            near = [(min(abs(h["x"] - r["x"]) for r in rows if same_line(h, r)), h)
                    for h in hits if any(same_line(h, r) for r in rows)]
            if not near:
                return 1
            hit = min(near, key=lambda p: p[0])[1]
        elif hits:
            hit = min(hits, key=lambda w: (w["y"], w["x"]))
        else:
            return 1
        print(f'{int(hit["x"] + hit["w"] / 2)} {int(hit["y"] + hit["h"] / 2)}')
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
