/* Helpers of the drive's model-based exerciser: a seeded generator, the
 * whole state of a folder tree read through POSIX calls (names, kinds,
 * sizes and bytes; never times), the same state read from the stand-in's
 * file tree and file store, and a readable difference of two states.
 *
 * Everything here runs on the test's thread and fails by recording the
 * error in the state it returns, so that a difference names the call that
 * failed instead of stopping the test half-way. */
#ifndef TESTS_QBFS_FSMODEL_H
#define TESTS_QBFS_FSMODEL_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/standin.h"

namespace fsmodel {

/* splitmix64: the whole run follows from its seed. */
struct Rng {
    // Starting from the same seed always gives the same sequence of values, so a failing run can
    // be replayed by reusing its seed.
    explicit Rng(uint64_t seed) : s(seed) {}
    // Each call adds a fixed increment to the state and returns a mixed copy of it. The n-th value
    // therefore depends only on the seed and n, so a replay must make the same calls in the same
    // order.
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    /* 0 .. n-1 */
    int below(int n) { return n <= 0 ? 0 : (int)(next() % (uint64_t)n); }
    // Draws one value below 100. chance(0) is never true and chance(100) always is; percent 30
    // holds for draws 0 to 29. Every call advances the state, whatever the percent.
    bool chance(int percent) { return below(100) < percent; }
    // The whole generator state. A copied Rng continues with the same sequence as the original.
    uint64_t s;
};

/* One entry of a tree; `err` is set when it could not be read. */
struct Entry {
    // For a folder, size and data stay at their defaults; only the kind and err are filled.
    bool dir = false;
    // In walk this comes from lstat, while data holds the bytes actually read, so the two can
    // disagree. In serviceTree it is the length of data.
    long long size = 0;
    std::string data;
    // Text such as "read EACCES": the failing call followed by the error's name.
    std::string err;
    // Compares all four fields. diff does not use it; it checks the fields one by one so it can
    // explain each difference.
    bool operator==(const Entry &o) const
    {
        return dir == o.dir && size == o.size && data == o.data && err == o.err;
    }
};

/* Path relative to the tree's root ("a", "a/b") -> entry. */
using Tree = std::map<std::string, Entry>;

inline std::string errName(int e)
{
    // strerrorname_np gives the symbolic name, such as "ENOENT", or null for an unknown code. In
    // that case the decimal number is used, so the message still names the code.
    const char *n = strerrorname_np(e);
    return n ? n : std::to_string(e);
}

/* Reads a whole file: 0 and its bytes, or -errno. */
inline int readAll(const std::string &path, std::string *out)
{
    // Cleared first so that no earlier content survives. On a read error, out keeps the bytes read
    // before the failure.
    out->clear();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -errno;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            // errno is saved before close, which could overwrite it.
            int e = errno;
            close(fd);
            return -e;
        }
        if (n == 0)
            break;
        out->append(buf, (size_t)n);
    }
    // A failing close is reported even after a complete read, with the bytes left in out.
    return close(fd) < 0 ? -errno : 0;
}

// rel is the folder's path below root, with "" standing for root itself. depth counts the calls
// above this one, starting at 0.
inline void walkInto(const std::string &root, const std::string &rel, Tree *t, int depth)
{
    std::string dirPath = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dirPath.c_str());
    // An unreadable root is recorded under ".", which diff then reports as an unexpected entry or
    // an error.
    if (!d) {
        (*t)[rel.empty() ? "." : rel].err = "opendir " + errName(errno);
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so only errno tells them apart. It is
    // cleared before each call so that a stale value is not taken for a failure.
    errno = 0;
    while (struct dirent *de = readdir(d)) {
        if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
            names.push_back(de->d_name);
        errno = 0;
    }
    if (errno)
        (*t)[rel.empty() ? "." : rel].err = "readdir " + errName(errno);
    // Closed before descending, so open directory handles do not pile up with depth.
    closedir(d);
    for (const std::string &n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        Entry &e = (*t)[r];
        struct stat sb;
        // lstat does not follow links, so a link to a folder is not walked as a folder.
        if (lstat((root + "/" + r).c_str(), &sb) < 0) {
            e.err = "lstat " + errName(errno);
            continue;
        }
        if (S_ISDIR(sb.st_mode)) {
            e.dir = true;
            // A folder found by the call at depth 16 is recorded but not entered, so paths have at
            // most 17 components.
            if (depth < 16)
                walkInto(root, r, t, depth + 1);
            continue;
        }
        e.size = (long long)sb.st_size;
        // On a read error the lstat size is kept and the error is recorded alongside it.
        int rc = readAll(root + "/" + r, &e.data);
        if (rc < 0)
            e.err = "read " + errName(-rc);
    }
}

