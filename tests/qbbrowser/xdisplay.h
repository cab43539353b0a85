/* A real X display for a window test: Xvfb on a display number it picks
 * itself (-displayfd), a small window manager (openbox) on it, and what the
 * X side says about the windows: the window manager's client list
 * (_NET_CLIENT_LIST), each client's process (_NET_WM_PID), title, map state
 * and size, the active window, and the colours of a band of a window's
 * pixels. The looks go through the X tools (xprop, xwininfo, xdotool,
 * ImageMagick's import), as a user's desktop would see the windows.
 *
 * Without Xvfb (or the tools) start() says why, for GTEST_SKIP. */
#ifndef TESTS_QBBROWSER_XDISPLAY_H
#define TESTS_QBBROWSER_XDISPLAY_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qbbrowser/appfixture.h"
#include "tests/testutil.h"

extern char **environ;

class XDisplay {
public:
    struct Client {
        unsigned long id = 0;
        int pid = 0;
        std::string title;
        bool viewable = false;
        int width = 0, height = 0;
    };

    ~XDisplay() { stop(); }

    /* "" once the display and its window manager run; else why not. */
    std::string start()
    {
        for (const char *tool : {"Xvfb", "openbox", "xprop", "xwininfo", "xdotool", "import"})
            if (run(std::string("command -v ") + tool + " >/dev/null 2>&1; echo $?") != "0\n")
                return std::string(tool) + " is not installed (scripts/install-deps)";
        /* The window manager is up once it has named itself on the root.
         * Its start is a program's start like a browser's, which took over
         * a minute at four test jobs a core: the page bound, not the
         * default. Now and then openbox exits at its start (status 1), on
         * a loaded machine, and again at once when started on the same
         * display: each try starts a new X server (Xvfb) as well, at most
         * kWmStarts times, and each exit is printed with what openbox
         * said. */
        std::string exits;
        for (int start = 0; start < kWmStarts; start++) {
            std::string why = startXvfb();
            if (!why.empty())
                return why;
            std::string said;
            wm_ = spawn({"openbox"}, &said);
            int status = 0;
            bool exited = false;
            bool up = waitUntil(
                [&] {
                    if (wm_ > 0 && waitpid(wm_, &status, WNOHANG) == wm_) {
                        wm_ = 0;
                        exited = true;
                        return true;
                    }
                    return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
                           std::string::npos;
                },
                kPageHangMs);
            std::string text = said.empty() ? "" : apptest::runCmd("tail -c 600 '" + said + "'");
            if (!said.empty())
                unlink(said.c_str());
            if (!exited)
                return up ? "" : "openbox did not start";
            std::string exit = "openbox exited (status " + std::to_string(status) + ") on " + display_;
            fprintf(stderr, "%s%s; it said: %s\n", exit.c_str(),
                    start + 1 < kWmStarts ? ", started again with a new X server" : "",
                    text.empty() ? "(nothing)" : text.c_str());
            exits += (exits.empty() ? "" : ", ") + exit;
            stop();
        }
        return exits;
    }

    void stop()
    {
        for (pid_t *p : {&wm_, &xvfb_})
            if (*p > 0) {
                kill(*p, SIGTERM);
                waitpid(*p, nullptr, 0);
                *p = 0;
            }
    }

    const std::string &name() const { return display_; }

    /* A shell command's standard output, run against this display. */
    std::string run(const std::string &cmd) const { return apptest::runCmd(cmd); }

    /* The window manager's clients, in its order. */
    std::vector<Client> clients() const
    {
        std::vector<Client> out;
        std::string list = run("xprop -root _NET_CLIENT_LIST 2>/dev/null");
        size_t at = list.find('#');
        if (at == std::string::npos)
            return out;
        std::istringstream ids(list.substr(at + 1));
        std::string id;
        while (std::getline(ids, id, ',')) {
            Client c;
            c.id = strtoul(id.c_str(), nullptr, 16);
            if (!c.id)
                continue;
            std::string hex = id.substr(id.find("0x"));
            hex = hex.substr(0, hex.find_first_not_of("0123456789abcdefx"));
            std::string props = run("xprop -id " + hex + " _NET_WM_PID _NET_WM_NAME 2>/dev/null");
            size_t p = props.find("_NET_WM_PID(CARDINAL) = ");
            if (p != std::string::npos)
                c.pid = atoi(props.c_str() + p + 24);
            p = props.find("_NET_WM_NAME(UTF8_STRING) = \"");
            if (p != std::string::npos) {
                size_t from = p + 29;
                c.title = props.substr(from, props.find('\n', from) - from - 1);
            }
            std::string info = run("xwininfo -id " + hex + " 2>/dev/null");
            c.viewable = info.find("Map State: IsViewable") != std::string::npos;
            p = info.find("  Width: ");
            if (p != std::string::npos)
                c.width = atoi(info.c_str() + p + 9);
            p = info.find("  Height: ");
            if (p != std::string::npos)
                c.height = atoi(info.c_str() + p + 10);
            out.push_back(c);
        }
        return out;
    }

