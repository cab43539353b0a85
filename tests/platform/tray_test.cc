/* The tray icon against a private session bus: a stand-in watcher written
 * here with sd-bus takes the registration, and the test plays the tray host
 * (reads the item's properties and menu, clicks). */
#include "platform/tray.h"
#include "core/voobj.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/platform/testbus.h"
#include "tests/testutil.h"

namespace {

// The watcher's well-known name and interface; the item registers with whoever owns this name, and
// the test stops owning it to make the watcher vanish.
const char kWatcher[] = "org.kde.StatusNotifierWatcher";
const char kItemIfc[] = "org.kde.StatusNotifierItem";
// Interface of the menu exported at /MenuBar, read and clicked here as a tray host would.
const char kMenuIfc[] = "com.canonical.dbusmenu";

/* The stand-in watcher: records the services that register. */
struct Watcher {
    sd_bus *bus = nullptr;
    sd_bus_slot *slot = nullptr;
    // Service names in the order they registered; a repeat registration is appended again, not
    // merged.
    std::vector<std::string> items;

    // Handler for RegisterStatusNotifierItem; `user` is the Watcher passed to
    // sd_bus_add_object_vtable.
    static int onRegister(sd_bus_message *m, void *user, sd_bus_error *)
    {
        const char *service = nullptr;
        // A negative return makes sd-bus answer the caller with an error instead of recording
        // anything.
        if (sd_bus_message_read(m, "s", &service) < 0)
            return -EINVAL;
        ((Watcher *)user)->items.push_back(service);
        // An empty reply is still needed: the item's call stays pending until it is answered.
        return sd_bus_reply_method_return(m, "");
    }

    void start(TestBus &tb)
    {
        // Static because sd-bus keeps pointing at the table for as long as the slot lives; the
        // per-watcher state comes through `this` as userdata.
        static const sd_bus_vtable vt[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
            SD_BUS_VTABLE_END,
        };
        bus = tb.peer();
        ASSERT_NE(bus, nullptr);
        ASSERT_GE(sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", kWatcher, vt,
                                           this),
                  0);
        // The name is taken after the object exists, so an item that reacts to the name appearing
        // finds the method already there.
        ASSERT_GE(sd_bus_request_name(bus, kWatcher, 0), 0);
    }
    void stop(TestBus &tb)
    {
        // The slot goes first so no call can reach this Watcher after it stops; unref returns
        // NULL, which makes the destructor's later unref a no-op.
        slot = sd_bus_slot_unref(slot);
        // Closing the connection releases the well-known name, which is how the code under test
        // sees the watcher go away.
        tb.drop(bus);
        bus = nullptr;
    }
    ~Watcher() { sd_bus_slot_unref(slot); }
};

/* A dbusmenu layout node as the host reads it: properties as text. */
struct Node {
    // Stays -1 if the reply could not be read.
    int id = -1;
    std::map<std::string, std::string> props;
    std::vector<Node> kids;
};

// Reads one (ia{sv}av) layout node and, recursively, every child below it; returns a negative
// errno on the first failure, otherwise a value of at least zero.
int readNode(sd_bus_message *m, Node *n)
{
    int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r >= 0)
        r = sd_bus_message_read(m, "i", &n->id);
    if (r >= 0)
        r = sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering an entry returns 0 at the end of the dict, which ends the loop with r at 0, not an
    // error.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *key = nullptr;
        const char *contents = nullptr;
        char type = 0;
        r = sd_bus_message_read(m, "s", &key);
        if (r >= 0)
            r = sd_bus_message_peek_type(m, &type, &contents);
        if (r >= 0)
            r = sd_bus_message_enter_container(m, 'v', contents);
        if (r >= 0 && !strcmp(contents, "s")) {
            const char *v = nullptr;
            r = sd_bus_message_read(m, "s", &v);
            n->props[key] = v ? v : "";
        } else if (r >= 0 && !strcmp(contents, "b")) {
            int b = 0;
            r = sd_bus_message_read(m, "b", &b);
            n->props[key] = b ? "true" : "false";
        } else if (r >= 0) {
            r = sd_bus_message_skip(m, contents);
            // Other types are skipped but kept as "?" plus their signature, so a test still sees
            // the key was sent.
            n->props[key] = std::string("?") + contents;
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    if (r >= 0)
        r = sd_bus_message_enter_container(m, 'a', "v");
    // Each child is wrapped in a variant holding the same struct, hence the recursion below.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
        n->kids.emplace_back();
        r = readNode(m, &n->kids.back());
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    return r;
}