/* The tree below root, through ordinary calls. */
inline Tree walk(const std::string &root)
{
    Tree t;
    // An empty rel makes the paths relative, like "a" and "a/b", with no root prefix.
    walkInto(root, "", &t, 0);
    return t;
}

inline std::string brief(const std::string &data)
{
    // Prints only the length, so a difference message never contains file contents.
    return std::to_string(data.size()) + " bytes";
}

/* A description of how `got` differs from `want`; empty when they agree.
 * Entries in `skipData` are compared by name and kind only. */
inline std::string diff(const Tree &want, const Tree &got,
                        const std::vector<std::string> &skipData = {})
{
    std::string out;
    auto skip = [&](const std::string &p) {
        for (auto &s : skipData)
            if (s == p)
                return true;
        return false;
    };
    // want is a map, so its entries and the lines about them come in path order.
    for (auto &w : want) {
        auto g = got.find(w.first);
        if (g == got.end()) {
            out += "  missing " + w.first + (w.second.dir ? "/" : "") + "\n";
            continue;
        }
        const Entry &a = w.second, &b = g->second;
        // When either side has an error, only the errors are compared. The same error on both
        // sides, say "lstat EACCES", adds no line, and nothing else about that entry is checked.
        if (!b.err.empty() || !a.err.empty()) {
            if (a.err != b.err)
                out += "  " + w.first + ": error '" + b.err + "', want '" + a.err + "'\n";
            continue;
        }
        if (a.dir != b.dir) {
            out += "  " + w.first + ": " + (b.dir ? "a folder" : "a file") + ", want " +
                   (a.dir ? "a folder" : "a file") + "\n";
            continue;
        }
        // Folders have no bytes. Paths in skipData stop here, after name and kind have matched.
        if (a.dir || skip(w.first))
            continue;
        if (a.size != b.size)
            out += "  " + w.first + ": size " + std::to_string(b.size) + ", want " +
                   std::to_string(a.size) + "\n";
        if (a.data != b.data) {
            // k is the first index where the bytes differ: "abc" against "abd" gives 2. When one
            // is a prefix of the other, k is the shorter length, so "ab" against "abc" also gives
            // 2.
            size_t k = 0;
            while (k < a.data.size() && k < b.data.size() && a.data[k] == b.data[k])
                k++;
            out += "  " + w.first + ": " + brief(b.data) + ", want " + brief(a.data) +
                   ", first difference at " + std::to_string(k) + "\n";
        }
    }
    // A second pass reports paths present only in got, with their error, if any, in parentheses.
    for (auto &g : got)
        if (!want.count(g.first))
            out += "  unexpected " + g.first + (g.second.dir ? "/" : "") +
                   (g.second.err.empty() ? "" : " (" + g.second.err + ")") + "\n";
    return out;
}

/* ---- a small JSON reader for the stand-in's control replies ---- */

struct Json {
    enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
    // Numbers are kept as their source text. Callers convert them as they need, for example with
    // atoll.
    std::string str; /* Str, and the text of a Num */
    bool b = false;
    std::vector<Json> arr;
    // A list of pairs rather than a map, so key order and duplicate keys survive. get returns the
    // first match.
    std::vector<std::pair<std::string, Json>> obj;

    const Json *get(const std::string &key) const
    {
        for (auto &kv : obj)
            if (kv.first == key)
                return &kv.second;
        return nullptr;
    }
    // Gives "" for a missing key and for Null, Bool, Arr or Obj values, so an absent value and an
    // empty one look the same.
    std::string text(const std::string &key) const
    {
        const Json *v = get(key);
        return v && (v->kind == Str || v->kind == Num) ? v->str : "";
    }
};

