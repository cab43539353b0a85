"""Shared state of the stand-in: switches, rules, the request record, files.

Every field is guarded by State.lock; handler threads take it only for short
updates and never while doing socket I/O.  The file contents (State.store)
guard themselves (store.py).
"""

import copy
import random
import threading

import files
import pagecalls
import tree
from store import BODY_KEEP, Store

# Fault switches and their defaults.  A switch applies to every recorded
# request unless a rule (State.add_rule) overrides it for matching requests.
DEFAULT_SWITCHES = {
    "delay_ms": 0,            # wait before the response header
    "hold": False,            # keep the reply until POST /_ctl/release
    "body_hold_at": -1,       # stop reading a request body once this many of
                              # its bytes are in, until POST /_ctl/release
    "handshake_hold": False,  # TLS connections accepted while set wait before
                              # their handshake until POST /_ctl/release
                              # (counted in /_ctl/held)
    "handshake_drop": 0,      # the next this many TLS connections accepted
                              # are closed before their handshake (counting
                              # down; each one of the record's tls_errors)
    "rcvbuf": 0,              # SO_RCVBUF of the connections accepted from now
                              # on (0: the system's, which grows as it likes);
                              # bounds what a client can send past a held body
    "body_delay_ms": 0,       # wait between response header and body
    "continue_delay_ms": 0,   # wait before the interim 100 Continue
    "close": False,           # "Connection: close", then close after the reply
    "drop_at": -1,            # close after this many response bytes (header+body)
    "framing": "length",      # "length", "chunked" or "eof" (no length, close)
    "chunk_size": 4096,       # chunk size of chunked replies
    "status": 0,              # answer this status instead of the normal reply
    "status_body": "",        # body of that answer
    "ignore_range": False,    # answer ranged GETs with 200 and the whole file
    "expect_status": 0,       # answer Expect: 100-continue with this final status
    "batch": 1,               # hold replies until this many, then one write
    "append_raw": "",         # bytes (latin-1 text) sent right after the reply
    "extra_headers": [],      # [[name, value], ...] added to replies
    "http10": False,          # status line "HTTP/1.0"
    "hangup": False,          # close after the reply without announcing it
    "reset": False,           # closes forced by drop_at, hangup or expect_drop
                              # send a reset (RST) instead of a FIN
    "expect_drop": False,     # close instead of answering Expect: 100-continue
    "file_token": None,       # token a file transfer must carry (cookie or path)
    "require_valtoken": None, # "valtoken" argument service calls must carry
    "max_body": 16 << 30,     # larger request bodies are refused with 413
                              # (those read into memory: at most MAX_MEM_BODY)
    "allow_origin": None,     # the one browser origin whose pages may call
                              # .../json/METHOD (pagecalls.py)
    "upgurl": None,           # the download address checkUpgrade answers
                              # (none: no newer version)
}

MAX_RECORDS = 10000
BODY_BUDGET = 64 << 20  # and in all (bodies past it are kept empty)


class BadRequest(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


class Request:
    """One request as received."""

    def __init__(self):
        self.conn = None
        self.ctl = False          # control request: never recorded
        self.tls = False
        self.raw_head = b""
        self.request_line = ""
        self.method = ""
        self.target = ""
        self.path = ""
        self.query = ""
        self.version = ""
        self.headers = []         # [(name, value)] as sent
        self.bare_lf = False      # some head line ended in LF alone
        self.body = b""           # whole, or its first BODY_KEEP bytes when
        self.body_file = None     # the body went to a file (store.DiskBody)
        self.body_len = 0
        self.chunked = False
        self.chunks = []
        self.trailers = []
        self.expect = None
        self.complete = False
        self.status = 0
        self.extra = {}           # per endpoint: "file", "service", "json"

    def header(self, name, default=None):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return default

    def header_all(self, name):
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]

    def to_json(self, seq, keep=BODY_KEEP):
        d = {
            "id": seq,
            "conn": self.conn,
            "tls": self.tls,
            "request_line": self.request_line,
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "version": self.version,
            "headers": [[n, v] for n, v in self.headers],
            "raw_head": self.raw_head.decode("latin-1"),
            "bare_lf": self.bare_lf,
            "body_len": self.body_len,
            "body": self.body[:keep].decode("latin-1"),
            "chunked": self.chunked,
            "chunks": list(self.chunks),
            "trailers": [[n, v] for n, v in self.trailers],
            "expect": self.expect,
            "complete": self.complete,
            "status": self.status,
            "bytes_sent": None,   # reply bytes written, once the reply is out
        }
        d.update(copy.deepcopy(self.extra))
        return d


# The "space" of the built-in service records, "free/total" bytes.
DEFAULT_SPACE = {"free": 8 << 30, "total": 16 << 30}


