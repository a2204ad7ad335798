#!/usr/bin/env python3
"""Builds a small TrueType font whose glyphs are sbix images, for the bitmap glyph tests.

Usage: make_sbix_font.py OUT.ttf PPEM TYPE:FILE [TYPE:FILE ...]

Glyph 0 is .notdef; glyph i (from 1) gets the i-th image, of graphic type TYPE ('png ', 'jpg ',
'tiff', written without the trailing blank as png, jpg, tiff) and the bytes of FILE, and the
character U+E000 + i - 1. Every glyph is 1000 units wide in a 1000-unit em, without an outline.
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables.sbixGlyph import Glyph as SbixGlyph
from fontTools.ttLib.tables.sbixStrike import Strike


def main(argv):
    out, ppem, specs = argv[1], int(argv[2]), argv[3:]
    names = [".notdef"] + ["img%d" % i for i in range(1, len(specs) + 1)]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0xE000 + i: names[i + 1] for i in range(len(specs))})
    empty = TTGlyphPen(None).glyph()
    fb.setupGlyf({n: empty for n in names})
    fb.setupHorizontalMetrics({n: (1000, 0) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Sbix Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()

    strike = Strike(ppem=ppem, resolution=72)
    for name, spec in zip(names[1:], specs):
        kind, path = spec.split(":", 1)
        with open(path, "rb") as f:
            data = f.read()
        graphic = {"png": "png ", "jpg": "jpg ", "tiff": "tiff"}[kind]
        strike.glyphs[name] = SbixGlyph(glyphName=name, graphicType=graphic, imageData=data,
                                        originOffsetX=0, originOffsetY=0)
    sbix = newTable("sbix")
    sbix.version = 1
    sbix.flags = 1
    sbix.strikes = {ppem: strike}
    fb.font["sbix"] = sbix
    fb.save(out)


if __name__ == "__main__":
    main(sys.argv)