// Recursive descent over a string held by reference, which must outlive the reader. i_ is the
// single read position that all the helpers advance.
class JsonReader {
public:
    explicit JsonReader(const std::string &s) : s_(s) {}
    // Trailing whitespace is accepted; any other trailing text fails. After a failure, out may be
    // partly filled.
    bool parse(Json *out)
    {
        bool ok = value(out, 0);
        ws();
        return ok && i_ == s_.size();
    }

private:
    void ws()
    {
        while (i_ < s_.size() && strchr(" \t\r\n", s_[i_]))
            i_++;
    }
    // On a mismatch i_ is left unchanged, so callers can try alternatives, as value does with
    // "true" and then "false".
    bool lit(const char *w)
    {
        size_t n = strlen(w);
        if (s_.compare(i_, n, w) != 0)
            return false;
        i_ += n;
        return true;
    }
    // Encodes a code point as 1 to 4 bytes. 0xE9 gives 0xC3 0xA9: 0xC0 | (233 >> 6) and 0x80 |
    // (233 & 0x3F).
    static void utf8(uint32_t cp, std::string *o)
    {
        if (cp < 0x80) {
            o->push_back((char)cp);
        } else if (cp < 0x800) {
            o->push_back((char)(0xc0 | (cp >> 6)));
            o->push_back((char)(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            o->push_back((char)(0xe0 | (cp >> 12)));
            o->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
            o->push_back((char)(0x80 | (cp & 0x3f)));
        } else {
            o->push_back((char)(0xf0 | (cp >> 18)));
            o->push_back((char)(0x80 | ((cp >> 12) & 0x3f)));
            o->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
            o->push_back((char)(0x80 | (cp & 0x3f)));
        }
    }
    // Reads exactly four hex digits in either case, advancing i_ as it goes: "00e9" gives 233.
    bool hex4(uint32_t *v)
    {
        if (i_ + 4 > s_.size())
            return false;
        *v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s_[i_++];
            int d = isdigit((unsigned char)c) ? c - '0'
                    : (c >= 'a' && c <= 'f')  ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')  ? c - 'A' + 10
                                              : -1;
            if (d < 0)
                return false;
            *v = *v * 16 + (uint32_t)d;
        }
        return true;
    }
    // Appends to o without clearing it and expects the opening quote at i_.
    bool string(std::string *o)
    {
        if (i_ >= s_.size() || s_[i_] != '"')
            return false;
        i_++;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c != '\\') {
                o->push_back(c);
                continue;
            }
            if (i_ >= s_.size())
                return false;
            char e = s_[i_++];
            // An escape letter maps to the byte at the same index in `to`: 'n', at index 5, gives
            // '\n'.
            const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
            if (const char *p = strchr(from, e)) {
                o->push_back(to[p - from]);
                continue;
            }
            uint32_t cp;
            if (e != 'u' || !hex4(&cp))
                return false;
            if (cp >= 0xd800 && cp < 0xdc00 && lit("\\u")) {
                uint32_t lo;
                if (!hex4(&lo) || lo < 0xdc00 || lo >= 0xe000)
                    return false;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            }
            utf8(cp, o);
        }
        // Reaching the end before the closing quote fails.
        if (i_ >= s_.size())
            return false;
        i_++;
        return true;
    }
    bool value(Json *v, int depth)
    {
        // Nesting deeper than 64 levels fails instead of recursing further.
        if (depth > 64)
            return false;
        ws();
        if (i_ >= s_.size())
            return false;
        char c = s_[i_];
        if (c == '{') {
            v->kind = Json::Obj;
            i_++;
            ws();
            if (lit("}"))
                return true;
            for (;;) {
                std::string k;
                ws();
                if (!string(&k))
                    return false;
                ws();
                if (!lit(":"))
                    return false;
                // The pair is added before its value is parsed, so a failure leaves a partial
                // object behind.
                v->obj.emplace_back(k, Json());
                if (!value(&v->obj.back().second, depth + 1))
                    return false;
                ws();
                if (lit("}"))
                    return true;
                if (!lit(","))
                    return false;
            }
        }
        if (c == '[') {
            v->kind = Json::Arr;
            i_++;
            ws();
            if (lit("]"))
                return true;
            for (;;) {
                v->arr.emplace_back();
                if (!value(&v->arr.back(), depth + 1))
                    return false;
                ws();
                if (lit("]"))
                    return true;
                if (!lit(","))
                    return false;
            }
        }
        if (c == '"') {
            v->kind = Json::Str;
            return string(&v->str);
        }
        if (lit("true") || lit("false")) {
            v->kind = Json::Bool;
            // After "true" the last two characters are 'u' and 'e'; after "false" they are 's' and
            // 'e'. Only the first gives true.
            v->b = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
            return true;
        }
        if (lit("null"))
            return true;
        // Only the characters are checked, not their order, so any run of them is taken as the
        // text of a number.
        size_t start = i_;
        while (i_ < s_.size() && strchr("+-0123456789.eE", s_[i_]))
            i_++;
        if (i_ == start)
            return false;
        v->kind = Json::Num;
        v->str = s_.substr(start, i_ - start);
        return true;
    }

    const std::string &s_;
    size_t i_ = 0;
};