class State:
    def __init__(self, store_parent=None):
        self.store = Store(store_parent)
        self.lock = threading.Lock()
        self.seen = threading.Condition(self.lock)  # a request was recorded
        self.stopping = threading.Event()
        self.idle_timeout = 60.0
        self.ports = []
        self.host = "127.0.0.1"     # the address the ports are bound to
        self.seq = 0          # request and connection numbers stay unique
        self.next_conn = 1    # for the life of the process, across resets
        self.live = set()     # open connections (wire.Conn)
        self.released = threading.Condition(self.lock)
        self.releases = 0     # POST /_ctl/release so far
        self.held = 0         # replies waiting for the next one
        self.demo = False     # reset() seeds the demo account (--demo)
        self.reset()

    def reset(self):
        with self.lock:
            self.switches = copy.deepcopy(DEFAULT_SWITCHES)
            self.rules = []
            self.records = []
            self.requests_seen = 0
            self.body_budget = BODY_BUDGET
            # TCP connections of clients: counted at their first request,
            # or when they close without any (control connections never).
            self.accepts = 0
            self.tls_errors = []
            self.connections = []
            self.store.clear()
            self.space = dict(DEFAULT_SPACE)
            self.soap = {}        # op -> answer configuration (service.py)
            self.json = {}        # path -> value for GET /json/...
            self.trees = tree.Trees()  # file trees of the file operations
            self.accounts = {}    # lower-cased e-mail -> account (pagecalls.py)
            if self.demo:
                pagecalls.seed_demo(self)

    def hold(self, seen):
        """Keeps a reply back until the first release after its request's
        switches were read (`seen`, the releases counted then): True; or
        until the stand-in stops: False, and the reply must not leave (see
        wire.Conn.stopped). Runs on the connection's thread. A release that
        comes between a request's rule and its hold lets it go: otherwise a
        test that clears its rules and releases at the end would leave that
        reply held for good."""
        with self.lock:
            if self.releases != seen:
                return not self.stopping.is_set()
            self.held += 1
            while self.releases == seen and not self.stopping.is_set():
                self.released.wait(0.1)
            if self.releases == seen:    # stopping: release() did not count it
                self.held -= 1
            return not self.stopping.is_set()

    def release(self):
        """Lets every held reply (or body) go; returns how many.  They are no
        longer counted as held once this returns, so that a test that waits
        for the next hold never sees this one."""
        with self.lock:
            n = self.held
            self.held = 0
            self.releases += 1
            self.released.notify_all()
        return n

    def close_idle(self):
        """Closes, without a word, every connection waiting for a request;
        returns how many."""
        with self.lock:
            idle = [c for c in self.live if c.idle]
        for c in idle:
            c.kill()
        return len(idle)

    def clear_records(self):
        with self.lock:
            self.body_budget = BODY_BUDGET
            self.records = []
            self.requests_seen = 0
            self.accepts = 0
            self.tls_errors = []
            self.connections = []

    # switches and rules
    def set_switches(self, d):
        check_switches(d)
        with self.lock:
            self.switches.update(copy.deepcopy(d))

    def add_rule(self, rule):
        """rule: {"method": M, "path": prefix, "contains": text, "range":
        prefix, "filename": name, "times": n (-1 = always, default 1),
        "share": p, "seed": s, "set": {switches}}; "range" matches a request
        whose Range header starts with it; "filename" matches a file transfer to a record
        of that name in the file trees (whatever its id, which a test may
        not know before the record is made);
        the first matching rule with times left applies to a request.  A
        rule with "op" matches one service call (SOAP or binary) of that
        operation instead, and its "filename" the call's argument of that
        name: such a rule is matched once the call's body is read (see
        call_switches), so it cannot set what reading the body uses
        (expect_status, continue_delay_ms, max_body).  With a
        share below 1 a rule matches each otherwise matching request with
        that chance, drawn from its own generator seeded with `seed` (default
        0), so that one seed fails the same requests again."""
        known = {"method", "path", "contains", "range", "filename", "op", "times", "share", "seed", "set"}
        bad = set(rule) - known
        if bad:
            raise ValueError("unknown rule keys %s" % sorted(bad))
        check_switches(rule.get("set", {}))
        share = rule.get("share", 1)
        if isinstance(share, bool) or not isinstance(share, (int, float)) or not 0 <= share <= 1:
            raise ValueError("share is a number from 0 to 1")
        seed = rule.get("seed", 0)
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise ValueError("seed takes an integer")
        r = copy.deepcopy(rule)
        r.setdefault("times", 1)
        r.setdefault("set", {})
        r["dice"] = random.Random(seed) if share < 1 else None
        with self.lock:
            self.rules.append(r)
            return len(self.rules) - 1

    def clear_rules(self):
        with self.lock:
            self.rules = []

    def switches_for(self, req):
        with self.lock:
            sw = copy.deepcopy(self.switches)
            for r in self.rules:
                if r["times"] == 0 or "op" in r:
                    continue
                if r.get("method") and r["method"] != req.method:
                    continue
                if r.get("path") and not req.path.startswith(r["path"]):
                    continue
                if r.get("contains") and r["contains"] not in req.target:
                    continue
                if r.get("range") and not (req.header("Range") or "").startswith(r["range"]):
                    continue
                if r.get("filename") is not None and self._record_name(req) != r["filename"]:
                    continue
                if r["dice"] is not None and r["dice"].random() >= r["share"]:
                    continue
                if r["times"] > 0:
                    r["times"] -= 1
                sw.update(copy.deepcopy(r["set"]))
                break
            sw["_releases"] = self.releases  # for hold()
            return sw

    def call_switches(self, op, args, sw):
        """Merges into `sw` the switches of the first rule with "op" that
        matches the call `op` with its arguments `args` (and has times
        left): after the rules for its address, which it overrides."""
        with self.lock:
            for r in self.rules:
                if r["times"] == 0 or r.get("op") != op:
                    continue
                if r.get("filename") is not None and args.get("filename") != r["filename"]:
                    continue
                if r["dice"] is not None and r["dice"].random() >= r["share"]:
                    continue
                if r["times"] > 0:
                    r["times"] -= 1
                sw.update(copy.deepcopy(r["set"]))
                return

    def _record_name(self, req):
        """The name of the record a file transfer goes to, or None (under
        the lock)."""
        if not files.matches(req.path):
            return None
        parsed = files.parse_path(req.path)
        if parsed is None:
            return None
        dev, svc, fid = parsed[1].split("/")[:3]
        t = self.trees.trees.get((dev, svc))
        rec = t.get(fid) if t is not None else None
        return rec["filename"] if rec is not None else None

    # connections and records
    def new_conn_id(self):
        with self.lock:
            n = self.next_conn
            self.next_conn += 1
            return n

    def count_accept(self):
        with self.lock:
            self.accepts += 1

    def note_tls_error(self, text):
        with self.lock:
            self.tls_errors.append(text)

    def note_conn_end(self, conn_id, tls, nreq, how):
        with self.lock:
            if len(self.connections) < MAX_RECORDS:
                self.connections.append({"conn": conn_id, "tls": tls,
                                         "requests": nreq, "closed_by": how})

    def record(self, req):
        """Records the request; its record, or None when not kept."""
        if req.ctl:
            return None
        with self.lock:
            self.seq += 1
            self.requests_seen += 1
            self.seen.notify_all()
            if len(self.records) < MAX_RECORDS:
                keep = max(0, min(BODY_KEEP, self.body_budget))
                self.body_budget -= min(keep, len(req.body))
                rec = req.to_json(self.seq, keep)
                self.records.append(rec)
                return rec
            return None

    def note_sent(self, rec, n):
        """Fills in the reply bytes a recorded request was sent."""
        if rec is not None:
            with self.lock:
                rec["bytes_sent"] = n

    def wait_requests(self, count, timeout):
        """Waits until `count` requests were recorded since the last reset
        or clear (at most `timeout` seconds); the number seen."""
        with self.seen:
            self.seen.wait_for(lambda: self.requests_seen >= count, timeout)
            return self.requests_seen

    def snapshot(self, since=0):
        with self.lock:
            return {
                "requests": [r for r in self.records if r["id"] > since],
                "accepts": self.accepts,
                "tls_errors": list(self.tls_errors),
                "connections": list(self.connections),
            }


