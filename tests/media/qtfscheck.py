#!/usr/bin/env python3
"""MP4 files for the fast-start tests, and an independent check of a result.

make OUT 'JSON'   writes a file; JSON: order (top-level boxes, e.g.
                  ["ftyp","mdat","moov"]), table ("stco" or "co64"), chunks,
                  large_mdat, cmov, first_co64 (a co64 entry value forced)
verify IN OUT     checks that OUT is IN with moov moved before mdat: the box
                  order, the same moov apart from its chunk offsets, and every
                  chunk offset of OUT pointing at the bytes the same entry
                  pointed at in IN. Prints OK or the first difference."""
import json
import struct
import sys

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'edts', b'udta'}


def box(t, payload, large=False):
    if large:
        return struct.pack('>I', 1) + t + struct.pack('>Q', 16 + len(payload)) + payload
    return struct.pack('>I', 8 + len(payload)) + t + payload


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, t = struct.unpack('>I4s', data[pos:pos + 8])
        hl = 8
        if size == 1:
            size = struct.unpack('>Q', data[pos + 8:pos + 16])[0]
            hl = 16
        if size < hl or pos + size > end:
            raise ValueError('bad box at %d' % pos)
        yield t, pos, hl, size
        pos += size


def tables(data, start, end):
    out = []
    for t, pos, hl, size in boxes(data, start, end):
        if t in CONTAINERS:
            out += tables(data, pos + hl, pos + size)
        elif t in (b'stco', b'co64'):
            n = struct.unpack('>I', data[pos + 12:pos + 16])[0]
            w, f = (4, '>I') if t == b'stco' else (8, '>Q')
            out.append([struct.unpack(f, data[pos + 16 + i * w:pos + 16 + (i + 1) * w])[0] for i in range(n)])
    return out


def make(path, spec):
    nchunks = spec.get('chunks', 5)
    chunks = [bytes([(c * 37 + i) & 0xff for i in range(300 + c * 50)]) for c in range(nchunks)]
    ftyp = box(b'ftyp', b'isom\0\0\x02\0isomiso2avc1mp41')
    mdat_payload = b''.join(chunks)
    large = spec.get('large_mdat', False)
    mdat = box(b'mdat', mdat_payload, large)
    order = spec.get('order', ['ftyp', 'mdat', 'moov'])
    table = spec.get('table', 'stco')

    def moov_for(mdat_pos):
        hl = 16 if large else 8
        offs, p = [], mdat_pos + hl
        for c in chunks:
            offs.append(p)
            p += len(c)
        if 'first_co64' in spec:
            offs[0] = spec['first_co64']
        if table == 'stco':
            t = box(b'stco', struct.pack('>II', 0, len(offs)) + b''.join(struct.pack('>I', o) for o in offs))
        else:
            t = box(b'co64', struct.pack('>II', 0, len(offs)) + b''.join(struct.pack('>Q', o) for o in offs))
        if spec.get('bare'):
            return box(b'moov', t)
        stbl = box(b'stbl', box(b'stsd', b'\0' * 8) + t)
        inner = box(b'mvhd', b'\0' * 100) + box(b'trak', box(b'tkhd', b'\0' * 84) + box(b'mdia', box(b'minf', stbl)))
        if spec.get('cmov'):
            inner = box(b'cmov', b'\0' * 20)
        return box(b'moov', inner + box(b'udta', box(b'note', b'text with stco inside? no')))

    parts = {'ftyp': ftyp, 'mdat': mdat, 'free': box(b'free', b'\0' * 10), 'uuid': box(b'uuid', b'\0' * 16)}
    pos = 0
    for name in order:
        if name == 'mdat':
            mdat_pos = pos
        pos += len(parts.get(name, b'')) if name != 'moov' else 0
    # the moov's size does not depend on where mdat is
    probe = moov_for(0)
    pos, out = 0, b''
    for name in order:
        if name == 'mdat':
            mdat_pos = pos
        pos += len(probe) if name == 'moov' else len(parts[name])
    for name in order:
        out += moov_for(mdat_pos) if name == 'moov' else parts[name]
    open(path, 'wb').write(out)


def verify(inp, outp):
    a, b = open(inp, 'rb').read(), open(outp, 'rb').read()
    if len(a) != len(b):
        return 'size %d != %d' % (len(a), len(b))
    ta = [t for t, *_ in boxes(a, 0, len(a))]
    tb = [t for t, *_ in boxes(b, 0, len(b))]
    want = [t for t in ta if t == b'ftyp'] + [b'moov'] + [t for t in ta if t not in (b'ftyp', b'moov')]
    if tb != want:
        return 'order %r, wanted %r' % (tb, want)
    ma = [(p, s) for t, p, hl, s in boxes(a, 0, len(a)) if t == b'moov'][0]
    mb = [(p, s) for t, p, hl, s in boxes(b, 0, len(b)) if t == b'moov'][0]
    oa, ob = tables(a, ma[0], ma[0] + ma[1]), tables(b, mb[0], mb[0] + mb[1])
    if len(oa) != len(ob) or not oa:
        return 'tables %d vs %d' % (len(oa), len(ob))
    for la, lb in zip(oa, ob):
        for x, y in zip(la, lb):
            if y != x + ma[1]:
                return 'offset %d -> %d, moov %d' % (x, y, ma[1])
            if x < len(a) and a[x:x + 64] != b[y:y + 64]:
                return 'chunk at %d differs from %d' % (x, y)
    return 'OK'


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2], json.loads(sys.argv[3]) if len(sys.argv) > 3 else {})
    else:
        print(verify(sys.argv[2], sys.argv[3]), end='')