/* The stand-in's tree of dev/svc below folder `rootId`, with the bytes of
 * its file store (a file without stored bytes reads as `size` zero bytes,
 * as the service answers it). False when the stand-in could not be read. */
inline bool serviceTree(Standin &s, const std::string &dev, const std::string &svc,
                        const std::string &rootId, Tree *out, std::string *why)
{
    out->clear();
    std::string reply;
    // Any status other than 200 fails the read.
    if (s.control("GET", "/_ctl/tree?dev=" + dev + "&svc=" + svc, "", &reply) != 200) {
        *why = "the stand-in's tree could not be read";
        return false;
    }
    Json j;
    JsonReader r(reply);
    const Json *files = nullptr;
    // Requires a top-level object with a "files" array.
    if (!r.parse(&j) || !(files = j.get("files")) || files->kind != Json::Arr) {
        *why = "the stand-in's tree is no JSON list: " + reply.substr(0, 200);
        return false;
    }
    /* id -> (parent, name, folder, size) */
    struct Rec {
        std::string parent, name;
        bool dir;
        long long size;
    };
    std::map<std::string, Rec> recs;
    // Records are keyed by fileid; for a repeated id the last one wins. text() accepts both 1 and
    // "1" for a folder, and a missing size reads as 0.
    for (const Json &f : files->arr)
        recs[f.text("fileid")] = Rec{f.text("parentid"), f.text("filename"),
                                     f.text("type") == "1", atoll(f.text("size").c_str())};
    /* Paths from the root down; a parent cycle or a lost parent leaves a
     * record out, which then shows as missing. */
    std::map<std::string, std::string> pathOf;
    // Mapping the root to "" gives its children bare names.
    pathOf[rootId] = "";
    // Passes repeat until one adds nothing. recs is ordered by id, so id "a1" whose parent is "b2"
    // is skipped in the pass that resolves "b2" and is only placed on the next pass.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto &kv : recs) {
            if (pathOf.count(kv.first) || !pathOf.count(kv.second.parent))
                continue;
            // Inserting into a std::map leaves this reference valid.
            const std::string &pp = pathOf[kv.second.parent];
            pathOf[kv.first] = pp.empty() ? kv.second.name : pp + "/" + kv.second.name;
            grew = true;
        }
    }
    for (auto &kv : pathOf) {
        if (kv.first == rootId)
            continue;
        // Every key of pathOf except the root came from recs, so this lookup adds nothing.
        const Rec &rec = recs[kv.first];
        Entry e;
        e.dir = rec.dir;
        if (!e.dir) {
            std::string data;
            int st = s.getFile(dev + "/" + svc + "/" + kv.first, &data);
            if (st == 200)
                e.data = data;
            else if (st == 404)
                e.data.assign((size_t)(rec.size > 0 ? rec.size : 0), '\0');
            else
                e.err = "file store unreadable";
            // Set from the bytes, so a size difference in diff means a different byte count.
            e.size = (long long)e.data.size();
        }
        // When two records map to one path, the later one replaces the earlier and carries this
        // error.
        if (out->count(kv.second))
            e.err = "two records of this name";
        (*out)[kv.second] = e;
    }
    // True even when records were left out or file bytes could not be read; those cases show up in
    // diff.
    return true;
}

} // namespace fsmodel

#endif
