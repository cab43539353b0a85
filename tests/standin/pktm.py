"""Codec of the binary service messages, for the stand-in service.

A message is a sequence of fields with no header: each field is a varint key
(field id * 8 | type) and a value: 0 unsigned varint, 1 zigzag varint, 2 and 3
an eight-byte little-endian double, 4 length-prefixed bytes, 5 a
length-prefixed nested message.  Containers: a map is a message whose field 0
is the text "map" followed by key (odd ids) and value (even ids) fields; a
list is a message whose field 0 is "iter" followed by its items at 1, 2, ...

Field order on the wire follows the sender's field table: buckets id % 32 in
ascending order, within a bucket the most recently created id first, the
values of one id in the order added.  `Message.encode()` writes that order, so
that the client's reader meets the same orders the real service produces.
"""

import struct

UINT, SINT, FIX, FIX2, STR, MSG = 0, 1, 2, 3, 4, 5
MASK64 = (1 << 64) - 1


class DecodeError(ValueError):
    def __init__(self, msg, offset):
        super().__init__("%s at byte %d" % (msg, offset))
        self.offset = offset


def encode_varint(n):
    if n < 0 or n > MASK64:
        raise ValueError("varint out of range: %r" % n)
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def decode_varint(data, pos):
    """Returns (value, new position); DecodeError when the input ends inside
    the varint or it runs past 10 bytes (the value is then cut to 64 bits,
    as a 64-bit reader would)."""
    n = 0
    shift = 0
    start = pos
    while True:
        if pos >= len(data):
            raise DecodeError("truncated varint", start)
        b = data[pos]
        pos += 1
        if shift < 64:
            n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n & MASK64, pos
        if pos - start >= 10:
            raise DecodeError("varint longer than 10 bytes", start)


def zigzag(n):
    return ((n << 1) ^ (n >> 63)) & MASK64


def unzigzag(u):
    return (u >> 1) ^ -(u & 1)


