"""Real HTTP and HTTPS requests against the stand-in and the raw peer."""

import http.client
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import pktm

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
# How long a request may take before the test calls the stand-in hung: long
# enough for a machine running three test jobs per core.
HANG = 120


def start_child(args, preexec_fn=None):
    p = subprocess.Popen([PY, "-B"] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         preexec_fn=preexec_fn)
    info = {}
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        line = p.stdout.readline().decode().strip()
        if not line or line == "READY":
            break
        name, value = line.split()
        info[name] = int(value)
    if "PORT" not in info:
        p.kill()
        p.wait()
        raise RuntimeError("child did not start")
    return p, info


def stop_child(p):
    p.stdin.close()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    p.stdout.close()



def wait_for(probe, hang_s=60):
    """Polls probe() until it answers something true, and answers that; after
    hang_s (a hang is all that reaches it) answers its last value."""
    deadline = time.monotonic() + hang_s
    while True:
        value = probe()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.01)


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="standin-test-")
        subprocess.run(["/bin/sh", os.path.join(HERE, "make-test-ca"), cls.dir], check=True)
        cls.proc, info = start_child([os.path.join(HERE, "standin.py"),
                                      "--cert", cls.cert("server"), "--key", cls.key("server")])
        cls.port, cls.tls_port = info["PORT"], info["TLSPORT"]

    @classmethod
    def tearDownClass(cls):
        stop_child(cls.proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def cert(cls, name):
        return os.path.join(cls.dir, name + ".pem")

    @classmethod
    def key(cls, name):
        return os.path.join(cls.dir, name + ".key")

    def setUp(self):
        self.ctl("POST", "/_ctl/reset")

    # helpers
    def ctl(self, method, path, body=None, raw=False):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG)
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        c.request(method, path, body=data)
        r = c.getresponse()
        out = r.read()
        c.close()
        self.assertEqual(r.status, 200, out)
        return out if raw else json.loads(out)

    def records(self):
        return self.ctl("GET", "/_ctl/requests")["requests"]

    def conn(self, tls=False):
        if tls:
            ctx = ssl.create_default_context(cafile=self.cert("ca"))
            return http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=HANG, context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG)

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=HANG)
        self.addCleanup(s.close)
        return s

    @staticmethod
    def read_until(s, marker):
        data = b""
        while marker not in data:
            more = s.recv(65536)
            if not more:
                break
            data += more
        return data

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class WaitTest(Base):
    def test_wait_answers_once_the_requests_came(self):
        import threading
        got = {}
        t = threading.Thread(target=lambda: got.update(
            self.ctl("POST", "/_ctl/wait", {"requests": 2, "timeout_ms": 60000})))
        t.start()
        for _ in range(2):
            c = self.conn()
            c.request("GET", "/nothing/here")
            c.getresponse().read()
            c.close()
        t.join(60)
        self.assertFalse(t.is_alive())
        self.assertEqual(got["requests"], 2)
        # Already there: at once; never reached: the time-out's count.
        self.assertEqual(self.ctl("POST", "/_ctl/wait", {"requests": 1})["requests"], 2)
        self.assertEqual(self.ctl("POST", "/_ctl/wait",
                                  {"requests": 5, "timeout_ms": 0})["requests"], 2)
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG)
        c.request("POST", "/_ctl/wait", body=b'{"requests": "x"}')
        self.assertNotEqual(c.getresponse().status, 200)
        c.close()


