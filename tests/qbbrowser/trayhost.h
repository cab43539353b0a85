/* The desktop's side of the tray for tests that run the application as a
 * process: on a private session bus (tests/platform/testbus.h), a stand-in
 * StatusNotifierWatcher that takes the item's registration, a stand-in
 * notification server that records the balloons, and the tray host's reads
 * and clicks of the item's dbusmenu. Written with sd-bus's plain message
 * calls, apart from the code under test; everything runs on the test's
 * thread and is pumped by TestBus::waitFor and TestBus::call. */
#ifndef TESTS_QBBROWSER_TRAYHOST_H
#define TESTS_QBBROWSER_TRAYHOST_H

#include <string>
#include <vector>

#include "tests/platform/testbus.h"

struct TrayHost {
    /* One entry of the item's menu as the host reads it. */
    struct Entry {
        int id = -1; /* the dbusmenu id a click names */
        std::string label, enabled, type;
    };
    /* A balloon the notification server was asked to show. */
    struct Balloon {
        std::string app, title, text;
        std::vector<std::string> actions;
        uint32_t id = 0;
    };

    explicit TrayHost(TestBus &bus) : bus_(bus) {}
    ~TrayHost()
    {
        sd_bus_slot_unref(watcherSlot_);
        sd_bus_slot_unref(notifySlot_);
    }

    /* Takes the watcher's and the notification server's names. */
    void start()
    {
        static const sd_bus_vtable watcher[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
            SD_BUS_VTABLE_END,
        };
        static const sd_bus_vtable server[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, 0),
            SD_BUS_VTABLE_END,
        };
        conn_ = bus_.peer();
        ASSERT_NE(conn_, nullptr);
        ASSERT_GE(sd_bus_add_object_vtable(conn_, &watcherSlot_, "/StatusNotifierWatcher",
                                           "org.kde.StatusNotifierWatcher", watcher, this),
                  0);
        ASSERT_GE(sd_bus_request_name(conn_, "org.kde.StatusNotifierWatcher", 0), 0);
        ASSERT_GE(sd_bus_add_object_vtable(conn_, &notifySlot_, kNotifyPath, kNotifyName, server,
                                           this),
                  0);
        ASSERT_GE(sd_bus_request_name(conn_, kNotifyName, 0), 0);
    }

    /* The bus name of the first item that registered, once one has. */
    std::string item()
    {
        EXPECT_TRUE(bus_.waitFor([&] { return !items.empty(); })) << "no item registered";
        return items.empty() ? std::string() : items[0];
    }

    /* The item's menu, read as a tray host reads it (GetLayout). */
    std::vector<Entry> menu(const std::string &svc)
    {
        std::vector<Entry> out;
        sd_bus_message *req = nullptr;
        sd_bus_message_new_method_call(conn_, &req, svc.c_str(), "/MenuBar", kMenuIfc,
                                       "GetLayout");
        sd_bus_message_append(req, "iias", 0, -1, 0);
        sd_bus_message *reply = bus_.call(conn_, req, nullptr);
        sd_bus_message_unref(req);
        uint32_t revision = 0;
        int r = reply ? sd_bus_message_read(reply, "u", &revision) : -EIO;
        /* The root: (id, properties, children); only its children count. */
        if (r >= 0)
            r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        if (r >= 0)
            r = sd_bus_message_skip(reply, "ia{sv}");
        if (r >= 0)
            r = sd_bus_message_enter_container(reply, 'a', "v");
        while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)")) > 0) {
            Entry e;
            r = readEntry(reply, &e);
            out.push_back(e);
            if (r >= 0)
                r = sd_bus_message_exit_container(reply);
        }
        EXPECT_GE(r, 0) << "the menu does not read: " << strerror(-r);
        sd_bus_message_unref(reply);
        return out;
    }

    /* Clicks the entry labelled `label` (as the host sees it); false when
     * the menu has none. */
    bool click(const std::string &svc, const std::string &label)
    {
        for (const Entry &e : menu(svc))
            if (e.label == label) {
                sd_bus_message *req = nullptr;
                sd_bus_message_new_method_call(conn_, &req, svc.c_str(), "/MenuBar", kMenuIfc,
                                               "Event");
                sd_bus_message_append(req, "isvu", e.id, "clicked", "i", 0, 0u);
                sd_bus_message *reply = bus_.call(conn_, req, nullptr);
                bool ok = reply && !sd_bus_message_is_method_error(reply, nullptr);
                sd_bus_message_unref(reply);
                sd_bus_message_unref(req);
                return ok;
            }
        ADD_FAILURE() << "no menu entry '" << label << "'";
        return false;
    }

    /* The user clicks the balloon: its "default" action. */
    void clickBalloon(uint32_t id)
    {
        int r = sd_bus_emit_signal(conn_, kNotifyPath, kNotifyName, "ActionInvoked", "us", id,
                                   "default");
        EXPECT_GE(r, 0) << strerror(-r);
        bus_.pump();
    }

    std::vector<std::string> items;
    std::vector<Balloon> balloons;

