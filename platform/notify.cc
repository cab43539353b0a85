/*
 * Shows desktop notifications through the org.freedesktop.Notifications server on the D-Bus and
 * reports their clicks and closes. notify__open takes a reference on the connection's bus and adds
 * one signal match whose handler sees both server signals; notify__show appends a Followed entry,
 * then sends Notify asynchronously with that entry as the answer's user data. The answer records
 * the server's id and unique sender name on the entry, or removes it and reports a refusal; later
 * signals find the entry by that id and sender. The list is capped, the oldest dropped first, and
 * std::list keeps each entry's address fixed while others come and go.
 */
#include "platform/notify.h"

#include <errno.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include <list>
#include <new>
#include <string>

#include "core/voobj.h"

namespace {

const char kServerName[] = "org.freedesktop.Notifications";
const char kServerPath[] = "/org/freedesktop/Notifications";
const char kServerMatch[] = "type='signal',sender='org.freedesktop.Notifications',"
                            "path='/org/freedesktop/Notifications',"
                            "interface='org.freedesktop.Notifications'";
const char kDefaultAction[] = "default";

/* One notification followed from its request to its close. */
struct Followed {
    notify_s *owner;
    uint64_t tag;
    // Zero marks an unanswered request; findId never matches it, so no signal can reach an entry
    // before its answer.
    uint32_t id = 0;      /* the server's id, 0 until it answered */
    std::string server;   /* the unique name of the server that answered */
    sd_bus_slot *call = nullptr;
    // Releasing the pending call's slot detaches onAnswer, so no answer reaches an entry that was
    // dropped.
    ~Followed() { sd_bus_slot_unref(call); }
};

} // namespace

struct notify_s {
    sd_bus *bus = nullptr;
    std::string appName;
    notify_callbacks cb{};
    sd_bus_slot *match = nullptr;
    std::list<Followed> followed; /* oldest first, at most NOTIFY_FOLLOW_MAX */

    ~notify_s()
    {
        // Entries go first so their call slots are released while the bus is still referenced.
        followed.clear();
        sd_bus_slot_unref(match);
        sd_bus_unref(bus);
    }
};

namespace {

std::list<Followed>::iterator findId(notify_s *n, uint32_t id, const char *sender)
{
    for (auto it = n->followed.begin(); it != n->followed.end(); ++it)
        if (it->id == id && id != 0 && sender && it->server == sender)
            return it;
    return n->followed.end();
}

int onAnswer(sd_bus_message *m, void *user, sd_bus_error *)
{
    Followed *f = (Followed *)user;
    notify_s *n = f->owner;
    // The call is complete, so its slot is released and cleared before the entry may be erased.
    f->call = sd_bus_slot_unref(f->call);
    uint32_t id = 0;
    const char *sender = sd_bus_message_get_sender(m);
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "u", &id) < 0 ||
        id == 0 || !sender) {
        // The tag is copied because erasing the entry destroys `f`; the entry is gone before
        // `closed` runs, so the callback may show further notifications.
        uint64_t tag = f->tag;
        for (auto it = n->followed.begin(); it != n->followed.end(); ++it)
            if (&*it == f) {
                n->followed.erase(it);
                break;
            }
        if (n->cb.closed)
            n->cb.closed(n->cb.user, tag, NOTIFY_CLOSED_REFUSED);
        return 1;
    }
    f->id = id;
    f->server = sender;
    return 1;
}

