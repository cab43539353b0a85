/*
 * Runs a settings command-line tool described by a SettingsCmdTool. settingscmd__main checks the
 * command and its argument count, validates names and values with settingscmd__check, reads the
 * session token from a descriptor for 'token', and only then opens the tool's registry key to
 * list, get, store or remove values. Secret settings are never printed and are written only by
 * 'token', which stores under the name valtoken. Exit codes: 0 for success, 1 for a bad setting,
 * value, token or store failure, 2 for a usage error.
 */
#include "client/win32/qbfs/settingscmd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/voobj.h"
#include "core/vourl.h"
#include "platform/registry.h"

namespace {

/* The value name of the session token in every tool's key. */
const char kTokenName[] = "valtoken";

// A linear, case-sensitive match on the name; nullptr when the tool has no such setting.
const SettingsCmdSetting *find(const SettingsCmdTool *tool, const char *name)
{
    for (size_t i = 0; i < tool->count; i++)
        if (strcmp(tool->settings[i].name, name) == 0)
            return &tool->settings[i];
    return nullptr;
}

void usage(const SettingsCmdTool *tool, FILE *out)
{
    fprintf(out,
            "Usage: %s COMMAND\n"
            "%s (key %s).\n"
            "\n"
            "  list               every setting and its value\n"
            "  get NAME           one value\n"
            "  set NAME VALUE     store a value (the value 'unset' removes it)\n"
            "  unset NAME         remove a value, so that its default applies\n"
            "  token              read the session token from standard input and\n"
            "                     store it (it is never printed)\n"
            "\n"
            "Settings:\n",
            tool->program, tool->about, tool->key);
    for (size_t i = 0; i < tool->count; i++)
        fprintf(out, "  %-14s %s\n", tool->settings[i].name, tool->settings[i].what);
    fprintf(out, "\n%s", tool->example);
}

// The key is created when missing and opened for reading and writing, even for list and get. On
// failure the message names the store's path, or a placeholder when no path can be found.
int openKey(const SettingsCmdTool *tool, brreg_key_s **key, FILE *err)
{
    int rc = brreg__openKey(key, tool->key, BRREG_READ | BRREG_WRITE | BRREG_CREATE);
    if (rc < 0) {
        char path[1024];
        if (brreg__storePath(path, sizeof path) < 0)
            snprintf(path, sizeof path, "(no home folder)");
        fprintf(err, "%s: cannot open the settings store %s: %s (%d)\n", tool->program, path,
                brstrerror(rc), rc);
    }
    return rc;
}

/* 0 and the value; BRERR_NOENT when unset; other failures. */
int readValue(brreg_key_s *key, const char *name, std::string *out)
{
    // The first call has no buffer: a positive result is taken as the length, BRERR_NOSPACE is let
    // through, and any other error is returned.
    int len = brreg__getString(key, name, nullptr, 0, nullptr);
    if (len < 0 && len != BRERR_NOSPACE)
        return len;
    // One byte beyond the probed length is allocated, and a single byte when the probe gave none;
    // the second call's result is then taken as the string length, and the buffer is cut to it.
    std::string buf((size_t)(len > 0 ? len : 0) + 1, '\0');
    int rc = brreg__getString(key, name, &buf[0], (int)buf.size(), nullptr);
    if (rc < 0)
        return rc;
    buf.resize((size_t)rc);
    out->swap(buf);
    return 0;
}

/* Prints the value as "list" and "get" show it: a secret only as "(stored)". */
const char *shown(const SettingsCmdSetting *s, const std::string &v)
{
    // A secret's value is read like any other, but its text never reaches the output.
    return s->kind == SETTINGSCMD_SECRET ? "(stored)" : v.c_str();
}

int cmdList(const SettingsCmdTool *tool, brreg_key_s *key, FILE *out, FILE *err)
{
    for (size_t i = 0; i < tool->count; i++) {
        const SettingsCmdSetting *s = &tool->settings[i];
        std::string v;
        int rc = readValue(key, s->name, &v);
        // An unset value is reported and listing goes on; any other read error stops the list with
        // exit 1.
        if (rc == BRERR_NOENT)
            fprintf(out, "%-14s (not set)\n", s->name);
        else if (rc < 0) {
            fprintf(err, "%s: cannot read %s: %s (%d)\n", tool->program, s->name, brstrerror(rc),
                    rc);
            return 1;
        } else
            fprintf(out, "%-14s %s\n", s->name, shown(s, v));
    }
    return 0;
}

int cmdGet(const SettingsCmdTool *tool, brreg_key_s *key, const SettingsCmdSetting *s, FILE *out,
           FILE *err)
{
    std::string v;
    int rc = readValue(key, s->name, &v);
    if (rc == BRERR_NOENT) {
        fprintf(err, "%s: %s is not set\n", tool->program, s->name);
        return 1;
    }
    if (rc < 0) {
        fprintf(err, "%s: cannot read %s: %s (%d)\n", tool->program, s->name, brstrerror(rc), rc);
        return 1;
    }
    fprintf(out, "%s\n", shown(s, v));
    return 0;
}

/* Stores the value, or removes the setting when value is NULL. */
int store(const SettingsCmdTool *tool, brreg_key_s *key, const char *name, const char *value,
          FILE *err)
{
    int rc = value ? brreg__setString(key, name, value) : brreg__deleteValue(key, name);
    // BRERR_NOENT counts as success, so unsetting a setting that was never stored exits 0.
    if (rc == BRERR_NOENT)
        return 0; /* removing what was not there */
    if (rc < 0) {
        fprintf(err, "%s: cannot %s %s: %s (%d)\n", tool->program, value ? "store" : "remove",
                name, brstrerror(rc), rc);
        return 1;
    }
    return 0;
}

} // namespace

