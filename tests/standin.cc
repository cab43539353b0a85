#include "tests/standin.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/testutil.h"

extern char **environ;

namespace {

const char kPython[] = "/usr/bin/python3";

// Uses the monotonic clock, so deadlines built on it do not move when the wall clock is set; e.g.
// 3 s and 250000000 ns give 3250.
long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* Reaps the child within ms; true when it is gone. */
bool waitGone(pid_t pid, int ms)
{
    long long end = nowMs() + ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // A return of pid means the child was reaped; an error other than EINTR (such as ECHILD)
        // means there is no child left to wait for, so it also counts as gone. A return of 0 means
        // it is still running.
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (nowMs() >= end)
            return false;
        usleep(10000);
    }
}

// The -1 for anything that is not a hex digit lets unescape leave a malformed escape untouched.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string unescape(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        // Only a '%' followed by two hex digits is decoded. E.g. in "a%20b", at i=1 this gives
        // 2*16+0 = 32, a blank, and i moves to 3. A trailing "%4" or a "%zz" is copied as is.
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out.push_back(char(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

/* Splits "A B" at the first blank: A and the unescaped B. */
std::pair<std::string, std::string> splitPair(const std::string &s)
{
    // Only the first blank splits, so the value may itself hold blanks. The key half is unescaped
    // too.
    size_t sp = s.find(' ');
    if (sp == std::string::npos)
        return {unescape(s), ""};
    return {unescape(s.substr(0, sp)), unescape(s.substr(sp + 1))};
}

// Keeps letters, digits, "-._~" and '/' and percent-encodes every other byte in upper-case hex;
// e.g. "a b" becomes "a%20b" and byte 0xE9 becomes "%E9".
std::string urlEncode(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// ACCEPTS and TLSERRORS are read anywhere, and CONN only outside a request block. REQ opens a
// block and END appends it to requests; a block with no END is dropped. A REQ whose seven fields
// do not all parse does not open a block, so unknown tags after it are skipped.
StandinRecord parseRecord(const std::string &text)
{
    StandinRecord rec;
    std::vector<StandinRequest> &out = rec.requests;
    StandinRequest cur;
    bool in = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        // Steps past the newline; a last line with no newline ends the loop because nl was set to
        // the text's size.
        pos = nl + 1;
        size_t sp = line.find(' ');
        // With no blank, substr(0, npos) makes the whole line the tag and rest stays empty.
        std::string tag = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (tag == "ACCEPTS") {
            rec.accepts = atoi(rest.c_str());
        } else if (tag == "TLSERRORS") {
            rec.tlsErrors = atoi(rest.c_str());
        } else if (tag == "CONN" && !in) {
            StandinConnEnd e;
            int tls = 0;
            char how[16] = "";
            // %15s bounds the word to how's 16 bytes. An entry is kept only when all four fields
            // parse.
            if (sscanf(rest.c_str(), "%d %d %d %15s", &e.conn, &tls, &e.requests, how) == 4) {
                e.tls = tls != 0;
                e.closedBy = how;
                rec.connections.push_back(e);
            }
        } else if (tag == "REQ") {
            cur = StandinRequest();
            int tls = 0, chunked = 0, complete = 0;
            // Field order: id, conn, tls, status, bodyLen, chunked, complete.
            if (sscanf(rest.c_str(), "%d %d %d %d %lld %d %d", &cur.id, &cur.conn, &tls,
                       &cur.status, &cur.bodyLen, &chunked, &complete) == 7) {
                cur.tls = tls != 0;
                cur.chunked = chunked != 0;
                cur.complete = complete != 0;
                in = true;
            }
        } else if (!in) {
            continue;
        } else if (tag == "LINE") {
            cur.line = unescape(rest);
            size_t a = cur.line.find(' ');
            // method and target are set only when the line has at least two blanks: "GET /x
            // HTTP/1.1" gives GET and /x, while "GET /x" leaves both as REQ reset them.
            size_t b = a == std::string::npos ? a : cur.line.find(' ', a + 1);
            if (b != std::string::npos) {
                cur.method = cur.line.substr(0, a);
                cur.target = cur.line.substr(a + 1, b - a - 1);
            }
        } else if (tag == "H") {
            cur.headers.push_back(splitPair(rest));
        } else if (tag == "CHUNKS") {
            const char *p = rest.c_str();
            char *end;
            // Reads blank-separated decimals until strtoll consumes nothing; e.g. "5 10 0" yields
            // 5, 10, 0, and an empty rest yields none.
            for (long long v = strtoll(p, &end, 10); end != p; v = strtoll(p, &end, 10)) {
                cur.chunks.push_back(v);
                p = end;
            }
        } else if (tag == "BODY") {
            cur.body = unescape(rest);
        } else if (tag == "KEY") {
            cur.fileKey = unescape(rest);
        } else if (tag == "OP") {
            auto kv = splitPair(rest);
            cur.op = kv.first;
            cur.opKind = kv.second;
        } else if (tag == "ACTION") {
            cur.soapAction = unescape(rest);
        } else if (tag == "SENT") {
            cur.bytesSent = atoll(rest.c_str());
        } else if (tag == "ARG") {
            cur.args.push_back(splitPair(rest));
        } else if (tag == "END") {
            out.push_back(cur);
            in = false;
        }
    }
    return rec;
}

/* One HTTP/1.1 exchange on a fresh connection to 127.0.0.1:port, closed
 * afterwards; the status or -1, the body in *reply. */
int httpExchange(int port, const std::string &method, const std::string &path,
                 const std::string &body, std::string *reply)
{
    // With Connection: close the reply ends when the server closes, so everything is read until
    // EOF. The body is returned as sent, with no chunked decoding.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = -1;
    std::string req, resp;
    // Ten-second time-outs on both directions make a stuck server fail send or recv instead of
    // hanging the test; waitRequests keeps each wait under this.
    struct timeval tv = {10, 0};
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
        goto done;
    req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t off = 0; off < req.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE.
        ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            goto done;
        off += size_t(n);
    }
    for (;;) {
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            goto done;
        if (n == 0)
            break;
        resp.append(buf, size_t(n));
    }
    {
        size_t hdrEnd = resp.find("\r\n\r\n");
        int status = 0;
        // Needs the blank line that ends the headers and a status in "HTTP/1.x NNN"; without
        // either the result is -1 and reply is left alone.
        if (hdrEnd == std::string::npos || sscanf(resp.c_str(), "HTTP/1.%*d %d", &status) != 1)
            goto done;
        if (reply)
            *reply = resp.substr(hdrEnd + 4);
        rc = status;
    }
done:
    close(fd);
    return rc;
}

bool iequals(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Header names match case-insensitively and the first match wins; arg below matches names exactly.
const std::string *StandinRequest::header(const std::string &name) const
{
    for (auto &h : headers)
        if (iequals(h.first, name))
            return &h.second;
    return nullptr;
}

int StandinRequest::headerCount(const std::string &name) const
{
    int n = 0;
    for (auto &h : headers)
        n += iequals(h.first, name) ? 1 : 0;
    return n;
}

const std::string *StandinRequest::arg(const std::string &name) const
{
    for (auto &a : args)
        if (a.first == name)
            return &a.second;
    return nullptr;
}

StandinChild::~StandinChild() { stop(); }

// Ends any earlier child first. The pipes are close-on-exec, and the dup2 actions give the child
// only its ends as stdin and stdout, with stderr inherited. The parent closes those ends so that
// out_ reads EOF once the child exits. Lines printed before READY are kept in lines_ for value();
// timeoutMs covers the whole wait for READY.
int StandinChild::start(const std::vector<std::string> &argv, int timeoutMs)
{
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    std::vector<char *> args;
    std::string buf;
    long long end = nowMs() + timeoutMs;
    int rc = -1;

    stop();
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
        goto fail;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does no PATH search, so argv[0] must be a full path, as kPython is.
    rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(inPipe[0]);
    close(outPipe[1]);
    inPipe[0] = outPipe[1] = -1;
    if (rc != 0) {
        pid_ = -1;
        goto fail;
    }
    in_ = inPipe[1];
    out_ = outPipe[0];
    lines_.clear();
    for (;;) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line == "READY")
                return 0;
            lines_.push_back(line);
        }
        long long left = end - nowMs();
        struct pollfd pfd = {out_, POLLIN, 0};
        // left is recomputed each round, so the time-out bounds the whole handshake, not each
        // read. A time-out, poll error or EOF before READY stops the child and fails.
        if (left <= 0 || poll(&pfd, 1, int(left)) <= 0)
            break;
        char tmp[512];
        ssize_t n = read(out_, tmp, sizeof tmp);
        if (n <= 0)
            break;
        buf.append(tmp, size_t(n));
    }
    stop();
    return -1;

