"""Control endpoint of the stand-in: "/_ctl/..." on every port, not recorded.

  GET  /_ctl/ping                 "ok"
  GET  /_ctl/requests[?since=N][&format=text]
                                  the record: {"requests": [...], "accepts": n,
                                  "tls_errors": [...], "connections": [...]}
  POST /_ctl/clear                forget the record
  POST /_ctl/wait                 {"requests": n, "timeout_ms": t}: answers once n
                                  requests were recorded since the last reset or
                                  clear (or t ms passed) with {"requests": seen}
  POST /_ctl/close_idle           close every connection waiting for a request
  GET  /_ctl/held                 {"held": n}: replies kept back by the "hold" switch
  POST /_ctl/release              let every held reply go: {"ok": true, "released": n}
  POST /_ctl/reset                record, switches, rules, files, canned answers
  GET  /_ctl/switches             the current switches
  POST /_ctl/set                  {switch: value, ...} merged into the switches
  POST /_ctl/rule                 {"method", "path", "contains", "range", "filename", "times",
                                  "share", "seed", "set"}
  POST /_ctl/clear_rules          drop every rule (switches stay)
  PUT  /_ctl/file?key=K           store the body as file K ("dev/svc/file[/res]")
                                  (any size: it goes to disk as it arrives)
  GET  /_ctl/file?key=K           the file's bytes (404 when missing)
  DELETE /_ctl/file?key=K
  POST /_ctl/soap                 {"op": name, ...}: canned answer (service.py)
  POST /_ctl/json                 {"path": "/json/x", "value": any}
  POST /_ctl/account              {"email", "password"[, "screenname"]}: a user
                                  account (pagecalls.py); answers its "valtoken"
  POST /_ctl/tree                 add file-tree entries (tree.py); GET ?dev=&svc=
  POST /_ctl/space                {"free": bytes, "total": bytes}: the "space"
                                  ("free/total") of the built-in service records
  GET  /_ctl/space                the same numbers

Replies are JSON (except the file bytes and the text record), with status 200,
or 400 and {"error": text} for a bad control request.

The text record (format=text) is for readers without a JSON parser: per
request a block of lines "TAG value" between "REQ ..." and "END"; values are
escaped with %XX for '%', bytes below 0x20 and above 0x7e (and for blanks
inside names):
  REQ <id> <conn> <tls 0/1> <status> <body_len> <chunked 0/1> <complete 0/1>
  LINE <request line>
  H <name> <value>
  CHUNKS <size> <size> ...
  BODY <body, at most 1 MiB>
  KEY <file key>               (file transfers)
  OP <operation> <kind soap/pktm> (service calls)
  ACTION <SoapAction header>
  ARG <name> <value>           (string arguments of a service call, in order)
  SENT <n>                     (reply bytes written, once the reply is out)
  END
preceded by "ACCEPTS <n>" (client connections), "TLSERRORS <n>" (failed
handshakes) and one "CONN <conn> <tls> <requests> <closed_by>" line per
connection that ended ("client", "server" or "error").
"""

import json
from urllib.parse import parse_qs

import pagecalls
import service
import tree

from state import DEFAULT_SWITCHES


def parse_json(body):
    try:
        return json.loads(body.decode("utf-8") if body else "null")
    except (UnicodeDecodeError, ValueError) as e:
        raise ValueError("bad JSON: %s" % e)


def esc(s, blanks=False):
    if isinstance(s, str):
        s = s.encode("utf-8", "surrogateescape") if not _latin(s) else s.encode("latin-1")
    out = []
    for b in s:
        if b == 0x25 or b < 0x20 or b > 0x7E or (blanks and b == 0x20):
            out.append("%%%02X" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def _latin(s):
    try:
        s.encode("latin-1")
        return True
    except UnicodeEncodeError:
        return False


def text_record(snap):
    out = ["ACCEPTS %d" % snap["accepts"], "TLSERRORS %d" % len(snap["tls_errors"])]
    for c in snap["connections"]:
        out.append("CONN %d %d %d %s" % (c["conn"], int(c["tls"]), c["requests"], c["closed_by"]))
    for r in snap["requests"]:
        out.append("REQ %d %s %d %d %d %d %d" % (
            r["id"], r["conn"] if r["conn"] is not None else 0, int(r["tls"]),
            r["status"], r["body_len"], int(r["chunked"]), int(r["complete"])))
        out.append("LINE " + esc(r["request_line"]))
        for n, v in r["headers"]:
            out.append("H %s %s" % (esc(n, True), esc(v)))
        if r["chunks"]:
            out.append("CHUNKS " + " ".join(str(c) for c in r["chunks"]))
        out.append("BODY " + esc(r["body"]))
        if "file" in r:
            out.append("KEY " + esc(r["file"]["key"], True))
        if "service" in r:
            s = r["service"]
            out.append("OP %s %s" % (esc(s.get("op") or "", True), s["kind"]))
            if s.get("soap_action") is not None:
                out.append("ACTION " + esc(s["soap_action"]))
            for n, v in s.get("arg_list", []):
                if isinstance(v, str):
                    out.append("ARG %s %s" % (esc(n, True), esc(v)))
        if r.get("bytes_sent") is not None:
            out.append("SENT %d" % r["bytes_sent"])
        out.append("END")
    return ("\n".join(out) + "\n").encode("latin-1")


def handle(st, conn, req):
    to_disk = req.path == "/_ctl/file" and req.method == "PUT"
    body = b""
    try:
        if not conn.read_body(req, DEFAULT_SWITCHES, st.store if to_disk else None):
            return
        try:
            status, ctype, body = _dispatch(st, req)
        except Exception as e:  # any fault of a control request is the caller's
            status, ctype, body = 400, "application/json", json.dumps(
                {"error": str(e)}).encode()
        _send(conn, req, status, ctype, body)
    finally:
        if req.body_file is not None:
            req.body_file.discard()
        if hasattr(body, "close"):
            body.close()


def _send(conn, req, status, ctype, body):
    conn_hdr = (req.header("Connection") or "").lower()
    close = req.version == "HTTP/1.0" or "close" in conn_hdr
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n" % (
        status, "OK" if status == 200 else "Error", ctype, len(body),
        "Connection: close\r\n" if close else "")
    conn.send_parts([head.encode("latin-1"), body])
    if close:
        conn.how = "server"
        conn.close()


