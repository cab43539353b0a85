#!/usr/bin/env python3
"""Writes small media files for the format parser tests.

usage: mkfixture.py KIND OUT 'JSON-OPTIONS'
KIND is exif (a JPEG with an Exif APP1), id3 (an MP3 with an ID3v2 tag) or
mp4 (boxes of the MP4 family). Built with struct only, independently of the
parsers under test."""
import json
import struct
import sys


# ---- Exif -----------------------------------------------------------------

def tiff_block(o, spec):
    ascii_ = lambda s: s.encode('latin-1') + b'\0'
    rat = lambda t: b''.join(struct.pack(o + 'II', n, d) for n, d in t)
    ifd0, exif, gps = [], [], []
    data = {}       # block name -> bytes (values stored outside entries)
    refs = []       # (ifd list, index, block name) to patch with offsets

    def add_ascii(ifd, tag, text, name):
        b = ascii_(text)
        if len(b) <= 4:
            ifd.append([tag, 2, len(b), b.ljust(4, b'\0')])
        else:
            data[name] = b
            ifd.append([tag, 2, len(b), None])
            refs.append((ifd, len(ifd) - 1, name))

    if 'make' in spec:
        add_ascii(ifd0, 0x010f, spec['make'], 'make')
    if 'model' in spec:
        add_ascii(ifd0, 0x0110, spec['model'], 'model')
    if 'dto' in spec:
        data['dto'] = ascii_(spec['dto'])
        exif.append([0x9003, 2, len(data['dto']), None])
        refs.append((exif, len(exif) - 1, 'dto'))
    if 'gps' in spec:
        (lref, lat), (gref, lon) = spec['gps']
        gps.append([1, 2, 2, lref.encode() + b'\0\0\0'])
        data['lat'] = rat(lat)
        gps.append([2, 5, 3, None]); refs.append((gps, 1, 'lat'))
        gps.append([3, 2, 2, gref.encode() + b'\0\0\0'])
        data['lon'] = rat(lon)
        gps.append([4, 5, 3, None]); refs.append((gps, 3, 'lon'))
    if exif:
        ifd0.append([0x8769, 4, 1, None]); refs.append((ifd0, len(ifd0) - 1, 'exififd'))
    if gps:
        ifd0.append([0x8825, 4, 1, None]); refs.append((ifd0, len(ifd0) - 1, 'gpsifd'))
    ifds = {'ifd0': ifd0, 'exififd': exif, 'gpsifd': gps}
    sizes = {k: 2 + 12 * len(v) + 4 for k, v in ifds.items() if v}
    sizes.update({k: len(v) for k, v in data.items()})
    order = spec.get('order', ['ifd0', 'make', 'model', 'exififd', 'dto', 'gpsifd', 'lat', 'lon'])
    offsets, pos = {}, 8
    for name in order:
        if name in sizes:
            offsets[name] = pos
            pos += sizes[name] + (sizes[name] & 1)
    for ifd, i, name in refs:
        ifd[i][3] = struct.pack(o + 'I', offsets[name])
    out = bytearray((b'MM' if o == '>' else b'II') + struct.pack(o + 'HI', 42, offsets['ifd0']))
    for name in order:
        if name not in offsets:
            continue
        out += b'\0' * (offsets[name] - len(out))
        if name in ifds:
            ents = sorted(ifds[name], key=lambda e: e[0])
            out += struct.pack(o + 'H', len(ents))
            for tag, typ, cnt, val in ents:
                out += struct.pack(o + 'HHI', tag, typ, cnt) + val
            out += struct.pack(o + 'I', 0)
        else:
            out += data[name]
    return bytes(out)


def exif(spec):
    o = '>' if spec.get('order_bytes', 'II') == 'MM' else '<'
    out = bytearray(b'\xff\xd8')
    if spec.get('app0'):
        jfif = b'JFIF\0\x01\x01\0\0\x01\0\x01\0\0'
        out += b'\xff\xe0' + struct.pack('>H', len(jfif) + 2) + jfif
    if spec.get('xmp_first'):
        x = b'http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>' + b' ' * spec.get('xmp_pad', 0)
        out += b'\xff\xe1' + struct.pack('>H', len(x) + 2) + x
    t = tiff_block(o, spec)
    out += b'\xff\xe1' + struct.pack('>H', 2 + 6 + len(t)) + b'Exif\0\0' + t
    out += b'\xff\xdb\x00\x43' + bytes(range(65))
    out += b'\xff\xda' + bytes((i * 7) & 0xff for i in range(spec.get('scan', 6000)))
    out += b'\xff\xd9'
    return bytes(out)


