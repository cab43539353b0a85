"""What bench/wanbench and its drive cases (wanbench_drive.py) share: the
link's figures, the names and sizes of the data, and small helpers. The
loopback benchmarks (bench/drivebench, bench/importbench) take from here how
the stand-in starts with TLS and the test authority their clients trust."""

import ctypes
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
STANDIN = os.path.join(SOURCE, "tests", "standin", "standin.py")
MAKE_TEST_CA = os.path.join(SOURCE, "tests", "standin", "make-test-ca")
DEV, SVC = "dev1", "svc1"
TOKEN = "bench-token-0123456789"
KiB, MiB = 1 << 10, 1 << 20

DELAY_MS = 25                        # each way
RTT = 2 * DELAY_MS / 1000.0
RATE_MBIT = 100
BYTES_PER_SEC = RATE_MBIT * 1e6 / 8
QUEUE_BYTES = int(BYTES_PER_SEC * RTT)   # one bandwidth-delay product
MTU = 1500
# The payload of one full TCP segment: the IP and TCP headers, with the
# timestamps option Linux sends, take 52 bytes of each packet.
MSS = MTU - 52
# The most payload the link moves a second, the floor of every transfer:
# the relay (and netem) count each whole packet against the rate.
PAYLOAD_PER_SEC = BYTES_PER_SEC * MSS / MTU
CLIENT_ADDR, SERVER_ADDR = "10.201.0.1", "10.201.0.2"
DEV_CLIENT, DEV_SERVER = "qbwanc", "qbwans"
NS_PREFIX = "qbwan-"
RCLONE_PORT = 8080
ENTRY_SIZE = 100
CAT_SIZE = 4 * KiB
CP_SIZE = 8 * KiB
WAIT = 600                           # seconds any one step may take
CASES = ("backup", "large", "ls", "cat", "cp", "read", "write")
LARGE_SIZE = MiB                     # each file of the large backup
SIDES = ("project", "rclone", "rclone-writes")

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def log(*args):
    print("wanbench:", *args, file=sys.stderr, flush=True)


class Failure(Exception):
    pass


def run(argv, **kw):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if p.returncode != 0:
        raise Failure("%s: exit %d: %s" % (" ".join(argv), p.returncode,
                                           p.stderr.decode(errors="replace").strip()[-2000:]))
    return p.stdout.decode(errors="replace")


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def wait_for(what, cond, seconds=WAIT, proc=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return
        if proc is not None and proc.poll() is not None:
            raise Failure("%s: the process ended with %s" % (what, proc.returncode))
        time.sleep(0.02)
    raise Failure("%s: not done after %d s" % (what, seconds))


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def standin_ports(stdout, what="the stand-in did not start"):
    """The plain and the TLS port the stand-in printed at start-up, read
    from its standard output up to "READY". Failure when either is
    missing: the programs send their secrets over TLS alone."""
    port = tport = None
    for line in stdout:
        line = line.decode().strip()
        if line.startswith("PORT "):
            port = int(line.split()[1])
        elif line.startswith("TLSPORT "):
            tport = int(line.split()[1])
        elif line == "READY":
            break
    if port is None or tport is None:
        raise Failure(what)
    return port, tport


def loopback_certificates(folder):
    """The tests' authority (ca.pem) and a certificate for 127.0.0.1 signed
    by it (server.pem, server.key), made by tests/standin/make-test-ca into
    `folder`: what the loopback benchmarks' servers speak TLS with."""
    run([MAKE_TEST_CA, folder])
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


def make_certificates(folder):
    """A test authority (ca.pem) and a certificate for the server's address
    signed by it (server.pem, server.key) in `folder`: the project sends
    the session token only over TLS, so the servers speak it (both of them,
    alike)."""
    os.makedirs(folder, mode=0o700)
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("[server]\nbasicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature, keyEncipherment\n"
                "extendedKeyUsage = serverAuth\nsubjectAltName = IP:%s\n" % SERVER_ADDR)
    p = lambda name: os.path.join(folder, name)   # noqa: E731
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run(["openssl", "req", "-x509"] + ec + ["-keyout", p("ca.key"), "-out", p("ca.pem"),
         "-days", "2", "-subj", "/CN=wanbench test authority",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req"] + ec + ["-keyout", p("server.key"), "-out", p("server.csr"),
         "-subj", "/CN=" + SERVER_ADDR])
    run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"),
         "-CAkey", p("ca.key"), "-set_serial", "1", "-days", "2", "-extfile", ext,
         "-extensions", "server", "-out", p("server.pem")])
    return p("ca.pem"), p("server.pem"), p("server.key")