using Conn = TestHandle<dbusconn_s, dbusconn__close>;
using Tray = TestHandle<tray_s, tray__destroy>;

// Members are built in declaration order, so bus_ has set DBUS_SESSION_BUS_ADDRESS before SetUp
// opens conn_ on it.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.up());
        // The code under test's connection, opened to the private bus that bus_ has published.
        ASSERT_EQ(dbusconn__open(conn_.out()), 0);
        // The host peer is owned by bus_ and closed with it.
        host_ = bus_.peer();
        ASSERT_NE(host_, nullptr);
        // Capture-free lambdas convert to plain function pointers; the fixture reaches them
        // through cb_.user.
        cb_.activated = [](void *u) { ((TrayTest *)u)->activations++; };
        cb_.command = [](void *u, int c) { ((TrayTest *)u)->commands.push_back(c); };
        cb_.user = this;
    }
    void TearDown() override
    {
        // The tray is destroyed before the connection it was created on.
        tray_.reset();
        conn_.reset();
    }

    /* Runs the code under test's side of the bus. */
    std::function<void()> side()
    {
        // Everything runs on one thread, so the item only answers a host's call when this runs;
        // call() and waitFor() run it on each pass while they wait.
        return [this] { dbusconn__process(conn_); };
    }

    int create(const char *icon = "qbbrowser")
    {
        // A named icon: no size, no pixels.
        tray_icon ic{icon, 0, 0, nullptr};
        return tray__create(tray_.out(), conn_, "qbbrowser", "Quillbox Backup", &ic,
                            "Quillbox Backup", &cb_);
    }

    /* Waits for the watcher to have `n` registrations and answers the last. */
    std::string registered(Watcher &w, size_t n = 1)
    {
        // Pumps the item's side too, since its registration call is only sent and answered while
        // it is processed.
        EXPECT_TRUE(bus_.waitFor([&] { return w.items.size() >= n; }, side()));
        // Returns the n-th registration (1-based), or an empty name after a hang.
        return w.items.size() >= n ? w.items[n - 1] : std::string();
    }

    /* A property of the item (or menu) read as the host does. */
    sd_bus_message *getProp(const std::string &svc, const char *path, const char *ifc,
                            const char *name)
    {
        sd_bus_message *req = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(host_, &req, svc.c_str(), path,
                                                 "org.freedesktop.DBus.Properties", "Get"),
                  0);
        sd_bus_message_append(req, "ss", ifc, name);
        sd_bus_message *reply = bus_.call(host_, req, side());
        sd_bus_message_unref(req);
        return reply;
    }
    std::string propText(const std::string &svc, const char *name, const char *type = "s",
                         const char *path = "/StatusNotifierItem", const char *ifc = kItemIfc)
    {
        sd_bus_message *reply = getProp(svc, path, ifc, name);
        const char *v = nullptr;
        std::string out = "<error>";
        // Reads a variant that must hold `type`; an error reply or a NULL after a hang leaves
        // "<error>".
        if (reply && sd_bus_message_read(reply, "v", type, &v) >= 0 && v)
            out = v;
        sd_bus_message_unref(reply);
        return out;
    }

    Node layout(const std::string &svc)
    {
        sd_bus_message *req = nullptr;
        sd_bus_message_new_method_call(host_, &req, svc.c_str(), "/MenuBar", kMenuIfc,
                                       "GetLayout");
        // Parent 0, depth -1 for every level, and an empty list of property names (the 0 is the
        // array's count).
        sd_bus_message_append(req, "iias", 0, -1, 0);
        sd_bus_message *reply = bus_.call(host_, req, side());
        sd_bus_message_unref(req);
        Node root;
        uint32_t revision = 0;
        // The reply starts with the layout's revision, read and dropped, before the root node.
        EXPECT_TRUE(reply && sd_bus_message_read(reply, "u", &revision) >= 0 &&
                    readNode(reply, &root) >= 0);
        sd_bus_message_unref(reply);
        return root;
    }

    /* Sends a menu event (or Activate) and waits for the answer. */
    void send(const std::string &svc, const char *path, const char *ifc, const char *member,
              int id = 0)
    {
        sd_bus_message *req = nullptr;
        sd_bus_message_new_method_call(host_, &req, svc.c_str(), path, ifc, member);
        if (!strcmp(member, "Event"))
            sd_bus_message_append(req, "isvu", id, "clicked", "i", 0, 0u);
        else
            sd_bus_message_append(req, "ii", 10, 10);
        sd_bus_message *reply = bus_.call(host_, req, side());
        // An error reply fails the test, so an unknown or refused id must still be answered
        // normally.
        EXPECT_TRUE(reply && !sd_bus_message_is_method_error(reply, nullptr));
        sd_bus_message_unref(reply);
        sd_bus_message_unref(req);
    }

    TestBus bus_;
    Conn conn_;
    Tray tray_;
    sd_bus *host_ = nullptr;
    // Zero-initialised so any callback field not set in SetUp stays empty.
    tray_callbacks cb_{};
    int activations = 0;
    std::vector<int> commands;
};

