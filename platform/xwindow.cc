/* The program's watch of the X display (see xwindow.h). */
#include "platform/xwindow.h"

#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/voobj.h"

namespace {

const char kClientList[] = "_NET_CLIENT_LIST";
const char kWmPid[] = "_NET_WM_PID";

struct Client {
    xcb_window_t id;
    int pid;       /* 0 when the client names none */
    bool misnamed; /* of the class named (xwindow__nameClass) under another instance */
};

struct Watched {
    int pid;
    xcb_window_t owner;
    int ownerPid;
    std::set<xcb_window_t> done; /* its windows made transient already */
};

} // namespace

struct xwindow_s {
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t clientList = XCB_ATOM_NONE, wmPid = XCB_ATOM_NONE;
    xwindow_gone_fn gone = nullptr;
    void *user = nullptr;
    std::string named;  /* the class named, "" for none */
    std::string naming; /* the WM_CLASS it is given: instance, NUL, class, NUL */
    std::vector<Client> clients; /* the last list read, in its order */
    std::vector<Watched> watched;

    ~xwindow_s()
    {
        if (conn)
            xcb_disconnect(conn);
    }
};

namespace {

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
    free(r);
    return a;
}

/* A WM_CLASS value (instance, NUL, class, NUL; the last NUL may be
 * missing) of the class named under another instance. */
bool misnamed(const xwindow_s *x, xcb_get_property_reply_t *r)
{
    std::string value(static_cast<const char *>(xcb_get_property_value(r)),
                      (size_t)xcb_get_property_value_length(r));
    if (r->format != 8 || r->bytes_after != 0)
        return false;
    if (!value.empty() && value.back() != 0)
        value += '\0';
    size_t end = value.find('\0');
    if (end == std::string::npos || value == x->naming)
        return false;
    return value.compare(end + 1, std::string::npos, x->named + '\0') == 0;
}

/* Marks the clients of the class named under another instance. */
void readClasses(xwindow_s *x, std::vector<Client> &clients)
{
    if (x->named.empty())
        return;
    std::vector<xcb_get_property_cookie_t> asks;
    for (const Client &c : clients)
        asks.push_back(xcb_get_property(x->conn, 0, c.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0,
                                        XWINDOW_CLASS_MAX / 4));
    for (size_t i = 0; i < asks.size(); i++) {
        xcb_generic_error_t *err = nullptr;
        xcb_get_property_reply_t *r = xcb_get_property_reply(x->conn, asks[i], &err);
        free(err);
        clients[i].misnamed = r && misnamed(x, r);
        free(r);
    }
}

/* The window manager's list, each client with its process and (with a
 * class named) its WM_CLASS; the requests of a kind go out together and
 * their replies are read after. */
std::vector<Client> readClients(xwindow_s *x)
{
    std::vector<Client> out;
    xcb_get_property_reply_t *list = xcb_get_property_reply(
        x->conn,
        xcb_get_property(x->conn, 0, x->root, x->clientList, XCB_ATOM_WINDOW, 0, XWINDOW_CLIENTS_MAX),
        nullptr);
    if (!list)
        return out;
    if (list->format == 32 && list->type == XCB_ATOM_WINDOW) {
        int n = xcb_get_property_value_length(list) / 4;
        const xcb_window_t *ids = static_cast<const xcb_window_t *>(xcb_get_property_value(list));
        std::vector<xcb_get_property_cookie_t> asks;
        for (int i = 0; i < n && i < XWINDOW_CLIENTS_MAX; i++) {
            out.push_back({ids[i], 0, false});
            asks.push_back(xcb_get_property(x->conn, 0, ids[i], x->wmPid, XCB_ATOM_CARDINAL, 0, 1));
        }
        for (size_t i = 0; i < asks.size(); i++) {
            /* A client that went meanwhile answers an error: no process. */
            xcb_generic_error_t *err = nullptr;
            xcb_get_property_reply_t *r = xcb_get_property_reply(x->conn, asks[i], &err);
            free(err);
            if (r && r->format == 32 && xcb_get_property_value_length(r) == 4)
                out[i].pid = (int)*static_cast<const uint32_t *>(xcb_get_property_value(r));
            free(r);
        }
    }
    free(list);
    readClasses(x, out);
    return out;
}

xcb_window_t firstOf(const std::vector<Client> &clients, int pid)
{
    if (pid <= 0)
        return 0;
    for (const Client &c : clients)
        if (c.pid == pid)
            return c.id;
    return 0;
}

bool listed(const std::vector<Client> &clients, xcb_window_t id)
{
    for (const Client &c : clients)
        if (c.id == id)
            return true;
    return false;
}

/* Makes the watched processes' windows not yet done transient for their
 * owners, where the owner is there. */
void keepAbove(xwindow_s *x)
{
    bool sent = false;
    for (Watched &w : x->watched) {
        xcb_window_t owner = w.owner && listed(x->clients, w.owner) ? w.owner
                                                                    : firstOf(x->clients, w.ownerPid);
        if (!owner)
            continue;
        for (const Client &c : x->clients) {
            if (c.pid != w.pid || c.id == owner || w.done.count(c.id))
                continue;
            xcb_change_property(x->conn, XCB_PROP_MODE_REPLACE, c.id, XCB_ATOM_WM_TRANSIENT_FOR,
                                XCB_ATOM_WINDOW, 32, 1, &owner);
            w.done.insert(c.id);
            sent = true;
        }
    }
    if (sent)
        xcb_flush(x->conn);
}

