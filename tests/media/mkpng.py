#!/usr/bin/python3
"""Writes the PNG fixtures of the image tests into a folder.

Each picture NAME gets NAME.png and, when it must decode, NAME.rgb: the
8-bit RGB rows the decoder is to produce (grey and palette expanded, 16-bit
samples reduced to their high byte, alpha and transparency dropped). The
file "manifest" lists one picture a line: name, expected result, width,
height. Only the standard library is used, so the pixels are known
independently of libpng.
"""
import os
import struct
import sys
import zlib

GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, data, good_crc=True):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    if not good_crc:
        crc ^= 0x5A5A
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def sample(x, y, c, depth):
    """A deterministic sample that uses the whole range of the depth."""
    top = (1 << depth) - 1
    v = (x * 37 + y * 101 + c * 59 + x * y * 3) % (top + 1)
    if depth == 16:
        v = (v * 7919 + c * 13) % 65536
    return v


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def filtered(raw, bpp, kind):
    """Filter 0 (none) or 1 (sub) of one row."""
    if kind == 0:
        return b"\x00" + raw
    return b"\x01" + bytes((raw[i] - (raw[i - bpp] if i >= bpp else 0)) & 0xFF for i in range(len(raw)))


def image_data(pixels, w, h, ctype, depth, interlace):
    ch = CHANNELS[ctype]
    bpp = max(1, ch * depth // 8)

    def rows(xs, ys):
        out = b""
        for n, y in enumerate(ys):
            samples = [s for x in xs for s in pixels[y][x]]
            out += filtered(pack_row(samples, depth), bpp, n % 2)
        return out

    if not interlace:
        return rows(range(w), range(h))
    data = b""
    for x0, y0, dx, dy in ADAM7:
        xs, ys = list(range(x0, w, dx)), list(range(y0, h, dy))
        if xs and ys:
            data += rows(xs, ys)
    return data


def expand(v, depth):
    if depth == 16:
        return v >> 8
    return v * 255 // ((1 << depth) - 1)


def make(name, w, h, ctype, depth, trns=False, interlace=0, extra=b"", extra_after=b""):
    ch = CHANNELS[ctype]
    palette = [((i * 53) % 256, (i * 97 + 11) % 256, (255 - i * 7) % 256) for i in range(1 << min(depth, 8))]
    pixels = [[tuple(sample(x, y, c, depth) for c in range(ch)) for x in range(w)] for y in range(h)]
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, interlace))
    png += extra
    if ctype == PALETTE:
        png += chunk(b"PLTE", b"".join(bytes(p) for p in palette))
    if trns:
        if ctype == PALETTE:
            png += chunk(b"tRNS", bytes((i * 31) % 256 for i in range(len(palette) // 2)))
        elif ctype == GREY:
            png += chunk(b"tRNS", struct.pack(">H", pixels[0][0][0]))
        else:
            png += chunk(b"tRNS", struct.pack(">HHH", *pixels[0][0]))
    png += chunk(b"IDAT", zlib.compress(image_data(pixels, w, h, ctype, depth, interlace), 9))
    png += extra_after
    png += chunk(b"IEND", b"")
    rgb = bytearray()
    for row in pixels:
        for px in row:
            if ctype == PALETTE:
                rgb += bytes(palette[px[0]])
            elif ctype in (GREY, GREY_ALPHA):
                rgb += bytes([expand(px[0], depth)] * 3)
            else:
                rgb += bytes(expand(px[c], depth) for c in range(3))
    return png, bytes(rgb)


def main(out):
    os.makedirs(out, exist_ok=True)
    manifest = []

    def emit(name, rc, w, h, png, rgb=None):
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png)
        if rgb is not None:
            with open(os.path.join(out, name + ".rgb"), "wb") as f:
                f.write(rgb)
        manifest.append("%s %d %d %d" % (name, rc, w, h))

    good = [
        ("rgb8", RGB, 8, False), ("rgb16", RGB, 16, False), ("rgba8", RGBA, 8, False),
        ("rgba16", RGBA, 16, False), ("rgb8_trns", RGB, 8, True), ("rgb16_trns", RGB, 16, True),
        ("pal1", PALETTE, 1, False), ("pal2", PALETTE, 2, False), ("pal4", PALETTE, 4, False),
        ("pal8", PALETTE, 8, False), ("pal8_trns", PALETTE, 8, True), ("pal2_trns", PALETTE, 2, True),
        ("grey1", GREY, 1, False), ("grey2", GREY, 2, False), ("grey4", GREY, 4, False),
        ("grey8", GREY, 8, False), ("grey16", GREY, 16, False), ("grey8_trns", GREY, 8, True),
        ("grey2_trns", GREY, 2, True), ("grey16_trns", GREY, 16, True),
    ]
    for name, ctype, depth, trns in good:
        for w, h in ((13, 7), (1, 1), (33, 3)):
            png, rgb = make(name, w, h, ctype, depth, trns)
            emit("%s_%dx%d" % (name, w, h), 0, w, h, png, rgb)
            png, rgb = make(name, w, h, ctype, depth, trns, interlace=1)
            emit("%s_%dx%d_adam7" % (name, w, h), 0, w, h, png, rgb)

    for name, depth in (("ga8", 8), ("ga16", 16)):
        png, _ = make(name, 5, 4, GREY_ALPHA, depth)
        emit(name, -6, 5, 4, png)

    # A damaged colour profile fails the decode; other ancillary chunks with
    # a bad CRC are only warned about.
    iccp = chunk(b"iCCP", b"prof\x00\x00" + zlib.compress(b"x" * 200), good_crc=False)
    png, rgb = make("iccp", 6, 5, RGB, 8, extra=iccp)
    emit("bad_iccp_crc", -1, 6, 5, png)
    text = chunk(b"tEXt", b"Comment\x00hello", good_crc=False)
    png, rgb = make("text", 6, 5, RGB, 8, extra=text)
    emit("bad_text_crc", 0, 6, 5, png, rgb)
    png, rgb = make("late", 6, 5, RGB, 8, extra_after=chunk(b"tEXt", b"After\x00idat", good_crc=False))
    emit("bad_late_text_crc", 0, 6, 5, png, rgb)

    # Hostile files: each must fail without harm.
    base, _ = make("base", 40, 30, RGB, 8)
    idat = base.index(b"IDAT") - 4

    def ihdr(w, h, depth=8, ctype=RGB, interlace=0):
        return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, interlace))

    sig = base[:8]
    small_idat = chunk(b"IDAT", zlib.compress(b"\x00" * 100))
    hostile = {
        "cut_in_idat": base[: idat + 40],
        "cut_before_iend": base[:-12],
        "cut_after_signature": sig,
        "cut_in_ihdr": base[:20],
        "bad_ihdr_crc": sig + chunk(b"IHDR", base[16:29], good_crc=False) + base[33:],
        "damaged_idat": base[: idat + 20] + bytes([base[idat + 20] ^ 1]) + base[idat + 21 :],
        "zero_width": sig + ihdr(0, 10) + small_idat + chunk(b"IEND", b""),
        "huge_dimensions": sig + ihdr(60000, 60000) + small_idat + chunk(b"IEND", b""),
        "absurd_dimensions": sig + ihdr(0x7FFFFFFF, 0x7FFFFFFF) + small_idat + chunk(b"IEND", b""),
        "one_too_many_pixels": sig + ihdr(0x4001, 0x1000) + small_idat + chunk(b"IEND", b""),
        "tall_strip": sig + ihdr(1, 0x4000001, 1, GREY) + small_idat + chunk(b"IEND", b""),
        "bad_depth": sig + ihdr(10, 10, 3, RGB) + small_idat + chunk(b"IEND", b""),
        "palette_missing": sig + ihdr(10, 10, 8, PALETTE) + small_idat + chunk(b"IEND", b""),
        "no_idat": sig + ihdr(10, 10) + chunk(b"IEND", b""),
        "corrupt_zlib": sig + ihdr(10, 10) + chunk(b"IDAT", b"\x78\x9c" + b"\xff" * 50) + chunk(b"IEND", b""),
        "short_idat": sig + ihdr(40, 30) + small_idat + chunk(b"IEND", b""),
        "bad_filter": sig + ihdr(2, 2) + chunk(b"IDAT", zlib.compress(b"\x09" + b"\x00" * 6 + b"\x00" * 7)) + chunk(b"IEND", b""),
        "huge_chunk_length": sig + ihdr(10, 10) + struct.pack(">I", 0x7FFFFFF0) + b"tEXt" + b"a" * 20,
        "gigabyte_text": sig + ihdr(6, 5) + struct.pack(">I", 0x40000000) + b"tEXt" + base[33:],
        "huge_text_chunk": sig + ihdr(4, 4) + chunk(b"zTXt", b"k\x00\x00" + zlib.compress(b"\x00" * 20000000)) + base[idat:],
    }
    expected = {"huge_dimensions": -12, "one_too_many_pixels": -12, "huge_text_chunk": -98}
    for name, data in sorted(hostile.items()):
        # -99: any failure; -98: any result, as long as nothing breaks.
        emit(name, expected.get(name, -99), 0, 0, data)

    with open(os.path.join(out, "manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