TEST_F(TrayTest, RegistersAndShowsItsProperties)
{
    Watcher w;
    w.start(bus_);
    ASSERT_EQ(create(), 0);
    std::string svc = registered(w);
    // rfind from position 0 checks only for the prefix: the name carries this process's id and
    // then a further suffix.
    EXPECT_EQ(svc.rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u)
        << svc;
    // The item only counts as registered once it has processed the watcher's reply.
    EXPECT_TRUE(bus_.waitFor([&] { return tray__isRegistered(tray_) == 1; }, side()));

    EXPECT_EQ(propText(svc, "Id"), "qbbrowser");
    EXPECT_EQ(propText(svc, "Title"), "Quillbox Backup");
    EXPECT_EQ(propText(svc, "Status"), "Active");
    EXPECT_EQ(propText(svc, "IconName"), "qbbrowser");
    EXPECT_EQ(propText(svc, "Menu", "o"), "/MenuBar");

    /* The tooltip's title, and a changed one. */
    auto tooltip = [&] {
        sd_bus_message *reply = getProp(svc, "/StatusNotifierItem", kItemIfc, "ToolTip");
        std::string out = "<error>";
        const char *icon = nullptr, *title = nullptr, *text = nullptr;
        if (reply && sd_bus_message_enter_container(reply, 'v', "(sa(iiay)ss)") > 0 &&
            sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0 &&
            sd_bus_message_read(reply, "s", &icon) >= 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
            sd_bus_message_read(reply, "ss", &title, &text) >= 0)
            out = title;
        sd_bus_message_unref(reply);
        return out;
    };
    EXPECT_EQ(tooltip(), "Quillbox Backup");
    // No wait is needed: the next Get is answered from the new tooltip.
    ASSERT_EQ(tray__setTooltip(tray_, "Signed in: ann"), 0);
    EXPECT_EQ(tooltip(), "Signed in: ann");

    /* A pixmap icon replaces the named one. */
    uint8_t argb[2 * 3 * 4];
    // Bytes 0 to 23 for a 2 by 3 image at 4 bytes a pixel, each byte distinct, so any reordering
    // fails the memcmp.
    for (size_t i = 0; i < sizeof argb; i++)
        argb[i] = (uint8_t)i;
    tray_icon pix{nullptr, 2, 3, argb};
    ASSERT_EQ(tray__setIcon(tray_, &pix), 0);
    // Setting pixels clears the icon name, so hosts that prefer names fall back to the pixmap.
    EXPECT_EQ(propText(svc, "IconName"), "");
    sd_bus_message *reply = getProp(svc, "/StatusNotifierItem", kItemIfc, "IconPixmap");
    int32_t wd = 0, ht = 0;
    const void *bytes = nullptr;
    size_t len = 0;
    // IconPixmap is a variant holding an array of (width, height, bytes); only the first image is
    // read.
    ASSERT_TRUE(reply && sd_bus_message_enter_container(reply, 'v', "a(iiay)") > 0 &&
                sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0 &&
                sd_bus_message_enter_container(reply, 'r', "iiay") > 0 &&
                sd_bus_message_read(reply, "ii", &wd, &ht) >= 0 &&
                sd_bus_message_read_array(reply, 'y', &bytes, &len) >= 0);
    EXPECT_EQ(wd, 2);
    EXPECT_EQ(ht, 3);
    ASSERT_EQ(len, sizeof argb);
    EXPECT_EQ(memcmp(bytes, argb, len), 0);
    sd_bus_message_unref(reply);

    /* A left click activates. */
    send(svc, "/StatusNotifierItem", kItemIfc, "Activate");
    // The callback has already run: call() pumped the item until the Activate reply arrived.
    EXPECT_EQ(activations, 1);
}