/* Gives the misnamed clients the instance named. */
void nameClients(xwindow_s *x)
{
    bool sent = false;
    for (Client &c : x->clients) {
        if (!c.misnamed)
            continue;
        xcb_change_property(x->conn, XCB_PROP_MODE_REPLACE, c.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            (uint32_t)x->naming.size(), x->naming.data());
        c.misnamed = false;
        sent = true;
    }
    if (sent)
        xcb_flush(x->conn);
}

/* Reads the list again; reports each process whose last window went. */
void reread(xwindow_s *x)
{
    std::vector<Client> now = readClients(x);
    std::vector<int> gone;
    for (const Client &c : x->clients)
        if (c.pid > 0 && !firstOf(now, c.pid)) {
            bool known = false;
            for (int p : gone)
                known = known || p == c.pid;
            if (!known)
                gone.push_back(c.pid);
        }
    x->clients.swap(now);
    nameClients(x);
    keepAbove(x);
    /* Last: `gone` may watch or forget processes. */
    for (int pid : gone)
        if (x->gone)
            x->gone(x->user, pid);
}

} // namespace

int xwindow__open(xwindow_s **out, xwindow_gone_fn gone, void *user)
{
    *out = nullptr;
    const char *display = getenv("DISPLAY");
    if (!display || !*display)
        return BRERR_UNSUPPORTED;
    xwindow_s *x = new (std::nothrow) xwindow_s;
    if (!x)
        return BRERR_NOMEM;
    int screen = 0;
    x->conn = xcb_connect(display, &screen);
    if (xcb_connection_has_error(x->conn)) {
        delete x;
        return BRERR_NOCONN;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->conn));
    for (int i = 0; i < screen && it.rem; i++)
        xcb_screen_next(&it);
    if (!it.rem) {
        delete x;
        return BRERR_NOCONN;
    }
    x->root = it.data->root;
    x->clientList = atom(x->conn, kClientList);
    x->wmPid = atom(x->conn, kWmPid);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x->conn, x->root, XCB_CW_EVENT_MASK, &mask);
    x->gone = gone;
    x->user = user;
    x->clients = readClients(x);
    if (xcb_connection_has_error(x->conn)) {
        delete x;
        return BRERR_NOCONN;
    }
    *out = x;
    return 0;
}

void xwindow__close(xwindow_s *x)
{
    delete x;
}

int xwindow__fd(const xwindow_s *x)
{
    return xcb_get_file_descriptor(x->conn);
}

/* Takes the events `next` hands out: true when the list changed. */
static bool listChanged(xwindow_s *x, xcb_generic_event_t *(*next)(xcb_connection_t *))
{
    bool changed = false;
    while (xcb_generic_event_t *e = next(x->conn)) {
        if ((e->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
            const xcb_property_notify_event_t *p = reinterpret_cast<xcb_property_notify_event_t *>(e);
            if (p->window == x->root && p->atom == x->clientList)
                changed = true;
        }
        free(e);
    }
    return changed;
}

int xwindow__process(xwindow_s *x)
{
    bool changed = listChanged(x, xcb_poll_for_event);
    /* A read's round trips may bring events in that no poll will show
     * again: taken here, until the list read is the newest. */
    while (changed && !xcb_connection_has_error(x->conn)) {
        reread(x);
        changed = listChanged(x, xcb_poll_for_queued_event);
    }
    return xcb_connection_has_error(x->conn) ? BRERR_CONNRESET : 0;
}

unsigned long xwindow__windowOf(const xwindow_s *x, int pid)
{
    return firstOf(x->clients, pid);
}

int xwindow__nameClass(xwindow_s *x, const char *cls, const char *instance)
{
    if (!cls || !*cls || !instance || !*instance || strlen(cls) + strlen(instance) + 2 > XWINDOW_CLASS_MAX)
        return BRERR_INVAL;
    x->named = cls;
    x->naming = std::string(instance) + '\0' + cls + '\0';
    /* The windows shown already: their classes are read now. */
    readClasses(x, x->clients);
    nameClients(x);
    return 0;
}

int xwindow__watch(xwindow_s *x, int pid, unsigned long transientFor, int transientForPid)
{
    if (pid <= 0 || (!transientFor && transientForPid <= 0))
        return BRERR_INVAL;
    Watched *w = nullptr;
    for (Watched &e : x->watched)
        if (e.pid == pid)
            w = &e;
    if (!w) {
        if (x->watched.size() >= XWINDOW_WATCHED_MAX)
            return BRERR_NOSPACE;
        x->watched.push_back({pid, 0, 0, {}});
        w = &x->watched.back();
    }
    w->owner = (xcb_window_t)transientFor;
    w->ownerPid = transientForPid > 0 ? transientForPid : 0;
    w->done.clear();
    keepAbove(x);
    return 0;
}

void xwindow__forget(xwindow_s *x, int pid)
{
    for (size_t i = 0; i < x->watched.size(); i++)
        if (x->watched[i].pid == pid) {
            x->watched.erase(x->watched.begin() + (long)i);
            return;
        }
}