def check_switches(d):
    if not isinstance(d, dict):
        raise ValueError("switches must be a JSON object")
    bad = set(d) - set(DEFAULT_SWITCHES)
    if bad:
        raise ValueError("unknown switches %s" % sorted(bad))
    for k, v in d.items():
        want = type(DEFAULT_SWITCHES[k])
        if DEFAULT_SWITCHES[k] is None:
            if v is not None and not isinstance(v, str):
                raise ValueError("switch %s takes a text or null" % k)
        elif want is int and (not isinstance(v, int) or isinstance(v, bool)):
            raise ValueError("switch %s takes an integer" % k)
        elif want is not int and not isinstance(v, want):
            raise ValueError("switch %s takes a %s" % (k, want.__name__))
    if "framing" in d and d["framing"] not in ("length", "chunked", "eof"):
        raise ValueError("framing is length, chunked or eof")
    if "chunk_size" in d and d["chunk_size"] < 1:
        raise ValueError("chunk_size must be positive")
    if "max_body" in d and d["max_body"] < 0:
        raise ValueError("max_body must not be negative")
    if "rcvbuf" in d and d["rcvbuf"] < 0:
        raise ValueError("rcvbuf must not be negative")
    if "batch" in d and d["batch"] < 1:
        raise ValueError("batch must be positive")