TEST_F(TrayTest, MenuLayoutAndClicks)
{
    Watcher w;
    w.start(bus_);
    ASSERT_EQ(create(), 0);
    std::string svc = registered(w);
    // Each entry is id, label, enabled and separator flag; separators carry no id or label.
    const tray_entry menu[] = {
        {114, "Open Quillbox Backup...", 1, 0},
        {119, "Show Quillbox drives...", 1, 0},
        {0, nullptr, 0, 1},
        {112, "Signed in: ann_b", 0, 0},
        {115, "Web access...", 0, 0},
        {0, nullptr, 0, 1},
        {118, "Shutdown Quillbox Backup...", 1, 0},
    };
    // The count is passed separately; seven here, matching the array.
    ASSERT_EQ(tray__setMenu(tray_, menu, 7), 0);

    Node root = layout(svc);
    // The root is the invisible node 0; each entry, separators included, is one child.
    EXPECT_EQ(root.id, 0);
    ASSERT_EQ(root.kids.size(), 7u);
    struct {
        const char *label, *enabled, *type;
    } want[] = {
        {"Open Quillbox Backup...", "true", nullptr},
        {"Show Quillbox drives...", "true", nullptr},
        {nullptr, nullptr, "separator"},
        {"Signed in: ann__b", "false", nullptr}, /* '_' doubled: not a mnemonic */
        {"Web access...", "false", nullptr},
        {nullptr, nullptr, "separator"},
        {"Shutdown Quillbox Backup...", "true", nullptr},
    };
    for (size_t i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        auto &p = root.kids[i].props;
        // Absent properties compare as empty strings, so separators must send no label and no
        // enabled flag.
        EXPECT_EQ(p.count("label") ? p["label"] : "", want[i].label ? want[i].label : "");
        EXPECT_EQ(p.count("enabled") ? p["enabled"] : "", want[i].enabled ? want[i].enabled : "");
        EXPECT_EQ(p.count("type") ? p["type"] : "", want[i].type ? want[i].type : "");
    }

    /* Clicks on a greyed entry and on a separator run nothing; the one
     * after them shows they were handled. */
    send(svc, "/MenuBar", kMenuIfc, "Event", root.kids[3].id);
    send(svc, "/MenuBar", kMenuIfc, "Event", root.kids[2].id);
    // An id matching no entry still gets a normal reply but runs no command.
    send(svc, "/MenuBar", kMenuIfc, "Event", 999);
    send(svc, "/MenuBar", kMenuIfc, "Event", root.kids[6].id);
    send(svc, "/MenuBar", kMenuIfc, "Event", root.kids[0].id);
    // Only the enabled entries reached the callback, in click order.
    EXPECT_EQ(commands, (std::vector<int>{118, 114}));

    /* A new menu: the host is told, and reads the new one. */
    bool updated = false;
    sd_bus_slot *slot = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  host_, &slot, svc.c_str(), "/MenuBar", kMenuIfc, "LayoutUpdated",
                  [](sd_bus_message *, void *u, sd_bus_error *) {
                      *(bool *)u = true;
                      // Returning 0 lets sd-bus go on to any other handler of the signal.
                      return 0;
                  },
                  &updated),
              0);
    const tray_entry signedIn[] = {{115, "Web access...", 1, 0}};
    ASSERT_EQ(tray__setMenu(tray_, signedIn, 1), 0);
    // Pumping host_ delivers the signal; side() lets the item send it.
    EXPECT_TRUE(bus_.waitFor([&] { return updated; }, side()));
    // Released so the same slot variable can hold the next match.
    sd_bus_slot_unref(slot);
    root = layout(svc);
    ASSERT_EQ(root.kids.size(), 1u);

    /* Right to left for a language that reads so; hosts hear of it. */
    EXPECT_EQ(propText(svc, "TextDirection", "s", "/MenuBar", kMenuIfc), "ltr");
    bool changed = false;
    ASSERT_GE(sd_bus_match_signal(
                  host_, &slot, svc.c_str(), "/MenuBar", "org.freedesktop.DBus.Properties",
                  "PropertiesChanged",
                  [](sd_bus_message *, void *u, sd_bus_error *) {
                      *(bool *)u = true;
                      return 0;
                  },
                  &changed),
              0);
    // The direction change is announced through PropertiesChanged on /MenuBar.
    ASSERT_EQ(tray__setRightToLeft(tray_, 1), 0);
    EXPECT_TRUE(bus_.waitFor([&] { return changed; }, side()));
    sd_bus_slot_unref(slot);
    EXPECT_EQ(propText(svc, "TextDirection", "s", "/MenuBar", kMenuIfc), "rtl");
    // root holds the one-entry menu, where 115 is enabled, so the click reaches the callback.
    EXPECT_EQ(root.kids[0].props["enabled"], "true");
    send(svc, "/MenuBar", kMenuIfc, "Event", root.kids[0].id);
    EXPECT_EQ(commands.back(), 115);
}

