/* A private D-Bus session bus for one test: a dbus-daemon started with its
 * own configuration (no activatable services, so nothing of the desktop
 * answers), DBUS_SESSION_BUS_ADDRESS pointing at it while the test runs,
 * killed and reaped at its end. Stand-in peers connect with peer() and are
 * written with sd-bus's plain message calls, apart from the code under
 * test. Everything runs on the test's thread: pump() moves the stand-ins'
 * connections, and waitFor() pumps until a condition holds. */
#ifndef TESTS_PLATFORM_TESTBUS_H
#define TESTS_PLATFORM_TESTBUS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/testutil.h"


class TestBus {
public:
    TestBus()
    {
        char tmpl[] = "/tmp/qbbus-XXXXXX";
        if (!mkdtemp(tmpl)) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        dir_ = tmpl;
        std::ofstream(dir_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << dir_
            << "/bus</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::string conf = "--config-file=" + dir_ + "/bus.conf";
        std::string print = "--print-address=" + std::to_string(fds[1]);
        /* Forked rather than spawned: the daemon must end with this process
         * even when the test dies without its clean-up. */
        pid_t parent = getpid();
        daemon_ = fork();
        if (daemon_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            close(fds[0]);
            /* Its complaints as root (the descriptor limit) are noise here;
             * nor may it hold the test's output open. */
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            /* Debian's place first: a test may have narrowed PATH. */
            execl("/usr/bin/dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork",
                  print.c_str(), (char *)nullptr);
            execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", print.c_str(),
                   (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        if (daemon_ < 0) {
            close(fds[0]);
            ADD_FAILURE() << "dbus-daemon cannot be started";
            return;
        }
        /* The daemon prints its address once it listens. */
        std::string line;
        char c;
        struct pollfd pfd = {fds[0], POLLIN, 0};
        while (poll(&pfd, 1, kTestHangMs) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(fds[0]);
        EXPECT_FALSE(line.empty()) << "dbus-daemon printed no address";
        address_ = line;
        const char *old = getenv("DBUS_SESSION_BUS_ADDRESS");
        hadOld_ = old != nullptr;
        if (old)
            oldAddress_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~TestBus()
    {
        for (sd_bus *b : peers_)
            sd_bus_flush_close_unref(b);
        stop();
        if (hadOld_)
            setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    bool up() const { return !address_.empty(); }

    /* Ends the daemon now: every connection to it breaks. */
    void stop()
    {
        if (daemon_ > 0) {
            killChild(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
            daemon_ = -1;
        }
    }

    /* A new connection of a stand-in peer, closed with the bus (or earlier
     * with drop()). */
    sd_bus *peer()
    {
        sd_bus *b = nullptr;
        int r = sd_bus_open_user(&b);
        EXPECT_GE(r, 0) << strerror(-r);
        if (r < 0)
            return nullptr;
        peers_.push_back(b);
        return b;
    }
    void drop(sd_bus *b)
    {
        for (auto it = peers_.begin(); it != peers_.end(); ++it)
            if (*it == b) {
                peers_.erase(it);
                sd_bus_flush_close_unref(b);
                return;
            }
    }

    /* Handles whatever every stand-in connection has pending. */
    void pump()
    {
        for (sd_bus *b : peers_)
            while (sd_bus_process(b, nullptr) > 0) {
            }
    }

    /* Pumps the stand-ins (and `also`, the code under test) until `cond`,
     * or until `hangMs` (kPageHangMs where a browser's doing is awaited). */
    bool waitFor(const std::function<bool()> &cond, const std::function<void()> &also = nullptr,
                 int hangMs = kTestHangMs)
    {
        return waitUntil([&] {
            pump();
            if (also)
                also();
            return cond();
        }, hangMs);
    }

    /* Sends `req` from `from` and pumps until its answer is in; the reply
     * (an error reply too) or NULL after a hang. The caller unrefs it. */
    sd_bus_message *call(sd_bus *from, sd_bus_message *req, const std::function<void()> &also)
    {
        sd_bus_message *reply = nullptr;
        auto done = [](sd_bus_message *m, void *user, sd_bus_error *) {
            *(sd_bus_message **)user = sd_bus_message_ref(m);
            return 1;
        };
        sd_bus_slot *slot = nullptr;
        int r = sd_bus_call_async(from, &slot, req, done, &reply, 0);
        EXPECT_GE(r, 0) << strerror(-r);
        if (r >= 0)
            waitFor([&] { return reply != nullptr; }, also);
        sd_bus_slot_unref(slot);
        return reply;
    }

private:
    std::string dir_, address_, oldAddress_;
    bool hadOld_ = false;
    pid_t daemon_ = -1;
    std::vector<sd_bus *> peers_;
};

#endif
