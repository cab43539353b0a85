/* Notifications against a private session bus with a stand-in
 * notification server written here with sd-bus. */
#include "platform/notify.h"
#include "core/voobj.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/testbus.h"
#include "tests/testutil.h"

namespace {

const char kName[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";

/* The stand-in server: records each Notify and answers ids from 7 up, or
 * refuses every request when `refuse` is set. */
struct Server {
    struct Shown {
        std::string app, title, text;
        std::vector<std::string> actions;
        int timeout;
        uint32_t id;
    };
    sd_bus *bus = nullptr;
    sd_bus_slot *slot = nullptr;
    std::vector<Shown> shown;
    // Ids start at 7 so they never equal the tags the tests use, and a mix-up of id and tag shows.
    uint32_t next = 7;
    bool refuse = false;

    static int onNotify(sd_bus_message *m, void *user, sd_bus_error *err)
    {
        Server *s = (Server *)user;
        // The error reply reaches the notifier as a closed callback with NOTIFY_CLOSED_REFUSED.
        if (s->refuse)
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "refused");
        const char *app, *icon, *title, *text;
        uint32_t replaces;
        char **actions = nullptr;
        int32_t timeout = 0;
        int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &title, &text);
        // The id is taken before the remaining arguments are read, so even a failed parse uses one
        // up.
        Shown sh{app, title, text, {}, 0, s->next++};
        if (r >= 0)
            r = sd_bus_message_read_strv(m, &actions);
        // read_strv hands back allocated strings; each is copied then freed, and the array after
        // them.
        for (char **p = actions; p && *p; p++) {
            sh.actions.push_back(*p);
            free(*p);
        }
        free(actions);
        if (r >= 0)
            r = sd_bus_message_skip(m, "a{sv}");
        if (r >= 0)
            r = sd_bus_message_read(m, "i", &timeout);
        if (r < 0)
            return r;
        sh.timeout = timeout;
        s->shown.push_back(sh);
        return sd_bus_reply_method_return(m, "u", sh.id);
    }

    void start(TestBus &tb)
    {
        static const sd_bus_vtable vt[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, 0),
            SD_BUS_VTABLE_END,
        };
        bus = tb.peer();
        ASSERT_NE(bus, nullptr);
        ASSERT_GE(sd_bus_add_object_vtable(bus, &slot, kPath, kName, vt, this), 0);
        ASSERT_GE(sd_bus_request_name(bus, kName, 0), 0);
    }
    ~Server() { sd_bus_slot_unref(slot); }
};

void emit(sd_bus *from, const char *member, uint32_t id, const char *action, uint32_t reason = 0)
{
    // With an action, sends ActionInvoked with the id and action key; without, NotificationClosed
    // with the id and reason.
    int r = action ? sd_bus_emit_signal(from, kPath, kName, member, "us", id, action)
                   : sd_bus_emit_signal(from, kPath, kName, member, "uu", id, reason);
    EXPECT_GE(r, 0) << strerror(-r);
}

using Conn = TestHandle<dbusconn_s, dbusconn__close>;
using Notifier = TestHandle<notify_s, notify__close>;

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.up());
        ASSERT_EQ(dbusconn__open(conn_.out()), 0);
        notify_callbacks cb{};
        // Both callbacks record into the fixture, which `user` points at.
        cb.clicked = [](void *u, uint64_t tag) { ((NotifyTest *)u)->clicks.push_back(tag); };
        cb.closed = [](void *u, uint64_t tag, int why) {
            ((NotifyTest *)u)->closes.push_back({tag, why});
        };
        cb.user = this;
        ASSERT_EQ(notify__open(n_.out(), conn_, "Quillbox Backup", &cb), 0);
    }
    void TearDown() override
    {
        // The notifier is closed before the connection it uses.
        n_.reset();
        conn_.reset();
    }
    std::function<void()> side()
    {
        // Processing the connection while waiting is what delivers replies and signals to the
        // notifier.
        return [this] { dbusconn__process(conn_); };
    }
    bool waitFor(const std::function<bool()> &cond) { return bus_.waitFor(cond, side()); }

    TestBus bus_;
    Conn conn_;
    Notifier n_;
    std::vector<uint64_t> clicks;
    std::vector<std::pair<uint64_t, int>> closes;
};

