"""Service calls of the stand-in: SOAP 1.1 on ".../api" (and ".../xconnect"),
binary messages on paths holding "/pktm/", and the JSON endpoints.

Requests are read with Python's own XML parser (SOAP) or with pktm.py, the
operation and its arguments recorded, and a canned answer sent.  Answers are
configured per operation through POST /_ctl/soap with a JSON object:
  op          the operation (required)
  result      the result tree: a dict becomes an element with children, a
              list repeats its key's element once per item, other values are
              text; the same tree becomes a "map" message for pktm
  status      HTTP status (200)
  fault       {"errorCode": .., "errorDescription": .., "errorContext": ..}
  fault_element  "ZeError" (or "DarrenoError")
  fault_in    "body" (the fault element right in the SOAP Body) or "fault"
              (inside soapenv:Fault/detail); default "fault" for status >= 500
  prefix      namespace prefix of the reply's own elements ("ns1"; "" none)
  env_prefix  prefix of the envelope elements ("soapenv")
  suffix      appended to the operation for the response element ("Response")
  typed       mark text elements xsi:type="xsd:string" (false)
  pad         bytes of filler in a soapenv:Header before the Body (0)
  raw_body    a text sent as the whole body instead (e.g. "" for an empty 503)
  raw_body_hex  the same as hexadecimal bytes
  times       calls this answer serves before the built-in one returns (-1)
  after       calls the built-in one serves before this answer starts (0), so
              that the second of a run of calls can fail alone
Built-in operations: getUser, loginUser, listServices, getService, statFS,
checkUpgrade, generateGoURL, echo (answers its string arguments under their
own names) and the file operations of tree.py; any other gives a 500 fault 602
"Not implemented".  getUser answers the account whose valtoken it carries
(pagecalls.py), else the built-in user.  checkUpgrade answers "upgurl" from
the switch of that name, nothing when it is unset.  generateGoURL wants a
valtoken (606 otherwise) and answers a "gourl" on the stand-in's own port
that carries the "path" argument, never the token.
"""

import copy
import json
import re
from urllib.parse import quote
import xml.etree.ElementTree as ET
from urllib.parse import unquote_to_bytes

import pktm
import tree

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
SVC_NS = "urn:quillbox:standin"
TOKEN = "standin-valtoken-0123456789"

ANSWER_KEYS = {"op", "result", "status", "fault", "fault_element", "fault_in", "prefix",
               "env_prefix", "suffix", "typed", "pad", "raw_body", "raw_body_hex", "times",
               "after", "filename"}


def matches(path):
    return "/pktm/" in path or re.search(r"/(api|xconnect)/?$", path) is not None


def configure(st, d):
    if not isinstance(d, dict) or not isinstance(d.get("op"), str):
        raise ValueError("a canned answer needs {\"op\": name, ...}")
    bad = set(d) - ANSWER_KEYS
    if bad:
        raise ValueError("unknown answer keys %s" % sorted(bad))
    if "raw_body_hex" in d:
        bytes.fromhex(d["raw_body_hex"])
    after = d.get("after", 0)
    if isinstance(after, bool) or not isinstance(after, int) or after < 0:
        raise ValueError("after takes a count of calls")
    with st.lock:
        st.soap[d["op"]] = copy.deepcopy(d)


def _user():
    return {"email": "tester@example.invalid", "screenname": "Tester", "userid": "1001"}


def _services(st):
    base = "http://%s:%d/svc" % (st.host, st.ports[0])
    with st.lock:
        space = "%d/%d" % (st.space["free"], st.space["total"])
    out = []
    for dev, svc, name in (("dev1", "svc1", "Photos"), ("dev1", "svc2", "Backup")):
        out.append({"online": "1", "name": name, "deviceid": dev, "serviceid": svc,
                    "type": "xze:plugfs", "apiurl": base + "/api",
                    "fileurl": base + "/files", "space": space,
                    "version": "3.2.0.1"})
    return out


