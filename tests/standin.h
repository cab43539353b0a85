/* Test helper: runs the stand-in of the cloud service (tests/standin/
 * standin.py) or a scripted raw peer (tests/standin/rawpeer.py) as a child
 * process, reads the ports it listens on, drives the stand-in's control
 * endpoint (fault switches, rules, files, canned service answers, the record
 * of requests) and stops the child again.
 *
 * Every call here blocks the calling thread for at most a few seconds; a
 * failure is reported as -1 (or an empty result) and never throws. The child
 * also exits by itself when the test process dies, since its standard input
 * is a pipe that closes then. */
#ifndef TESTS_STANDIN_H
#define TESTS_STANDIN_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/testutil.h"

/* One request as the stand-in received it. */
struct StandinRequest {
    int id = 0;            /* sequence number, from 1 */
    int conn = 0;          /* connection number, the same for one connection */
    bool tls = false;
    int status = 0;        /* status the stand-in answered */
    long long bodyLen = 0;
    long long bytesSent = -1; /* reply bytes written once the reply is out, else -1 */
    bool chunked = false;  /* the body came with chunked transfer coding */
    bool complete = false; /* head and body were read completely */
    std::string line;      /* request line without CR LF */
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers; /* as sent, in order */
    std::vector<long long> chunks; /* data chunk sizes of a chunked body */
    std::string body;      /* at most the first MiB */
    std::string fileKey;   /* "dev/svc/file[/res]" for a file transfer */
    std::string op, opKind; /* service operation, "soap" or "pktm" */
    std::string soapAction;
    std::vector<std::pair<std::string, std::string>> args; /* string arguments */

    /* The first header of that name (any letter case), or NULL. */
    const std::string *header(const std::string &name) const;
    /* Number of headers of that name (any letter case). */
    int headerCount(const std::string &name) const;
    /* The first argument of that name, or NULL. */
    const std::string *arg(const std::string &name) const;
};

/* A connection that ended, as the stand-in saw it. */
struct StandinConnEnd {
    int conn = 0;
    bool tls = false;
    int requests = 0;
    std::string closedBy; /* "client", "server" or "error" */
};

/* The whole record since the last reset or clear. */
struct StandinRecord {
    std::vector<StandinRequest> requests;
    std::vector<StandinConnEnd> connections;
    int accepts = -1;   /* client connections (control connections not counted) */
    int tlsErrors = -1; /* failed TLS handshakes */
};

/* A child process with a pipe on its standard input (closed to stop it) and
 * one on its standard output (start-up lines). */
class StandinChild {
public:
    StandinChild() = default;
    ~StandinChild();
    StandinChild(const StandinChild &) = delete;
    StandinChild &operator=(const StandinChild &) = delete;

    /* Spawns argv[0] with argv and reads stdout lines until one equals
     * "READY" (at most timeoutMs, a hang's deadline: a stand-in's start,
     * Python's and its TLS key's, took over 15 s on a loaded machine); the
     * lines before it are kept. */
    int start(const std::vector<std::string> &argv, int timeoutMs = kTestHangMs);
    void stop();
    bool running() const { return pid_ > 0; }
    /* The number after "NAME " among the start-up lines, or -1. */
    int value(const std::string &name) const;

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::vector<std::string> lines_;
};

class Standin {
public:
    struct Options {
        std::string cert, key; /* PEM files; both set: a TLS port too */
        std::vector<std::string> set; /* initial switches, JSON objects */
    };

    Standin() = default;
    ~Standin() { stop(); }

    int start();
    int start(const Options &opts);
    void stop();
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    /* "http://127.0.0.1:PORT" + path, or "https://..." on the TLS port. */
    std::string url(const std::string &path) const;
    std::string tlsUrl(const std::string &path) const;

