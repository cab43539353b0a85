/* The pages' folder dialog through the real path of a page's call: a
 * bridge call over HTTP to the UI server, the window's bridge with a task
 * queue, and a main loop on its own thread that watches the dialog as the
 * program's loop does. The dialog is a stand-in zenity held open until the
 * test answers it (tests/win2/heldzenity.h). Each way a dialog can end
 * answers the page's call once, and the loop serves other calls while the
 * dialog is open. */
#include "win2/uifolderdialog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "client/zeimport/zeclienttaskqueue.h"
#include "client/zeimport/zesvccache.h"
#include "tests/net/httpserver_peer.h"
#include "tests/testutil.h"
#include "tests/win2/heldzenity.h"
#include "tests/win2/recordingapp.h"
#include "win2/browserhost.h"
#include "win2/qbbrowserscript.h"
#include "win2/uiserver.h"

namespace {

/* A window's bridge on a listening UI server, and the main loop. */
struct Served {
    TempDir dir;
    HeldZenity zenity{dir.file("bin")};
    VoRef<ZeClientTaskQueue> queue;
    VoRef<UIServer> server;
    VoRef<BrowserHost> host;
    VoRef<BrowserHostExternal> table;
    VoRef<QBBrowserScript> script;
    RecordingApp app;
    UIFolderDialog dialogs; /* the loop's, then the test's once the loop ended */
    int window = 0;
    std::string base, cookie;
    std::thread loop;
    std::atomic<bool> ending{false};

    Served()
    {
        unsetenv("DBUS_SESSION_BUS_ADDRESS"); /* no portal: the stand-in zenity asks */
        EXPECT_EQ(ZeClientTaskQueue__new(queue.out(), ZECLIENTTASKQUEUE_NOSAVE), 0);
        EXPECT_EQ(UIServer__new(server.out()), 0);
        EXPECT_EQ(server->start(), 0);
        EXPECT_EQ(BrowserHost__new(host.out()), 0);
        EXPECT_EQ(BrowserHostExternal__new(table.out()), 0);
        QBBrowserScriptParts parts{};
        parts.queue = queue.get();
        parts.app = &app;
        parts.dialogs = &dialogs;
        EXPECT_EQ(QBBrowserScript__new(script.out(), &parts), 0);
        EXPECT_EQ(script->registerMethods(table.get()), 0);
        script->attachHost(host.get());
        host->addExternalObject("qbsrv", table.get());
        host->addScriptGlobal("xze", table.get());
        EXPECT_EQ(server->addHost(host.get(), &window), 0);
        char value[2 * UISERVER_CREDENTIAL_BYTES + 1], path[UISERVER_URL_MAX];
        EXPECT_EQ(server->credential(window, value, sizeof value, path, sizeof path), 0);
        base = path;
        cookie = std::string("Cookie: " UISERVER_CREDENTIAL_COOKIE "=") + value + "\r\n";
        /* As the program's loop: the queue and the dialog in one poll. */
        loop = std::thread([this] {
            while (!ending) {
                pollfd p[2] = {{server->mainQueue()->wakeFd(), POLLIN, 0}, {-1, 0, 0}};
                int timeout = -1;
                dialogs.pollSet(&p[1].fd, &p[1].events, &timeout);
                poll(p, p[1].fd >= 0 ? 2 : 1, timeout);
                if (p[0].revents & POLLIN)
                    server->mainQueue()->runPending();
                dialogs.process();
            }
        });
    }
    ~Served()
    {
        zenity.cancelWaiting(); /* a failed test's dialog */
        ending = true;
        server->mainQueue()->post([] {});
        loop.join();
        dialogs.close("the test ends");
        server->stop();
        /* The records handed to the page hold the bridge, which holds the host. */
        host->documents().clear();
        queue->shutdown();
        zesvccache__flush();
    }

    /* A bridge request's reply body, as the window's browser posts it. */
    std::string bridge(const std::string &body)
    {
        httptest::Peer peer(server->port());
        std::string hostHeader = "127.0.0.1:" + std::to_string(server->port());
        peer.send("POST " + base + "bridge HTTP/1.1\r\nHost: " + hostHeader + "\r\nOrigin: http://" +
                  hostHeader + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n" + cookie + "\r\n" + body);
        return httptest::bodyOf(peer.readResponse());
    }
    /* A document of the page: its number. */
    int open()
    {
        std::string r = bridge("{\"op\":\"open\"}");
        return atoi(r.c_str() + r.find("\"doc\":") + 6);
    }
    /* The page's call of bridge method `name` (the global "xze" is handle 1). */
    std::string call(int doc, const std::string &name, const std::string &args = "")
    {
        std::string d = std::to_string(doc);
        std::string ids = bridge("{\"op\":\"names\",\"doc\":" + d + ",\"target\":1,\"names\":[\"" + name + "\"]}");
        std::string id = ids.substr(ids.find('[') + 1, ids.find(']') - ids.find('[') - 1);
        return bridge("{\"op\":\"invoke\",\"doc\":" + d + ",\"target\":1,\"id\":" + id +
                      ",\"flags\":1,\"args\":[" + args + "]}");
    }
    /* Runs `work` on the loop and waits for it. */
    void onLoop(const std::function<void()> &work)
    {
        std::promise<void> done;
        ASSERT_EQ(server->mainQueue()->post([&] {
                      work();
                      done.set_value();
                  }),
                  0);
        ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kTestHangMs)),
                  std::future_status::ready);
    }
    int sources()
    {
        int n = 0;
        onLoop([&] {
            VoRef<IVoIter> it;
            if (queue->getSources(it.out()) < 0)
                return;
            int type = -1;
            void *v = nullptr;
            while (it->next(&type, &v) == 0) {
                if (votype__isObject(type))
                    static_cast<IVoObj *>(v)->dnref();
                n++;
                type = -1;
            }
        });
        return n;
    }
};