fail:
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
        if (fd >= 0)
            close(fd);
    return -1;
}

// Closes stdin first, then allows 3 s for the child to exit, then 2 s after SIGTERM, then 5 s
// after SIGKILL. Calling it again is harmless, since every handle is reset to -1.
void StandinChild::stop()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
    if (pid_ > 0) {
        /* Closing stdin asks the child to leave; SIGTERM, then SIGKILL, for
         * one that does not. */
        if (!waitGone(pid_, 3000)) {
            killChild(pid_, SIGTERM);
            if (!waitGone(pid_, 2000)) {
                killChild(pid_, SIGKILL);
                waitGone(pid_, 5000);
            }
        }
    }
    pid_ = -1;
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

// Returns the number after the first line of the form "NAME N", e.g. "PORT 8080" gives 8080. The
// required blank keeps "PORTX 1" from matching PORT; -1 when there is no such line.
int StandinChild::value(const std::string &name) const
{
    for (auto &l : lines_)
        if (l.size() > name.size() && l.compare(0, name.size(), name) == 0 && l[name.size()] == ' ')
            return atoi(l.c_str() + name.size() + 1);
    return -1;
}

std::string Standin::scriptDir() { return std::string(QB_SOURCE_DIR) + "/tests/standin"; }

int Standin::start() { return start(Options()); }

