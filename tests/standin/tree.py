"""In-memory file trees of the stand-in's file operations: getFile (by id or
by name), listFiles, createFile, moveFile, removeFile and updateFile.

One tree per (deviceid, serviceid), made on first use; the root folder has
the id "0".  File ids are decimal texts from 100 upward, unique across all
trees.  A file record's "size" is the length of the transferred contents
("DEV/SVC/FILEID" of the file store) when there are any, else the size set
by updateFile; "thumbnail", "preview" and "stream" name the renditions
stored for it ("DEV/SVC/FILEID/tn", "pv", "st").  Faults follow the
service's codes: 804 no such file, 808 the name exists, 809 no file of that
name, 812 name too long, 814 folder not empty, 817 no space, 822 invalid
name, 600 a bad argument.

Every function runs under State.lock (taken by the caller).
"""

import time

# A record names each rendition stored for its file.
RENDITIONS = (("tn", "thumbnail"), ("pv", "preview"), ("st", "stream"))
OPS = {"getFile", "listFiles", "createFile", "moveFile", "removeFile", "updateFile"}
MAX_NAME = 255
PAGE_MAX = 500


class Fault(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def _now():
    return str(int(time.time() * 1000))


class Tree(dict):
    """One file tree: file id -> record, and the children of each folder by
    name, so that lookups and listings of large folders stay cheap.  Records
    change their "parentid" or "filename" only through unlink and put."""

    def __init__(self):
        super().__init__()
        self.kids = {}        # parent id -> {file name: file id}
        self.listed = {}      # parent id -> its children in id order, until
                              # the folder changes (listings come in pages)

    def put(self, rec):
        self[rec["fileid"]] = rec
        self.kids.setdefault(rec["parentid"], {})[rec["filename"]] = rec["fileid"]
        self.listed.pop(rec["parentid"], None)

    def unlink(self, rec):
        self.kids.get(rec["parentid"], {}).pop(rec["filename"], None)
        self.listed.pop(rec["parentid"], None)

    def child(self, parent, name):
        fid = self.kids.get(parent, {}).get(name)
        return self[fid] if fid is not None else None

    def children(self, parent):
        """The folder's children in id order (a list shared with later
        calls: not to be changed)."""
        kids = self.listed.get(parent)
        if kids is None:
            kids = [self[f] for f in self.kids.get(parent, {}).values() if f != "0"]
            kids.sort(key=lambda r: int(r["fileid"]))
            self.listed[parent] = kids
        return kids


class Trees:
    def __init__(self):
        self.trees = {}
        self.next_id = 100
        self.space = 1 << 30   # largest size updateFile accepts
        self.omit_count = False  # listFiles replies without "count"

    def tree(self, dev, svc):
        key = (dev or "", svc or "")
        t = self.trees.get(key)
        if t is None:
            t = Tree()
            t.put({"fileid": "0", "parentid": "", "filename": "", "type": "1",
                   "size": "0", "ctime": "0", "mtime": "0", "extra": {}})
            self.trees[key] = t
        return t

    def add(self, dev, svc, parent, name, ftype, extra=None, checked=True):
        t = self.tree(dev, svc)
        if parent not in t or t[parent]["type"] == "0":
            raise Fault(804, "no such folder")
        if checked:
            check_name(name)
        if t.child(parent, name) is not None:
            raise Fault(808, "file exists")
        fid = str(self.next_id)
        self.next_id += 1
        now = _now()
        rec = {"fileid": fid, "parentid": parent, "filename": name, "type": str(ftype),
               "size": "0", "ctime": now, "mtime": now, "extra": dict(extra or {})}
        t.put(rec)
        return rec


def check_name(name):
    if len(name.encode("utf-8")) > MAX_NAME:
        raise Fault(812, "name too long")
    if name in ("", ".", "..") or "/" in name or any(ord(c) < 0x20 for c in name):
        raise Fault(822, "invalid name")


def public(st, dev, svc, rec):
    out = {k: v for k, v in rec.items() if k != "extra"}
    out.update(rec["extra"])
    key = "%s/%s/%s" % (dev, svc, rec["fileid"])
    size = st.store.size(key)
    if size is not None:
        out["size"] = str(size)
    for res, field in RENDITIONS:
        if st.store.size(key + "/" + res) is not None:
            out.setdefault(field, "%s/%s" % (rec["fileid"], res))
    out["name"] = rec["filename"]
    out["deviceid"], out["serviceid"] = dev, svc
    return out


def _int(args, name, default=None):
    v = args.get(name)
    if v is None or v == "":
        if default is not None:
            return default
        raise Fault(600, "missing %s" % name)
    try:
        return int(v)
    except ValueError:
        raise Fault(600, "%s is no number" % name)


def call(st, op, args):
    """(status, result, fault) of one tree operation."""
    trees = st.trees
    dev, svc = args.get("deviceid", ""), args.get("serviceid", "")
    try:
        t = trees.tree(dev, svc)
        if op == "getFile":
            if "fileid" in args:
                rec = t.get(args["fileid"])
                if rec is None:
                    raise Fault(804, "no such file")
                return 200, {"file": public(st, dev, svc, rec)}, None
            rec = t.child(args.get("parentid") or "0", args.get("filename"))
            if rec is not None:
                return 200, {"file": public(st, dev, svc, rec)}, None
            raise Fault(809, "no file of that name")
        if op == "listFiles":
            parent = args.get("parentid") or "0"
            if parent not in t:
                raise Fault(804, "no such folder")
            most = min(max(_int(args, "maxcount", 50), 1), PAGE_MAX)
            # "pageoffset" counts pages of "maxcount" entries, "offset" entries.
            if "pageoffset" in args:
                offset = _int(args, "pageoffset") * most
            else:
                offset = _int(args, "offset", 0)
            kids = t.children(parent)
            page = kids[offset:offset + most]
            left = max(0, len(kids) - offset - len(page))
            result = {"files": {"file": [public(st, dev, svc, r) for r in page]}}
            if not trees.omit_count:
                result["count"] = str(left)
            return 200, result, None
        if op == "createFile":
            extra = {k: v for k, v in args.items() if isinstance(v, str) and k not in (
                "valtoken", "deviceid", "serviceid", "parentid", "filename", "type", "fileid")}
            parent = args.get("parentid") or "0"
            rec = trees.add(dev, svc, parent, args.get("filename", ""), _int(args, "type", 0))
            for k in ("ctime", "mtime"):
                if k in extra:
                    rec[k] = str(_int(args, k))
                    del extra[k]
            rec["extra"] = extra
            return 200, {"file": public(st, dev, svc, rec)}, None
        if op == "moveFile":
            rec = t.get(args.get("fileid"))
            if rec is None or rec["fileid"] == "0":
                raise Fault(804, "no such file")
            parent = args.get("parentid") or "0"
            if parent == "0":
                parent = rec["parentid"]
            if parent not in t or t[parent]["type"] == "0":
                raise Fault(804, "no such folder")
            name = args.get("filename", "")
            check_name(name)
            other = t.child(parent, name)
            if other is not None and other is not rec:
                raise Fault(808, "file exists")
            t.unlink(rec)
            rec["parentid"], rec["filename"] = parent, name
            t.put(rec)
            return 200, {"file": public(st, dev, svc, rec)}, None
        if op == "removeFile":
            fid = args.get("fileid")
            if fid not in t or fid == "0":
                raise Fault(804, "no such file")
            if t.children(fid) and args.get("recurse") != "1":
                raise Fault(814, "folder not empty")
            t.unlink(t[fid])
            todo = [fid]
            while todo:
                f = todo.pop()
                todo.extend(t.kids.pop(f, {}).values())
                t.listed.pop(f, None)
                t.pop(f, None)
                st.store.delete("%s/%s/%s" % (dev, svc, f))
            return 200, {}, None
        if op == "updateFile":
            rec = t.get(args.get("fileid"))
            if rec is None:
                raise Fault(804, "no such file")
            fields = [k for k in ("mtime", "fsize", "ctime") if k in args]
            if len(fields) != 1:
                raise Fault(600, "exactly one of mtime, fsize, ctime")
            v = _int(args, fields[0])
            if fields[0] == "fsize":
                if v < 0 or v > trees.space:
                    raise Fault(817, "no space")
                rec["size"] = str(v)
                key = "%s/%s/%s" % (dev, svc, rec["fileid"])
                # The stored bytes follow the size (zero-filled when it
                # grows), so that a file reads as long as its record says.
                if v > 0 and st.store.size(key) is None:
                    st.store.put_bytes(key, b"")
                st.store.truncate(key, v)
            else:
                rec[fields[0]] = str(v)
            return 200, {}, None
    except Fault as f:
        return 500, None, {"errorCode": str(f.code), "errorDescription": str(f),
                           "errorContext": op}
    raise AssertionError(op)


def control(st, method, d, q):
    """POST {"dev", "svc", "parent", "name", "type", "count", "extra",
    "unchecked"}: adds one entry, or `count` entries named name + "%03d";
    answers their ids.  "unchecked": true takes a name the service would
    refuse ("", "..", "a/b", control characters), as a broken or hostile
    service might list it.  POST {"omit_count": bool}: listFiles replies
    leave out "count".  GET ?dev=&svc=: the tree's records."""
    trees = st.trees
    if method == "GET":
        t = trees.tree(q.get("dev", "dev1"), q.get("svc", "svc1"))
        return {"files": [dict(r) for r in t.values()]}
    if not isinstance(d, dict):
        raise ValueError("a tree entry is a JSON object")
    if "space" in d:
        trees.space = int(d["space"])
        return {"ok": True}
    if "omit_count" in d:
        trees.omit_count = bool(d["omit_count"])
        return {"ok": True}
    dev, svc = d.get("dev", "dev1"), d.get("svc", "svc1")
    count = int(d.get("count", 0))
    names = [d["name"]] if not count else ["%s%03d" % (d["name"], i) for i in range(count)]
    ids = []
    for n in names:
        try:
            rec = trees.add(dev, svc, str(d.get("parent", "0")), n, int(d.get("type", 0)),
                            d.get("extra"), not d.get("unchecked", False))
        except Fault as f:
            raise ValueError("tree: %s" % f)
        if "size" in d:
            rec["size"] = str(int(d["size"]))
        ids.append(rec["fileid"])
    return {"ids": ids}
