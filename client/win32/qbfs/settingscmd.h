/* The settings commands of the programs (`qbfsconfig`, `qbbrowserconfig`):
 * show and change the values of one key of the per-user settings store
 * (platform/registry.h), so that nobody edits the store by hand. Each tool
 * names its key and its table of settings; the commands are the same:
 *
 *   TOOL list                  every setting and its value
 *   TOOL get NAME              one value (exit 1 when unset)
 *   TOOL set NAME VALUE        checks and stores a value; the value "unset"
 *                              removes it instead, like "unset NAME"
 *   TOOL unset NAME            removes a value (the default applies)
 *   TOOL token                 reads the session token ("valtoken") from
 *                              standard input and stores it
 *
 * Only the table's settings are taken, so a mistyped name fails instead of
 * storing something nothing reads. The session token never comes from the
 * command line (other users can read it there) and is never printed:
 * "list" and "get" only say "(stored)".
 *
 * Exit codes: 0 done; 1 the store refused, a value is unset or invalid, an
 * unknown setting; 2 a usage error. Messages go to `err`, results to `out`.
 * Runs on the caller's thread; a program that runs already reads the new
 * values when it next looks. It lives in the drive program's library, which
 * the backup application links too (through win2). */
#ifndef CLIENT_WIN32_QBFS_SETTINGSCMD_H
#define CLIENT_WIN32_QBFS_SETTINGSCMD_H

#include <stddef.h>
#include <stdio.h>

#include <string>

/* What a setting's value must be. */
enum SettingsCmdKind {
    SETTINGSCMD_URL,    /* http(s)://HOST..., at most SETTINGSCMD_URL_MAX bytes */
    SETTINGSCMD_FLAG,   /* "0" or "1" */
    SETTINGSCMD_NUMBER, /* a number from 0 up in any C base, at most SETTINGSCMD_SHORT_MAX bytes */
    SETTINGSCMD_PATH,   /* an absolute path, shorter than the tool's pathMax */
    SETTINGSCMD_NAME,   /* any text of at most SETTINGSCMD_SHORT_MAX bytes */
    SETTINGSCMD_SECRET, /* the session token: only through "token" */
};

#define SETTINGSCMD_URL_MAX 127  /* bytes the core keeps of an address */
#define SETTINGSCMD_SHORT_MAX 31 /* bytes the programs keep of a short value */
#define SETTINGSCMD_UNSET "unset" /* the value of "set" that removes the setting */

struct SettingsCmdSetting {
    const char *name;
    SettingsCmdKind kind;
    const char *what; /* one line for the usage text */
};

struct SettingsCmdTool {
    const char *program; /* "qbfsconfig": the prefix of every message */
    const char *key;     /* the store's key, "SOFTWARE\\Quillbox\\qbfs" */
    const char *about;   /* the usage text's second line */
    const SettingsCmdSetting *settings;
    size_t count;
    size_t tokenMax; /* bytes of a session token its program reads */
    size_t pathMax;  /* a SETTINGSCMD_PATH value is shorter than this */
    const char *example; /* the usage text's last lines */
};

/* The command with its arguments (argv[0] is the program); `in` is the
 * descriptor read by "token". The exit code. */
int settingscmd__main(const SettingsCmdTool *tool, int argc, char **argv, int in, FILE *out,
                      FILE *err);

/* Checks a value for a setting of the tool: 0; BRERR_NOENT for an unknown
 * name or the session token (not set this way); BRERR_INVAL for a bad value.
 * `why` gets the reason (a static text) on failure, "" on success. */
int settingscmd__check(const SettingsCmdTool *tool, const char *name, const char *value,
                       const char **why);

/* Reads a session token from fd: up to the end of the input, at most `max`
 * bytes, trailing CR and LF removed. 0; BRERR_NOSPACE when longer; BRERR_INVAL
 * when empty or holding a control character (a NUL or another line end);
 * BRERR_IO on a read error. Its own buffer is wiped before it returns. */
int settingscmd__readToken(int fd, size_t max, std::string *out);

#endif