class FileTransferTest(Base):
    def test_ranged_gets(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/42", b"0123456789")
        cases = [
            ("bytes=2-5", 206, b"2345", "bytes 2-5/10"),
            ("bytes=7-", 206, b"789", "bytes 7-9/10"),
            ("bytes=8-100", 206, b"89", "bytes 8-9/10"),
            ("bytes=-3", 206, b"789", "bytes 7-9/10"),
            ("bytes=10-", 416, b"", "bytes */10"),
            (None, 200, b"0123456789", None),
        ]
        c = self.conn()
        for rng, status, body, crange in cases:
            with self.subTest(rng=rng):
                c.request("GET", "/svc/files/d/s/42", headers={"Range": rng} if rng else {})
                r = c.getresponse()
                self.assertEqual((r.status, r.read()), (status, body))
                self.assertEqual(r.getheader("Content-Range"), crange)
        c.close()
        recs = self.records()
        self.assertEqual(len(recs), len(cases))
        self.assertEqual(len({r["conn"] for r in recs}), 1)
        self.assertEqual(recs[0]["file"]["key"], "d/s/42")

    def test_ignore_range_switch_and_missing_file(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1/tn", b"thumb")
        self.ctl("POST", "/_ctl/set", {"ignore_range": True})
        req = urllib.request.Request(self.url("/svc/files/d/s/1/tn"), headers={"Range": "bytes=1-2"})
        with urllib.request.urlopen(req, timeout=HANG) as r:
            self.assertEqual((r.status, r.read()), (200, b"thumb"))
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(self.url("/svc/files/d/s/2"), timeout=HANG)
        self.assertEqual(e.exception.code, 404)
        e.exception.close()

    def test_token_in_path_and_cookie(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/5/pv", b"p")
        self.ctl("POST", "/_ctl/set", {"file_token": "tok"})
        c = self.conn()
        for path, headers, status in [
                ("/svc/files/tok/d/s/5/pv", {}, 200),
                ("/svc/files/d/s/5/pv", {"Cookie": "valtoken=tok;"}, 200),
                ("/svc/files/d/s/5/pv", {"Cookie": "valtoken=bad;"}, 401),
                ("/svc/files/d/s/5/pv", {}, 401)]:
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, status, path)
        c.close()
        recs = self.records()
        self.assertEqual(recs[0]["file"]["path_token"], "tok")
        self.assertEqual(recs[1]["file"]["cookie_token"], "tok")

    def test_put_with_continue_at_offset_then_replace(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/7", b"abcdef")
        s = self.raw()
        s.sendall(b"PUT /svc/files/d/s/7 HTTP/1.1\r\nHost: x\r\nRange: bytes=8-\r\n"
                  b"Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n")
        self.assertEqual(self.read_until(s, b"\r\n\r\n"), b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"3\r\nXYZ\r\n2\r\n12\r\n0\r\n\r\n")
        self.assertTrue(self.read_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 200 "))
        self.assertEqual(self.ctl("GET", "/_ctl/file?key=d/s/7", raw=True), b"abcdef\0\0XYZ12")

        c = self.conn()
        c.request("PUT", "/svc/files/d/s/7", body=b"new")
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 200)
        self.assertEqual(self.ctl("GET", "/_ctl/file?key=d/s/7", raw=True), b"new")
        rec = self.records()[0]
        self.assertEqual(rec["chunks"], [3, 2])
        self.assertEqual(rec["expect"], "100-Continue")
        self.assertEqual([h[0] for h in rec["headers"]],
                         ["Host", "Range", "Expect", "Transfer-Encoding"])
        self.assertEqual(rec["raw_head"].split("\r\n")[0], "PUT /svc/files/d/s/7 HTTP/1.1")

    def test_expect_refused(self):
        self.ctl("POST", "/_ctl/rule", {"method": "PUT", "set": {"expect_status": 417}})
        s = self.raw()
        s.sendall(b"PUT /svc/files/d/s/8 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Content-Length: 4\r\n\r\n")
        reply = self.read_until(s, b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 417 "), reply)
        self.assertIn(b"Connection: close", reply)

    def test_tls_with_test_ca(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/9", b"secret")
        c = self.conn(tls=True)
        c.request("GET", "/svc/files/d/s/9", headers={"Range": "bytes=0-2"})
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (206, b"sec"))
        c.close()
        self.assertTrue(self.records()[0]["tls"])

    def test_handshake_hold(self):
        """Connections accepted while the switch is on wait before their
        handshake, each counted as held, until a release."""
        self.ctl("POST", "/_ctl/set", {"handshake_hold": True})
        results = []
        def handshake():
            ctx = ssl.create_default_context(cafile=self.cert("ca"))
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=HANG) as s:
                with ctx.wrap_socket(s, server_hostname="localhost"):
                    results.append("done")
        threads = [threading.Thread(target=handshake) for _ in range(2)]
        for t in threads:
            t.start()
        wait_for(lambda: self.ctl("GET", "/_ctl/held")["held"] == 2)
        self.assertEqual(self.ctl("GET", "/_ctl/held")["held"], 2)
        self.assertEqual(results, [])
        self.assertEqual(self.ctl("POST", "/_ctl/release")["released"], 2)
        for t in threads:
            t.join(HANG)
        self.assertEqual(results, ["done", "done"])
        self.ctl("POST", "/_ctl/set", {"handshake_hold": False})

    def test_handshake_drop(self):
        """The next N TLS connections are closed before their handshake,
        each a TLS error of the record; the one after is served."""
        self.ctl("PUT", "/_ctl/file?key=d/s/8", b"kept")
        self.ctl("POST", "/_ctl/set", {"handshake_drop": 2})
        for _ in range(2):
            ctx = ssl.create_default_context(cafile=self.cert("ca"))
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=HANG) as s:
                with self.assertRaises((ssl.SSLError, OSError)):
                    ctx.wrap_socket(s, server_hostname="localhost")
        c = self.conn(tls=True)
        c.request("GET", "/svc/files/d/s/8")
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (200, b"kept"))
        c.close()
        # Noted before the socket is closed, so before the client saw it.
        self.assertEqual(len(self.ctl("GET", "/_ctl/requests")["tls_errors"]), 2)

    def test_other_certificates_fail_verification(self):
        for name in ("expired", "selfsigned", "otherhost"):
            with self.subTest(name):
                p, info = start_child([os.path.join(HERE, "standin.py"),
                                       "--cert", self.cert(name), "--key", self.key(name)])
                try:
                    ctx = ssl.create_default_context(cafile=self.cert("ca"))
                    with socket.create_connection(("127.0.0.1", info["TLSPORT"]), timeout=HANG) as s:
                        with self.assertRaises(ssl.SSLCertVerificationError):
                            ctx.wrap_socket(s, server_hostname="localhost")
                finally:
                    stop_child(p)


class FaultTest(Base):
    def test_close_and_framing_switches(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1", b"x" * 10000)
        self.ctl("POST", "/_ctl/set", {"framing": "chunked", "chunk_size": 4096, "close": True})
        s = self.raw()
        s.sendall(b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        data = self.read_until(s, b"never")
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertIn(b"Connection: close", head)
        self.assertEqual(body, b"1000\r\n" + b"x" * 4096 + b"\r\n1000\r\n" + b"x" * 4096 +
                         b"\r\n710\r\n" + b"x" * 1808 + b"\r\n0\r\n\r\n")
        snap = self.ctl("GET", "/_ctl/requests")
        conn = snap["requests"][0]["conn"]
        ends = [c for c in snap["connections"] if c["conn"] == conn]
        self.assertEqual(ends, [{"conn": conn, "tls": False, "requests": 1, "closed_by": "server"}])

    def test_drop_mid_body_once(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1", b"y" * 1000)
        self.ctl("POST", "/_ctl/rule", {"path": "/svc/files/", "times": 1, "set": {"drop_at": 150}})
        s = self.raw()
        s.sendall(b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(len(self.read_until(s, b"never")), 150)
        with urllib.request.urlopen(self.url("/svc/files/d/s/1"), timeout=HANG) as r:
            self.assertEqual(len(r.read()), 1000)

    def test_rule_for_a_seeded_share(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1", b"abc")

        def statuses(seed):
            self.ctl("POST", "/_ctl/clear_rules")
            self.ctl("POST", "/_ctl/rule", {"method": "GET", "times": -1, "share": 0.3,
                                             "seed": seed, "set": {"status": 503}})
            out = []
            c = self.conn()
            for _ in range(60):
                c.request("GET", "/svc/files/d/s/1")
                r = c.getresponse()
                r.read()
                out.append(r.status)
            c.close()
            return out

        first = statuses(5)
        self.assertEqual(set(first), {200, 503})
        self.assertTrue(6 <= first.count(503) <= 36, first)
        self.assertEqual(statuses(5), first)
        self.assertNotEqual(statuses(6), first)
        self.ctl("POST", "/_ctl/clear_rules")
        with urllib.request.urlopen(self.url("/svc/files/d/s/1"), timeout=HANG) as r:
            self.assertEqual(r.read(), b"abc")
        for bad in ({"share": 1.5}, {"share": "x"}, {"seed": "1"}):
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG)
            c.request("POST", "/_ctl/rule", body=json.dumps(dict(bad, set={})).encode())
            r = c.getresponse()
            r.read()
            c.close()
            self.assertEqual(r.status, 400, bad)

    def test_silent_closes(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1", b"abc")
        get = b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\n\r\n"
        self.ctl("POST", "/_ctl/rule", {"set": {"hangup": True}})
        s = self.raw()
        s.sendall(get)
        data = self.read_until(s, b"never")
        self.assertTrue(data.endswith(b"\r\n\r\nabc"))
        self.assertNotIn(b"Connection: close", data)

        idle = self.raw()
        idle.sendall(get)
        self.read_until(idle, b"abc")
        # The serving thread goes back to waiting just after the reply's
        # last byte: wait for that on a loaded machine. The connection
        # hung up above may still count as idle until its thread notices.
        closed = wait_for(lambda: self.ctl("POST", "/_ctl/close_idle")["closed"])
        self.assertGreaterEqual(closed, 1)
        self.assertEqual(idle.recv(10), b"")

        self.ctl("POST", "/_ctl/rule", {"set": {"expect_drop": True, "reset": True}})
        s = self.raw()
        s.sendall(b"PUT /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Content-Length: 3\r\n\r\n")
        with self.assertRaises(ConnectionResetError):
            s.recv(10)
        # The record of a connection's end lands just after the close.
        def ends():
            snap = self.ctl("GET", "/_ctl/requests")
            mine = {r["conn"] for r in snap["requests"]}
            return [c["closed_by"] for c in snap["connections"] if c["conn"] in mine]
        wait_for(lambda: ends() == ["server"] * 3)
        self.assertEqual(ends(), ["server"] * 3)

    def test_two_responses_in_one_write(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1", b"abc")
        self.ctl("POST", "/_ctl/set", {"batch": 2})
        s = self.raw()
        s.sendall(b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            s.recv(100)      # held back until the second request
        s.settimeout(HANG)
        s.sendall(b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\nRange: bytes=1-\r\n\r\n")
        data = self.read_until(s, b"bc")
        self.assertEqual(data.count(b"HTTP/1.1 "), 2)

    def test_status_and_delay(self):
        self.ctl("POST", "/_ctl/rule", {"method": "GET", "set": {
            "status": 503, "status_body": "busy", "delay_ms": 200}})
        t0 = time.monotonic()
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(self.url("/svc/files/d/s/1"), timeout=HANG)
        self.assertGreaterEqual(time.monotonic() - t0, 0.2)
        self.assertEqual((e.exception.code, e.exception.read()), (503, b"busy"))
        e.exception.close()

    def test_held_reply_waits_for_the_release(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1", b"abc")
        self.ctl("POST", "/_ctl/rule", {"method": "GET", "set": {"hold": True}})
        s = self.raw()
        s.sendall(b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        wait_for(lambda: self.ctl("GET", "/_ctl/held")["held"] == 1)
        self.assertEqual(self.ctl("GET", "/_ctl/held")["held"], 1)
        s.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            s.recv(100)      # held back until the release
        s.settimeout(HANG)
        self.assertEqual(self.ctl("POST", "/_ctl/release")["released"], 1)
        self.assertTrue(self.read_until(s, b"abc").startswith(b"HTTP/1.1 200 "))
        self.assertEqual(self.ctl("GET", "/_ctl/held")["held"], 0)
        # The rule was used up: the next request is answered at once.
        s.sendall(b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(self.read_until(s, b"abc").startswith(b"HTTP/1.1 200 "))

    def test_held_body_waits_at_its_byte(self):
        # The body stops being read at the byte body_hold_at names until the
        # release: nothing of it is recorded or stored meanwhile; then it is
        # read on and stored whole, or, when the client hangs up first,
        # nothing is stored.
        cases = [
            ("length", b"Content-Length: 10\r\n\r\n0123456789", True),
            ("chunked", b"Transfer-Encoding: chunked\r\n\r\n3\r\n012\r\n7\r\n3456789\r\n0\r\n\r\n", True),
            ("cut off", b"Content-Length: 20\r\n\r\n0123456789", False),
        ]
        for name, rest, whole in cases:
            with self.subTest(name):
                self.ctl("POST", "/_ctl/reset")
                self.ctl("POST", "/_ctl/rule", {"method": "PUT", "set": {"body_hold_at": 4}})
                s = self.raw()
                s.sendall(b"PUT /svc/files/d/s/7 HTTP/1.1\r\nHost: x\r\n" + rest)
                wait_for(lambda: self.ctl("GET", "/_ctl/held")["held"] == 1)
                self.assertEqual(self.records(), [])
                if not whole:
                    s.shutdown(socket.SHUT_WR)
                self.assertEqual(self.ctl("POST", "/_ctl/release")["released"], 1)
                self.assertEqual(self.ctl("GET", "/_ctl/held")["held"], 0)
                if whole:
                    self.assertTrue(self.read_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 201 "))
                    self.assertEqual(self.ctl("GET", "/_ctl/file?key=d/s/7", raw=True), b"0123456789")
                else:
                    self.assertEqual(self.read_until(s, b"never"), b"")
                    c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG)
                    c.request("GET", "/_ctl/file?key=d/s/7")
                    self.assertEqual(c.getresponse().status, 404)
                    c.close()
                rec = self.records()
                self.assertEqual([(r["complete"], r["body_len"]) for r in rec], [(whole, 10)])

    def test_bad_requests_are_answered_400_and_recorded(self):
        cases = [
            b"PUT /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3\r\nabcX\r\n0\r\n\r\n",
            b"GET /svc/files/d/s/1 HTTP/1.1\r\nHost x\r\n\r\n",
            b"GET /svc/files/d/s/1 HTTP/1.1\r\n\r\n",
            b"PUT /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                s = self.raw()
                s.sendall(raw)
                self.assertTrue(self.read_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 400 "))
        self.assertEqual([r["status"] for r in self.records()], [400] * len(cases))

    def test_a_tls_hello_on_the_plain_port_is_answered_400_at_once(self):
        # A ClientHello without a line end anywhere: nothing to wait for.
        s = self.raw()
        s.sendall(b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + b"\x00" * 32)
        self.assertTrue(self.read_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 400 "))

    def test_bare_lf_is_noted_and_control_is_not_recorded(self):
        s = self.raw()
        s.sendall(b"GET /json/hello HTTP/1.1\nHost: x\n\n")
        self.read_until(s, b"}")
        recs = self.records()
        self.assertEqual(len(recs), 1)
        self.assertTrue(recs[0]["bare_lf"])
        self.assertEqual(self.ctl("GET", "/_ctl/requests")["accepts"], 1)

    def test_unknown_switch_refused(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG)
        c.request("POST", "/_ctl/set", body=b'{"dleay_ms": 5}')
        self.assertEqual(c.getresponse().status, 400)
        c.close()


class ServiceTest(Base):
    def soap(self, op, args, path="/svc/api"):
        body = ('<?xml version="1.0" encoding="UTF-8" ?><soapenv:Envelope xmlns:soapenv="%s" '
                'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
                'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><%s>%s</%s>'
                '</soapenv:Body></soapenv:Envelope>' % (SOAP_ENV, op, "".join(
                    '<%s xsi:type="xsd:string">%s</%s>' % (k, v, k) for k, v in args), op))
        c = self.conn()
        c.request("POST", path, body=body.encode(), headers={
            "SoapAction": op, "Content-Type": 'text/xml; charset="utf-8"'})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.getheader("Transfer-Encoding"), data

    def test_call_is_recorded_and_answered(self):
        status, _, data = self.soap("getUser", [("valtoken", "t&amp;1"), ("path", "/x")])
        self.assertEqual(status, 200)
        resp = ET.fromstring(data).find("{%s}Body" % SOAP_ENV)[0]
        self.assertEqual(resp.tag, "{urn:quillbox:standin}getUserResponse")
        rec = self.records()[0]["service"]
        self.assertEqual((rec["op"], rec["soap_action"]), ("getUser", "getUser"))
        self.assertEqual(rec["arg_list"], [["valtoken", "t&1"], ["path", "/x"]])
        self.assertEqual(rec["types"]["path"], "xsd:string")

    def test_answer_forms(self):
        long_value = "v" * 5000
        self.ctl("POST", "/_ctl/soap", {
            "op": "listServices", "suffix": "Result", "prefix": "q", "typed": True,
            "result": {"services": {"service": [{"name": "a"}]}, "note": long_value}})
        self.ctl("POST", "/_ctl/set", {"framing": "chunked", "chunk_size": 1000})
        status, te, data = self.soap("listServices", [])
        self.assertEqual((status, te), (200, "chunked"))
        self.assertIn(b"<q:listServicesResult xmlns:q=", data)
        self.assertIn(b'<q:name xsi:type="xsd:string">a</q:name>', data)
        self.assertIn(long_value.encode(), data)
        status, _, data = self.soap("listServices", [])
        self.assertEqual(data.count(b"<q:service>"), 1)

        self.ctl("POST", "/_ctl/soap", {"op": "listServices", "times": 1, "prefix": ""})
        status, _, data = self.soap("listServices", [])
        self.assertEqual(data.count(b"<service>"), 2)     # built-in answer, no prefix

        # The built-in answer serves `after` calls first, then this one `times`.
        self.ctl("POST", "/_ctl/soap", {"op": "echo", "after": 1, "times": 1, "status": 500,
                                        "fault": {"errorCode": "901"}})
        got = [self.soap("echo", [("k", "v")])[0] for _ in range(3)]
        self.assertEqual(got, [200, 500, 200])

    def test_faults(self):
        fault = {"errorCode": "804", "errorDescription": "No such file", "errorContext": "c"}
        cases = [
            ({"status": 200, "fault": fault}, 200, b"<ns1:ZeError"),
            ({"status": 500, "fault": fault, "fault_element": "DarrenoError"}, 500,
             b"<soapenv:Fault><faultcode>"),
            ({"status": 503, "raw_body": ""}, 503, b""),
            ({"status": 404, "raw_body": "<html>nope</html>"}, 404, b"<html>nope</html>"),
        ]
        for conf, status, needle in cases:
            with self.subTest(conf=conf):
                self.ctl("POST", "/_ctl/soap", dict(conf, op="getFile"))
                got, _, data = self.soap("getFile", [("fileid", "1")])
                self.assertEqual(got, status)
                self.assertIn(needle, data)
                if conf.get("fault"):
                    self.assertIn(b"<ns1:errorCode>804</ns1:errorCode>", data)

    def test_tray_calls(self):
        def result(op, args, path="/svc/api"):
            status, _, data = self.soap(op, args, path)
            body = ET.fromstring(data).find("{%s}Body" % SOAP_ENV)[0]
            return status, {c.tag.rsplit("}", 1)[-1]: c for c in body.iter()}

        # No upgrade until the switch names one; the same on xconnect.
        upg = [("product", "quillbox"), ("sku", "QBBROWSER")]
        status, els = result("checkUpgrade", upg, "/svc/xconnect")
        self.assertEqual(status, 200)
        self.assertIn("checkUpgradeResponse", els)
        self.assertNotIn("upgurl", els)
        self.ctl("POST", "/_ctl/set", {"upgurl": "https://dl.example.invalid/qb.exe"})
        status, els = result("checkUpgrade", upg, "/svc/xconnect")
        self.assertEqual(els["upgurl"].text, "https://dl.example.invalid/qb.exe")
        self.assertEqual(self.records()[-1]["service"]["arg_list"], [list(a) for a in upg])

        # The go-URL carries the path, escaped, and never the token.
        status, els = result("generateGoURL", [("valtoken", "tok-9"), ("path", "view?help=1")])
        self.assertEqual(status, 200)
        gourl = els["gourl"].text
        self.assertEqual(gourl, self.url("/svc/go?path=view%3Fhelp%3D1"))
        status, els = result("generateGoURL", [("path", "view")])
        self.assertEqual(status, 500)
        self.assertEqual(els["errorCode"].text, "606")

        # getUser answers the account the token belongs to.
        made = self.ctl("POST", "/_ctl/account", {"email": "ann@example.invalid",
                                                  "password": "pw", "screenname": "Ann B"})
        status, els = result("getUser", [("valtoken", made["valtoken"])])
        self.assertEqual(els["screenname"].text, "Ann B")
        status, els = result("getUser", [("valtoken", "other")])
        self.assertEqual(els["screenname"].text, "Tester")

    def test_unknown_operation_and_bad_envelope(self):
        status, _, data = self.soap("noSuchOp", [])
        self.assertEqual(status, 500)
        self.assertIn(b"<ns1:errorCode>602</ns1:errorCode>", data)
        c = self.conn()
        c.request("POST", "/svc/api", body=b"<not-soap/>")
        r = c.getresponse()
        r.read()
        c.close()
        self.assertEqual(r.status, 500)
        self.assertIn("SOAP", self.records()[-1]["service"]["error"])

    def test_pktm_round_trip(self):
        body = pktm.from_value({"valtoken": "t", "names": ["a", "b"]}).encode()
        c = self.conn()
        c.request("POST", "/svc/pktm/getUser", body=body,
                  headers={"Content-Type": "application/octet-stream"})
        r = c.getresponse()
        reply = pktm.to_map(pktm.decode(r.read()))
        self.assertEqual(r.status, 200)
        self.assertEqual(reply["user"]["screenname"], "Tester")
        rec = self.records()[0]["service"]
        self.assertEqual((rec["kind"], rec["op"]), ("pktm", "getUser"))
        self.assertEqual(rec["args"], {"valtoken": "t", "names": ["a", "b"]})

        self.ctl("POST", "/_ctl/soap", {"op": "getFile", "fault": {"errorCode": "804"}})
        c.request("POST", "/svc/pktm/getFile", body=b"", headers={"Content-Length": "0"})
        r = c.getresponse()
        self.assertEqual(pktm.to_map(pktm.decode(r.read())), {"errorCode": "804"})
        c.request("POST", "/svc/pktm/echo", body=pktm.from_value({"k": b"\xff"}).encode())
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 200)
        self.assertEqual(self.records()[-1]["service"]["args"], {"k": "\u00ff"})
        c.request("POST", "/svc/pktm/getFile", body=b"\x0c\x09abc")
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 400)
        c.close()

    def test_space_is_free_over_total_and_settable(self):
        def spaces():
            _, _, data = self.soap("listServices", [])
            return [e.text for e in ET.fromstring(data).iter("{urn:quillbox:standin}space")]
        self.assertEqual(spaces(), ["8589934592/17179869184"] * 2)
        self.ctl("POST", "/_ctl/space", {"free": 1 << 40, "total": 3 << 40})
        self.assertEqual(spaces(), ["1099511627776/3298534883328"] * 2)
        self.assertEqual(self.ctl("GET", "/_ctl/space"), {"free": 1 << 40, "total": 3 << 40})
        _, _, data = self.soap("getService", [("deviceid", "dev1"), ("serviceid", "svc2")])
        self.assertIn(b"<ns1:space>1099511627776/3298534883328</ns1:space>", data)
        for bad in ({"free": -1}, {"fre": 1}, {"total": "1"}, [1, 2]):
            with self.subTest(bad=bad):
                c = self.conn()
                c.request("POST", "/_ctl/space", body=json.dumps(bad).encode())
                r = c.getresponse()
                r.read()
                c.close()
                self.assertEqual(r.status, 400)
        self.ctl("POST", "/_ctl/reset")
        self.assertEqual(spaces(), ["8589934592/17179869184"] * 2)

    def test_canned_json_on_any_path(self):
        self.ctl("POST", "/_ctl/json", {"path": "/OrvelCloud/LogIn", "value": {"Token": "x"}})
        for body in (b'{"UserName":"u"}', b'{"UserName":"a"b"}'):
            req = urllib.request.Request(self.url("/OrvelCloud/LogIn"), data=body, headers={
                "Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=HANG) as r:
                self.assertEqual(json.loads(r.read()), {"Token": "x"})
        recs = self.records()
        self.assertEqual(recs[0]["json"], {"json": {"UserName": "u"}})
        self.assertIn("error", recs[1]["json"])
        self.assertEqual(recs[1]["body"], '{"UserName":"a"b"}')

    def test_json_get_and_form_echo(self):
        with urllib.request.urlopen(self.url("/json/hello"), timeout=HANG) as r:
            self.assertEqual(json.loads(r.read())["hello"], "world")
        form = b"name=a%20b%26c&empty=&t=%7E_%C3%A9"
        req = urllib.request.Request(self.url("/json/form"), data=form, headers={
            "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=HANG) as r:
            echo = json.loads(r.read())
        self.assertEqual((echo["name"], echo["empty"], echo["t"]), ("a b&c", "", "~_\u00e9"))
        self.assertEqual(self.records()[-1]["json"]["form"][0], ["name", "a b&c"])
        req = urllib.request.Request(self.url("/json/form"), data=b"a=b c", headers={
            "Content-Type": "application/x-www-form-urlencoded"})
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=HANG)
        self.assertEqual(e.exception.code, 400)
        e.exception.close()

class DiskStoreTest(unittest.TestCase):
    """File contents go through a private folder on disk: bodies larger than
    memory may hold, sent back whole and in ranges, with the stand-in's own
    memory far below the file's size."""

    MiB = 1 << 20

    @classmethod
    def setUpClass(cls):
        cls.parent = tempfile.mkdtemp(prefix="standin-store-test-")
        cls.proc, info = start_child([os.path.join(HERE, "standin.py"), "--store", cls.parent])
        cls.port = info["PORT"]

    @classmethod
    def tearDownClass(cls):
        stop_child(cls.proc)
        shutil.rmtree(cls.parent, ignore_errors=True)

    setUp = Base.setUp
    ctl = Base.ctl
    records = Base.records
    conn = Base.conn
    raw = Base.raw
    read_until = staticmethod(Base.read_until)

    def stored(self):
        """The files in the stand-in's folder (stored ones and bodies arriving)."""
        (folder,) = os.listdir(self.parent)
        return os.listdir(os.path.join(self.parent, folder))

    def request(self, method, path, body=None, headers=None, chunked=False):
        c = self.conn()
        c.request(method, path, body=body, headers=headers or {}, encode_chunked=chunked)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def wait_complete(self, n, counted=False):
        """The record once it holds n requests (with `counted`, once the
        first n have their reply bytes counted too: the server counts them
        after the last byte left, which the client may have read already);
        a hang is all that fails it."""
        def complete():
            recs = self.records()
            if len(recs) >= n and (not counted or
                                   all(r["bytes_sent"] is not None for r in recs[:n])):
                return recs
            return None
        recs = wait_for(complete)
        if recs:
            return recs
        self.fail("the stand-in never recorded %d requests" % n)

    def peak_memory(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmHWM")

    def test_large_bodies_stream_through_disk(self):
        size = 160 * self.MiB      # more than a body read into memory may be
        data = os.urandom(size)
        self.assertEqual(self.request("PUT", "/svc/files/d/s/big", data)[0], 201)
        self.assertEqual(self.request("GET", "/svc/files/d/s/big"), (200, data))
        at = 50 * self.MiB + 3
        for rng, want in [("bytes=%d-%d" % (at, at + 9), data[at:at + 10]),
                          ("bytes=-5", data[-5:]),
                          ("bytes=%d-" % (size - 7), data[-7:])]:
            with self.subTest(rng=rng):
                self.assertEqual(self.request("GET", "/svc/files/d/s/big",
                                              headers={"Range": rng}), (206, want))
        recs = self.wait_complete(3, counted=True)
        self.assertEqual(recs[0]["body_len"], size)
        self.assertEqual(recs[0]["body"].encode("latin-1"), data[:self.MiB])
        # Reply bytes as written: the head and the whole file, the head and
        # a range.
        self.assertTrue(size < recs[1]["bytes_sent"] < size + 1000, recs[1]["bytes_sent"])
        self.assertTrue(10 < recs[2]["bytes_sent"] < 10 + 1000, recs[2]["bytes_sent"])
        # Chunked at an offset past the end: the gap reads as zeros.
        more = [os.urandom(3 * self.MiB) for _ in range(3)]
        status, _ = self.request("PUT", "/svc/files/d/s/big", iter(more),
                                 {"Range": "bytes=%d-" % (size + 5)}, chunked=True)
        self.assertEqual(status, 200)
        status, got = self.request("GET", "/svc/files/d/s/big", headers={
            "Range": "bytes=%d-" % (size - 2)})
        self.assertEqual((status, got), (206, data[-2:] + bytes(5) + b"".join(more)))
        self.assertEqual(self.ctl("GET", "/_ctl/file?key=d/s/big", raw=True)[:size], data)
        self.assertLess(self.peak_memory(), size // 2)

    def test_abandoned_reply_counts_what_left(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/3", bytes(64 * self.MiB))
        s = self.raw()
        s.sendall(b"GET /svc/files/d/s/3 HTTP/1.1\r\nHost: x\r\nRange: bytes=5-\r\n\r\n")
        self.read_until(s, b"\r\n\r\n")
        s.close()
        wait_for(lambda: self.records()[0]["bytes_sent"] is not None)
        sent = self.records()[0]["bytes_sent"]
        # What the socket buffers took before the close, far from the rest.
        self.assertLess(sent, 32 * self.MiB)

    def test_broken_or_refused_body_changes_nothing(self):
        self.ctl("PUT", "/_ctl/file?key=d/s/1", b"old")
        for head in (b"PUT /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\n",
                     b"PUT /svc/files/d/s/1 HTTP/1.1\r\nHost: x\r\nRange: bytes=1-\r\n"):
            s = self.raw()
            s.sendall(head + b"Content-Length: %d\r\n\r\n" % (10 * self.MiB) + bytes(self.MiB))
            s.close()
        recs = self.wait_complete(2)
        self.assertEqual([r["complete"] for r in recs], [False, False])
        self.ctl("POST", "/_ctl/set", {"max_body": 1000})
        self.assertEqual(self.request("PUT", "/svc/files/d/s/1", bytes(1001))[0], 413)
        status, _ = self.request("PUT", "/svc/files/d/s/1", iter([bytes(600)] * 2),
                                 chunked=True)
        self.assertEqual(status, 413)
        self.assertEqual(self.request("PUT", "/svc/files/d/s/1", bytes(1000))[0], 200)
        self.assertEqual(self.request("GET", "/svc/files/d/s/1"), (200, bytes(1000)))
        self.assertEqual(len(self.stored()), 1)

    def test_reader_keeps_the_contents_it_began_with(self):
        old, new = b"a" * (8 * self.MiB), b"b" * self.MiB
        self.ctl("PUT", "/_ctl/file?key=d/s/2", old)
        s = self.raw()
        s.sendall(b"GET /svc/files/d/s/2 HTTP/1.1\r\nHost: x\r\n\r\n")
        got = self.read_until(s, b"\r\n\r\n" + b"a" * 10)
        self.assertEqual(self.request("PUT", "/svc/files/d/s/2", new)[0], 200)
        body = got.partition(b"\r\n\r\n")[2]
        while len(body) < len(old):
            more = s.recv(1 << 16)
            if not more:
                break
            body += more
        self.assertEqual(body, old)
        self.assertEqual(self.request("GET", "/svc/files/d/s/2"), (200, new))

    def test_full_disk_is_answered_507(self):
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)   # EFBIG instead
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
        parent = tempfile.mkdtemp(prefix="standin-store-test-")
        self.addCleanup(shutil.rmtree, parent, True)
        p, info = start_child([os.path.join(HERE, "standin.py"), "--store", parent],
                              preexec_fn=small_files)
        try:
            c = http.client.HTTPConnection("127.0.0.1", info["PORT"], timeout=HANG)
            # Read whole by the stand-in, so that its close sends no reset.
            c.request("PUT", "/svc/files/d/s/1", body=bytes((1 << 16) + 100))
            r = c.getresponse()
            self.assertEqual((r.status, r.getheader("Connection")), (507, "close"))
            c.close()
            (folder,) = os.listdir(parent)
            self.assertEqual(os.listdir(os.path.join(parent, folder)), [])
        finally:
            stop_child(p)

    def test_folder_is_removed_at_exit(self):
        parent = tempfile.mkdtemp(prefix="standin-store-test-")
        self.addCleanup(shutil.rmtree, parent, True)
        p, info = start_child([os.path.join(HERE, "standin.py"), "--store", parent])
        try:
            c = http.client.HTTPConnection("127.0.0.1", info["PORT"], timeout=HANG)
            c.request("PUT", "/_ctl/file?key=d/s/1", body=b"x")
            self.assertEqual(c.getresponse().status, 200)
            c.close()
            self.assertEqual(len(os.listdir(parent)), 1)
        finally:
            stop_child(p)
        self.assertEqual(os.listdir(parent), [])


class ProcessTest(unittest.TestCase):
    def test_exits_when_stdin_closes(self):
        p, info = start_child([os.path.join(HERE, "standin.py")])
        stop_child(p)
        self.assertEqual(p.returncode, 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", info["PORT"]), timeout=2)

    def test_a_reply_waiting_when_it_stops_never_leaves(self):
        # In this process, where nothing ends it at once: the stand-in stops
        # (State.stopping, as its main thread sets it before leaving) while
        # a reply waits, held or delayed. The connection ends without a
        # byte, never with the reply, however long the leaving takes.
        import state
        import wire
        for name, switches in [("hold", {"hold": True}), ("delay_ms", {"delay_ms": HANG * 1000}),
                               ("body_delay_ms", {"body_delay_ms": HANG * 1000})]:
            with self.subTest(name):
                st = state.State()
                self.addCleanup(st.store.remove)
                ours, peer = socket.socketpair()
                self.addCleanup(peer.close)
                conn = wire.Conn(st, ours, False)
                req = state.Request()
                req.method, req.path, req.version = "GET", "/svc/files/d/s/1", "HTTP/1.1"
                sw = dict(state.DEFAULT_SWITCHES, _releases=st.releases, **switches)
                replying = threading.Thread(target=conn.respond,
                                            args=(req, sw, 200, [], b"abc"))
                replying.start()
                if name == "hold":
                    wait_for(lambda: st.held == 1)
                    self.assertEqual(st.held, 1)
                st.stopping.set()
                replying.join(HANG)
                self.assertFalse(replying.is_alive())
                # All it wrote is in the peer's buffer once it returned.
                peer.setblocking(False)
                got, ended = b"", False
                try:
                    while not ended:
                        more = peer.recv(100)
                        got += more
                        ended = not more
                except BlockingIOError:
                    pass
                # A delayed body's head has left before the wait.
                self.assertNotIn(b"abc", got)
                if name != "body_delay_ms":
                    self.assertEqual(got, b"")
                self.assertTrue(ended)

    def test_signals_end_it_cleanly(self):
        # A burst of signals once READY is seen: each round ends with status 0
        # and its contents folder removed, never killed by the signal or hung
        # in its own handler.
        for _ in range(5):
            parent = tempfile.mkdtemp(prefix="standin-signal-test-")
            self.addCleanup(shutil.rmtree, parent, True)
            p, _info = start_child([os.path.join(HERE, "standin.py"), "--store", parent])
            try:
                for _ in range(50):
                    p.send_signal(signal.SIGTERM)
                p.wait(60)
            finally:
                stop_child(p)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(os.listdir(parent), [])

    def test_raw_peer_plays_its_script(self):
        script = json.dumps([
            [{"recv": "request"}, {"send": "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"},
             {"close": True}],
            [{"recv": "head"}, {"send_hex": "485454502f312e3120"}, {"rst": True}],
        ])
        p, info = start_child([os.path.join(HERE, "rawpeer.py"), "--script", script])
        try:
            for expect in (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", b"HTTP/1.1 "):
                with socket.create_connection(("127.0.0.1", info["PORT"]), timeout=HANG) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    got = b""
                    try:
                        while True:
                            more = s.recv(100)
                            if not more:
                                break
                            got += more
                    except ConnectionResetError:
                        pass
                    self.assertEqual(got, expect)
        finally:
            stop_child(p)


if __name__ == "__main__":
    unittest.main()


class TreeTest(Base):
    soap = ServiceTest.soap

    def call(self, op, *args):
        status, _, data = self.soap(op, [("deviceid", "d"), ("serviceid", "s")] + list(args))
        body = ET.fromstring(data).find("{%s}Body" % SOAP_ENV)[0]
        code = body.find(".//{urn:quillbox:standin}errorCode")
        return status, (code.text if code is not None else None), body

    def test_rule_by_record_name(self):
        ids = {}
        for name in ("a.txt", "b.txt"):
            _, _, body = self.call("createFile", ("parentid", "0"), ("filename", name),
                                   ("type", "0"))
            ids[name] = body.find(".//{urn:quillbox:standin}fileid").text
        self.ctl("POST", "/_ctl/rule", {"method": "PUT", "filename": "b.txt", "times": 1,
                                         "set": {"status": 500}})
        statuses = []
        for name in ("a.txt", "b.txt", "b.txt"):
            c = self.conn()
            c.request("PUT", "/svc/files/d/s/" + ids[name], body=b"x")
            r = c.getresponse()
            r.read()
            c.close()
            statuses.append(r.status)
        self.assertEqual(statuses[0] // 100, 2)
        self.assertEqual(statuses[1], 500)
        self.assertEqual(statuses[2] // 100, 2)

    def test_rule_by_call(self):
        # A rule with "op" meets one call of that operation, by its
        # "filename" argument; other calls and names pass.
        self.ctl("POST", "/_ctl/rule", {"op": "createFile", "filename": "b.txt", "times": 1,
                                         "set": {"drop_at": 0}})
        self.assertEqual(self.call("createFile", ("parentid", "0"), ("filename", "a.txt"),
                                   ("type", "0"))[:2], (200, None))
        self.assertEqual(self.call("getFile", ("parentid", "0"), ("filename", "b.txt"))[1], "809")
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.call("createFile", ("parentid", "0"), ("filename", "b.txt"), ("type", "0"))
        # The change was made, its reply lost; the rule is spent.
        self.assertEqual(self.call("getFile", ("parentid", "0"), ("filename", "b.txt"))[:2],
                         (200, None))
        self.assertEqual(self.call("createFile", ("parentid", "0"), ("filename", "c.txt"),
                                   ("type", "0"))[:2], (200, None))
        with self.assertRaises(AssertionError):
            self.ctl("POST", "/_ctl/rule", {"op": "createFile", "bogus": 1, "set": {}})

    def test_create_list_move_remove(self):
        status, code, body = self.call("createFile", ("parentid", "0"), ("filename", "A"),
                                       ("type", "1"), ("ctime", "5"), ("mtime", "6"))
        self.assertEqual((status, code), (200, None))
        folder = body.find(".//{urn:quillbox:standin}fileid").text
        for i in range(3):
            self.call("createFile", ("parentid", folder), ("filename", "f%d" % i), ("type", "0"))
        _, code, _ = self.call("createFile", ("parentid", folder), ("filename", "f1"))
        self.assertEqual(code, "808")
        _, code, _ = self.call("createFile", ("parentid", folder), ("filename", "x" * 256))
        self.assertEqual(code, "812")
        _, code, _ = self.call("createFile", ("parentid", folder), ("filename", ".."))
        self.assertEqual(code, "822")
        _, _, body = self.call("listFiles", ("parentid", folder), ("offset", "1"),
                               ("maxcount", "1"))
        names = [e.text for e in body.iter("{urn:quillbox:standin}filename")]
        self.assertEqual(names, ["f1"])
        self.assertEqual(body.find("{urn:quillbox:standin}count").text, "1")
        _, code, _ = self.call("removeFile", ("fileid", folder), ("recurse", "0"))
        self.assertEqual(code, "814")
        _, code, body = self.call("getFile", ("parentid", folder), ("filename", "f2"))
        fid = body.find(".//{urn:quillbox:standin}fileid").text
        _, code, _ = self.call("moveFile", ("fileid", fid), ("parentid", "0"),
                               ("filename", "f0"))
        self.assertEqual(code, "808")
        _, code, _ = self.call("moveFile", ("fileid", fid), ("parentid", "0"),
                               ("filename", "g"))
        self.assertEqual(code, None)
        _, code, _ = self.call("updateFile", ("fileid", fid), ("fsize", str(1 << 40)))
        self.assertEqual(code, "817")
        # A size set before any upload reads back as that many zero bytes.
        for size, want in ((5, b"\0" * 5), (2, b"\0" * 2)):
            _, code, _ = self.call("updateFile", ("fileid", fid), ("fsize", str(size)))
            self.assertEqual(code, None)
            with urllib.request.urlopen(self.url("/svc/files/d/s/" + fid), timeout=HANG) as r:
                self.assertEqual(r.read(), want)
        _, code, _ = self.call("removeFile", ("fileid", folder), ("recurse", "1"))
        self.assertEqual(code, None)
        _, code, _ = self.call("getFile", ("fileid", fid))
        self.assertEqual(code, "804")
        tree = self.ctl("GET", "/_ctl/tree?dev=d&svc=s")
        self.assertEqual([f["fileid"] for f in tree["files"]], ["0"])


class PageCallsTest(Base):
    """The pages' JSON calls: envelope in, JSON out, accounts and CORS."""

    CLIENT = "Qb0123456789abcdefWXYZ"
    ORIGIN = "http://127.0.0.1:1234"

    @staticmethod
    def envelope(op, args):
        esc = lambda v: v.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        inner = "".join("<%s>%s</%s>" % (k, esc(v), k) for k, v in args)
        return ("<soapenv:Envelope><soapenv:Body><%s>%s</%s></soapenv:Body>"
                "</soapenv:Envelope>" % (op, inner, op)).encode()

    def call(self, op, args, origin=None, path=None, body=None, method="POST"):
        c = self.conn()
        headers = {"Content-Type": "text/xml; charset=utf-8"}
        if origin:
            headers["Origin"] = origin
        c.request(method, path or "/svc/api/json/" + op,
                  body=self.envelope(op, args) if body is None else body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data

    def json_call(self, op, args, **kw):
        status, headers, data = self.call(op, args, **kw)
        return status, json.loads(data)

    def login(self, email, password, client=None):
        return self.json_call("loginUser", [("email", email), ("password", password),
                                            ("clientid", client or self.CLIENT)])

    def test_accounts(self):
        # No accounts: any credentials get the built-in token, as before.
        status, r = self.login("anyone@example.invalid", "x")
        self.assertEqual((status, r["valtoken"]), (200, "standin-valtoken-0123456789"))
        self.assertEqual(self.ctl("POST", "/_ctl/account", {
            "email": "Ann@example.invalid", "password": "s3cret&<x>"})["ok"], True)
        status, made = self.json_call("createUser", [
            ("email", "bob@example.invalid"), ("password", "pw"), ("clientid", self.CLIENT)])
        self.assertEqual(status, 200)
        self.assertEqual(made["user"]["email"], "bob@example.invalid")
        status, ann = self.login("ann@EXAMPLE.invalid", "s3cret&<x>")
        self.assertEqual(status, 200)
        self.assertNotEqual(ann["valtoken"], made["valtoken"])
        for op, args, ecode in (
                ("loginUser", [("email", "ann@example.invalid"), ("password", "wrong"),
                               ("clientid", self.CLIENT)], 606),
                ("loginUser", [("email", "nobody@example.invalid"), ("password", "pw"),
                               ("clientid", self.CLIENT)], 800),
                ("loginUser", [("email", "ann@example.invalid"), ("password", "s3cret&<x>")],
                 600),
                ("loginUser", [("email", "ann@example.invalid"), ("password", "s3cret&<x>"),
                               ("clientid", "short")], 600),
                ("createUser", [("email", "bob@example.invalid"), ("password", "pw"),
                                ("clientid", self.CLIENT)], 810),
                ("createUser", [("email", "cy@example.invalid"), ("password", ""),
                                ("clientid", self.CLIENT)], 813),
                ("getUser", [("valtoken", "not-a-token")], 606),
                ("getUser", [], 606),
                ("listServices", [("valtoken", "not-a-token")], 606)):
            status, r = self.json_call(op, args)
            self.assertEqual((status, r["VO-EXCEPTION"]["ecode"]), (500, ecode), (op, args))
            self.assertIsInstance(r["VO-EXCEPTION"]["message"], str)
        status, r = self.json_call("getUser", [("valtoken", made["valtoken"])])
        self.assertEqual((status, r["user"]["email"]), (200, "bob@example.invalid"))
        status, r = self.json_call("listServices", [("valtoken", ann["valtoken"])])
        self.assertEqual([s["name"] for s in r["services"]["service"]], ["Photos", "Backup"])
        rec = [x for x in self.records() if x.get("service", {}).get("kind") == "json"][0]
        self.assertEqual(rec["service"]["op"], "loginUser")
        self.assertEqual(rec["service"]["arg_list"][0], ["email", "anyone@example.invalid"])

    def test_envelopes_that_do_not_parse(self):
        for path, body in (("/svc/api/json/getUser", b"<soapenv:Envelope><getUser>"),
                           ("/svc/api/json/getUser", b"<soapenv:Envelope/>"),
                           ("/svc/api/json/getUser", self.envelope("listServices", []))):
            status, headers, data = self.call("getUser", [], path=path, body=body)
            self.assertEqual(status, 500, body)
            self.assertEqual(json.loads(data)["VO-EXCEPTION"]["ecode"], 600)

    def test_only_the_allowed_origin(self):
        def preflight(origin):
            c = self.conn()
            c.request("OPTIONS", "/svc/api/json/createUser", headers={
                "Origin": origin, "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "content-type"})
            r = c.getresponse()
            r.read()
            c.close()
            return r.status, dict(r.getheaders())

        create = [("email", "eve@example.invalid"), ("password", "pw"),
                  ("clientid", self.CLIENT)]
        # No origin allowed yet: every browser call is refused.
        self.assertEqual(preflight(self.ORIGIN)[0], 403)
        self.ctl("POST", "/_ctl/set", {"allow_origin": self.ORIGIN})
        status, headers = preflight(self.ORIGIN)
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], self.ORIGIN)
        self.assertIn("POST", headers["Access-Control-Allow-Methods"])
        self.assertEqual(headers["Access-Control-Allow-Headers"], "content-type")
        self.assertEqual(preflight("http://127.0.0.1:9999")[0], 403)
        status, headers, _ = self.call("createUser", create, origin="http://evil.invalid")
        self.assertEqual(status, 403)
        self.assertNotIn("Access-Control-Allow-Origin", headers)
        # The refused call ran nothing: the account does not exist yet.
        status, headers, data = self.call("createUser", create, origin=self.ORIGIN)
        self.assertEqual(status, 200, data)
        self.assertEqual(headers["Access-Control-Allow-Origin"], self.ORIGIN)


class DemoTest(unittest.TestCase):
    def test_demo_account_and_files(self):
        p, info = start_child([os.path.join(HERE, "standin.py"), "--demo",
                               "--allow-origin", "http://127.0.0.1:5"])
        self.addCleanup(stop_child, p)
        port = info["PORT"]

        def call(op, args):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=HANG)
            c.request("POST", "/svc/api/json/" + op, body=PageCallsTest.envelope(op, args),
                      headers={"Origin": "http://127.0.0.1:5"})
            r = c.getresponse()
            out = json.loads(r.read())
            c.close()
            return out

        r = call("loginUser", [("email", "demo@example.invalid"), ("password", "quillbox-demo"),
                               ("clientid", PageCallsTest.CLIENT)])
        token = r["valtoken"]
        self.assertEqual(r["user"]["screenname"], "Demo")
        root = call("listFiles", [("valtoken", token), ("deviceid", "dev1"),
                                  ("serviceid", "svc1")])["files"]["file"]
        self.assertEqual(sorted(f["name"] for f in root), ["Documents", "Photos"])
        docs = [f for f in root if f["name"] == "Documents"][0]
        kids = call("listFiles", [("valtoken", token), ("deviceid", "dev1"),
                                  ("serviceid", "svc1"), ("parentid", docs["fileid"])])
        notes = [f for f in kids["files"]["file"] if f["name"] == "notes.txt"][0]
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=HANG)
        c.request("GET", "/svc/files/dev1/svc1/" + notes["fileid"])
        self.assertEqual(c.getresponse().read(), b"Quillbox demo notes.\n")
        c.close()
        self.assertEqual(call("getUser", [("valtoken", "guess")])["VO-EXCEPTION"]["ecode"], 606)