# ---- ID3v2 ------------------------------------------------------------------

def syncsafe(n):
    return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])


def id3(spec):
    """spec: version (2, 3, 4), frames [[id, hex-content], ...], padding,
    junk (bytes before the tag, as hex), audio (bytes after)."""
    v = spec.get('version', 3)
    body = b''
    for fid, content in spec['frames']:
        c = bytes.fromhex(content)
        size = spec.get('sizes', {}).get(fid, len(c))
        if v == 2:
            body += fid.encode() + struct.pack('>I', size)[1:] + c
        elif v == 4:
            # Version 2.4 writes frame sizes synchsafe.
            body += fid.encode() + syncsafe(size) + b'\0\0' + c
        else:
            body += fid.encode() + struct.pack('>I', size) + b'\0\0' + c
    body += b'\0' * spec.get('padding', 0)
    flags = 0
    ext = b''
    if spec.get('ext'):
        # A 10-byte extended header: version 2.3 counts the bytes after its
        # size field (plain), 2.4 all of them (synchsafe).
        flags |= 0x40
        size = syncsafe(10) if v == 4 else struct.pack('>I', 6)
        ext = size + b'\0\0' + b'\0' * 4
    tag = b'ID3' + bytes([v, 0, flags]) + syncsafe(len(ext) + len(body)) + ext + body
    audio = bytes([0xff, 0xfb, 0x90, 0x00]) + bytes((i * 13) & 0xff for i in range(spec.get('audio', 8000)))
    return bytes.fromhex(spec.get('junk', '')) + tag + audio


# ---- MP4 --------------------------------------------------------------------

def box(t, payload, large=False):
    t = t.encode('latin-1')
    if large:
        return struct.pack('>I', 1) + t + struct.pack('>Q', 16 + len(payload)) + payload
    return struct.pack('>I', 8 + len(payload)) + t + payload


def data_box(kind, payload):
    return box('data', struct.pack('>I', kind) + b'\0\0\0\0' + payload)


def mp4(spec):
    """spec: items {name: [kind, hex]}, freeform [mean, name, text],
    mvhd [version, creation], mdat_first, mdat (size), large_mdat."""
    items = b''
    for name, (kind, hexdata) in spec.get('items', {}).items():
        items += box(name, data_box(kind, bytes.fromhex(hexdata)))
    for extra in spec.get('covers', []):
        items += box('covr', data_box(13, bytes.fromhex(extra)))
    if 'freeform' in spec:
        mean, name, text = spec['freeform']
        items += box('----', box('mean', b'\0\0\0\0' + mean.encode()) + box('name', b'\0\0\0\0' + name.encode())
                     + data_box(1, text.encode()))
    if 'plid' in spec:
        items += box('plID', data_box(21, bytes.fromhex(spec['plid'])))
    moov = b''
    if 'mvhd' in spec:
        ver, created = spec['mvhd']
        if ver == 0:
            moov += box('mvhd', struct.pack('>B3xIIII', 0, created, created + 5, 600, 6000) + b'\0' * 80)
        else:
            moov += box('mvhd', struct.pack('>B3xQQIQ', 1, created, created + 5, 600, 6000) + b'\0' * 80)
    moov += box('trak', box('tkhd', b'\0' * 84))
    if items:
        moov += box('udta', box('meta', b'\0\0\0\0' + box('hdlr', b'\0' * 25) + box('ilst', items)))
    moov = box('moov', moov)
    mdat = box('mdat', bytes((i * 7) & 0xff for i in range(spec.get('mdat', 20000))),
               large=spec.get('large_mdat', False))
    ftyp = box('ftyp', b'M4A \0\0\0\0M4A mp42isom')
    tail = box('free', b'\0' * 16)
    if spec.get('mdat_first'):
        return ftyp + mdat + moov + tail
    return ftyp + moov + mdat + tail


KINDS = {'exif': exif, 'id3': id3, 'mp4': mp4}

if __name__ == '__main__':
    kind, path = sys.argv[1], sys.argv[2]
    spec = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    with open(path, 'wb') as f:
        f.write(KINDS[kind](spec))
