#!/usr/bin/env python3
"""Paints a terminal capture (tmux capture-pane -e: text with its colour sequences) as a picture,
the way a terminal with the given default colours would show it: every cell 8 x 16 pixels, an upper
half block in its foreground over its background, a lower half block the other way round, a full
block all foreground, anything else (letters included) its background.

    paint_terminal.py CAPTURE {dark,light} OUT.png
"""
import re, subprocess, sys

BLACK, WHITE = (0, 0, 0), (255, 255, 255)
# The 16 colours as xterm shows them; only black and white matter for the code.
PALETTE = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205), (0, 205, 205),
           (229, 229, 229), (127, 127, 127), (255, 0, 0), (0, 255, 0), (255, 255, 0), (92, 92, 255),
           (255, 0, 255), (0, 255, 255), (255, 255, 255)]
CELL_W, CELL_H = 8, 16


def colour_256(n):
    if n < 16:
        return PALETTE[n]
    if n >= 232:
        v = 8 + 10 * (n - 232)
        return (v, v, v)
    n -= 16
    steps = [0, 95, 135, 175, 215, 255]
    return (steps[n // 36], steps[(n // 6) % 6], steps[n % 6])


def cells(capture, fg0, bg0):
    # tmux carries the attributes from one line to the next without repeating them.
    rows, fg, bg = [], fg0, bg0
    for line in capture.split("\n"):
        row = []
        for token in re.findall(r"\x1b\[[0-9;]*m|.", line):
            if token.startswith("\x1b["):
                params = [int(p) if p else 0 for p in token[2:-1].split(";")]
                i = 0
                while i < len(params):
                    p = params[i]
                    if p == 0:
                        fg, bg = fg0, bg0
                    elif 30 <= p <= 37:
                        fg = PALETTE[p - 30]
                    elif 90 <= p <= 97:
                        fg = PALETTE[p - 90 + 8]
                    elif 40 <= p <= 47:
                        bg = PALETTE[p - 40]
                    elif 100 <= p <= 107:
                        bg = PALETTE[p - 100 + 8]
                    elif p == 39:
                        fg = fg0
                    elif p == 49:
                        bg = bg0
                    elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                        if p == 38:
                            fg = colour_256(params[i + 2])
                        else:
                            bg = colour_256(params[i + 2])
                        i += 2
                    i += 1
                continue
            if token == "\u2580":
                row.append((fg, bg))
            elif token == "\u2584":
                row.append((bg, fg))
            elif token == "\u2588":
                row.append((fg, fg))
            else:
                row.append((bg, bg))
        rows.append(row)
    return rows


def main():
    capture = open(sys.argv[1], encoding="utf-8").read()
    fg0, bg0 = (WHITE, BLACK) if sys.argv[2] == "dark" else (BLACK, WHITE)
    rows = cells(capture, fg0, bg0)
    width = max(len(r) for r in rows) * CELL_W
    height = len(rows) * CELL_H
    pixels = bytearray()
    for row in rows:
        for half in (0, 1):
            line = bytearray()
            for top, bottom in row:
                line += bytes(top if half == 0 else bottom) * CELL_W
            line += bytes(bg0) * (width - len(line) // 3)
            pixels += bytes(line) * (CELL_H // 2)
    ppm = b"P6 %d %d 255\n" % (width, height) + bytes(pixels)
    subprocess.run(["convert", "ppm:-", sys.argv[3]], input=ppm, check=True)


main()