TEST_F(TrayTest, WithoutWatcherWaitsAndRegistersWhenOneAppears)
{
    // TRAY_NOHOST is not a failure: the tray exists and waits for a watcher.
    ASSERT_EQ(create(), TRAY_NOHOST);
    EXPECT_EQ(tray__isRegistered(tray_), 0);
    Watcher w;
    w.start(bus_);
    std::string svc = registered(w);
    EXPECT_TRUE(bus_.waitFor([&] { return tray__isRegistered(tray_) == 1; }, side()));
    EXPECT_EQ(propText(svc, "Id"), "qbbrowser");

    /* The tray host restarts: the item registers with the new one. */
    w.stop(bus_);
    // The item notices the watcher's name going away only while its side is processed.
    EXPECT_TRUE(bus_.waitFor([&] { return tray__isRegistered(tray_) == 0; }, side()));
    Watcher again;
    again.start(bus_);
    // The same service name comes back: the item re-registers, it is not re-created.
    EXPECT_EQ(registered(again), svc);
}

TEST_F(TrayTest, RefusesBadInput)
{
    // One character past TRAY_TEXT_MAX.
    std::string longText(TRAY_TEXT_MAX + 1, 'a');
    tray_icon named{"qbbrowser", 0, 0, nullptr};
    uint8_t px[4] = {};
    struct {
        const char *id, *title, *tooltip;
        tray_icon icon;
    } bad[] = {
        {"", "T", nullptr, named},
        {"qb", longText.c_str(), nullptr, named},
        {"qb", "T", "\xff\xfe", named},
        {"qb", "T", nullptr, {nullptr, 0, 1, px}},
        {"qb", "T", nullptr, {nullptr, TRAY_PIXMAP_SIDE_MAX + 1, 1, px}},
        {"qb", "T", nullptr, {nullptr, 1, 1, nullptr}},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(b.id);
        // Each refused create must leave the out handle NULL, checked on the next line.
        EXPECT_EQ(tray__create(tray_.out(), conn_, b.id, b.title, &b.icon, b.tooltip, &cb_),
                  BRERR_INVAL);
        EXPECT_EQ(tray_.get(), nullptr);
    }

    ASSERT_EQ(create(), TRAY_NOHOST);
    Tray second;
    // A second tray on the same connection is refused while the first lives.
    EXPECT_EQ(tray__create(second.out(), conn_, "qb2", "T", &named, nullptr, &cb_), BRERR_EXISTS);

    /* A refused menu leaves the old one. */
    Watcher w;
    w.start(bus_);
    std::string svc = registered(w);
    const tray_entry one[] = {{114, "Open", 1, 0}};
    ASSERT_EQ(tray__setMenu(tray_, one, 1), 0);
    // One entry past TRAY_ENTRIES_MAX.
    std::vector<tray_entry> many(TRAY_ENTRIES_MAX + 1, tray_entry{1, "x", 1, 0});
    EXPECT_EQ(tray__setMenu(tray_, many.data(), many.size()), BRERR_INVAL);
    std::string longLabel(TRAY_LABEL_MAX + 1, 'l');
    const tray_entry badLabels[] = {{1, longLabel.c_str(), 1, 0}, {2, "\xc0\xaf", 1, 0}};
    EXPECT_EQ(tray__setMenu(tray_, &badLabels[0], 1), BRERR_INVAL);
    EXPECT_EQ(tray__setMenu(tray_, &badLabels[1], 1), BRERR_INVAL);
    // The layout still holds the one "Open" entry, so none of the refused menus replaced it.
    Node root = layout(svc);
    ASSERT_EQ(root.kids.size(), 1u);
    EXPECT_EQ(root.kids[0].props["label"], "Open");
}

TEST_F(TrayTest, TheBusGoingAwayIsReportedAndHarmless)
{
    Watcher w;
    w.start(bus_);
    ASSERT_EQ(create(), 0);
    registered(w);
    bus_.stop();
    int rc = 0;
    // Loss of the bus shows up only once the connection is processed, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return (rc = dbusconn__process(conn_)) < 0; }));
    EXPECT_EQ(rc, BRERR_CONNRESET);
    int fd;
    short events;
    int timeout;
    // Once reset, the poll set reports the same error, so an outer loop can stop polling.
    EXPECT_EQ(dbusconn__pollSet(conn_, &fd, &events, &timeout), BRERR_CONNRESET);
    const tray_entry one[] = {{114, "Open", 1, 0}};
    EXPECT_LT(tray__setMenu(tray_, one, 1), 0);
    // Destroying the tray after the bus is gone must not hang or crash.
    tray_.reset();
}

} // namespace
