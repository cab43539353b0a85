"""HTTP/1.1 wire of the stand-in: strict request reading, reply writing with
the fault switches applied.

Requests are read strictly (CR LF line ends are noted, a malformed request
line, header line or chunk framing is answered 400), so that a client fault
shows in the test instead of being smoothed over.
"""

import http
import os
import re
import select
import socket
import ssl
import struct

from state import BadRequest, Request
from store import FileBody, MemBody, StoreError

MAX_LINE = 16384
MAX_HEAD = 65536
MAX_MEM_BODY = 64 << 20   # a request body read into memory
IO_BLOCK = 1 << 20        # bytes per read of a body being received or framed
SMALL_FILE = 1 << 18      # file bodies up to this size leave in one write with the head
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
        self.bytes_out = 0        # bytes of replies written, for the record
        self.body_hold = None     # body_hold_at of the body being read
        self.hold_seen = 0        # the releases counted when its switches were read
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
            if not lines and not head:
                # A byte that cannot begin a request line (a TLS handshake
                # sent to the plain port, say) is answered at once, as a
                # server reading the method does, not after a line end
                # that may never come.
                first = self.rf.peek(1)[:1]
                if first and first not in b"\r\n" and not TOKEN_RE.match(first.decode("latin-1")):
                    self.idle = False
                    raise BadRequest(400, "not an HTTP request")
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

    def read_body(self, req, sw, store=None):
        """Answers Expect, reads the body.  False when the request got its
        final answer here or the connection broke.  With `store`, the body
        goes to a new file of it (req.body_file, the caller's to discard)
        and req.body keeps its first BODY_KEEP bytes; otherwise it is read
        into req.body, at most MAX_MEM_BODY bytes."""
        cap = sw["max_body"] if store is not None else min(sw["max_body"], MAX_MEM_BODY)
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
                if length > cap:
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
                    if self.waited_into_stop(sw["continue_delay_ms"]):
                        return False
                    self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            sink = store.new_body() if store is not None else MemBody()
            if store is not None:
                req.body_file = sink
            self.body_hold = sw["body_hold_at"] if sw["body_hold_at"] >= 0 else None
            self.hold_seen = sw.get("_releases", 0)
            self._hold_body(sink)
            try:
                if req.chunked:
                    self._read_chunked(req, sink, cap)
                else:
                    self._copy(length, sink)
            except BaseException:
                sink.discard()        # before any answer: nothing is left behind
                raise
            finally:
                req.body = bytes(sink.head)
                req.body_len = sink.length
                sink.finish()
            req.complete = True
            return True
        except BadRequest as e:
            req.complete = False
            self.respond(req, dict(sw, close=True, status=0), e.status, [],
                         (str(e) + "\n").encode())
            return False
        except StoreError as e:           # the rest of the body stays unread
            req.complete = False
            self.respond(req, dict(sw, close=True, status=0), 507, [],
                         ("cannot store the body: %s\n" % e).encode())
            return False
        except (EOFError, OSError, ssl.SSLError):
            req.complete = False
            self.st.record(req)
            self.how = "client"
            self.close()
            return False

    def _copy(self, n, sink):
        while n > 0:
            step = min(n, IO_BLOCK)
            if self.body_hold is not None:
                step = min(step, self.body_hold - sink.length)
            data = self.rf.read(step)
            if not data:
                raise EOFError
            sink.write(data)
            n -= len(data)
            self._hold_body(sink)

    def _hold_body(self, sink):
        """The switch body_hold_at: once that many body bytes are in, no more
        is read until a release (what the client sends meanwhile waits in
        the sockets' buffers).  A stop while held breaks the body off."""
        if self.body_hold is None or sink.length < self.body_hold:
            return
        self.body_hold = None
        if not self.st.hold(self.hold_seen):
            raise EOFError

    def _read_chunked(self, req, sink, cap):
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
            if sink.length + size > cap:
                raise BadRequest(413, "body too large")
            req.chunks.append(size)
            self._copy(size, sink)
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

    # writing -------------------------------------------------------------
    def respond(self, req, sw, status, headers, body):
        """Sends the reply with the switches applied; `body` is bytes or a
        store.FileBody (sent from the file, never copied whole)."""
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
        payload = [] if no_body else [body]
        if status not in (204, 304) and status >= 200:
            if sw["framing"] == "length":
                lines.append("Content-Length: %d" % len(body))
            elif sw["framing"] == "chunked":
                lines.append("Transfer-Encoding: chunked")
                if not no_body:
                    payload = [chunk(body, sw["chunk_size"])]
        if close:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        parts = [head] + payload + [sw["append_raw"].encode("latin-1")]
        rec = self.st.record(req)
        start = self.bytes_out
        try:
            self._send_reply(sw, parts, close)
        finally:
            if not self.pending:
                self.st.note_sent(rec, self.bytes_out - start)

    def _send_reply(self, sw, parts, close):
        if sw["hold"] and not self.st.hold(sw["_releases"]):
            self.stopped()
            return
        if self.waited_into_stop(sw["delay_ms"]):
            return
        if sw["drop_at"] >= 0:
            self.send_parts(parts, sw["drop_at"])
            self.how = "server"
            self.close(graceful=False, reset=sw["reset"])
            return
        if sw["batch"] > 1:
            self.pending.append(b"".join(materialize(p) for p in parts))
            if len(self.pending) < sw["batch"]:
                return
            parts, self.pending = [b"".join(self.pending)], []
        elif sw["body_delay_ms"]:
            self.send_parts(parts[:1])
            if self.waited_into_stop(sw["body_delay_ms"]):
                return
            parts = parts[1:]
        # The connection counts as idle from before the last reply leaves, so
        # that a close_idle right after the client read the reply finds it.
        self.idle = not close and not sw["hangup"]
        self.send_parts(parts)
        if close:
            self.how = "server"
            self.close()
        elif sw["hangup"]:
            self.how = "server"
            self.close(graceful=False, reset=sw["reset"])

    def send_parts(self, parts, limit=None):
        """Sends bytes, FileBody and iterables of them in order, at most
        `limit` bytes in all when given, counting them in bytes_out as they
        leave.  Bytes and small files go out together in one write (a head
        written alone would wait for the peer's delayed ACK), larger files
        with sendfile.  A file that shrank under the reply raises OSError:
        the framing promised its bytes."""
        left = limit
        pending = bytearray()
        for p in flatten(parts):
            if left is not None and left <= 0:
                break
            n = len(p) if left is None else min(len(p), left)
            if isinstance(p, FileBody):
                self._send(pending)
                pending = bytearray()
                if self._sendfile(p, n) != n:
                    raise OSError("file shrank while being sent")
            else:
                pending += p[:n]
                if len(pending) >= IO_BLOCK:
                    self._send(pending)
                    pending = bytearray()
            if left is not None:
                left -= n
        self._send(pending)

    def _send(self, data):
        if data:
            self.sock.sendall(data)
            self.bytes_out += len(data)

    def _sendfile(self, body, n):
        """Sends n bytes of the file; how many there were."""
        fd = body.f.fileno()
        if self.tls:                      # no sendfile through TLS
            done = 0
            while done < n:
                data = os.pread(fd, min(IO_BLOCK, n - done), body.offset + done)
                if not data:
                    break
                self._send(data)
                done += len(data)
            return done
        done = 0
        out = self.sock.fileno()
        timeout = self.sock.gettimeout()
        while done < n:
            try:
                k = os.sendfile(out, fd, body.offset + done, min(n - done, 1 << 30))
            except BlockingIOError:       # a socket with a timeout is non-blocking
                if not select.select([], [out], [], timeout)[1]:
                    raise socket.timeout("sendfile timed out")
                continue
            if k == 0:
                break
            done += k
            self.bytes_out += k
        return done

    def send_simple(self, status, text, close):
        body = (text + "\n").encode("latin-1")
        self.sock.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n%s\r\n" % (
            status, reason(status).encode(), len(body),
            b"Connection: close\r\n" if close else b"") + body)
        if close:
            self.how = "server"
            self.close()

    def stopped(self):
        """Ends the connection without another byte: the stand-in stops
        while a reply of it waits (held or delayed). A service that goes
        away answers nothing more, however long its leaving takes; a reply
        let go then would reach a client whose test has already stopped the
        service, as if it had come before."""
        self.how = "server"
        self.close(graceful=False)

    def waited_into_stop(self, ms):
        """Waits `ms` (a delay switch; 0 waits not at all) unless the
        stand-in stops first: then the connection ends (stopped) and the
        answer is True."""
        if ms and self.st.stopping.wait(ms / 1000.0):
            self.stopped()
            return True
        return False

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
    """The chunked framing of bytes or a FileBody, as a list of bytes pieces
    (read from the file as it is sent)."""
    return ChunkedBody(body, size)