def _bytes_as_text(o):
    if isinstance(o, (bytes, bytearray)):
        return bytes(o).decode("latin-1")
    raise TypeError("not JSON: %r" % type(o))


def _ok(obj=None):
    return 200, "application/json", json.dumps({"ok": True} if obj is None else obj,
                                               default=_bytes_as_text).encode()


def _dispatch(st, req):
    q = {k: v[-1] for k, v in parse_qs(req.query, keep_blank_values=True).items()}
    name = req.path[len("/_ctl/"):]
    m = req.method
    if name == "ping":
        return 200, "text/plain", b"ok\n"
    if name == "requests" and m == "GET":
        snap = st.snapshot(int(q.get("since", "0") or 0))
        if q.get("format") == "text":
            return 200, "text/plain", text_record(snap)
        return _ok(snap)
    if name == "wait" and m == "POST":
        d = parse_json(req.body)
        if not isinstance(d, dict) or set(d) - {"requests", "timeout_ms"} or any(
                not isinstance(v, int) or isinstance(v, bool) or v < 0 for v in d.values()):
            raise ValueError('wait takes {"requests": n, "timeout_ms": t}')
        seen = st.wait_requests(d.get("requests", 0), d.get("timeout_ms", 60000) / 1000.0)
        return _ok({"ok": True, "requests": seen})
    if name == "close_idle" and m == "POST":
        return _ok({"ok": True, "closed": st.close_idle()})
    if name == "held" and m == "GET":
        with st.lock:
            return _ok({"held": st.held})
    if name == "release" and m == "POST":
        return _ok({"ok": True, "released": st.release()})
    if name == "clear" and m == "POST":
        st.clear_records()
        return _ok()
    if name == "reset" and m == "POST":
        st.reset()
        return _ok()
    if name == "switches" and m == "GET":
        with st.lock:
            return _ok(dict(st.switches))
    if name == "set" and m == "POST":
        st.set_switches(parse_json(req.body))
        return _ok()
    if name == "rule" and m == "POST":
        rule = parse_json(req.body)
        if not isinstance(rule, dict):
            raise ValueError("a rule is a JSON object")
        return _ok({"ok": True, "rule": st.add_rule(rule)})
    if name == "clear_rules" and m == "POST":
        st.clear_rules()
        return _ok()
    if name == "file":
        key = q.get("key")
        if not key:
            raise ValueError("file needs ?key=")
        if m == "PUT":
            st.store.replace(key, req.body_file)
            return _ok()
        if m == "GET":
            body = st.store.open(key)
            if body is None:
                return 404, "text/plain", b"no such file\n"
            return 200, "application/octet-stream", body
        if m == "DELETE":
            st.store.delete(key)
            return _ok()
    if name == "space":
        if m == "POST":
            d = parse_json(req.body)
            if not isinstance(d, dict) or set(d) - {"free", "total"} or any(
                    not isinstance(v, int) or isinstance(v, bool) or v < 0 for v in d.values()):
                raise ValueError('space takes {"free": bytes, "total": bytes}')
            with st.lock:
                st.space.update(d)
            return _ok()
        with st.lock:
            return _ok(dict(st.space))
    if name == "soap" and m == "POST":
        service.configure(st, parse_json(req.body))
        return _ok()
    if name == "tree" and m in ("GET", "POST"):
        d = parse_json(req.body) if m == "POST" else None
        with st.lock:
            return _ok(tree.control(st, m, d, q))
    if name == "account" and m == "POST":
        return _ok(pagecalls.control(st, parse_json(req.body)))
    if name == "json" and m == "POST":
        d = parse_json(req.body)
        if not isinstance(d, dict) or not isinstance(d.get("path"), str):
            raise ValueError("json needs {\"path\": ..., \"value\": ...}")
        with st.lock:
            st.json[d["path"]] = d.get("value")
        return _ok()
    raise ValueError("unknown control request %s %s" % (m, req.path))
