"""File contents of the stand-in, kept on disk in a private folder.

Every stored file is one plain file in a folder made (mode 0700) at start-up
under TMPDIR, or under --store, and removed when the process ends; the store
maps a key "DEV/SVC/FILE[/RES]" to the file's name there.  Nothing is held in
memory but the names, so files of any size can be served and received:

  - a GET opens the file (FileBody) and streams it with sendfile, a range
    being an offset and a count, never a copy;
  - a request body is written to a new file of the folder as it arrives
    (DiskBody); a replacing PUT then renames it over the old name, so that a
    reader that opened the old file keeps reading whole, consistent
    contents, and a body that breaks off changes nothing;
  - a PUT at an offset copies its finished body into the file in place
    (copy_file_range), the gap before it reading as zeros.

Store.lock guards the names only and is never held during a transfer; it
may be taken under State.lock (the tree operations), never the other way.
"""

import errno
import os
import shutil
import tempfile
import threading

COPY_BLOCK = 1 << 20
BODY_KEEP = 1 << 20   # request body bytes kept for the record, per request


class Store:
    def __init__(self, parent=None):
        self.dir = tempfile.mkdtemp(prefix="standin-files-", dir=parent)
        self.lock = threading.Lock()
        self.names = {}       # key -> file name in self.dir
        self.next = 0

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _name_for(self, key):
        """The key's file name, a new one for a new key (under self.lock)."""
        name = self.names.get(key)
        if name is None:
            self.next += 1
            name = "f%d" % self.next
            self.names[key] = name
        return name

    def keys(self):
        with self.lock:
            return list(self.names)

    def size(self, key):
        """The file's length, or None when there is no such file."""
        with self.lock:
            name = self.names.get(key)
            if name is None:
                return None
            return os.stat(self._path(name)).st_size

    def open(self, key):
        """A FileBody of the whole file (the caller closes it), or None."""
        with self.lock:
            name = self.names.get(key)
            if name is None:
                return None
            f = open(self._path(name), "rb", buffering=0)
        return FileBody(f, 0, os.fstat(f.fileno()).st_size)

    def new_body(self):
        """A DiskBody for a request body arriving."""
        try:
            fd, path = tempfile.mkstemp(prefix="in-", dir=self.dir)
        except OSError as e:
            raise StoreError(str(e))
        return DiskBody(fd, path)

    def replace(self, key, body):
        """Makes the finished `body` the file `key`; (created, size)."""
        size = os.stat(body.path).st_size
        with self.lock:
            created = key not in self.names
            os.replace(body.path, self._path(self._name_for(key)))
        body.path = None
        return created, size

    def put_bytes(self, key, data):
        body = self.new_body()
        try:
            body.write(data)
            body.finish()
            return self.replace(key, body)
        finally:
            body.discard()

    def write_at(self, key, offset, body):
        """Copies the finished `body` into the file `key` at `offset` (the
        file is made when missing); (created, size after)."""
        with self.lock:
            created = key not in self.names
            dst = os.open(self._path(self._name_for(key)), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            src = os.open(body.path, os.O_RDONLY)
            try:
                n = os.fstat(src).st_size
                if os.fstat(dst).st_size < offset:
                    os.ftruncate(dst, offset)
                copy_range(src, dst, offset, n)
            finally:
                os.close(src)
            return created, os.fstat(dst).st_size
        finally:
            os.close(dst)

    def truncate(self, key, size):
        """Cuts or zero-extends the file, when there is one."""
        with self.lock:
            name = self.names.get(key)
            if name is not None:
                os.truncate(self._path(name), size)

    def delete(self, key):
        """True when the file was there."""
        with self.lock:
            name = self.names.pop(key, None)
        if name is None:
            return False
        os.unlink(self._path(name))
        return True

    def clear(self):
        with self.lock:
            names, self.names = list(self.names.values()), {}
        for name in names:
            os.unlink(self._path(name))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def copy_range(src, dst, offset, n):
    """Copies n bytes from the start of src to dst at offset."""
    done = 0
    while done < n:
        try:
            k = os.copy_file_range(src, dst, n - done, done, offset + done)
        except OSError as e:
            if e.errno not in (errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
                raise
            k = 0
        if k == 0:            # not supported here: plain reads and writes
            data = os.pread(src, min(COPY_BLOCK, n - done), done)
            if not data:
                raise OSError(errno.EIO, "body file shrank")
            k = os.pwrite(dst, data, offset + done)
        done += k


class StoreError(Exception):
    """The folder could not take a body (the disk is full, say)."""


class FileBody:
    """`length` bytes of an open file from `offset`: a reply body sent with
    sendfile.  Owns the file; close() it."""

    def __init__(self, f, offset, length):
        self.f = f
        self.offset = offset
        self.length = length

    def __len__(self):
        return self.length

    def narrow(self, first, count):
        """Keeps bytes [first, first + count) of the body."""
        self.offset += first
        self.length = count

    def read(self, first, count):
        """Bytes [first, first + count) of the body (fewer at the end)."""
        count = max(0, min(count, self.length - first))
        return os.pread(self.f.fileno(), count, self.offset + first)

    def close(self):
        self.f.close()


class MemBody:
    """A request body read into memory (service calls, control)."""

    def __init__(self):
        self.head = bytearray()
        self.length = 0

    def write(self, data):
        self.head += data
        self.length += len(data)

    def finish(self):
        pass

    def discard(self):
        pass


class DiskBody:
    """A request body being written to a file of the store; keeps its first
    BODY_KEEP bytes for the record.  discard() removes the file unless the
    store took it."""

    def __init__(self, fd, path):
        self.fd = fd
        self.path = path
        self.length = 0
        self.head = bytearray()

    def write(self, data):
        if len(self.head) < BODY_KEEP:
            self.head += data[:BODY_KEEP - len(self.head)]
        view = memoryview(data)
        try:
            while view:
                k = os.write(self.fd, view)
                view = view[k:]
        except OSError as e:
            raise StoreError(str(e))
        self.length += len(data)

    def finish(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def discard(self):
        self.finish()
        if self.path is not None:
            try:
                os.unlink(self.path)
            except OSError:
                pass
            self.path = None