def _account_user(st, token):
    """The public record of the account holding `token`, or None."""
    if not isinstance(token, str) or not token:
        return None
    with st.lock:
        for acct in st.accounts.values():
            if acct["valtoken"] == token:
                return {k: acct[k] for k in ("email", "screenname", "userid")}
    return None


def builtin(st, op, args, sw=None):
    """(status, result or None, fault or None) of the built-in operations."""
    if op == "getUser":
        return 200, {"user": _account_user(st, args.get("valtoken")) or _user()}, None
    if op == "checkUpgrade":
        url = (sw or {}).get("upgurl")
        return 200, ({"upgurl": url} if url else {}), None
    if op == "generateGoURL":
        token, path = args.get("valtoken"), args.get("path")
        if not isinstance(token, str) or not token:
            return 500, None, {"errorCode": "606", "errorDescription": "Not authorized",
                               "errorContext": op}
        path = path if isinstance(path, str) else ""
        return 200, {"gourl": "http://%s:%d/svc/go?path=%s" % (
            st.host, st.ports[0], quote(path, safe=""))}, None
    if op == "loginUser":
        return 200, {"valtoken": TOKEN, "user": _user()}, None
    if op == "listServices":
        return 200, {"services": {"service": _services(st)}}, None
    if op == "getService":
        for rec in _services(st):
            if (args.get("deviceid"), args.get("serviceid")) == (rec["deviceid"], rec["serviceid"]):
                return 200, {"service": rec}, None
        if not args.get("deviceid"):
            return 200, {"service": _services(st)[0]}, None
        return 500, None, {"errorCode": "802", "errorDescription": "No such service",
                           "errorContext": op}
    if op == "statFS":
        return 200, {"bsize": "4096", "namelen": "255", "blocks": "262144",
                     "bfree": "131072", "files": "100000", "ffree": "99000"}, None
    if op in tree.OPS:
        with st.lock:
            return tree.call(st, op, args)
    if op == "echo":
        return 200, {k: v for k, v in args.items() if isinstance(v, str)}, None
    return 500, None, {"errorCode": "602", "errorDescription": "Not implemented",
                       "errorContext": op or ""}


def answer_for(st, op, args, sw):
    """The answer configuration of one call."""
    with st.lock:
        conf = st.soap.get(op)
        if conf is not None and conf.get("times", -1) == 0:
            conf = None
        if conf is not None and "filename" in conf and args.get("filename") != conf["filename"]:
            conf = None
        if conf is not None and conf.get("after", 0) > 0:
            conf["after"] -= 1
            conf = None
        if conf is not None:
            if conf.get("times", -1) > 0:
                conf["times"] -= 1
            conf = copy.deepcopy(conf)
    want = sw["require_valtoken"]
    if conf is None and want is not None and op != "loginUser" and args.get("valtoken") != want:
        return {"status": 200, "fault": {"errorCode": "606", "errorDescription": "Not authorized",
                                         "errorContext": op}}
    if conf is None:
        status, result, fault = builtin(st, op, args, sw)
        return {"status": status, "result": result, "fault": fault}
    if "result" not in conf and "fault" not in conf and "raw_body" not in conf \
            and "raw_body_hex" not in conf:
        status, conf["result"], conf["fault"] = builtin(st, op, args, sw)
        conf.setdefault("status", status)
    return conf


def handle(st, req, sw):
    if req.method != "POST":
        return 405, [("Allow", "POST")], b"service calls are POSTs\n"
    if "/pktm/" in req.path:
        return _pktm(st, req, sw)
    return _soap(st, req, sw)


# SOAP ------------------------------------------------------------------------