TEST_F(NotifyTest, ShowsAndAClickCallsBack)
{
    Server srv;
    srv.start(bus_);
    notify_message msg{"Quillbox Backup Update Available",
                       "A new version of Quillbox Backup is available.", 10000, "Download", 42};
    ASSERT_EQ(notify__show(n_, &msg), 0);
    ASSERT_TRUE(waitFor([&] { return srv.shown.size() == 1; }));
    const Server::Shown sh = srv.shown[0];
    EXPECT_EQ(sh.app, "Quillbox Backup");
    EXPECT_EQ(sh.title, msg.title);
    EXPECT_EQ(sh.text, msg.text);
    // An action label is sent as the "default" key followed by its label.
    EXPECT_EQ(sh.actions, (std::vector<std::string>{"default", "Download"}));
    EXPECT_EQ(sh.timeout, 10000);

    /* A second one without an action: the server sees none. */
    notify_message plain{"T", "", -1, nullptr, 43};
    ASSERT_EQ(notify__show(n_, &plain), 0);
    ASSERT_TRUE(waitFor([&] { return srv.shown.size() == 2; }));
    EXPECT_TRUE(srv.shown[1].actions.empty());
    EXPECT_EQ(srv.shown[1].timeout, -1);

    /* Another process's signal about our id, another action, an id of
     * nobody's: none clicks. The server's own close after them shows they
     * were seen. */
    sd_bus *other = bus_.peer();
    ASSERT_NE(other, nullptr);
    emit(other, "ActionInvoked", sh.id, "default");
    emit(srv.bus, "ActionInvoked", sh.id, "other");
    emit(srv.bus, "ActionInvoked", 999, "default");
    // Only this signal matches the server's sender, a known id and the "default" key, so exactly
    // tag 42 clicks.
    emit(srv.bus, "ActionInvoked", sh.id, "default");
    ASSERT_TRUE(waitFor([&] { return clicks.size() == 1; }));
    EXPECT_EQ(clicks[0], 42u);

    // Reasons 1 and 2 arrive as NOTIFY_CLOSED_EXPIRED and NOTIFY_CLOSED_DISMISSED, for tags 43 and
    // 42.
    emit(srv.bus, "NotificationClosed", srv.shown[1].id, nullptr, 1);
    emit(srv.bus, "NotificationClosed", sh.id, nullptr, 2);
    ASSERT_TRUE(waitFor([&] { return closes.size() == 2; }));
    EXPECT_EQ(closes[0], (std::pair<uint64_t, int>{43, NOTIFY_CLOSED_EXPIRED}));
    EXPECT_EQ(closes[1], (std::pair<uint64_t, int>{42, NOTIFY_CLOSED_DISMISSED}));
    /* Closed is forgotten: a late click calls nothing. */
    emit(srv.bus, "ActionInvoked", sh.id, "default");
    emit(srv.bus, "NotificationClosed", 12345, nullptr, 2);
    notify_message last{"T", "x", 0, "Go", 44};
    ASSERT_EQ(notify__show(n_, &last), 0);
    // Waiting on a third notification gives the late signals time to be processed before the
    // counts are checked.
    ASSERT_TRUE(waitFor([&] { return srv.shown.size() == 3; }));
    EXPECT_EQ(clicks.size(), 1u);
    EXPECT_EQ(closes.size(), 2u);
}

TEST_F(NotifyTest, NoServerRefusalAndBadInput)
{
    notify_message msg{"Title", "Text", 5000, "Open", 1};
    // With no server owning the name, show fails at once rather than later through a callback.
    EXPECT_EQ(notify__show(n_, &msg), BRERR_NOENT);

    Server srv;
    srv.start(bus_);
    srv.refuse = true;
    // A refused request still returns 0 from show; the refusal comes later as a close for tag 1.
    ASSERT_EQ(notify__show(n_, &msg), 0);
    ASSERT_TRUE(waitFor([&] { return closes.size() == 1; }));
    EXPECT_EQ(closes[0], (std::pair<uint64_t, int>{1, NOTIFY_CLOSED_REFUSED}));

    std::string longText(NOTIFY_TEXT_MAX + 1, 't');
    // Timeout -1 is accepted above, so -2 is the first value refused; a null text is refused while
    // an empty one is not.
    notify_message bad[] = {
        {"", "Text", 0, nullptr, 0},
        {"\xed\xa0\x80", "Text", 0, nullptr, 0}, /* a surrogate is no UTF-8 */
        {"T", longText.c_str(), 0, nullptr, 0},
        {"T", "Text", -2, nullptr, 0},
        {"T", nullptr, 0, nullptr, 0},
    };
    for (auto &b : bad)
        EXPECT_EQ(notify__show(n_, &b), BRERR_INVAL);
}

TEST_F(NotifyTest, FollowsABoundedNumber)
{
    Server srv;
    srv.start(bus_);
    // Shows one more than NOTIFY_FOLLOW_MAX, tags 0 through NOTIFY_FOLLOW_MAX, so the oldest, tag
    // 0, is dropped.
    for (uint64_t tag = 0; tag <= NOTIFY_FOLLOW_MAX; tag++) {
        notify_message msg{"T", "x", 0, "Open", tag};
        ASSERT_EQ(notify__show(n_, &msg), 0);
    }
    ASSERT_TRUE(waitFor([&] { return srv.shown.size() == NOTIFY_FOLLOW_MAX + 1; }));
    /* The server's answers reach the notifier before its signals: one
     * connection, in order. The oldest is forgotten, the newest clicks. */
    emit(srv.bus, "ActionInvoked", srv.shown[0].id, "default");
    emit(srv.bus, "ActionInvoked", srv.shown.back().id, "default");
    ASSERT_TRUE(waitFor([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks, (std::vector<uint64_t>{NOTIFY_FOLLOW_MAX}));
}

} // namespace
