"""The service calls the application's pages make from the browser, and the
stand-in's user accounts.

A page posts to ".../api/json/METHOD" (or ".../xconnect/json/METHOD") a body
of the form
  <soapenv:Envelope><soapenv:Body><METHOD><name>value</name>...</METHOD>
  </soapenv:Body></soapenv:Envelope>
with no namespace declarations (the prefix "soapenv:" is only a name), and
gets JSON back: the result object ({"valtoken": .., "user": {..}}), or
{"VO-EXCEPTION": {"ecode": n, "message": text}} with status 500 for a fault.

Browsers: the switch "allow_origin" names the one origin whose pages may
call ("http://127.0.0.1:PORT" of the UI server).  A call or preflight from
any other origin gets 403 and runs nothing; a preflight (OPTIONS) from that
origin is answered 204 with the CORS headers, and its calls carry
"Access-Control-Allow-Origin".  Calls without an Origin (not a browser) are
served as they are.

Accounts (POST /_ctl/account {"email", "password"[, "screenname"]}, or the
page's own createUser; --demo adds one): while there are none, loginUser and
getUser keep their built-in answers for any credentials.  Once there are:
loginUser needs a known e-mail (800 "No such user") and its password (606
"Not authorized"); getUser and every other call need an account's valtoken
or the built-in one (606).  loginUser and createUser from a page need
"clientid", 22 letters and digits (600 otherwise); createUser refuses an
e-mail it knows (810) and an empty password (813).  Canned answers
(POST /_ctl/soap) still come first, and the other operations are the
built-in ones of service.py.
"""

import copy
import json
import re
import secrets
import xml.parsers.expat

import service

PATH_RE = re.compile(r"/(?:api|xconnect)/json/([A-Za-z][A-Za-z0-9_]{0,62})$")
CLIENT_ID_RE = re.compile(r"^[A-Za-z0-9]{22}$")
MAX_ACCOUNTS = 1000

# The account --demo adds, with a few sample files in dev1/svc1.
DEMO_EMAIL = "demo@example.invalid"
DEMO_PASSWORD = "quillbox-demo"
DEMO_FILES = (("Photos", (("beach.jpg", b"\xff\xd8\xff\xe0 demo photo \xff\xd9"),
                          ("harbour.jpg", b"\xff\xd8\xff\xe0 another photo \xff\xd9"))),
              ("Documents", (("notes.txt", b"Quillbox demo notes.\n"),
                             ("todo.txt", b"1. Back up the photos.\n"))))

TEXTS = {600: "Invalid argument", 606: "Not authorized", 800: "No such user",
         810: "User record already exists", 813: "Password not set"}


def matches(path):
    return PATH_RE.search(path) is not None


class EnvelopeError(ValueError):
    pass


def parse_envelope(body):
    """(method, [(name, value)]) of a page's envelope.  Elements named
    "soapenv:..." are the envelope; the first other element is the method,
    its children the arguments (a leaf is its text, an element with
    children a dict as in service.xml_value)."""
    stack = []       # [name, children list, text parts] of open elements
    top = []
    p = xml.parsers.expat.ParserCreate("UTF-8")

    def start(name, attrs):
        stack.append([name, [], []])

    def end(name):
        el = stack.pop()
        (stack[-1][1] if stack else top).append(el)

    def text(data):
        if stack:
            stack[-1][2].append(data)

    p.StartElementHandler, p.EndElementHandler, p.CharacterDataHandler = start, end, text
    try:
        p.Parse(body, True)
    except xml.parsers.expat.ExpatError as e:
        raise EnvelopeError("XML: %s" % e)

    def value(el):
        if not el[1]:
            return "".join(el[2])
        out = {}
        names = [c[0] for c in el[1]]
        for c in el[1]:
            v = value(c)
            if names.count(c[0]) > 1:
                out.setdefault(c[0], []).append(v)
            else:
                out[c[0]] = v
        return out

    el = top[0] if top else None
    while el is not None and el[0].startswith("soapenv:"):
        el = el[1][0] if el[1] else None
    if el is None:
        raise EnvelopeError("no method element in the envelope")
    return el[0].split(":", 1)[-1], [(c[0], value(c)) for c in el[1]]


# Accounts -----------------------------------------------------------------

def add_account(st, email, password, screenname=None):
    """Adds an account (under st.lock): its public record and valtoken.
    ValueError for a bad e-mail or password, or one account too many."""
    if not isinstance(email, str) or "@" not in email or len(email) > 254:
        raise ValueError("an account needs an e-mail address")
    if not isinstance(password, str) or not password:
        raise ValueError("an account needs a password")
    key = email.lower()
    if key not in st.accounts and len(st.accounts) >= MAX_ACCOUNTS:
        raise ValueError("too many accounts")
    acct = {"email": email, "password": password,
            "screenname": screenname or email.split("@")[0],
            "userid": str(2000 + len(st.accounts)),
            "valtoken": "standin-valtoken-" + secrets.token_hex(16)}
    st.accounts[key] = acct
    return acct


def public_user(acct):
    return {k: acct[k] for k in ("email", "screenname", "userid")}