    /* One control request; the HTTP status (or -1) and the reply body. */
    int control(const std::string &method, const std::string &path,
                const std::string &body, std::string *reply = nullptr);
    /* Merge switches, e.g. set(R"({"ignore_range": true})"). */
    int set(const std::string &json);
    /* Add a rule: {"method", "path", "contains", "range", "times", "set": {...}}
     * ("range": a prefix of the request's Range header). */
    int rule(const std::string &json);
    /* A canned service answer: {"op": "getUser", ...}. */
    int soap(const std::string &json);
    /* A canned JSON reply (valueJson, a JSON text) for GET and POST on path. */
    int json(const std::string &path, const std::string &valueJson);
    /* Closes every kept-alive connection waiting for a request, without a
     * word; the number closed or -1. */
    int closeIdle();
    /* How many replies "hold" rules keep waiting now, or -1. */
    int heldReplies();
    /* Blocks until `count` requests were recorded since the last reset or
     * clear, at most timeoutMs (a deadline only a hang reaches): the number
     * recorded by then, or -1. */
    int waitRequests(int count, int timeoutMs = 120000);
    int reset();  /* everything back to the start */
    int clear();  /* forget the record only */
    int putFile(const std::string &key, const std::string &data);
    /* 200 and the contents, 404 when missing, -1 on failure. */
    int getFile(const std::string &key, std::string *out);
    /* Every file record of the service's tree with the content it holds
     * (read under keyPrefix + its id), in the tree's order; empty when the
     * tree cannot be read. */
    std::vector<std::pair<std::string, std::string>> storedFiles(
        const std::string &keyPrefix = "dev1/svc1/");
    /* The record, requests with an id above `since`; accepts is -1 when the
     * stand-in could not be asked. */
    StandinRecord record(int since = 0);
    std::vector<StandinRequest> requests(int since = 0) { return record(since).requests; }

    /* The folder of the stand-in's scripts. */
    static std::string scriptDir();
    /* A test authority in dir (made 0700 when missing), as make-test-ca
     * makes it: ca.pem, server.pem/.key, expired.pem/.key,
     * selfsigned.pem/.key, otherhost.pem/.key, each 0600. The script runs
     * once per build tree (again when its authority is a day old); each
     * call copies what it made. 0 or -1. */
    static int makeTestCA(const std::string &dir);
    /* A test authority made once per test program (removed at its exit):
     * the folder holding ca.pem, server.pem and server.key as makeTestCA
     * makes them, or "" when it cannot be made. */
    static std::string sharedTestCA();
    /* start() with TLS too, on the shared test authority's server
     * certificate: the secure calls of a client that trusts
     * sharedTestCA() + "/ca.pem" go to tlsUrl(). */
    int startTLS();

private:
    StandinChild child_;
    int port_ = -1;
    int tlsPort_ = -1;
};

/* A peer on a raw socket playing a byte script per connection, for replies
 * no sane server sends. The script is JSON: a list of connection scripts
 * (connection n plays entry n, the last entry repeats), each a list of steps:
 *   {"recv": "request"}  read one HTTP request (head and framed body)
 *   {"recv": "head"}     read through the blank line
 *   {"recv": N}          read N bytes
 *   {"send": "text"}     send the text (code points 0-255 as bytes)
 *   {"send_hex": "..."}  send bytes given in hexadecimal
 *   {"sleep_ms": N}      wait
 *   {"shutdown_write": true}, {"close": true}, {"rst": true}
 *   {"wait_close": true} read until the client closes
 * When logPath is given, the peer appends "CONN n" and "RECV n <escaped>"
 * lines there as it reads, and "CLOSE n" once it closed connection n. */
class RawPeer {
public:
    RawPeer() = default;
    ~RawPeer() { stop(); }
    int start(const std::string &scriptJson, const std::string &logPath = "");
    void stop();
    int port() const { return port_; }
    /* Waits until the peer closed connection `conn` (from 0): true then,
     * false without a log or after 60 s, which only a hang reaches. */
    bool waitClosed(int conn);

private:
    StandinChild child_;
    std::string logPath_;
    int port_ = -1;
};

#endif
