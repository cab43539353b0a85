"""File transfer of the stand-in: GET, HEAD and PUT under ".../files/".

The path after "/files/" is [TOKEN/]DEVICE/SERVICE/FILE[/RESOURCE]; files are
kept on disk (store.py) under the key "DEVICE/SERVICE/FILE[/RESOURCE]" and
sent from there, a range without copying the file.  The token
travels either as the cookie "valtoken=..." or as the first path segment.
GET takes "Range: bytes=a-b", "bytes=a-" and "bytes=-n" (206, 416 past the
end); PUT with "Range: bytes=N-" writes at N (the gap zero-filled), without
Range it replaces the file.  A PUT's body arrives in a file of the store
(req.body_file) before the handler runs.
"""

import re

RESOURCES = {"primary", "tn", "pv", "hd", "st", "ts"}
FILES_RE = re.compile(r"^.*?/files/(.+)$")
RANGE_RE = re.compile(r"^bytes\s*=\s*(\d*)\s*-\s*(\d*)$", re.I)


def matches(path):
    return FILES_RE.match(path) is not None


def parse_path(path):
    """(token or None, key) or None when the path names no file."""
    segs = FILES_RE.match(path).group(1).split("/")
    if any(not s for s in segs):
        return None
    token = None
    if len(segs) == 5 or (len(segs) == 4 and segs[3] not in RESOURCES):
        token, segs = segs[0], segs[1:]
    if len(segs) == 4 and segs[3] not in RESOURCES:
        return None
    if len(segs) not in (3, 4):
        return None
    return token, "/".join(segs)


def cookie_token(req):
    for value in req.header_all("Cookie"):
        for part in value.split(";"):
            name, eq, v = part.strip().partition("=")
            if eq and name == "valtoken":
                return v
    return None


def parse_range(text, size):
    """(first, last) inclusive, "unsatisfiable", or None (ignore the header)."""
    m = RANGE_RE.match(text.strip())
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):                      # suffix: the last n bytes
        n = int(m.group(2))
        if n == 0:
            return "unsatisfiable"
        return max(0, size - n), size - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else size - 1
    if m.group(2) and last < first:
        return None
    if first >= size:
        return "unsatisfiable"
    return first, min(last, size - 1)


def handle(st, req, sw):
    parsed = parse_path(req.path)
    if parsed is None:
        return 404, [], b"no such file path\n"
    path_token, key = parsed
    ctoken = cookie_token(req)
    info = {"key": key, "path_token": path_token, "cookie_token": ctoken,
            "range": req.header("Range")}
    req.extra["file"] = info
    want = sw["file_token"]
    if want is not None and want not in (path_token, ctoken):
        return 401, [], b"bad or missing token\n"
    if req.method in ("GET", "HEAD"):
        return _get(st, req, sw, key)
    if req.method == "PUT":
        return _put(st, req, sw, key)
    if req.method == "DELETE":
        found = st.store.delete(key)
        return (200, [], b"") if found else (404, [], b"no such file\n")
    return 405, [("Allow", "GET, HEAD, PUT, DELETE")], b"method not allowed\n"


def _get(st, req, sw, key):
    body = st.store.open(key)
    if body is None:
        return 404, [("Content-Type", "text/plain")], b"no such file\n"
    size = len(body)
    headers = [("Content-Type", "application/octet-stream"),
               ("Accept-Ranges", "bytes")]
    rng = req.header("Range")
    if rng is None or sw["ignore_range"]:
        return 200, headers, body
    r = parse_range(rng, size)
    if r is None:
        return 200, headers, body
    if r == "unsatisfiable":
        body.close()
        return 416, [("Content-Range", "bytes */%d" % size)], b""
    first, last = r
    headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
    body.narrow(first, last + 1 - first)
    return 206, headers, body


def _put(st, req, sw, key):
    rng = req.header("Range")
    offset = None
    if rng is not None:
        m = RANGE_RE.match(rng.strip())
        if not m or not m.group(1):
            return 400, [], b"PUT Range must be bytes=N- or bytes=N-M\n"
        offset = int(m.group(1))
        if offset > sw["max_body"]:
            return 413, [], b"offset too large\n"
    if offset is None:
        created, size = st.store.replace(key, req.body_file)
    else:
        created, size = st.store.write_at(key, offset, req.body_file)
    req.extra["file"]["size_after"] = size
    return (201 if created else 200), [("Content-Type", "text/plain")], b""
