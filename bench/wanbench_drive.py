"""The drive cases of bench/wanbench and its report: qbfs beside `rclone
mount` (cache modes off and writes) of `rclone serve webdav` of the same
data, both mounted in the client namespace, the servers behind the link.

Every listing and reading side gets a folder of its own per run, so that
each is cold for the side that reads it: in the stand-in's tree for qbfs,
hard links of one template folder in the WebDAV server's folder for rclone.
"""

import os
import statistics
import subprocess
import time

import wanbench_common as wb

MOUNT_WAIT = 60


class DriveCases:
    # set-up ----------------------------------------------------------------
    def drive_data(self, cases):
        """The files every side reads and copies, before the WebDAV server
        starts (it caches what it has listed)."""
        sz = self.sz
        self.templates = os.path.join(self.dir, "templates")
        os.makedirs(self.templates)
        rclone_sides = [s for s in self.a.sides if s != "project"]
        if "ls" in cases:
            for n in sz.entries:
                tpl = self.template("ls%d" % n, n, lambda i: b"e" * wb.ENTRY_SIZE)
                for r in range(self.a.runs):
                    for s in rclone_sides:
                        self.link_tree(tpl, "ls%d_%s_%d" % (n, s, r))
        if "cat" in cases:
            self.cat_tpl = self.template("cat", sz.cat, lambda i: os.urandom(wb.CAT_SIZE))
            for r in range(self.a.runs):
                for s in rclone_sides:
                    self.link_tree(self.cat_tpl, "cat_%s_%d" % (s, r))
        if "cp" in cases:
            self.cp_src = self.template("cp", sz.cp, lambda i: os.urandom(wb.CP_SIZE))
        if "read" in cases or "write" in cases:
            self.big = os.path.join(self.templates, "big.bin")
            with open(self.big, "wb") as f:
                block = os.urandom(wb.MiB)
                for i in range(sz.big):
                    f.write(block[i % 997:] + block[:i % 997])   # no two MiB alike
            if "read" in cases:
                os.link(self.big, os.path.join(self.rdata, "big.bin"))

    def drive_setup(self, cases):
        """The same files in the stand-in's tree (after the backup's fresh
        starts), then the mounts."""
        sz = self.sz
        self.start_over()
        if "project" in self.a.sides:
            for r in range(self.a.runs):
                if "ls" in cases:
                    for n in sz.entries:
                        (folder,) = self.add("0", "ls%d_project_%d" % (n, r), 1)
                        self.add(folder, "f", 0, count=n, size=wb.ENTRY_SIZE)
                if "cat" in cases:
                    (folder,) = self.add("0", "cat_project_%d" % r, 1)
                    ids = self.add(folder, "f", 0, count=sz.cat)
                    for i, fid in enumerate(ids):
                        self.put(fid, os.path.join(self.cat_tpl, "f%03d" % i))
            if "read" in cases:
                (big_id,) = self.add("0", "big.bin", 0)
                self.put(big_id, self.big)
            self.start_qbfs()
        if "rclone" in self.a.sides:
            self.rmnt_off = self.start_rclone_mount("off")
        if "rclone-writes" in self.a.sides:
            self.rmnt_writes = self.start_rclone_mount("writes")

    def template(self, name, n, contents):
        d = os.path.join(self.templates, name)
        os.makedirs(d)
        for i in range(n):
            with open(os.path.join(d, "f%03d" % i), "wb") as f:
                f.write(contents(i))
        return d

    def link_tree(self, tpl, name):
        dst = os.path.join(self.rdata, name)
        os.makedirs(dst)
        for f in os.listdir(tpl):
            os.link(os.path.join(tpl, f), os.path.join(dst, f))

    def add(self, parent, name, ftype, **more):
        import json
        d = dict(dev=wb.DEV, svc=wb.SVC, parent=parent, name=name, type=ftype, **more)
        return json.loads(self.ctl("POST", "/_ctl/tree", d))["ids"]

    def put(self, fid, path):
        with open(path, "rb") as f:
            self.ctl("PUT", "/_ctl/file?key=%s/%s/%s" % (wb.DEV, wb.SVC, fid), f)

    def start_qbfs(self):
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": self.dir,
               "SSL_CERT_FILE": self.ca}
        for name in ("config", "share", "run"):
            os.makedirs(os.path.join(self.dir, "xdg-" + name), mode=0o700)
        env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "xdg-config")
        env["XDG_DATA_HOME"] = os.path.join(self.dir, "xdg-share")
        env["XDG_RUNTIME_DIR"] = os.path.join(self.dir, "xdg-run")
        qdir = os.path.join(self.a.build, "client", "win32", "qbfs")
        for name, value in (("svcurl", self.api), ("svcurlsecure", self.api),
                            ("svcfileurl", self.files_url)):
            subprocess.run([os.path.join(qdir, "qbfsconfig"), "set", name, value], env=env,
                           check=True, stdout=subprocess.DEVNULL)
        self.qmnt = os.path.join(env["XDG_RUNTIME_DIR"], "Quillbox", "drives", "Q")
        p = self.spawn("qbfs", self.pinned([os.path.join(qdir, "qbfs"), "--valtoken", "-",
                                            "--device", wb.DEV, "--service", wb.SVC,
                                            "-l", "Q"]),
                       self.client, env=env, stdin=subprocess.PIPE)
        p.stdin.write((wb.TOKEN + "\n").encode())
        p.stdin.close()
        self.mounts.append(self.qmnt)
        wb.wait_for("qbfs mount", lambda: wb.mounted(self.qmnt), MOUNT_WAIT, p)

    def start_rclone_mount(self, mode):
        mnt = os.path.join(self.dir, "rclone-" + mode)
        os.makedirs(mnt)
        env = dict(os.environ, RCLONE_CONFIG=self.rclone_conf)
        p = self.spawn("rclone-mount-" + mode, self.pinned(
            ["rclone", "mount", ":webdav:", mnt, "--webdav-url", self.webdav_url,
             "--ca-cert", self.ca,
             "--vfs-cache-mode", mode, "--cache-dir", os.path.join(self.dir, "cache-" + mode)]),
            self.client, env=env)
        self.mounts.append(mnt)
        wb.wait_for("rclone mount (%s)" % mode, lambda: wb.mounted(mnt), MOUNT_WAIT, p)
        return mnt

    def mount_of(self, side):
        return {"project": getattr(self, "qmnt", None),
                "rclone": getattr(self, "rmnt_off", None),
                "rclone-writes": getattr(self, "rmnt_writes", None)}[side]

    # what the project stored --------------------------------------------------
    def stored_bytes(self):
        return sum(r["body_len"] for r in self.requests()
                   if r["method"] == "PUT" and "file" in r and r["complete"]
                   and r["status"] in (200, 201))

    def wait_stored(self, side, size, rpath=None, files=None):
        """Until the server holds every byte: for qbfs, complete PUTs of
        `size` bytes in all in the stand-in's record; for rclone, the
        file `rpath` (or the `files` files under it) at full size on the
        WebDAV server's disk."""
        if side == "project":
            wb.wait_for("the upload", lambda: self.stored_bytes() >= size)
            return

        def there():
            if files is None:
                return os.path.exists(rpath) and os.path.getsize(rpath) == size
            try:
                names = os.listdir(rpath)
            except OSError:
                return False
            return len(names) == files and sum(
                os.path.getsize(os.path.join(rpath, n)) for n in names) == size
        wb.wait_for("rclone's upload", there)

    def close_connections(self):
        """Ends every TCP connection of the client namespace to the server
        (the kernel resets them; each side's next request connects anew),
        as idle minutes would: the same for every side."""
        subprocess.run(["ip", "netns", "exec", self.client.name, "ss", "-K", "-t", "dst",
                        wb.SERVER_ADDR], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        time.sleep(0.2)   # the sides' pools see their connections gone

    def measured(self, case, side, files, work):
        """Runs work() (its seconds) for `side`, noting the project's
        requests and the link's counts."""
        if side == "project":
            self.ctl("POST", "/_ctl/clear")
        before = self.link_counts()
        self.note(case, side, work())
        if side == "project":
            self.note_link(case, before)
            self.note_requests(case, files)

    # the cases ------------------------------------------------------------------
    def case_ls(self, r):
        for n in self.sz.entries:
            case = "ls -l %d" % n
            for side in self.order(wb.SIDES, r):
                out = os.path.join(self.dir, "ls.out")
                path = os.path.join(self.mount_of(side), "ls%d_%s_%d" % (n, side, r))

                def work():
                    with open(out, "wb") as f:
                        return self.timed(["ls", "-l", path], stdout=f)
                if self.a.idle:
                    self.close_connections()
                self.measured(case, side, n, work)
                with open(out, "rb") as f:
                    lines = sum(1 for _ in f) - 1          # less the "total" line
                if lines != n:
                    raise wb.Failure("ls -l through %s listed %d entries, not %d"
                                     % (side, lines, n))
            # A round trip and the listing's bytes (the stand-in's replies
            # to the project).
            sent = statistics.median(self.sent.get(case) or [0])
            self.floors[case] = wb.RTT + sent / wb.PAYLOAD_PER_SEC

    def case_cat(self, r):
        n = self.sz.cat
        for side in self.order(wb.SIDES, r):
            folder = os.path.join(self.mount_of(side), "cat_%s_%d" % (side, r))
            out = os.path.join(self.dir, "cat.out")
            names = [os.path.join(folder, "f%03d" % i) for i in range(n)]

            def work():
                with open(out, "wb") as f:
                    return self.timed(["cat"] + names, stdout=f)
            self.measured("cat", side, n, work)
            if os.path.getsize(out) != n * wb.CAT_SIZE:
                raise wb.Failure("cat through %s read %d bytes" % (side, os.path.getsize(out)))
        # The folder's look-up, then a round trip for each file cat opens.
        self.floors["cat"] = (n + 1) * wb.RTT + n * wb.CAT_SIZE / wb.PAYLOAD_PER_SEC

    def case_cp(self, r):
        n = self.sz.cp
        for side in self.order(wb.SIDES, r):
            name = "cp_%s_%d" % (side, r)
            dst = os.path.join(self.mount_of(side), name)

            def work():
                t0 = time.monotonic()
                self.timed(["cp", "-r", self.cp_src, dst])
                self.wait_stored(side, n * wb.CP_SIZE, os.path.join(self.rdata, name), n)
                return time.monotonic() - t0
            self.measured("cp -r", side, n, work)
            if len(os.listdir(dst)) != n:
                raise wb.Failure("cp -r through %s made %d files" % (side, len(os.listdir(dst))))
        # Each close waits for its file's upload: a round trip per file.
        self.floors["cp -r"] = n * wb.RTT + n * wb.CP_SIZE / wb.PAYLOAD_PER_SEC

    def case_read(self, r):
        size = self.sz.big * wb.MiB
        for side in self.order(wb.SIDES, r):
            if not wb.drop_caches() and "no drop" not in self.notes:
                self.notes.append("no drop")
            src = os.path.join(self.mount_of(side), "big.bin")
            self.measured("read", side, 1, lambda: self.timed(
                ["dd", "if=" + src, "of=/dev/null", "bs=1M"]))
        self.floors["read"] = wb.RTT + size / wb.PAYLOAD_PER_SEC

    def case_write(self, r):
        size = self.sz.big * wb.MiB
        for side in self.order(wb.SIDES, r):
            name = "w_%s_%d.bin" % (side, r)
            dst = os.path.join(self.mount_of(side), name)

            def work():
                t0 = time.monotonic()
                self.timed(["dd", "if=" + self.big, "of=" + dst, "bs=1M", "conv=fsync"])
                self.wait_stored(side, size, os.path.join(self.rdata, name))
                return time.monotonic() - t0
            self.measured("write", side, 1, work)
            got = os.stat(dst).st_size
            if got != size:
                raise wb.Failure("write through %s left %d bytes, not %d" % (side, got, size))
            os.unlink(dst)
        self.floors["write"] = wb.RTT + size / wb.PAYLOAD_PER_SEC


ORDER = ("backup", "large", "ls -l", "cat", "cp -r", "read", "write")
# What the project's time is held against, by case: each side (or the
# floor) and the largest ratio that meets that goal.
GOALS = {"backup": [("rclone", 0.8)], "large": [("rclone", 1.0), ("floor", 1.1)],
         "ls -l": [("rclone", 1.0)], "cat": [("rclone", 1.0)], "cp -r": [("rclone", 0.5)],
         "read": [("floor", 1.1)], "write": [("floor", 1.1)]}


def report(b):
    a, sz = b.a, b.sz
    print("WAN benchmark: link of %d ms round trip and %d Mbit/s (%s), medians of %d runs"
          % (wb.RTT * 1000, wb.RATE_MBIT, b.link_kind, a.runs))
    if a.idle:
        print("ls -l after idle: every client connection closed before each side's listing")
    print("backup: %d files of 4-64 KiB in %d folders (%.1f MiB); ls -l: %s entries;"
          % (sz.files, sz.folders, getattr(b, "backup_bytes", 0) / wb.MiB,
             " and ".join("%d" % n for n in sz.entries)))
    if "large" in a.cases:
        print("large: %d files of %d MiB in 2 folders, backed up as the backup's"
              % (sz.large, wb.LARGE_SIZE // wb.MiB))
    print("cat: %d files of %d KiB; cp -r: %d files of %d KiB, timed until stored;"
          " read/write: %d MiB" % (sz.cat, wb.CAT_SIZE // wb.KiB, sz.cp, wb.CP_SIZE // wb.KiB,
                                   sz.big))
    print("rclone: `rclone copy` for the backup, `rclone mount --vfs-cache-mode off`;"
          " rclone wr: `--vfs-cache-mode writes`")
    def rank(case):
        first = [i for i, p in enumerate(ORDER) if case.startswith(p)] or [len(ORDER)]
        size = case.split()[-1]
        return first[0], int(size) if size.isdigit() else 0
    cases = sorted({c for c, _ in b.results}, key=rank)
    head = "%-12s %10s %10s %10s %9s   %s" % ("", "project", "rclone", "rclone wr", "floor",
                                               "project/rclone, /rclone wr, /floor")
    print(head)
    for case in cases:
        med = {}
        cells = []
        for side in wb.SIDES:
            v = b.results.get((case, side))
            if v:
                med[side] = statistics.median(v)
                cells.append("%.2f s" % med[side])
            else:
                cells.append("-")
        floor = b.floors.get(case)
        cells.append("%.2f s" % floor if floor else "-")
        ratios = []
        p = med.get("project")
        for other in ("rclone", "rclone-writes"):
            ratios.append("%.2f" % (p / med[other]) if p and med.get(other) else "-")
        ratios.append("%.2f" % (p / floor) if p and floor else "-")
        goal = ""
        goals = GOALS.get(ORDER[rank(case)[0]], []) if rank(case)[0] < len(ORDER) else []
        for against, most in goals:
            base = floor if against == "floor" else med.get(against)
            if p and base:
                goal += "  goal <= %.1f x %s: %s" % (most, against,
                                                    "met" if p / base <= most else "NOT met")
        print("%-12s %10s %10s %10s %9s   %s%s" % (case, cells[0], cells[1], cells[2], cells[3],
                                                   ", ".join(ratios), goal))
    if b.counts:
        print("the project's requests (medians; per file in brackets):")
    for case in cases:
        c = b.counts.get(case)
        if not c:
            continue
        per = b.per.get(case) or 1
        kinds = sorted({k for x in c for k in x})
        total = statistics.median(sum(x.values()) - sum(v for k, v in x.items()
                                                         if k.endswith(" failed")) for x in c)
        parts = ["%s %g" % (k, statistics.median(x.get(k, 0) for x in c)) for k in kinds]
        print("  %-12s %6g (%.2f): %s" % (case, total, total / per, ", ".join(parts)))
    if b.linkstats:
        print("the link while the project worked (medians): packets, MB, drops")
        for case in cases:
            s = b.linkstats.get(case)
            if s:
                print("  %-12s %8d %9.1f %6d" % (
                    case, statistics.median(x[0] for x in s),
                    statistics.median(x[1] for x in s) / 1e6,
                    statistics.median(x[2] for x in s)))
    if b.relay_lines:
        print("the relay, all along (a>b from the client; late: against when a packet was due):")
        for ln in b.relay_lines:
            print("  " + ln)
    for n in sorted(set(b.notes)):
        print("note:", "page cache NOT dropped before reads (no permission)"
              if n == "no drop" else n)
