#!/usr/bin/python3
"""Stand-in of the cloud service for the client's tests.

Serves on 127.0.0.1 (or the address --bind names), plain HTTP/1.1 and (with --cert/--key) TLS:
  GET/HEAD/PUT  .../files/[TOKEN/]DEVICE/SERVICE/FILE[/RESOURCE]  file transfer
                (contents kept on disk in a private folder, store.py)
  POST          .../api                   SOAP 1.1 service calls
  POST, OPTIONS .../api/json/METHOD       the application's pages' calls (pagecalls.py)
  POST          ...path holding /pktm/... binary service calls (op = last segment)
  GET  /json/NAME, POST /json/NAME        JSON replies, form echo
  *    /_ctl/...                          control (JSON), never recorded

Start-up prints "PORT <n>", then "TLSPORT <n>" when TLS is on, then "READY",
one line each, on stdout (and into --port-file when given).  Exits when its
standard input closes (unless --no-stdin), on SIGTERM or SIGINT.

Every request other than control is recorded as received (request line,
header lines in order as sent, body, chunk sizes, connection id); switches
and one-shot rules inject faults.  See control.py for the control API.
"""

import argparse
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import control  # noqa: E402
import files  # noqa: E402
import pagecalls  # noqa: E402
import service  # noqa: E402
from state import State, Request, BadRequest  # noqa: E402
from wire import Conn  # noqa: E402


class Handler(socketserver.BaseRequestHandler):
    """One connection: reads requests until the peer or a switch closes it."""

    def handle(self):
        st = self.server.state
        sock = self.request
        tls = self.server.tls_ctx is not None
        # As HTTP servers commonly do: a reply that follows an interim one
        # ("100 Continue") leaves at once, not when the client's delayed
        # acknowledgement of the interim reply arrives (Nagle's rule).
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        with st.lock:
            rcvbuf = st.switches["rcvbuf"]
            hold = tls and st.switches["handshake_hold"]
            drop = tls and st.switches["handshake_drop"] > 0
            if drop:
                st.switches["handshake_drop"] -= 1
            seen = st.releases
        if rcvbuf > 0:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            except OSError:
                pass
        if drop:    # the server closes the socket once this returns
            st.count_accept()
            st.note_tls_error("closed before its handshake (handshake_drop)")
            return
        if hold and not st.hold(seen):
            return
        if tls:
            try:
                sock.settimeout(10)
                sock = self.server.tls_ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                st.count_accept()
                st.note_tls_error(str(e))
                return
        sock.settimeout(st.idle_timeout)
        conn = Conn(st, sock, tls)
        try:
            while not conn.closed and not st.stopping.is_set():
                try:
                    req = conn.read_request()
                except BadRequest as e:
                    conn.send_simple(e.status, str(e), close=True)
                    break
                if req is None:
                    break
                dispatch(st, conn, req)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.finish()


def dispatch(st, conn, req):
    if req.path.startswith("/_ctl/"):
        req.ctl = True
        conn.had_ctl = True
        control.handle(st, conn, req)
        return
    sw = st.switches_for(req)
    conn.assign_id()
    req.conn = conn.id
    # The body is read before any handler runs, a file's straight to disk;
    # Expect: 100-continue is answered (or refused) inside read_body.
    to_disk = files.matches(req.path) and req.method == "PUT"
    body = b""
    try:
        if not conn.read_body(req, sw, st.store if to_disk else None):
            return
        try:
            status, headers, body = route(st, req, sw)
        except Exception:       # a fault of the stand-in itself: show it
            traceback.print_exc()
            status, headers, body = 500, [], b"stand-in error\n"
            req.extra["standin_error"] = traceback.format_exc()
        conn.respond(req, sw, status, headers, body)
    finally:
        if req.body_file is not None:
            req.body_file.discard()      # unless the store took it
        if hasattr(body, "close"):
            body.close()


def route(st, req, sw):
    if sw["status"]:
        status, headers, body = sw["status"], [], sw["status_body"].encode("latin-1")
    elif files.matches(req.path):
        status, headers, body = files.handle(st, req, sw)
    elif pagecalls.matches(req.path):
        status, headers, body = pagecalls.handle(st, req, sw)
    elif service.matches(req.path):
        status, headers, body = service.handle(st, req, sw)
    elif req.path.startswith("/json/") or service.has_json(st, req.path):
        status, headers, body = service.handle_json(st, req)
    else:
        status, headers, body = 404, [("Content-Type", "text/plain")], b"no such endpoint\n"
    return status, headers, body


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, state, tls_ctx):
        self.state = state
        self.tls_ctx = tls_ctx
        super().__init__((state.host, 0), Handler)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cert", help="server certificate (PEM) for the TLS port")
    ap.add_argument("--key", help="its private key (PEM)")
    ap.add_argument("--bind", default="127.0.0.1", metavar="ADDR",
                    help="the IPv4 address to listen on (default 127.0.0.1)")
    ap.add_argument("--port-file", help="also write the start-up lines here")
    ap.add_argument("--no-stdin", action="store_true",
                    help="do not exit when standard input closes")
    ap.add_argument("--set", action="append", default=[], metavar="JSON",
                    help="initial switches, a JSON object (repeatable)")
    ap.add_argument("--store", metavar="DIR",
                    help="make the private folder of file contents here (default TMPDIR)")
    ap.add_argument("--allow-origin", metavar="ORIGIN",
                    help="the browser origin whose pages may call .../json/METHOD")
    ap.add_argument("--demo", action="store_true",
                    help="an account %s (password %s) with a few sample files"
                    % (pagecalls.DEMO_EMAIL, pagecalls.DEMO_PASSWORD))
    args = ap.parse_args(argv)

    st = State(args.store)
    st.host = args.bind
    if args.demo:
        st.demo = True
        st.reset()
    if args.allow_origin:
        st.set_switches({"allow_origin": args.allow_origin})
    for s in args.set:
        st.set_switches(control.parse_json(s.encode()))
    servers = [Server(st, None)]
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        servers.append(Server(st, ctx))
    st.ports = [s.server_address[1] for s in servers]

    # The signal handlers only write to a pipe the main thread reads: a
    # handler runs in the main thread between any two of its steps, so one
    # that took a lock (Event.set) could wait forever for a lock the step it
    # interrupted holds.  They are in place before READY, so a signal sent
    # once READY is seen always ends the stand-in the clean way.
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)

    def wake(*_):
        try:
            os.write(wake_w, b"x")
        except BlockingIOError:     # the pipe is full: a wake-up is pending
            pass
    signal.signal(signal.SIGTERM, wake)
    signal.signal(signal.SIGINT, wake)

    lines = ["PORT %d" % st.ports[0]]
    if len(servers) > 1:
        lines.append("TLSPORT %d" % st.ports[1])
    lines.append("READY")
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(tmp, args.port_file)
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()

    if not args.no_stdin:
        def watch_stdin():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            wake()
        threading.Thread(target=watch_stdin, daemon=True).start()
    os.read(wake_r, 1)      # a signal between reads is retried, not lost
    st.stopping.set()
    st.store.remove()
    sys.stdout.flush()
    # Handler threads may sit in blocking reads of idle keep-alive
    # connections and the accept loops in their polls; leaving at once closes
    # every socket, and the tests need not wait for the loops to notice.
    os._exit(0)


if __name__ == "__main__":
    main()