int settingscmd__readToken(int fd, size_t max, std::string *out)
{
    // The buffer holds max+2 bytes, and filling it completely ends reading with BRERR_NOSPACE.
    // Example with max 4: "abcd\n" (5 bytes) is read, trimmed to 4 and accepted; "abcde\n" (6
    // bytes) fills the buffer and is refused.
    std::string buf(max + 2, '\0');
    size_t have = 0;
    int rc = 0;
    for (;;) {
        if (have == buf.size()) {
            rc = BRERR_NOSPACE;
            break;
        }
        ssize_t n = read(fd, &buf[have], buf.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = BRERR_IO;
            break;
        }
        if (n == 0)
            break;
        have += (size_t)n;
    }
    // Only trailing CR and LF are trimmed, and only after a successful read; line ends inside the
    // token stay and are refused as control characters below.
    while (rc == 0 && have > 0 && (buf[have - 1] == '\n' || buf[have - 1] == '\r'))
        have--;
    if (rc == 0 && have > max)
        rc = BRERR_NOSPACE;
    // Input made only of line ends trims to nothing and counts as empty.
    if (rc == 0 && have == 0)
        rc = BRERR_INVAL;
    for (size_t i = 0; rc == 0 && i < have; i++)
        if ((unsigned char)buf[i] < 0x20 || buf[i] == 0x7f)
            rc = BRERR_INVAL;
    if (rc == 0)
        out->assign(buf.data(), have);
    // The buffer is zeroed on every path so the token's bytes do not stay in freed memory; *out
    // holds its own copy.
    memset(&buf[0], 0, buf.size());
    return rc;
}

int settingscmd__check(const SettingsCmdTool *tool, const char *name, const char *value,
                       const char **why)
{
    *why = "";
    const SettingsCmdSetting *s = name ? find(tool, name) : nullptr;
    // Unknown names and secret settings both answer BRERR_NOENT, with different reasons; a secret
    // is written only through 'token'.
    if (!s || s->kind == SETTINGSCMD_SECRET) {
        *why = s ? "the session token is read from standard input: use the command 'token'"
                 : "no such setting (see --help)";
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
    case SETTINGSCMD_URL: {
        if (len > SETTINGSCMD_URL_MAX) {
            *why = "an address is at most 127 bytes";
            return BRERR_INVAL;
        }
        // Parsing must succeed, with a non-empty host and a scheme of exactly http or https.
        VoURL url;
        if (url.parse(value) != 0 || !url.getHost() || !url.getHost()[0] ||
            (strcmp(url.getScheme(), "http") != 0 && strcmp(url.getScheme(), "https") != 0)) {
            *why = "not an http:// or https:// address with a host";
            return BRERR_INVAL;
        }
        return 0;
    }
    case SETTINGSCMD_FLAG:
        if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
            *why = "the value is 0 or 1";
            return BRERR_INVAL;
        }
        return 0;
    case SETTINGSCMD_NUMBER: {
        char *end = nullptr;
        // Base 0 accepts decimal, 0x hex and leading-zero octal. end must reach the terminator, so
        // "12abc" fails, and the length limit applies on top of the range 0 to 0x7fffffff.
        long n = strtol(value, &end, 0);
        if (*end || n < 0 || n > 0x7fffffff || len > SETTINGSCMD_SHORT_MAX) {
            *why = "not a number from 0 up";
            return BRERR_INVAL;
        }
        return 0;
    }
    case SETTINGSCMD_PATH:
        // Only the leading slash and the length below tool->pathMax are checked.
        if (value[0] != '/' || len >= tool->pathMax) {
            *why = "not an absolute folder path, or too long a one";
            return BRERR_INVAL;
        }
        return 0;
    default:
        // Any other kind is checked for length only.
        if (len > SETTINGSCMD_SHORT_MAX) {
            *why = "a name is at most 31 bytes";
            return BRERR_INVAL;
        }
        return 0;
    }
}