int onSignal(sd_bus_message *m, void *user, sd_bus_error *)
{
    notify_s *n = (notify_s *)user;
    const char *sender = sd_bus_message_get_sender(m);
    uint32_t id = 0;
    if (sd_bus_message_is_signal(m, kServerName, "ActionInvoked")) {
        const char *action = nullptr;
        if (sd_bus_message_read(m, "us", &id, &action) < 0)
            return 0;
        auto it = findId(n, id, sender);
        // Only the "default" action counts as a click; the entry stays followed until the server
        // closes it.
        if (it != n->followed.end() && !strcmp(action, kDefaultAction) && n->cb.clicked)
            n->cb.clicked(n->cb.user, it->tag);
    } else if (sd_bus_message_is_signal(m, kServerName, "NotificationClosed")) {
        uint32_t reason = 0;
        if (sd_bus_message_read(m, "uu", &id, &reason) < 0)
            return 0;
        auto it = findId(n, id, sender);
        if (it == n->followed.end())
            return 0;
        uint64_t tag = it->tag;
        n->followed.erase(it);
        // Reasons 1 to 3 pass through; any other value, 0 or 7 for example, becomes
        // NOTIFY_CLOSED_OTHER.
        int why = reason >= NOTIFY_CLOSED_EXPIRED && reason <= NOTIFY_CLOSED_CALLED
                      ? (int)reason
                      : NOTIFY_CLOSED_OTHER;
        if (n->cb.closed)
            n->cb.closed(n->cb.user, tag, why);
    }
    // Answering 0 lets other handlers on the bus see the same signal.
    return 0;
}

} // namespace

int notify__open(notify_s **out, dbusconn_s *conn, const char *appName,
                 const notify_callbacks *cb)
{
    if (!out || !conn || !dbusconn__validText(appName, NOTIFY_TITLE_MAX, true))
        return BRERR_INVAL;
    *out = nullptr;
    notify_s *n = new (std::nothrow) notify_s;
    if (!n)
        return BRERR_NOMEM;
    // The notifier keeps a bus reference of its own, dropped in its destructor.
    n->bus = sd_bus_ref(dbusconn__bus(conn));
    n->appName = appName;
    if (cb)
        n->cb = *cb;
    int r = sd_bus_add_match(n->bus, &n->match, kServerMatch, onSignal, n);
    if (r < 0) {
        delete n;
        return r == -ENOMEM ? BRERR_NOMEM : BRERR_IO;
    }
    *out = n;
    return 0;
}

int notify__close(notify_s *n)
{
    delete n;
    return 0;
}

int notify__show(notify_s *n, const notify_message *msg)
{
    if (!n || !msg || !dbusconn__validText(msg->title, NOTIFY_TITLE_MAX, true) ||
        !dbusconn__validText(msg->text, NOTIFY_TEXT_MAX, false) || msg->timeout_ms < -1 ||
        (msg->clickLabel && !dbusconn__validText(msg->clickLabel, NOTIFY_TITLE_MAX, false)))
        return BRERR_INVAL;
    int present = dbusconn__nameAvailable(n->bus, kServerName);
    if (present <= 0)
        return present < 0 ? present : BRERR_NOENT;

    // At the cap the oldest entry is dropped, releasing its pending call; its later signals find
    // no entry.
    if (n->followed.size() >= NOTIFY_FOLLOW_MAX)
        n->followed.pop_front();
    n->followed.emplace_back();
    // The pointer stays valid as long as the entry is in the list, which makes it usable as the
    // answer's user data.
    Followed *f = &n->followed.back();
    f->owner = n;
    f->tag = msg->tag;

    sd_bus_message *req = nullptr;
    int r = sd_bus_message_new_method_call(n->bus, &req, kServerName, kServerPath, kServerName,
                                           "Notify");
    if (r >= 0)
        r = sd_bus_message_append(req, "susss", n->appName.c_str(), (uint32_t)0, "",
                                  msg->title, msg->text);
    if (r >= 0 && msg->clickLabel)
        r = sd_bus_message_append(req, "as", 2, kDefaultAction, msg->clickLabel);
    else if (r >= 0)
        r = sd_bus_message_append(req, "as", 0);
    // An empty hints dictionary, then the time-out in milliseconds.
    if (r >= 0)
        r = sd_bus_message_append(req, "a{sv}i", 0, (int32_t)msg->timeout_ms);
    if (r >= 0)
        r = sd_bus_call_async(n->bus, &f->call, req, onAnswer, f, 0);
    sd_bus_message_unref(req);
    if (r < 0) {
        // Drops the entry just added, and with it any call slot set on it.
        n->followed.pop_back();
        return r == -ENOMEM ? BRERR_NOMEM : BRERR_IO;
    }
    return 0;
}
