"""HTTP/1.1 wire of the stand-in: strict request reading, reply writing with
the fault switches applied.

Requests are read strictly (CR LF line ends are noted, a malformed request
line, header line or chunk framing is answered 400), so that a client fault
shows in the test instead of being smoothed over.
"""

import http
import re
import socket
import ssl
import struct

from state import BadRequest, Request

MAX_LINE = 16384
MAX_HEAD = 65536
MAX_BODY = 64 << 20
VERSION_RE = re.compile(r"^HTTP/\d\.\d$")
TOKEN_RE = re.compile(r"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status %d" % status


class Conn:
    def __init__(self, st, sock, tls):
        self.st = st
        self.sock = sock
        self.tls = tls
        self.rf = sock.makefile("rb")
        self.id = None
        self.closed = False
        self.how = "error"
        self.nreq = 0
        self.pending = []
        self.had_ctl = False
        self.idle = False         # waiting for the first byte of a request
        self.killed = False
        self.noted = False
        with st.lock:
            st.live.add(self)

    def assign_id(self):
        if self.id is None:
            self.id = self.st.new_conn_id()
            self.st.count_accept()

    # reading -------------------------------------------------------------
    def _line(self, head):
        line = self.rf.readline(MAX_LINE + 1)
        if len(line) > MAX_LINE:
            raise BadRequest(431, "line too long")
        if head is not None:
            head += line
            if len(head) > MAX_HEAD:
                raise BadRequest(431, "request head too long")
        return line

    def read_request(self):
        """The next request's head, or None when the peer closed."""
        head = bytearray()
        lines = []
        while True:
            self.idle = not lines
            line = self._line(head)
            self.idle = False
            if not line or not line.endswith(b"\n"):   # EOF, maybe inside the head
                self.how = "server" if self.killed else "client"
                return None
            if line in (b"\r\n", b"\n"):
                if not lines:
                    del head[:]      # tolerated empty lines before a request
                    continue
                break
            lines.append(line)
        req = Request()
        req.tls = self.tls
        req.raw_head = bytes(head)
        req.bare_lf = any(not l.endswith(b"\r\n") for l in lines + [line])
        try:
            self._parse_head(req, lines)
        except BadRequest as e:
            self.assign_id()
            req.conn = self.id
            req.status = e.status
            self.st.record(req)
            raise
        self.nreq += 1
        return req

    def _parse_head(self, req, lines):
        rl = lines[0].rstrip(b"\r\n").decode("latin-1")
        req.request_line = rl
        parts = rl.split(" ")
        if len(parts) != 3 or not parts[0] or not parts[1]:
            raise BadRequest(400, "malformed request line")
        req.method, req.target, req.version = parts
        if not TOKEN_RE.match(req.method) or not VERSION_RE.match(req.version):
            raise BadRequest(400, "malformed request line")
        target = req.target
        if "://" in target.split("?")[0]:                 # absolute form
            rest = target.split("://", 1)[1]
            target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        req.path, _, req.query = target.partition("?")
        for raw in lines[1:]:
            if raw[:1] in (b" ", b"\t"):
                raise BadRequest(400, "folded header line")
            text = raw.rstrip(b"\r\n").decode("latin-1")
            name, colon, value = text.partition(":")
            if not colon or not TOKEN_RE.match(name):
                raise BadRequest(400, "malformed header line")
            req.headers.append((name, value.strip(" \t")))
        if req.version == "HTTP/1.1" and not req.header_all("Host"):
            raise BadRequest(400, "HTTP/1.1 request without Host")

    def _read_exact(self, n):
        data = self.rf.read(n)
        if len(data) != n:
            raise EOFError
        return data

    def read_body(self, req, sw):
        """Answers Expect, reads the body.  False when the request got its
        final answer here or the connection broke."""
        te = req.header_all("Transfer-Encoding")
        cl = req.header_all("Content-Length")
        try:
            if te and cl:
                raise BadRequest(400, "both Transfer-Encoding and Content-Length")
            if te:
                codings = [c.strip().lower() for c in ",".join(te).split(",")]
                if codings[-1] != "chunked":
                    raise BadRequest(501, "unsupported transfer coding")
                req.chunked = True
                length = None
            elif cl:
                if len(set(cl)) != 1 or not cl[0].isdigit():
                    raise BadRequest(400, "bad Content-Length")
                length = int(cl[0])
                if length > MAX_BODY:
                    raise BadRequest(413, "body too large")
            else:
                length = 0
            expect = req.header("Expect")
            if expect is not None:
                req.expect = expect
                if expect.lower() != "100-continue":
                    raise BadRequest(417, "unknown expectation")
                if req.version != "HTTP/1.0":
                    if sw["expect_drop"]:
                        req.complete = False
                        self.st.record(req)
                        self.how = "server"
                        self.close(graceful=False, reset=sw["reset"])
                        return False
                    if sw["expect_status"]:
                        req.complete = True
                        self.respond(req, dict(sw, close=True), sw["expect_status"], [],
                                     sw["status_body"].encode("latin-1"))
                        return False
                    if sw["continue_delay_ms"]:
                        self.st.stopping.wait(sw["continue_delay_ms"] / 1000.0)
                    self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            if req.chunked:
                req.body = self._read_chunked(req)
            else:
                req.body = self._read_exact(length) if length else b""
            req.body_len = len(req.body)
            req.complete = True
            return True
        except BadRequest as e:
            req.complete = False
            self.respond(req, dict(sw, close=True, status=0), e.status, [],
                         (str(e) + "\n").encode())
            return False
        except (EOFError, OSError, ssl.SSLError):
            req.complete = False
            self.st.record(req)
            self.how = "client"
            self.close()
            return False

    def _read_chunked(self, req):
        body = bytearray()
        while True:
            line = self._line(None)
            if not line:
                raise EOFError
            if not line.endswith(b"\r\n"):
                raise BadRequest(400, "chunk size line not ended by CR LF")
            size_text = line[:-2].split(b";")[0].strip()
            if not size_text or not re.match(rb"^[0-9A-Fa-f]+$", size_text):
                raise BadRequest(400, "bad chunk size line")
            size = int(size_text, 16)
            if size == 0:
                break
            if len(body) + size > MAX_BODY:
                raise BadRequest(413, "body too large")
            req.chunks.append(size)
            body += self._read_exact(size)
            if self._read_exact(2) != b"\r\n":
                raise BadRequest(400, "missing chunk terminator")
        while True:                       # trailer fields up to the blank line
            line = self._line(None)
            if not line:
                raise EOFError
            if line == b"\r\n":
                break
            if not line.endswith(b"\r\n"):
                raise BadRequest(400, "trailer line not ended by CR LF")
            name, _, value = line[:-2].decode("latin-1").partition(":")
            req.trailers.append((name, value.strip()))
        return bytes(body)

    # writing -------------------------------------------------------------
    def respond(self, req, sw, status, headers, body):
        req.status = status
        conn_hdr = (req.header("Connection") or "").lower()
        close = (sw["close"] or sw["framing"] == "eof" or sw["http10"]
                 or req.version == "HTTP/1.0" or "close" in conn_hdr)
        no_body = req.method == "HEAD" or status in (204, 304) or status < 200
        lines = ["%s %d %s" % ("HTTP/1.0" if sw["http10"] else "HTTP/1.1",
                               status, reason(status)),
                 "Server: standin"]
        lines += ["%s: %s" % (n, v) for n, v in headers]
        lines += ["%s: %s" % (n, v) for n, v in sw["extra_headers"]]
        payload = b"" if no_body else body
        if status not in (204, 304) and status >= 200:
            if sw["framing"] == "length":
                lines.append("Content-Length: %d" % len(body))
            elif sw["framing"] == "chunked":
                lines.append("Transfer-Encoding: chunked")
                if not no_body:
                    payload = chunk(body, sw["chunk_size"])
        if close:
            lines.append("Connection: close")
        wire = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        head_len = len(wire)
        wire += payload + sw["append_raw"].encode("latin-1")
        self.st.record(req)
        if sw["delay_ms"]:
            self.st.stopping.wait(sw["delay_ms"] / 1000.0)
        if sw["drop_at"] >= 0:
            self.sock.sendall(wire[:sw["drop_at"]])
            self.how = "server"
            self.close(graceful=False, reset=sw["reset"])
            return
        if sw["batch"] > 1:
            self.pending.append(wire)
            if len(self.pending) < sw["batch"]:
                return
            wire, self.pending = b"".join(self.pending), []
        elif sw["body_delay_ms"]:
            self.sock.sendall(wire[:head_len])
            self.st.stopping.wait(sw["body_delay_ms"] / 1000.0)
            wire = wire[head_len:]
        # The connection counts as idle from before the last reply leaves, so
        # that a close_idle right after the client read the reply finds it.
        self.idle = not close and not sw["hangup"]
        self.sock.sendall(wire)
        if close:
            self.how = "server"
            self.close()
        elif sw["hangup"]:
            self.how = "server"
            self.close(graceful=False, reset=sw["reset"])

    def send_simple(self, status, text, close):
        body = (text + "\n").encode("latin-1")
        self.sock.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n%s\r\n" % (
            status, reason(status).encode(), len(body),
            b"Connection: close\r\n" if close else b"") + body)
        if close:
            self.how = "server"
            self.close()

    def kill(self):
        """From another thread: shut the socket down under the reader, which
        then sees the end of the stream and leaves."""
        self.killed = True
        self.how = "server"
        self._note_end()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self, graceful=True, reset=False):
        if self.closed:
            return
        self.closed = True
        self._note_end()
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
                raise OSError("reset")   # no shutdown: close() sends the RST
            if graceful and self.tls:
                self.sock.settimeout(1)
                self.sock = self.sock.unwrap()
            self.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError, ssl.SSLError):
            pass
        try:
            self.rf.close()
            self.sock.close()
        except OSError:
            pass

    def _note_end(self):
        # Noted before the socket closes, so that a client that saw the close
        # finds it in the record.
        with self.st.lock:
            if self.noted:
                return
            self.noted = True
            self.st.live.discard(self)
        if self.id is None and not self.had_ctl:
            self.st.count_accept()    # a connection that carried no request
        if self.id is not None:
            self.st.note_conn_end(self.id, self.tls, self.nreq, self.how)

    def finish(self):
        self.close()


def chunk(body, size):
    out = bytearray()
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out + b"0\r\n\r\n")