int Standin::start(const Options &opts)
{
    // -B stops Python writing bytecode files beside the scripts.
    std::vector<std::string> argv = {kPython, "-B", scriptDir() + "/standin.py"};
    if (!opts.cert.empty()) {
        argv.insert(argv.end(), {"--cert", opts.cert, "--key", opts.key});
    }
    for (auto &s : opts.set)
        argv.insert(argv.end(), {"--set", s});
    if (child_.start(argv) != 0)
        return -1;
    port_ = child_.value("PORT");
    tlsPort_ = child_.value("TLSPORT");
    // Fails when no PORT was printed, or when a certificate was given but no TLSPORT was.
    if (port_ <= 0 || (!opts.cert.empty() && tlsPort_ <= 0)) {
        stop();
        return -1;
    }
    return 0;
}

void Standin::stop()
{
    child_.stop();
    port_ = tlsPort_ = -1;
}

std::string Standin::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Standin::tlsUrl(const std::string &path) const
{
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

int Standin::control(const std::string &method, const std::string &path, const std::string &body,
                     std::string *reply)
{
    if (port_ <= 0)
        return -1;
    return httpExchange(port_, method, path, body, reply);
}

// Only status 200 counts as success; a failed exchange (-1) or any other status gives -1.
static int okOrFail(int status) { return status == 200 ? 0 : -1; }

int Standin::set(const std::string &json) { return okOrFail(control("POST", "/_ctl/set", json)); }
int Standin::rule(const std::string &json) { return okOrFail(control("POST", "/_ctl/rule", json)); }
int Standin::soap(const std::string &json) { return okOrFail(control("POST", "/_ctl/soap", json)); }
// Escapes '"' and '\' so path becomes a JSON string, e.g. a"b becomes a\"b; valueJson is inserted
// raw and must already be valid JSON.
int Standin::json(const std::string &path, const std::string &valueJson)
{
    std::string quoted;
    for (char ch : path) {
        if (ch == '"' || ch == '\\')
            quoted.push_back('\\');
        quoted.push_back(ch);
    }
    return okOrFail(control("POST", "/_ctl/json", "{\"path\": \"" + quoted + "\", \"value\": " + valueJson + "}"));
}

// Waits in slices: 20000 ms gives waits of 8000, 8000 and 4000. With 16000 the last round has left
// 0 and waits 0, a final probe after which the loop breaks. The last count seen is returned even
// when below count; -1 on a failed exchange or a reply without the field.
int Standin::waitRequests(int count, int timeoutMs)
{
    /* Each exchange waits less than the control connection's 10 s time-out. */
    const int slice = 8000;
    int seen = -1;
    for (int left = timeoutMs; left >= 0; left -= slice) {
        std::string reply;
        int wait = left < slice ? left : slice;
        if (control("POST", "/_ctl/wait",
                    "{\"requests\": " + std::to_string(count) + ", \"timeout_ms\": " +
                        std::to_string(wait) + "}",
                    &reply) != 200)
            return -1;
        size_t at = reply.find("\"requests\":");
        if (at == std::string::npos)
            return -1;
        // 11 is the length of "\"requests\":"; atoi skips any blank after it.
        seen = atoi(reply.c_str() + at + 11);
        if (seen >= count || left == 0)
            break;
    }
    return seen;
}

int Standin::reset() { return okOrFail(control("POST", "/_ctl/reset", "")); }
int Standin::clear() { return okOrFail(control("POST", "/_ctl/clear", "")); }

int Standin::closeIdle()
{
    std::string reply;
    if (control("POST", "/_ctl/close_idle", "", &reply) != 200)
        return -1;
    // 10 is the length of "\"closed\": ".
    size_t at = reply.find("\"closed\": ");
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 10);
}