def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _ns(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def xml_value(el):
    """Text of a leaf element; dict of children otherwise, a child name met
    more than once collecting its values in a list."""
    if len(el) == 0:
        return el.text or ""
    out = {}
    names = [_local(c.tag) for c in el]
    for child, name in zip(el, names):
        v = xml_value(child)
        if names.count(name) > 1:
            out.setdefault(name, []).append(v)
        else:
            out[name] = v
    return out


def _soap(st, req, sw):
    info = {"kind": "soap", "soap_action": req.header("SoapAction"),
            "content_type": req.header("Content-Type"), "op": None, "op_ns": None,
            "encoding_style": None, "args": {}, "arg_list": [], "types": {}, "error": None}
    req.extra["service"] = info
    try:
        root = ET.fromstring(req.body)
    except ET.ParseError as e:
        info["error"] = "XML: %s" % e
        return _soap_reply(None, {"status": 500, "fault": {
            "errorCode": "600", "errorDescription": "Invalid argument",
            "errorContext": info["error"]}})
    body = root.find("{%s}Body" % SOAP_ENV)
    if root.tag != "{%s}Envelope" % SOAP_ENV or body is None or len(body) == 0:
        info["error"] = "not a SOAP 1.1 envelope with a Body and an operation"
        return _soap_reply(None, {"status": 500, "fault": {
            "errorCode": "600", "errorDescription": "Invalid argument",
            "errorContext": info["error"]}})
    op_el = body[0]
    op = _local(op_el.tag)
    info["op"], info["op_ns"] = op, _ns(op_el.tag)
    info["encoding_style"] = op_el.get("{%s}encodingStyle" % SOAP_ENV)
    for child in op_el:
        name, v = _local(child.tag), xml_value(child)
        info["arg_list"].append([name, v])
        info["args"].setdefault(name, v)
        t = child.get("{%s}type" % XSI)
        if t is not None:
            info["types"][name] = t
    st.call_switches(op, info["args"], sw)
    return _soap_reply(op, answer_for(st, op, info["args"], sw))


def _esc(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;"))


def to_xml(name, value, p, typed):
    if isinstance(value, list):
        return "".join(to_xml(name, v, p, typed) for v in value)
    if isinstance(value, dict):
        inner = "".join(to_xml(k, v, p, typed) for k, v in value.items())
        return "<%s%s>%s</%s%s>" % (p, name, inner, p, name)
    if value is None:
        return "<%s%s/>" % (p, name)
    if isinstance(value, bool):
        value = "1" if value else "0"
    attr = ' xsi:type="xsd:string"' if typed else ""
    return "<%s%s%s>%s</%s%s>" % (p, name, attr, _esc(value), p, name)


def _soap_reply(op, a):
    status = a.get("status", 200)
    headers = [("Content-Type", 'text/xml; charset="utf-8"')]
    if "raw_body_hex" in a:
        return status, headers, bytes.fromhex(a["raw_body_hex"])
    if "raw_body" in a:
        return status, headers, a["raw_body"].encode("utf-8")
    e = a.get("env_prefix", "soapenv")
    pfx = a.get("prefix", "ns1")
    p = pfx + ":" if pfx else ""
    xmlns = ' xmlns:%s="%s"' % (pfx, SVC_NS) if pfx else ' xmlns="%s"' % SVC_NS
    typed = a.get("typed", False)
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<%s:Envelope xmlns:%s="%s" xmlns:xsd="%s" xmlns:xsi="%s">' % (e, e, SOAP_ENV, XSD, XSI)]
    if a.get("pad"):
        parts.append("<%s:Header><filler>%s</filler></%s:Header>" % (e, "x" * a["pad"], e))
    parts.append("<%s:Body>" % e)
    fault = a.get("fault")
    if fault:
        fe = a.get("fault_element", "ZeError")
        inner = "<%s%s%s>%s</%s%s>" % (p, fe, xmlns, "".join(
            to_xml(k, v, p, typed) for k, v in fault.items()), p, fe)
        if a.get("fault_in", "fault" if status >= 500 else "body") == "fault":
            inner = ("<%s:Fault><faultcode>%s:Server</faultcode><faultstring>%s</faultstring>"
                     "<detail>%s</detail></%s:Fault>" % (
                         e, e, _esc(fault.get("errorDescription", "")), inner, e))
        parts.append(inner)
    else:
        rname = (op or "unknown") + a.get("suffix", "Response")
        result = a.get("result") or {}
        parts.append("<%s%s%s>%s</%s%s>" % (p, rname, xmlns, "".join(
            to_xml(k, v, p, typed) for k, v in result.items()), p, rname))
    parts.append("</%s:Body></%s:Envelope>" % (e, e))
    return status, headers, "".join(parts).encode("utf-8")


# pktm ------------------------------------------------------------------------

def _pktm(st, req, sw):
    op = req.path.rstrip("/").rsplit("/", 1)[-1]
    info = {"kind": "pktm", "op": op, "content_type": req.header("Content-Type"),
            "args": {}, "arg_list": [], "error": None}
    req.extra["service"] = info
    headers = [("Content-Type", "application/octet-stream")]
    try:
        if req.body:
            msg = pktm.decode(req.body)
            info["args"] = pktm.to_map(msg)
            n = 1
            while msg.has(n):
                k = pktm._text(msg.get_str(n) or b"")
                v = pktm._leaf(msg.get(n + 1)) if msg.has(n + 1) else None
                info["arg_list"].append([k, v])
                n += 2
    except pktm.DecodeError as e:
        info["error"] = str(e)
        return 400, [("Content-Type", "text/plain")], ("bad message: %s\n" % e).encode()
    st.call_switches(op, info["args"], sw)
    a = answer_for(st, op, info["args"], sw)
    status = a.get("status", 200)
    if "raw_body_hex" in a:
        return status, headers, bytes.fromhex(a["raw_body_hex"])
    if "raw_body" in a:
        return status, headers, a["raw_body"].encode("utf-8")
    value = a.get("fault") or a.get("result") or {}
    return status, headers, pktm.from_value(value).encode()


# JSON ------------------------------------------------------------------------

FORM_RE = re.compile(r"^[A-Za-z0-9\-._~%=&]*$")


def default_json():
    return {"hello": "world", "count": 3, "list": [1, "two", {"three": 3}],
            "nested": {"a": "b"}, "flag": True, "nothing": None}


def has_json(st, path):
    with st.lock:
        return path in st.json


def handle_json(st, req):
    """GET answers the canned value of the path (POST /_ctl/json) or, for
    /json/hello, a fixed document; POST echoes a form's fields or a JSON body,
    or answers the canned value when there is one (a JSON body that does not
    parse is then only noted in the record)."""
    headers = [("Content-Type", "application/json")]
    with st.lock:
        canned = copy.deepcopy(st.json.get(req.path, KeyError))
    if req.method == "GET":
        if canned is KeyError:
            if req.path != "/json/hello":
                return 404, headers, b'{"error": "no such JSON document"}'
            canned = default_json()
        return 200, headers, json.dumps(canned).encode()
    if req.method != "POST":
        return 405, [("Allow", "GET, POST")], b""
    ctype = (req.header("Content-Type") or "").split(";")[0].strip().lower()
    if ctype == "application/x-www-form-urlencoded":
        try:
            text = req.body.decode("ascii")
        except UnicodeDecodeError:
            text = None
        if text is None or not FORM_RE.match(text):
            req.extra["json"] = {"error": "unencoded byte in form"}
            return 400, headers, b'{"error": "unencoded byte in form"}'
        pairs = []
        for item in text.split("&") if text else []:
            name, _, value = item.partition("=")
            try:
                pairs.append([unquote_to_bytes(name).decode("utf-8"),
                              unquote_to_bytes(value).decode("utf-8")])
            except UnicodeDecodeError:
                pairs.append([unquote_to_bytes(name).decode("latin-1"),
                              unquote_to_bytes(value).decode("latin-1")])
        req.extra["json"] = {"form": pairs}
        echo = {k: v for k, v in pairs}
        echo["_raw"] = text
        echo["_content_type"] = req.header("Content-Type")
    elif ctype == "application/json":
        try:
            parsed = json.loads(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            req.extra["json"] = {"error": str(e)}
            if canned is KeyError:
                return 400, headers, json.dumps({"error": str(e)}).encode()
            return 200, headers, json.dumps(canned).encode()
        req.extra["json"] = {"json": parsed}
        echo = {"json": parsed}
    else:
        return 415, headers, b'{"error": "form or JSON bodies only"}'
    return 200, headers, json.dumps(echo if canned is KeyError else canned).encode()