class Message:
    """Numbered typed fields, kept with the creation order of their ids."""

    def __init__(self):
        self._fields = {}   # id -> list of (type, value)
        self._created = []  # ids in creation order

    # building
    def add(self, fid, ftype, value):
        if fid < 0 or fid >= (1 << 29):
            raise ValueError("field id out of range: %r" % fid)
        if fid not in self._fields:
            self._fields[fid] = []
            self._created.append(fid)
        self._fields[fid].append((ftype, value))
        return self

    def set(self, fid, ftype, value):
        if fid in self._fields:
            self._fields[fid] = []
        return self.add(fid, ftype, value)

    def add_uint(self, fid, n):
        return self.add(fid, UINT, n & MASK64)

    def add_sint(self, fid, n):
        return self.add(fid, SINT, n)

    def add_fix(self, fid, x):
        return self.add(fid, FIX, float(x))

    def add_str(self, fid, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        return self.add(fid, STR, bytes(data))

    def add_msg(self, fid, msg):
        return self.add(fid, MSG, msg)

    # reading
    def ids(self):
        return [fid for fid in self._created if self._fields[fid]]

    def has(self, fid):
        return bool(self._fields.get(fid))

    def values(self, fid):
        return list(self._fields.get(fid, []))

    def get(self, fid, index=0):
        """(type, value) of one value, or None."""
        vals = self._fields.get(fid, [])
        return vals[index] if index < len(vals) else None

    def get_str(self, fid, index=0):
        v = self.get(fid, index)
        return v[1] if v and v[0] == STR else None

    def get_msg(self, fid, index=0):
        v = self.get(fid, index)
        return v[1] if v and v[0] == MSG else None

    def order(self):
        """Field ids in wire order: buckets 0..31, newest id first in each."""
        out = []
        for bucket in range(32):
            ids = [fid for fid in self._created if fid % 32 == bucket]
            out.extend(reversed(ids))
        return out

    def encode(self):
        out = bytearray()
        for fid in self.order():
            for ftype, value in self._fields[fid]:
                out += encode_field(fid, ftype, value)
        return bytes(out)

    def __eq__(self, other):
        if not isinstance(other, Message):
            return NotImplemented
        a = {k: v for k, v in self._fields.items() if v}
        b = {k: v for k, v in other._fields.items() if v}
        return a == b

    def __repr__(self):
        parts = []
        for fid in self.order():
            for ftype, value in self._fields[fid]:
                parts.append("%d:%d=%r" % (fid, ftype, value))
        return "Message(%s)" % ", ".join(parts)


def encode_field(fid, ftype, value):
    key = encode_varint((fid << 3) | ftype)
    if ftype == UINT:
        return key + encode_varint(value & MASK64)
    if ftype == SINT:
        return key + encode_varint(zigzag(value))
    if ftype in (FIX, FIX2):
        return key + struct.pack("<d", value)
    if ftype == STR:
        return key + encode_varint(len(value)) + value
    if ftype == MSG:
        body = value.encode()
        if not body:
            raise ValueError("nested message %d is empty" % fid)
        return key + encode_varint(len(body)) + body
    raise ValueError("unknown field type %r" % ftype)


def decode(data, strict=True):
    """Parses a whole message.

    strict: any truncation, unknown type (6, 7) or nested message of length 0
    raises DecodeError, so a client fault shows.  Not strict: the tolerant
    reading the client itself does (stop at the first field that cannot be
    completed, skip unknown types key-only, drop empty nested messages);
    returns (message, bytes consumed) then.
    """
    data = bytes(data)
    msg, used = _decode(data, 0, len(data), strict)
    return msg if strict else (msg, used)


def _decode(data, pos, end, strict):
    msg = Message()
    start = pos
    while pos < end:
        field_start = pos
        try:
            key, pos = decode_varint(data[:end], pos)
        except DecodeError:
            if strict:
                raise
            return msg, field_start - start
        fid, ftype = key >> 3, key & 7
        try:
            if ftype in (6, 7):
                if strict:
                    raise DecodeError("unknown field type %d" % ftype, field_start)
                continue
            if ftype in (UINT, SINT):
                v, pos = decode_varint(data[:end], pos)
                msg.add(fid, ftype, unzigzag(v) if ftype == SINT else v)
            elif ftype in (FIX, FIX2):
                if end - pos < 8:
                    raise DecodeError("truncated double", pos)
                msg.add(fid, ftype, struct.unpack("<d", data[pos:pos + 8])[0])
                pos += 8
            else:
                n, pos = decode_varint(data[:end], pos)
                if n > end - pos:
                    raise DecodeError("length %d past the end" % n, pos)
                if ftype == STR:
                    msg.add(fid, STR, data[pos:pos + n])
                else:
                    if n == 0:
                        if strict:
                            raise DecodeError("empty nested message", field_start)
                    else:
                        child, _ = _decode(data, pos, pos + n, strict)
                        msg.add(fid, MSG, child)
                pos += n
        except DecodeError:
            if strict:
                raise
            return msg, field_start - start
    return msg, pos - start


# Containers -----------------------------------------------------------------

def from_value(value):
    """A Python value as a container message: dict -> "map", list -> "iter".
    Leaves: str/bytes -> STR, bool/int -> SINT, float -> FIX; Message as is."""
    if isinstance(value, dict):
        msg = Message().add_str(0, "map")
        n = 1
        for k, v in value.items():
            msg.add_str(n, k)
            _add_value(msg, n + 1, v)
            n += 2
        return msg
    if isinstance(value, (list, tuple)):
        msg = Message().add_str(0, "iter")
        for i, v in enumerate(value):
            _add_value(msg, i + 1, v)
        return msg
    raise TypeError("containers are dicts and lists, not %r" % type(value))


def _add_value(msg, fid, v):
    if isinstance(v, Message):
        msg.add_msg(fid, v)
    elif isinstance(v, (dict, list, tuple)):
        msg.add_msg(fid, from_value(v))
    elif isinstance(v, (str, bytes, bytearray)):
        msg.add_str(fid, v)
    elif isinstance(v, bool) or isinstance(v, int):
        msg.add_sint(fid, int(v))
    elif isinstance(v, float):
        msg.add_fix(fid, v)
    else:
        raise TypeError("cannot encode %r" % type(v))


def to_value(msg):
    """A container message as Python values: "map" -> dict, "iter" -> list;
    strings are decoded as UTF-8 (bytes kept when that fails); numbers kept.
    DecodeError (offset -1) for a message that is neither container, a map
    key that is missing or not a string, or a repeated field."""
    kind = msg.get_str(0)
    if kind == b"map":
        out = {}
        n = 1
        while msg.has(n):
            k = msg.get_str(n)
            if k is None or len(msg.values(n)) != 1:
                raise DecodeError("map key %d is not one string" % n, -1)
            if not msg.has(n + 1) or len(msg.values(n + 1)) != 1:
                raise DecodeError("map value %d is not one value" % (n + 1), -1)
            out[_text(k)] = _leaf(msg.get(n + 1))
            n += 2
        _check_no_stray(msg, n)
        return out
    if kind == b"iter":
        out = []
        n = 1
        while msg.has(n):
            if len(msg.values(n)) != 1:
                raise DecodeError("list item %d repeated" % n, -1)
            out.append(_leaf(msg.get(n)))
            n += 1
        _check_no_stray(msg, n)
        return out
    raise DecodeError("field 0 is %r, not a container" % (kind,), -1)


def to_map(msg):
    """A request or reply message: it must be a "map" at the top."""
    if msg.get_str(0) != b"map":
        raise DecodeError("the message is not a map", -1)
    return to_value(msg)


def _check_no_stray(msg, n):
    stray = [fid for fid in msg.ids() if fid >= n]
    if stray:
        raise DecodeError("fields %r after the end of the container" % stray, -1)


def _leaf(tv):
    ftype, value = tv
    if ftype == MSG:
        return to_value(value)
    if ftype == STR:
        return _text(value)
    return value


def _text(b):
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return b