int Standin::heldReplies()
{
    std::string reply;
    if (control("GET", "/_ctl/held", "", &reply) != 200)
        return -1;
    // The count is read after the first colon of the reply.
    size_t at = reply.find(':');
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 1);
}

// The key travels URL-encoded in the query, keeping '/' as is.
int Standin::putFile(const std::string &key, const std::string &data)
{
    return okOrFail(control("PUT", "/_ctl/file?key=" + urlEncode(key), data));
}

int Standin::getFile(const std::string &key, std::string *out)
{
    return control("GET", "/_ctl/file?key=" + urlEncode(key), "", out);
}

// Lists type "0" records from the tree, then fetches each one's content under keyPrefix plus its
// id, pairing the name with the data. A control failure gives an empty list.
std::vector<std::pair<std::string, std::string>> Standin::storedFiles(const std::string &keyPrefix)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string tree;
    if (control("GET", "/_ctl/tree", "", &tree) != 200)
        return out;
    /* "id:name" records on one line, apart by the record separator, which
     * no name of these tests holds. */
    std::string recs = pythonEach(R"(import json
for b in ins:
    recs = json.loads(b)["files"]
    print("\x1e".join("%s:%s" % (r["fileid"], r["filename"]) for r in recs if r["type"] == "0"))
)",
                                  {tree})[0];
    std::stringstream list(recs);
    for (std::string rec; std::getline(list, rec, '\x1e');) {
        size_t colon = rec.find(':');
        if (colon == std::string::npos)
            continue;
        std::string data;
        getFile(keyPrefix + rec.substr(0, colon), &data);
        out.emplace_back(rec.substr(colon + 1), data);
    }
    return out;
}

StandinRecord Standin::record(int since)
{
    std::string text;
    if (control("GET", "/_ctl/requests?format=text&since=" + std::to_string(since), "", &text) != 200)
        return StandinRecord();
    return parseRecord(text);
}

