#!/usr/bin/python3
"""Scripted peer on a raw socket, for replies that no sane server sends.

Listens on 127.0.0.1 port 0, prints "PORT <n>" and "READY" on stdout, and
plays a byte script on each accepted connection: connection n (from 0) plays
script entry n, the last entry repeating.  A script is a JSON list of
connection scripts, each a list of steps:
  {"recv": "request"}   read one HTTP request: head, then a Content-Length or
                        chunked body (Expect: 100-continue is NOT answered;
                        send the interim reply in the script)
  {"recv": "head"}      read through the blank line ending a head
  {"recv": N}           read N bytes (fewer when the client closes)
  {"send": "text"}      send the text, each code point 0-255 as one byte
  {"send_hex": "..."}   send bytes given in hexadecimal
  {"sleep_ms": N}       wait
  {"shutdown_write": true}  half-close (FIN) and go on
  {"close": true}       close the connection (the script ends)
  {"rst": true}         close with a reset (SO_LINGER 0)
  {"wait_close": true}  read until the client closes
At the end of its script a connection is closed.  With --log FILE, "CONN n"
and "RECV n <bytes, %XX-escaped>" lines are appended as data arrives, and
"CLOSE n" once connection n is closed (after a reset too).
Exits when its standard input closes, on SIGTERM or SIGINT.
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, line):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="latin-1") as f:
            f.write(line + "\n")


def esc(data):
    return "".join(chr(b) if 0x20 < b < 0x7F and b != 0x25 else "%%%02X" % b for b in data)


class Peer:
    def __init__(self, sock, n, log):
        self.sock = sock
        self.n = n
        self.log = log
        self.buf = b""

    def _more(self):
        data = self.sock.recv(65536)
        if data:
            self.log.write("RECV %d %s" % (self.n, esc(data)))
        self.buf += data
        return bool(data)

    def take_until(self, marker):
        while marker not in self.buf:
            if not self._more():
                out, self.buf = self.buf, b""
                return out
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def take(self, n):
        while len(self.buf) < n:
            if not self._more():
                break
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_request(self):
        head = self.take_until(b"\r\n\r\n")
        lower = head.lower()
        if b"transfer-encoding: chunked" in lower:
            while True:
                line = self.take_until(b"\r\n")
                if not line:
                    return
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.take_until(b"\r\n") not in (b"\r\n", b""):
                        pass
                    return
                self.take(size + 2)
        for line in lower.split(b"\r\n"):
            if line.startswith(b"content-length:"):
                self.take(int(line.split(b":", 1)[1].strip() or b"0"))

    def play(self, steps):
        for step in steps:
            if "recv" in step:
                r = step["recv"]
                if r == "request":
                    self.recv_request()
                elif r == "head":
                    self.take_until(b"\r\n\r\n")
                else:
                    self.take(int(r))
            elif "send" in step:
                self.sock.sendall(step["send"].encode("latin-1"))
            elif "send_hex" in step:
                self.sock.sendall(bytes.fromhex(step["send_hex"]))
            elif "sleep_ms" in step:
                threading.Event().wait(step["sleep_ms"] / 1000.0)
            elif step.get("shutdown_write"):
                self.sock.shutdown(socket.SHUT_WR)
            elif step.get("close"):
                return
            elif step.get("rst"):
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
                return
            elif step.get("wait_close"):
                while self._more():
                    pass
            else:
                raise ValueError("unknown step %r" % step)


def serve(listener, scripts, log):
    n = 0
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        script = scripts[min(n, len(scripts) - 1)]
        log.write("CONN %d" % n)
        threading.Thread(target=run, args=(sock, n, script, log), daemon=True).start()
        n += 1


def run(sock, n, script, log):
    sock.settimeout(30)
    try:
        Peer(sock, n, log).play(script)
    except (OSError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass
        log.write("CLOSE %d" % n)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--script", required=True, help="the JSON script (or @FILE)")
    ap.add_argument("--log", help="append what arrives to this file")
    args = ap.parse_args(argv)
    text = args.script
    if text.startswith("@"):
        with open(text[1:]) as f:
            text = f.read()
    scripts = json.loads(text)
    if not isinstance(scripts, list) or not scripts or \
            not all(isinstance(s, list) for s in scripts):
        ap.error("the script is a non-empty list of step lists")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=serve, args=(listener, scripts, Log(args.log)),
                     daemon=True).start()
    sys.stdout.write("PORT %d\nREADY\n" % listener.getsockname()[1])
    sys.stdout.flush()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        done.set()
    threading.Thread(target=watch_stdin, daemon=True).start()
    while not done.wait(0.05):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
