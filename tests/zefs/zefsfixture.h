/* Fixture of the file-system core tests: a service stand-in, a private
 * properties file pointing the core at it, and helpers to make an app,
 * count the stand-in's calls and seed its file trees. */
#ifndef TESTS_ZEFS_ZEFSFIXTURE_H
#define TESTS_ZEFS_ZEFSFIXTURE_H

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/voproperties_posix.h"
#include "net/brhttp_ssl.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "zefs/zefsapp.h"

struct RecordingSink : IZeFSAppEventSink {
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int notifyZeFSAppEvent(int event, unsigned type, void *data) override
    {
        std::lock_guard<std::mutex> g(mu);
        std::string what;
        if (type == VOTYPE_IID_IVOMAP && data) {
            IVoMap *m = static_cast<IVoMap *>(data);
            const char *s = m->getString(event == ZEFSAPP_EVENT_USER ? "email" : "serviceid");
            what = s ? s : "";
        }
        events.push_back(std::to_string(event) + ":" + what);
        return 0;
    }
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    virtual ~RecordingSink() = default;
    std::mutex mu;
    std::vector<std::string> events;
};

struct ZeFSTest : ::testing::Test {
    void SetUp() override
    {
        /* The core's calls carry the token: they go to the stand-in's TLS
         * port, whose test authority this process trusts. The file URL is
         * named plain on purpose: the core moves it onto TLS. */
        ASSERT_EQ(standin.startTLS(), 0);
        ASSERT_EQ(brhttp_ssl__init(nullptr, nullptr), 0);
        ASSERT_EQ(brhttp_ssl__resetContext((Standin::sharedTestCA() + "/ca.pem").c_str(), nullptr), 0);
        ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), dir.file("zefs.conf").c_str(), 0, nullptr), 0);
        props->setString("svcurl", standin.url("/svc/api").c_str());
        props->setString("svcurlsecure", standin.tlsUrl("/svc/api").c_str());
        props->setString("svcfileurl", standin.url("/svc/files").c_str());
        configure();
        ASSERT_EQ(zefsapp__initWithProperties(props.get(), nullptr), 0);
    }
    void TearDown() override
    {
        release();
        zefsapp__exitWithProperties();
        props.reset();
    }
    virtual void configure() {}
    void release()
    {
        if (app) {
            app->shutdown();
            app.reset();
        }
    }
    ZeFSApp *core() { return static_cast<ZeFSApp *>(app.get()); }
    /* The all-services view, started. */
    void startMulti(IZeFSAppEventSink *sink = nullptr)
    {
        ASSERT_EQ(zefsapp__createMultiService(app.out(), "tok-1", sink), 0);
        ASSERT_EQ(app->start(), 0);
    }
    int calls(const std::string &op, int since = 0)
    {
        int n = 0;
        for (auto &r : standin.requests(since))
            if (r.op == op)
                n++;
        return n;
    }
    int lastId()
    {
        auto r = standin.requests();
        return r.empty() ? 0 : r.back().id;
    }
    /* Adds a tree entry of dev1/svc (type 1 folder); its file id. */
    std::string add(const std::string &svc, const std::string &parent, const std::string &name,
                    int type = 0)
    {
        std::string reply;
        std::string body = "{\"dev\": \"dev1\", \"svc\": \"" + svc + "\", \"parent\": \"" +
                           parent + "\", \"name\": \"" + name +
                           "\", \"type\": " + std::to_string(type) + "}";
        EXPECT_EQ(standin.control("POST", "/_ctl/tree", body, &reply), 200);
        size_t q = reply.find("[\"");
        return q == std::string::npos ? "" : reply.substr(q + 2, reply.find('"', q + 2) - q - 2);
    }
    /* The node at path, held; empty when there is none. */
    VoRef<IZeFSNode> at(const char *path) { return VoRef<IZeFSNode>(app->nodeByPath(path)); }
    VoRef<IZeFSNode> root() { return VoRef<IZeFSNode>(app->getRootNode()); }
    std::string name(IZeFSNode *n)
    {
        char buf[512];
        n->getName(buf, sizeof buf);
        return buf;
    }
    /* Names of a listing, in order. */
    std::vector<std::string> list(IZeFSNode *folder)
    {
        std::vector<std::string> out;
        VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder));
        if (!d)
            return out;
        VoRef<IZeFSNode> n;
        while (d->next(n.out()) == 0)
            out.push_back(name(n.get()));
        app->closeDirectory(d->getHandle());
        return out;
    }

    Standin standin;
    TempDir dir;
    VoRef<VoProperties> props;
    /* The app under test; release() shuts it down before letting it go. */
    VoRef<IZeFSApp> app;
};

#endif
