/* Opening a web address in the user's own browser: see shellopen.h. */
#include "platform/shellopen.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>

#include <thread>

#include "core/brlog.h"
#include "core/voobj.h"

#define TAG "SHELL"

extern char **environ;

int brshell__isWebURL(const char *url)
{
    if (!url)
        return 0;
    size_t len = strlen(url);
    // The length bound is checked before the byte scan below, so an oversized URL is rejected
    // without being walked.
    if (len > BRSHELL_URL_MAX)
        return 0;
    size_t rest;
    if (strncasecmp(url, "http://", 7) == 0)
        rest = 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        rest = 8;
    else
        return 0;
    /* A host must follow the scheme. */
    if (!url[rest] || strchr("/?#", url[rest]))
        return 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)url[i];
        if (c <= 0x20 || c >= 0x7f)
            return 0;
    }
    return 1;
}

int brshell__openURL(const char *url)
{
    if (!brshell__isWebURL(url)) {
        brlog(TAG, BRLOG_WARNING, "Not opened: not a web address\n");
        return BRERR_INVAL;
    }
    // posix_spawnp takes a char *const array, so the name is kept in a writable local array.
    char tool[] = "xdg-open";
    char *argv[] = {tool, const_cast<char *>(url), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int err = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // In the child, standard input reads /dev/null and every descriptor from 3 upward is closed.
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = 0;
    if (err == 0)
        err = posix_spawnp(&pid, tool, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        brlog(TAG, BRLOG_ERROR, "Could not start xdg-open (%d)\n", err);
        // ENOENT from posix_spawnp means no xdg-open was found on PATH.
        return err == ENOENT ? BRERR_NOENT : BRERR_FAULT;
    }
    brlog(TAG, BRLOG_VERBOSE, "Started xdg-open (%d)\n", (int)pid);
    // The detached thread waits for this one child, retrying on EINTR, so it does not stay a
    // zombie.
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}