int settingscmd__main(const SettingsCmdTool *tool, int argc, char **argv, int in, FILE *out,
                      FILE *err)
{
    const char *prog = tool->program;
    const char *cmd = argc > 1 ? argv[1] : nullptr;
    // Help is checked first and needs no particular argument count; it goes to out with code 0,
    // while usage errors go to err with code 2.
    if (cmd && (strcmp(cmd, "--help") == 0 || strcmp(cmd, "help") == 0)) {
        usage(tool, out);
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
    // argc counts the program and the command, so 'set NAME VALUE' needs 4. With no command at
    // all, only the usage is printed.
    if (want < 0 || argc != want + 2) {
        if (cmd && want < 0)
            fprintf(err, "%s: unknown command: %s\n", prog, cmd);
        else if (cmd)
            fprintf(err, "%s: %s takes %d argument%s\n", prog, cmd, want, want == 1 ? "" : "s");
        usage(tool, err);
        return 2;
    }
    const char *name = want >= 1 ? argv[2] : nullptr;
    const SettingsCmdSetting *s = name ? find(tool, name) : nullptr;
    // get and unset accept a secret setting, which get shows only as "(stored)"; set of a secret
    // is refused by settingscmd__check.
    if (name && !s) {
        fprintf(err, "%s: no such setting: %s (see '%s --help')\n", prog, name, prog);
        return 1;
    }
    /* "set NAME unset" is how a user writes "unset NAME": never a stored word. */
    bool remove = strcmp(cmd, "unset") == 0 ||
                  (want == 2 && strcmp(argv[3], SETTINGSCMD_UNSET) == 0);
    const char *why = "";
    // A removal skips the value checks, so 'set NAME unset' works for a setting of any kind.
    if (want == 2 && !remove && settingscmd__check(tool, name, argv[3], &why) < 0) {
        fprintf(err, "%s: %s: %s\n", prog, name, why);
        return 1;
    }
    std::string token;
    // The token is read before the store is opened, so bad input fails without creating or
    // touching the key.
    if (strcmp(cmd, "token") == 0) {
        int rc = settingscmd__readToken(in, tool->tokenMax, &token);
        if (rc < 0) {
            fprintf(err, "%s: no usable token on standard input: %s (%d)\n", prog,
                    rc == BRERR_NOSPACE ? "too long"
                    : rc == BRERR_INVAL ? "empty, or holding control characters"
                                        : "read error",
                    rc);
            return 1;
        }
    }

    brreg_key_s *key = nullptr;
    if (openKey(tool, &key, err) < 0)
        return 1;
    int code;
    // After list, get, a removal and set, the final branch can only be 'token'.
    if (strcmp(cmd, "list") == 0)
        code = cmdList(tool, key, out, err);
    else if (strcmp(cmd, "get") == 0)
        code = cmdGet(tool, key, s, out, err);
    else if (remove)
        code = store(tool, key, name, nullptr, err);
    else if (strcmp(cmd, "set") == 0)
        code = store(tool, key, name, argv[3], err);
    else
        code = store(tool, key, kTokenName, token.c_str(), err);
    brreg__closeKey(key);
    // The local copy of the token is zeroed before return; the store keeps the stored value.
    if (!token.empty())
        memset(&token[0], 0, token.size());
    return code;
}