    /* The viewable clients of process `pid`. */
    std::vector<Client> shownOf(int pid) const
    {
        std::vector<Client> out;
        for (const Client &c : clients())
            if (c.pid == pid && c.viewable)
                out.push_back(c);
        return out;
    }

    int viewableCount() const
    {
        int n = 0;
        for (const Client &c : clients())
            n += c.viewable ? 1 : 0;
        return n;
    }

    /* The window `id` is transient for (WM_TRANSIENT_FOR), 0 for none. */
    unsigned long transientFor(unsigned long id) const
    {
        std::string s = run("xprop -id " + std::to_string(id) + " WM_TRANSIENT_FOR 2>/dev/null");
        size_t at = s.find("window id # 0x");
        return at == std::string::npos ? 0 : strtoul(s.c_str() + at + 12, nullptr, 16);
    }

    /* True when window `upper` is stacked above window `lower` in the
     * window manager's stacking order (_NET_CLIENT_LIST_STACKING, bottom
     * first). */
    bool stackedAbove(unsigned long upper, unsigned long lower) const
    {
        std::string list = run("xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null");
        size_t at = list.find('#');
        int upperAt = -1, lowerAt = -1, i = 0;
        std::istringstream ids(at == std::string::npos ? std::string() : list.substr(at + 1));
        std::string id;
        while (std::getline(ids, id, ','))  {
            unsigned long v = strtoul(id.c_str(), nullptr, 16);
            if (v == upper)
                upperAt = i;
            if (v == lower)
                lowerAt = i;
            i++;
        }
        return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
    }

    unsigned long active() const
    {
        std::string s = run("xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
        size_t at = s.find("0x");
        return at == std::string::npos ? 0 : strtoul(s.c_str() + at, nullptr, 16);
    }

    void activate(unsigned long id) const { run("xdotool windowactivate " + std::to_string(id) + " 2>/dev/null"); }

    /* How many pixels of each colour ("#RRGGBB") the band of `rows` rows at
     * the top of window `id` has. */
    std::map<std::string, int> topColours(unsigned long id, int width, int rows) const
    {
        std::map<std::string, int> out;
        std::string hist = run("import -silent -window " + std::to_string(id) + " -crop " + std::to_string(width) +
                               "x" + std::to_string(rows) + "+0+0 +repage -depth 8 -format %c histogram:info:- 2>/dev/null");
        std::istringstream lines(hist);
        std::string line;
        while (std::getline(lines, line)) {
            size_t colon = line.find(':'), hash = line.find('#');
            if (colon == std::string::npos || hash == std::string::npos)
                continue;
            out[line.substr(hash, 7)] += atoi(line.c_str());
        }
        return out;
    }

private:
    /* Xvfb on a display number of its own choosing, DISPLAY set to it:
     * "", or why not. */
    std::string startXvfb()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return "no pipe";
        /* Xvfb's end, inherited (F_DUPFD leaves close-on-exec off). */
        int writeEnd = fcntl(fds[1], F_DUPFD, 10);
        close(fds[1]);
        fds[1] = writeEnd;
        std::string fd = std::to_string(writeEnd);
        xvfb_ = spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (xvfb_ <= 0 || number.empty())
            return "Xvfb did not start";
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        return "";
    }

    /* Starts a program with standard output to /dev/null; its standard
     * error too, or with `errFile` into a new file whose path is set
     * there ("" when none could be made). */
    static pid_t spawn(std::vector<std::string> args, std::string *errFile = nullptr)
    {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::string err = "/dev/null";
        if (errFile) {
            const char *tmp = getenv("TMPDIR");
            std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qb-wm-XXXXXX";
            int fd = mkstemp(&tmpl[0]);
            *errFile = fd >= 0 ? tmpl : "";
            if (fd >= 0) {
                close(fd);
                err = tmpl;
            }
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_APPEND, 0);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    static constexpr int kWmStarts = 3;

    pid_t xvfb_ = 0, wm_ = 0;
    std::string display_;
};

#endif