namespace {

/* What make-test-ca leaves in its folder. */
const char *const kTestCAFiles[] = {"ca.pem",         "ca.key",         "server.pem",
                                    "server.key",     "expired.pem",    "expired.key",
                                    "selfsigned.pem", "selfsigned.key", "otherhost.pem",
                                    "otherhost.key"};

/* The test authority is made once per build tree, in this folder, and
 * copied into each folder a test asks for one: make-test-ca runs some
 * twenty openssl commands, which a suite of many TLS cases otherwise pays
 * in each. It is remade once its stamp (written last, once every file is
 * made, so a folder left half made by a killed test is never copied) is a
 * day old, far from its certificates' 30 days. The folder is private to
 * the build tree's owner, as each copy is. */
const char kTestCACache[] = QB_BINARY_DIR "/testca";
const char kTestCALock[] = QB_BINARY_DIR "/testca.lock";
const char kTestCAStamp[] = "made";
// 24 * 3600 = 86400 seconds.
constexpr time_t kTestCAKeepS = 24 * 3600;

/* Runs make-test-ca into dir (made 0700 when missing). 0 or -1. */
int runMakeTestCA(const std::string &dir)
{
    // Runs the script through /bin/sh, retries waitpid on EINTR, and counts only a normal exit
    // with status 0 as success.
    std::string script = Standin::scriptDir() + "/make-test-ca";
    char *argv[] = {const_cast<char *>("/bin/sh"), script.data(), const_cast<char *>(dir.c_str()),
                    nullptr};
    pid_t pid;
    int st = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return -1;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

/* Whether path is a folder of ours that nobody else may open. */
bool privateFolder(const std::string &path)
{
    // lstat does not follow links, so a symlink to a folder fails. No group or other bit may be
    // set: 0700 passes, 0750 does not.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

/* Whether the cached authority is whole and young enough to copy. */
bool testCAFresh()
{
    struct stat st;
    if (!privateFolder(kTestCACache) ||
        lstat((std::string(kTestCACache) + "/" + kTestCAStamp).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    time_t now = time(nullptr);
    // A stamp dated in the future is not fresh. A stamp 23 hours old is kept; one 25 hours old
    // causes a remake.
    return st.st_mtime <= now && now - st.st_mtime < kTestCAKeepS;
}

/* Copies file `name` of `from` into `to` as a new file only we may read.
 * 0 or -1. */
int copyPrivate(const std::string &from, const std::string &to, const char *name)
{
    int in = open((from + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return -1;
    // Removing any existing entry first lets O_EXCL create a new 0600 file instead of writing
    // through whatever was at that name.
    unlink((to + "/" + name).c_str());
    int out = open((to + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[16384];
    // Copies until read returns 0. EINTR is retried, while any other read error, or a short write,
    // makes the result -1.
    for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        ok = write(out, buf, (size_t)n) == n;
    }
    close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok ? 0 : -1;
}

/* Makes the cached authority anew (under the lock). 0 or -1. */
int remakeTestCA()
{
    // Only the known files and the stamp are removed, so rmdir succeeds only on a folder holding
    // nothing else; make-test-ca then makes the folder itself.
    std::string cache = kTestCACache;
    for (const char *f : kTestCAFiles)
        unlink((cache + "/" + f).c_str());
    unlink((cache + "/" + kTestCAStamp).c_str());
    rmdir(cache.c_str());
    if (runMakeTestCA(cache) != 0 || !privateFolder(cache))
        return -1;
    // The stamp is made only after make-test-ca succeeded and the folder proved private, so
    // testCAFresh never accepts a half-made folder.
    int fd = open((cache + "/" + kTestCAStamp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    return fd >= 0 && close(fd) == 0 ? 0 : -1;
}

} // namespace

int Standin::makeTestCA(const std::string &dir)
{
    // An existing folder is accepted and chmodded to 0700 when not private. One owned by someone
    // else makes chmod fail and the call return -1.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    if (!privateFolder(dir) && chmod(dir.c_str(), 0700) != 0)
        return -1;
    /* Every test process of the build tree takes the lock while it makes
     * or copies the authority, so none copies a folder being made. */
    int lock = open(kTestCALock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without the lock file, make-test-ca runs straight into dir, bypassing the cache.
    if (lock < 0)
        return runMakeTestCA(dir);
    int rc;
    // flock is retried on EINTR; another error leaves rc nonzero, and then nothing is made or
    // copied.
    while ((rc = flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0 && !testCAFresh())
        rc = remakeTestCA();
    // Copies stop at the first failure, which rc carries out.
    for (const char *f : kTestCAFiles)
        if (rc == 0)
            rc = copyPrivate(kTestCACache, dir, f);
    close(lock); /* and with it the lock */
    return rc;
}

// The authority is made once per process under the mutex. A failed attempt is not retried: later
// calls get an empty string. The folder lives until the statics are destroyed.
std::string Standin::sharedTestCA()
{
    static std::mutex mu;
    static std::unique_ptr<TempDir> dir;
    static bool made = false;
    std::lock_guard<std::mutex> g(mu);
    if (!dir) {
        dir.reset(new TempDir);
        made = makeTestCA(dir->path()) == 0;
    }
    return made ? dir->path() : "";
}

int Standin::startTLS()
{
    std::string ca = sharedTestCA();
    if (ca.empty())
        return -1;
    Options o;
    o.cert = ca + "/server.pem";
    o.key = ca + "/server.key";
    return start(o);
}

int RawPeer::start(const std::string &scriptJson, const std::string &logPath)
{
    std::vector<std::string> argv = {kPython, "-B", Standin::scriptDir() + "/rawpeer.py",
                                     "--script", scriptJson};
    if (!logPath.empty())
        argv.insert(argv.end(), {"--log", logPath});
    // logPath is kept, even when empty, because waitClosed reads it.
    logPath_ = logPath;
    if (child_.start(argv) != 0)
        return -1;
    port_ = child_.value("PORT");
    if (port_ <= 0) {
        stop();
        return -1;
    }
    return 0;
}

bool RawPeer::waitClosed(int conn)
{
    if (logPath_.empty())
        return false;
    const std::string want = "CLOSE " + std::to_string(conn) + "\n";
    // Polls the log 6000 times at 10 ms. Putting "\n" before both text and pattern matches only at
    // the start of a line, the first line included.
    for (int i = 0; i < 6000; i++) { /* 60 s */
        std::ifstream in(logPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        if (("\n" + ss.str()).find("\n" + want) != std::string::npos)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

void RawPeer::stop()
{
    child_.stop();
    port_ = -1;
}