class ChunkedBody:
    def __init__(self, body, size):
        self.body = body
        self.size = size
        n = len(body)
        full, rest = divmod(n, size)
        self.length = full * (len("%x" % size) + 4 + size) + 5
        if rest:
            self.length += len("%x" % rest) + 4 + rest

    def __len__(self):
        return self.length

    def __iter__(self):
        n = len(self.body)
        block = max(self.size, IO_BLOCK // self.size * self.size)
        for start in range(0, n, block):
            if isinstance(self.body, FileBody):
                data = self.body.read(start, block)
            else:
                data = self.body[start:start + block]
            out = bytearray()
            for i in range(0, len(data), self.size):
                piece = data[i:i + self.size]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            yield bytes(out)
        yield b"0\r\n\r\n"


def flatten(parts):
    """The parts as bytes and FileBody (larger than SMALL_FILE) in order."""
    for p in parts:
        if isinstance(p, FileBody):
            yield p.read(0, len(p)) if len(p) <= SMALL_FILE else p
        elif isinstance(p, (bytes, bytearray)):
            yield p
        else:
            yield from flatten(p)


def materialize(p):
    """The bytes of a reply part."""
    if isinstance(p, FileBody):
        return p.read(0, len(p))
    if isinstance(p, (bytes, bytearray)):
        return bytes(p)
    return b"".join(materialize(q) for q in p)
