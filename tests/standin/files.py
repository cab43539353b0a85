"""File transfer of the stand-in: GET, HEAD and PUT under ".../files/".

The path after "/files/" is [TOKEN/]DEVICE/SERVICE/FILE[/RESOURCE]; files are
kept in memory under the key "DEVICE/SERVICE/FILE[/RESOURCE]".  The token
travels either as the cookie "valtoken=..." or as the first path segment.
GET takes "Range: bytes=a-b", "bytes=a-" and "bytes=-n" (206, 416 past the
end); PUT with "Range: bytes=N-" writes at N (the gap zero-filled), without
Range it replaces the file.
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
        return _put(st, req, key)
    if req.method == "DELETE":
        with st.lock:
            found = st.files.pop(key, None) is not None
        return (200, [], b"") if found else (404, [], b"no such file\n")
    return 405, [("Allow", "GET, HEAD, PUT, DELETE")], b"method not allowed\n"


def _get(st, req, sw, key):
    with st.lock:
        data = st.files.get(key)
        data = bytes(data) if data is not None else None
    if data is None:
        return 404, [("Content-Type", "text/plain")], b"no such file\n"
    size = len(data)
    headers = [("Content-Type", "application/octet-stream"),
               ("Accept-Ranges", "bytes")]
    rng = req.header("Range")
    if rng is None or sw["ignore_range"]:
        return 200, headers, data
    r = parse_range(rng, size)
    if r is None:
        return 200, headers, data
    if r == "unsatisfiable":
        return 416, [("Content-Range", "bytes */%d" % size)], b""
    first, last = r
    headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
    return 206, headers, data[first:last + 1]


def _put(st, req, key):
    rng = req.header("Range")
    offset = None
    if rng is not None:
        m = RANGE_RE.match(rng.strip())
        if not m or not m.group(1):
            return 400, [], b"PUT Range must be bytes=N- or bytes=N-M\n"
        offset = int(m.group(1))
        if offset > (64 << 20):
            return 413, [], b"offset too large\n"
    with st.lock:
        created = key not in st.files
        if offset is None:
            st.files[key] = bytearray(req.body)
        else:
            buf = st.files.setdefault(key, bytearray())
            if len(buf) < offset:
                buf += bytes(offset - len(buf))
            buf[offset:offset + len(req.body)] = req.body
        size = len(st.files[key])
    req.extra["file"]["size_after"] = size
    return (201 if created else 200), [("Content-Type", "text/plain")], b""
