"""Tests of the stand-in's binary message codec, with the encoding's own byte
examples."""

import random
import struct
import unittest

import pktm
from pktm import Message, decode, encode_varint, decode_varint


class VarintTest(unittest.TestCase):
    def test_known_encodings(self):
        cases = [(0, "00"), (127, "7f"), (128, "8001"), (300, "ac02"),
                 ((1 << 64) - 1, "ffffffffffffffffff01")]
        for n, hexs in cases:
            with self.subTest(n=n):
                self.assertEqual(encode_varint(n).hex(), hexs)
                self.assertEqual(decode_varint(bytes.fromhex(hexs), 0), (n, len(hexs) // 2))

    def test_non_shortest_form_is_read(self):
        self.assertEqual(decode_varint(b"\x81\x80\x00", 0), (1, 3))

    def test_truncated_and_overlong(self):
        with self.assertRaises(pktm.DecodeError):
            decode_varint(b"\x80\x80", 0)
        with self.assertRaises(pktm.DecodeError):
            decode_varint(b"\x80" * 11 + b"\x00", 0)

    def test_zigzag(self):
        for n, z in [(0, 0), (-1, 1), (1, 2), (-2, 3), (-(1 << 63), (1 << 64) - 1),
                     ((1 << 63) - 1, (1 << 64) - 2)]:
            with self.subTest(n=n):
                self.assertEqual(pktm.zigzag(n), z)
                self.assertEqual(pktm.unzigzag(z), n)


class FieldBytesTest(unittest.TestCase):
    def test_examples(self):
        cases = [
            (Message().add_str(0, "map"), "04036d6170"),
            (Message().add_sint(1, 5), "090a"),
            (Message().add_uint(1, 0), "0800"),
            (Message().add_uint(1, (1 << 64) - 1), "08ffffffffffffffffff01"),
            (Message().add_sint(1, -1), "0901"),
            (Message().add_sint(1, 1), "0902"),
            (Message().add_sint(1, -(1 << 63)), "09ffffffffffffffffff01"),
            (Message().add_fix(1, -2.75), "0a" + struct.pack("<d", -2.75).hex()),
            (Message().add_str(2, b""), "1400"),
        ]
        for msg, hexs in cases:
            with self.subTest(msg=msg):
                self.assertEqual(msg.encode().hex(), hexs)
                self.assertEqual(decode(bytes.fromhex(hexs)), msg)

    def test_fix_type_3_reads_as_double(self):
        data = bytes([1 << 3 | 3]) + struct.pack("<d", -2.75)
        self.assertEqual(decode(data).get(1), (3, -2.75))

    def test_nested_message_is_length_prefixed(self):
        inner = Message().add_str(0, "iter").add_str(1, "a")
        self.assertEqual(Message().add_msg(2, inner).encode().hex(),
                         "1509" + "040469746572" + "0c0161")


class OrderTest(unittest.TestCase):
    def test_ids_below_32_in_any_order_write_ascending(self):
        ids = list(range(32))
        random.Random(7).shuffle(ids)
        msg = Message()
        for i in ids:
            msg.add_uint(i, i)
        self.assertEqual(msg.encode(), b"".join(encode_varint(i << 3) + bytes([i]) for i in range(32)))

    def test_newer_id_in_the_same_bucket_first(self):
        msg = Message().add_uint(1, 1).add_uint(33, 2)
        self.assertEqual(msg.encode(), encode_varint(33 << 3) + b"\x02" + b"\x08\x01")

    def test_repeated_field_keeps_add_order(self):
        msg = Message().add_uint(3, 10).add_uint(3, 20).add_uint(3, 30)
        self.assertEqual(msg.encode().hex(), "180a" "1814" "181e")
        back = decode(msg.encode())
        self.assertEqual(back.get(3, 2), (0, 30))
        self.assertEqual(len(back.values(3)), 3)


class ParseTest(unittest.TestCase):
    def test_strict_refuses_what_tolerant_skips(self):
        cases = {
            "unknown type": bytes([1 << 3 | 6]) + b"\x08\x01",
            "string past the end": b"\x0c\x05ab",
            "empty nested message": bytes([2 << 3 | 5, 0]),
            "truncated double": bytes([1 << 3 | 2]) + b"\x00" * 7,
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(pktm.DecodeError):
                    decode(data)

    def test_tolerant_keeps_fields_before_the_fault(self):
        data = b"\x08\x01" + b"\x14\x05ab"
        msg, used = decode(data, strict=False)
        self.assertEqual(msg.get(1), (0, 1))
        self.assertFalse(msg.has(2))
        self.assertEqual(used, 2)

    def test_tolerant_skips_unknown_type_key_only(self):
        msg, used = decode(bytes([1 << 3 | 7]) + b"\x10\x05", strict=False)
        self.assertEqual(msg.get(2), (0, 5))
        self.assertEqual(used, 3)

    def test_tolerant_drops_empty_nested_message(self):
        msg, used = decode(bytes([2 << 3 | 5, 0]) + b"\x08\x01", strict=False)
        self.assertFalse(msg.has(2))
        self.assertEqual(msg.get(1), (0, 1))


class ContainerTest(unittest.TestCase):
    def test_pair_arguments(self):
        msg = pktm.from_value({"user": "a", "path": "/x"})
        self.assertEqual([msg.get_str(i) for i in range(5)],
                         [b"map", b"user", b"a", b"path", b"/x"])
        self.assertEqual(msg.encode().hex(),
                         "04036d6170" "0c0475736572" "140161" "1c0470617468" "24022f78")

    def test_list_argument(self):
        msg = pktm.from_value({"names": ["a", "b"]})
        inner = msg.get_msg(2)
        self.assertEqual([inner.get_str(i) for i in range(3)], [b"iter", b"a", b"b"])

    def test_round_trip_of_nested_values(self):
        value = {"services": [{"name": "n", "deviceid": "d"}, {"name": "m"}],
                 "count": "2", "empty": "", "user": {"email": "\u00e9@x"}}
        self.assertEqual(pktm.to_value(decode(pktm.from_value(value).encode())), value)

    def test_map_with_more_than_sixteen_entries(self):
        value = {"k%02d" % i: "v%d" % i for i in range(40)}
        data = pktm.from_value(value).encode()
        self.assertEqual(pktm.to_value(decode(data)), value)
        # ids 32 and up share buckets with 0..31 and are written before them
        self.assertEqual(decode_varint(data, 0)[0] >> 3, 64)

    def test_reader_refusals(self):
        cases = {
            "iter at the top is no map": Message().add_str(0, "iter"),
            "key is not a string": Message().add_str(0, "map").add_uint(1, 3).add_str(2, "x"),
            "value missing": Message().add_str(0, "map").add_str(1, "k"),
            "stray field": Message().add_str(0, "map").add_str(1, "k").add_str(2, "v")
                                    .add_str(5, "x"),
        }
        for name, msg in cases.items():
            with self.subTest(name):
                with self.assertRaises(pktm.DecodeError):
                    pktm.to_map(msg)


if __name__ == "__main__":
    unittest.main()
