#include "client/win32/qbfs/qbfs_config.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "client/win32/qbfs/qbfs_cmdline.h"
#include "client/win32/qbfs/qbfs_settings.h"
#include "core/vourl.h"
#include "platform/registry.h"

namespace {

enum Kind { KIND_URL, KIND_FLAG, KIND_NUMBER, KIND_PATH, KIND_NAME, KIND_SECRET };

/* The settings of the key that a user sets; readers take at most the
 * sizes checked here (the core reads its addresses into 128 bytes, the
 * drive program its short values into 32). */
struct Setting {
    const char *name;
    Kind kind;
    const char *what;
};

const Setting kSettings[] = {
    {"svcurl", KIND_URL, "the service's API address, http(s)://HOST[:PORT]/svc/api"},
    {"svcurlsecure", KIND_URL, "the API address of every call with the token or a password (https)"},
    {"svcfileurl", KIND_URL, "the file-transfer address, over TLS (default: the secure address ending in /files)"},
    {"valtoken", KIND_SECRET, "the session token (set with 'qbfsconfig token')"},
    {"multidrive", KIND_FLAG, "1: one drive per service and one for the shared folders"},
    {"logseverity", KIND_NUMBER, "log level: 1 errors, 2 warnings, 8 default, 16-36 trace"},
    {"userdir", KIND_PATH, "folder of the log (default $XDG_DATA_HOME/Quillbox)"},
    {"customfstype", KIND_NAME, "file-system name reported for the drive"},
    {"nodecachesize", KIND_NUMBER, "entries of the drive's name and file caches (16384)"},
    {"svctimeout", KIND_NUMBER, "ms a file request waits for the service's next bytes (30000)"},
    {"wvmode", KIND_NUMBER, "socket vectored-send mode (0)"},
    {"wvlog", KIND_NUMBER, "log level of the vectored-send trace (34)"},
};

const int kUrlMax = 127;   /* bytes the core keeps of an address */
const int kShortMax = 31;  /* bytes the drive program keeps of a short value */

const Setting *find(const char *name)
{
    for (const Setting &s : kSettings)
        if (strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}

void usage(FILE *out)
{
    fputs("Usage: qbfsconfig COMMAND\n"
          "Shows and changes the drive program's settings (key "
          "SOFTWARE\\Quillbox\\qbfs).\n"
          "\n"
          "  list               every setting and its value\n"
          "  get NAME           one value\n"
          "  set NAME VALUE     store a value\n"
          "  unset NAME         remove a value, so that its default applies\n"
          "  token              read the session token from standard input and\n"
          "                     store it (it is never printed)\n"
          "\n"
          "Settings:\n",
          out);
    for (const Setting &s : kSettings)
        fprintf(out, "  %-14s %s\n", s.name, s.what);
    fputs("\nExample: qbfsconfig set svcurl https://svc.example.com/svc/api\n"
          "         qbfsconfig token < token.txt\n",
          out);
}

int openKey(brreg_key_s **key, FILE *err)
{
    int rc = brreg__openKey(key, QBFS_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE);
    if (rc < 0) {
        char path[1024];
        if (brreg__storePath(path, sizeof path) < 0)
            snprintf(path, sizeof path, "(no home folder)");
        fprintf(err, "qbfsconfig: cannot open the settings store %s: %s (%d)\n", path,
                brstrerror(rc), rc);
    }
    return rc;
}

/* 0 and the value; BRERR_NOENT when unset; other failures. */
int readValue(brreg_key_s *key, const char *name, std::string *out)
{
    int len = brreg__getString(key, name, nullptr, 0, nullptr);
    if (len < 0 && len != BRERR_NOSPACE)
        return len;
    std::string buf((size_t)(len > 0 ? len : 0) + 1, '\0');
    int rc = brreg__getString(key, name, &buf[0], (int)buf.size(), nullptr);
    if (rc < 0)
        return rc;
    buf.resize((size_t)rc);
    out->swap(buf);
    return 0;
}

int cmdList(brreg_key_s *key, FILE *out, FILE *err)
{
    for (const Setting &s : kSettings) {
        std::string v;
        int rc = readValue(key, s.name, &v);
        if (rc == BRERR_NOENT)
            fprintf(out, "%-14s (not set)\n", s.name);
        else if (rc < 0) {
            fprintf(err, "qbfsconfig: cannot read %s: %s (%d)\n", s.name, brstrerror(rc), rc);
            return 1;
        } else if (s.kind == KIND_SECRET)
            fprintf(out, "%-14s (stored)\n", s.name);
        else
            fprintf(out, "%-14s %s\n", s.name, v.c_str());
    }
    return 0;
}

int cmdGet(brreg_key_s *key, const Setting *s, FILE *out, FILE *err)
{
    std::string v;
    int rc = readValue(key, s->name, &v);
    if (rc == BRERR_NOENT) {
        fprintf(err, "qbfsconfig: %s is not set\n", s->name);
        return 1;
    }
    if (rc < 0) {
        fprintf(err, "qbfsconfig: cannot read %s: %s (%d)\n", s->name, brstrerror(rc), rc);
        return 1;
    }
    fprintf(out, "%s\n", s->kind == KIND_SECRET ? "(stored)" : v.c_str());
    return 0;
}

int store(brreg_key_s *key, const char *name, const char *value, FILE *err)
{
    int rc = value ? brreg__setString(key, name, value) : brreg__deleteValue(key, name);
    if (rc == BRERR_NOENT)
        return 0; /* removing what was not there */
    if (rc < 0) {
        fprintf(err, "qbfsconfig: cannot %s %s: %s (%d)\n", value ? "store" : "remove", name,
                brstrerror(rc), rc);
        return 1;
    }
    return 0;
}

} // namespace

int qbfsconfig__check(const char *name, const char *value, const char **why)
{
    *why = "";
    const Setting *s = name ? find(name) : nullptr;
    if (!s || s->kind == KIND_SECRET) {
        *why = s ? "the session token is read from standard input: use 'qbfsconfig token'"
                 : "no such setting (see 'qbfsconfig --help')";
        return BRERR_NOENT;
    }
    size_t len = value ? strlen(value) : 0;
    if (!value || !len) {
        *why = "the value is empty (use 'unset' to remove it)";
        return BRERR_INVAL;
    }
    for (size_t i = 0; i < len; i++)
        if ((unsigned char)value[i] < 0x20 || value[i] == 0x7f) {
            *why = "the value holds a control character";
            return BRERR_INVAL;
        }
    switch (s->kind) {
    case KIND_URL: {
        if (len > (size_t)kUrlMax) {
            *why = "an address is at most 127 bytes";
            return BRERR_INVAL;
        }
        VoURL url;
        if (url.parse(value) != 0 || !url.getHost() || !url.getHost()[0] ||
            (strcmp(url.getScheme(), "http") != 0 && strcmp(url.getScheme(), "https") != 0)) {
            *why = "not an http:// or https:// address with a host";
            return BRERR_INVAL;
        }
        return 0;
    }
    case KIND_FLAG:
        if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
            *why = "the value is 0 or 1";
            return BRERR_INVAL;
        }
        return 0;
    case KIND_NUMBER: {
        char *end = nullptr;
        long n = strtol(value, &end, 0);
        if (*end || n < 0 || n > 0x7fffffff || len > (size_t)kShortMax) {
            *why = "not a number from 0 up";
            return BRERR_INVAL;
        }
        return 0;
    }
    case KIND_PATH:
        if (value[0] != '/' || len >= QBFS_LOG_PATH_MAX - 32) {
            *why = "not an absolute folder path of at most 991 bytes";
            return BRERR_INVAL;
        }
        return 0;
    default:
        if (len > (size_t)kShortMax) {
            *why = "a name is at most 31 bytes";
            return BRERR_INVAL;
        }
        return 0;
    }
}