def control(st, d):
    """POST /_ctl/account: adds an account, answers its valtoken."""
    if not isinstance(d, dict) or set(d) - {"email", "password", "screenname"}:
        raise ValueError('account takes {"email", "password", "screenname"}')
    with st.lock:
        acct = add_account(st, d.get("email"), d.get("password"), d.get("screenname"))
        return {"ok": True, "valtoken": acct["valtoken"], "user": public_user(acct)}


def seed_demo(st):
    """The demo account and its sample files (under st.lock)."""
    add_account(st, DEMO_EMAIL, DEMO_PASSWORD, "Demo")
    for folder, items in DEMO_FILES:
        rec = st.trees.add("dev1", "svc1", "0", folder, 1)
        for name, data in items:
            f = st.trees.add("dev1", "svc1", rec["fileid"], name, 0)
            st.store.put_bytes("dev1/svc1/%s" % f["fileid"], data)


def _fault(code, context):
    return {"status": 500, "fault": {"errorCode": str(code),
                                     "errorDescription": TEXTS.get(code, "Error"),
                                     "errorContext": context}}


def _by_token(st, token):
    for acct in st.accounts.values():
        if token and acct["valtoken"] == token:
            return acct
    return None


def answer(st, op, args, sw):
    """The answer configuration of one page call (service.answer_for's)."""
    with st.lock:
        canned = op in st.soap
        have = bool(st.accounts)
    if not canned and op in ("loginUser", "createUser"):
        cid = args.get("clientid")
        if not isinstance(cid, str) or not CLIENT_ID_RE.match(cid):
            return _fault(600, "clientid")
        email, password = args.get("email"), args.get("password")
        if not isinstance(email, str) or not isinstance(password, str):
            return _fault(600, "email and password")
        with st.lock:
            acct = st.accounts.get(email.lower())
            if op == "createUser":
                if acct is not None:
                    return _fault(810, op)
                if not password:
                    return _fault(813, op)
                try:
                    acct = add_account(st, email, password, args.get("screenname") or None)
                except ValueError:
                    return _fault(600, "email")
            elif not have:
                acct = None
            elif acct is None:
                return _fault(800, op)
            elif not secrets.compare_digest(acct["password"].encode(), password.encode()):
                return _fault(606, op)
        if acct is not None:
            return {"status": 200, "result": {"valtoken": acct["valtoken"],
                                              "user": public_user(acct)}}
    elif not canned and have:
        token = args.get("valtoken")
        with st.lock:
            acct = _by_token(st, token)
        if acct is None and token != service.TOKEN:
            return _fault(606, op)
        if acct is not None and op == "getUser":
            return {"status": 200, "result": {"user": public_user(acct)}}
    return service.answer_for(st, op, args, sw)


# HTTP ---------------------------------------------------------------------

def _json_fault(fault):
    try:
        code = int(fault.get("errorCode", "500"))
    except ValueError:
        code = 500
    return {"VO-EXCEPTION": {"ecode": code, "message": fault.get("errorDescription", "")}}


def handle(st, req, sw):
    origin = req.header("Origin")
    allowed = sw["allow_origin"]
    cors = []
    if origin is not None:
        if allowed is None or origin != allowed:
            return 403, [("Content-Type", "text/plain")], b"origin not allowed\n"
        cors = [("Access-Control-Allow-Origin", origin), ("Vary", "Origin")]
    if req.method == "OPTIONS":
        want = req.header("Access-Control-Request-Method")
        if origin is None or want != "POST":
            return 403, [("Content-Type", "text/plain")], b"not a preflight of a POST\n"
        asked = req.header("Access-Control-Request-Headers") or ""
        return 204, cors + [("Access-Control-Allow-Methods", "POST, OPTIONS"),
                            ("Access-Control-Allow-Headers", asked),
                            ("Access-Control-Max-Age", "600")], b""
    if req.method != "POST":
        return 405, [("Allow", "POST, OPTIONS")] + cors, b"service calls are POSTs\n"
    path_op = PATH_RE.search(req.path).group(1)
    info = {"kind": "json", "op": path_op, "origin": origin, "args": {}, "arg_list": [],
            "error": None}
    req.extra["service"] = info
    headers = cors + [("Content-Type", "application/x-javascript;charset=utf-8")]
    try:
        op, arg_list = parse_envelope(req.body)
        if op != path_op:
            raise EnvelopeError("the envelope calls %s, the path %s" % (op, path_op))
    except EnvelopeError as e:
        info["error"] = str(e)
        return 500, headers, json.dumps(_json_fault(
            {"errorCode": "600", "errorDescription": "Invalid argument"})).encode()
    info["arg_list"] = [[n, v] for n, v in arg_list]
    for n, v in arg_list:
        info["args"].setdefault(n, v)
    a = answer(st, op, info["args"], sw)
    status = a.get("status", 200)
    if "raw_body_hex" in a:
        return status, headers, bytes.fromhex(a["raw_body_hex"])
    if "raw_body" in a:
        return status, headers, a["raw_body"].encode("utf-8")
    if a.get("fault"):
        return (status if status >= 400 else 500), headers, json.dumps(
            _json_fault(a["fault"])).encode()
    return status, headers, json.dumps(copy.deepcopy(a.get("result") or {})).encode()