const char kNull[] = "{\"ok\":true,\"value\":null}";

} // namespace

TEST(UIFolderDialog, EachEndAnswersTheCallOnceWhileTheLoopServesOthers)
{
    enum End { CHOSEN, CANCELLED, FAILED, NOT_A_FOLDER, SIGNED_OUT, PROGRAM_ENDS, PAGE_GONE };
    const struct {
        End end;
        const char *name;
        bool made; /* a source was made of the folder */
        const char *log;
    } cases[] = {
        {CHOSEN, "chosen", true, "User chose 'Projects'"},
        {CANCELLED, "cancelled", false, nullptr},
        {FAILED, "zenity failed", false, "The folder dialog failed: "},
        {NOT_A_FOLDER, "not a folder", false, "The folder dialog failed: "},
        {SIGNED_OUT, "signed out", false, "The folder dialog is closed: signed out"},
        {PROGRAM_ENDS, "the program ends", false, "The folder dialog is closed: the program ends"},
        {PAGE_GONE, "the page went away", false, "The page that asked for a folder went away"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture logs;
        Served s;
        std::string projects = s.dir.file("Projects");
        ASSERT_EQ(mkdir(projects.c_str(), 0700), 0);
        int doc = s.open();
        auto asked = std::async(std::launch::async, [&] {
            return s.call(doc, "doAutoImportSourceDialog", "\"user\"");
        });
        int dialog = s.zenity.waitOpen();
        ASSERT_GT(dialog, 0);

        /* Open: other calls are answered, a second dialog is refused at
         * once, and the first call still waits. */
        EXPECT_EQ(s.call(doc, "getSWVersion"), "{\"ok\":true,\"value\":\"5.3.3.8\"}");
        EXPECT_EQ(s.call(doc, "doAutoImportSourceDialog", "\"user\""), kNull);
        EXPECT_FALSE(s.zenity.started());
        EXPECT_EQ(asked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        switch (k.end) {
        case CHOSEN: ASSERT_TRUE(s.zenity.answer("0 " + projects)); break;
        case CANCELLED: ASSERT_TRUE(s.zenity.answer("1")); break;
        case FAILED: ASSERT_TRUE(s.zenity.answer("7")); break;
        case NOT_A_FOLDER: ASSERT_TRUE(s.zenity.answer("0 " + s.dir.file("none"))); break;
        case SIGNED_OUT: EXPECT_EQ(s.call(doc, "logoutUser"), "{\"ok\":true}"); break;
        case PROGRAM_ENDS: s.onLoop([&] { s.dialogs.close("the program ends"); }); break;
        case PAGE_GONE: EXPECT_EQ(s.bridge("{\"op\":\"close\",\"doc\":" + std::to_string(doc) + "}"),
                                  "{\"ok\":true}");
                        break;
        }
        std::string reply = asked.get();
        if (k.made) {
            EXPECT_EQ(reply.rfind("{\"ok\":true,\"value\":{\"$h\":", 0), 0u) << reply;
        } else {
            EXPECT_EQ(reply, kNull);
        }
        EXPECT_EQ(s.sources(), k.made ? 1 : 0);
        EXPECT_TRUE(waitUntil([&] { return HeldZenity::gone(dialog); })) << "not reaped";
        if (k.log) {
            EXPECT_TRUE(logs.contains(k.log)) << k.log;
        }
        EXPECT_TRUE(logs.contains("A folder dialog is open already"));

        /* The slot is free again: the next request opens a dialog. */
        auto again = std::async(std::launch::async, [&] {
            return s.call(s.open(), "doAutoImportSourceDialog", "\"user\"");
        });
        int next = s.zenity.waitOpen();
        ASSERT_GT(next, 0);
        ASSERT_TRUE(s.zenity.answer("1"));
        EXPECT_EQ(again.get(), kNull);
    }
}