private:
    static constexpr const char *kMenuIfc = "com.canonical.dbusmenu";
    static constexpr const char *kNotifyName = "org.freedesktop.Notifications";
    static constexpr const char *kNotifyPath = "/org/freedesktop/Notifications";

    static int onRegister(sd_bus_message *m, void *user, sd_bus_error *)
    {
        const char *service = nullptr;
        if (sd_bus_message_read(m, "s", &service) < 0)
            return -EINVAL;
        /* A host answers for the name the call came from when the item
         * gives a path only. */
        ((TrayHost *)user)->items.push_back(service[0] == '/' ? sd_bus_message_get_sender(m)
                                                              : service);
        return sd_bus_reply_method_return(m, "");
    }

    static int onNotify(sd_bus_message *m, void *user, sd_bus_error *)
    {
        TrayHost *h = (TrayHost *)user;
        const char *app, *icon, *title, *text;
        uint32_t replaces;
        char **actions = nullptr;
        int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &title, &text);
        if (r < 0)
            return r;
        Balloon b{app, title, text, {}, (uint32_t)h->balloons.size() + 1};
        r = sd_bus_message_read_strv(m, &actions);
        for (char **p = actions; p && *p; p++) {
            b.actions.push_back(*p);
            free(*p);
        }
        free(actions);
        if (r < 0)
            return r;
        h->balloons.push_back(b);
        return sd_bus_reply_method_return(m, "u", b.id);
    }

    /* One child: (id, {label, enabled, type, ...}, no children). */
    static int readEntry(sd_bus_message *m, Entry *e)
    {
        int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
        if (r >= 0)
            r = sd_bus_message_read(m, "i", &e->id);
        if (r >= 0)
            r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char *key = nullptr, *contents = nullptr;
            char type = 0;
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0)
                r = sd_bus_message_peek_type(m, &type, &contents);
            std::string *slot = nullptr;
            if (r >= 0 && key)
                slot = !strcmp(key, "label")     ? &e->label
                       : !strcmp(key, "enabled") ? &e->enabled
                       : !strcmp(key, "type")    ? &e->type
                                                 : nullptr;
            if (r >= 0 && slot && !strcmp(contents, "s")) {
                const char *v = nullptr;
                r = sd_bus_message_read(m, "v", "s", &v);
                *slot = v ? v : "";
            } else if (r >= 0 && slot && !strcmp(contents, "b")) {
                int b = 0;
                r = sd_bus_message_read(m, "v", "b", &b);
                *slot = b ? "true" : "false";
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r >= 0)
            r = sd_bus_message_skip(m, "av");
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        return r;
    }

    TestBus &bus_;
    sd_bus *conn_ = nullptr;
    sd_bus_slot *watcherSlot_ = nullptr;
    sd_bus_slot *notifySlot_ = nullptr;
};

#endif