int qbfsconfig__main(int argc, char **argv, int in, FILE *out, FILE *err)
{
    const char *cmd = argc > 1 ? argv[1] : nullptr;
    if (cmd && (strcmp(cmd, "--help") == 0 || strcmp(cmd, "help") == 0)) {
        usage(out);
        return 0;
    }
    struct {
        const char *name;
        int args;
    } const cmds[] = {{"list", 0}, {"get", 1}, {"set", 2}, {"unset", 1}, {"token", 0}};
    int want = -1;
    for (auto &c : cmds)
        if (cmd && strcmp(cmd, c.name) == 0)
            want = c.args;
    if (want < 0 || argc != want + 2) {
        if (cmd && want < 0)
            fprintf(err, "qbfsconfig: unknown command: %s\n", cmd);
        else if (cmd)
            fprintf(err, "qbfsconfig: %s takes %d argument%s\n", cmd, want, want == 1 ? "" : "s");
        usage(err);
        return 2;
    }
    const char *name = want >= 1 ? argv[2] : nullptr;
    const Setting *s = name ? find(name) : nullptr;
    if (name && !s) {
        fprintf(err, "qbfsconfig: no such setting: %s (see 'qbfsconfig --help')\n", name);
        return 1;
    }
    const char *why = "";
    if (want == 2 && qbfsconfig__check(name, argv[3], &why) < 0) {
        fprintf(err, "qbfsconfig: %s: %s\n", name, why);
        return 1;
    }
    std::string token;
    if (strcmp(cmd, "token") == 0) {
        int rc = qbfs__readToken(in, &token);
        if (rc < 0) {
            fprintf(err, "qbfsconfig: no usable token on standard input: %s (%d)\n",
                    rc == BRERR_NOSPACE ? "longer than 1024 bytes"
                    : rc == BRERR_INVAL ? "empty, or holding control characters"
                                        : "read error",
                    rc);
            return 1;
        }
    }

    brreg_key_s *key = nullptr;
    if (openKey(&key, err) < 0)
        return 1;
    int code;
    if (strcmp(cmd, "list") == 0)
        code = cmdList(key, out, err);
    else if (strcmp(cmd, "get") == 0)
        code = cmdGet(key, s, out, err);
    else if (strcmp(cmd, "set") == 0)
        code = store(key, name, argv[3], err);
    else if (strcmp(cmd, "unset") == 0)
        code = store(key, name, nullptr, err);
    else
        code = store(key, "valtoken", token.c_str(), err);
    brreg__closeKey(key);
    memset(&token[0], 0, token.size());
    return code;
}
