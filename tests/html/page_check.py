#!/usr/bin/env python3
"""Checks of the damage map page, with the standard library alone.

  page_check.py parses PAGE
      the page is one well-formed HTML5 document: the doctype first, every
      element closed in order (void elements and self-closed SVG elements
      aside), no script, and nothing it would fetch (no src, no link, no
      external href or url());
  page_check.py cells DOM
      prints "id class title" of every map cell in a DOM (Chromium's
      --dump-dom), one a line, the title's line feeds as " | ";
  page_check.py pixel PNG COLOUR X Y
      prints the first pixel (scan order) of the screenshot that has COLOUR
      (#rrggbb), as "x y", and the colour at that pixel plus (X, Y);
  page_check.py colour PNG X Y
      prints the colour of the screenshot's pixel (X, Y), or "outside"."""
import html.parser
import re
import struct
import sys
import zlib

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
        "source", "track", "wbr"}


class Strict(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.doctype, self.first = [], [], False, True

    def handle_decl(self, decl):
        if self.first and decl.lower() == "doctype html":
            self.doctype = True
        self.first = False

    def check_attrs(self, tag, attrs):
        self.first = False
        if tag in ("script", "iframe", "object", "link", "img"):
            self.errors.append(f"<{tag}> in the page")
        for name, value in attrs:
            value = value or ""
            if name == "src" or name.startswith("on"):
                self.errors.append(f"{name}= on <{tag}>")
            if name == "href" and not value.startswith("#"):
                self.errors.append(f"external href {value!r}")

    def handle_starttag(self, tag, attrs):
        self.check_attrs(tag, attrs)
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.check_attrs(tag, attrs)

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.errors.append(f"</{tag}> closes {self.stack[-1:] or 'nothing'}")
            return
        self.stack.pop()

    def handle_data(self, data):
        if self.stack and self.stack[-1] == "style" and re.search(r"url\((?!#)|@import", data):
            self.errors.append("the style fetches something")


def parses(path):
    text = open(path, encoding="utf-8").read()
    p = Strict()
    p.feed(text)
    p.close()
    errors = p.errors[:]
    if not p.doctype:
        errors.append("no <!DOCTYPE html> first")
    if p.stack:
        errors.append(f"left open: {p.stack}")
    if re.search(r"url\((?!#)", text):
        errors.append("a url() that is no fragment")
    for e in errors[:20]:
        print(e)
    return 1 if errors else 0


class Cells(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.cell, self.in_title, self.title = None, False, ""

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "rect" and re.fullmatch(r"c\d+", a.get("id", "")):
            self.cell = (a["id"], a.get("class", ""))
            self.title = ""
        elif tag == "title" and self.cell:
            self.in_title = True

    def handle_data(self, data):
        if self.in_title:
            self.title += data

    def handle_endtag(self, tag):
        if tag == "title" and self.in_title:
            self.in_title = False
            print(self.cell[0], self.cell[1], self.title.replace("\n", " | "))
            self.cell = None


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, depth, ctype, _, _, interlace = head
    assert depth == 8 and ctype in (2, 6) and interlace == 0, f"PNG form {head}"
    bpp = 3 if ctype == 2 else 4
    raw, stride = zlib.decompress(idat), w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


def pixel(path, colour, dx, dy):
    want = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    w, h, rows = png_pixels(path)
    for y in range(h):
        for x in range(w):
            if rows[y][x] == want:
                px, py = x + int(dx), y + int(dy)
                at = rows[py][px] if 0 <= px < w and 0 <= py < h else None
                print(x, y, "#%02x%02x%02x" % at if at else "outside")
                return 0
    print("none")
    return 1


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "parses":
        sys.exit(parses(sys.argv[2]))
    if cmd == "cells":
        Cells().feed(open(sys.argv[2], encoding="utf-8").read())
        sys.exit(0)
    if cmd == "colour":
        w, h, rows = png_pixels(sys.argv[2])
        x, y = int(sys.argv[3]), int(sys.argv[4])
        print("#%02x%02x%02x" % rows[y][x] if 0 <= x < w and 0 <= y < h else "outside")
        sys.exit(0)
    if cmd == "pixel":
        sys.exit(pixel(*sys.argv[2:6]))
    sys.exit(f"unknown command {cmd}")
