/*
 * Wraps one sd-bus connection to the user's session bus in dbusconn_s, which owns the bus handle.
 * dbusconn__open connects and sets the method-call timeout. The owner then loops:
 * dbusconn__pollSet turns sd-bus's absolute deadline into a poll timeout, and dbusconn__process
 * dispatches a bounded batch of messages. dbusconn__nameAvailable asks the bus daemon whether a
 * name is owned or can be activated, and dbusconn__validText checks that a string is well-formed
 * UTF-8 within a byte cap.
 */
#include "platform/dbusconn.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <new>

#include "core/voobj.h"

struct dbusconn_s {
    sd_bus *bus = nullptr;
    // Flushes queued outgoing messages, then closes and unreferences the bus; the null check lets
    // dbusconn__open delete an object whose connect failed.
    ~dbusconn_s()
    {
        if (bus)
            sd_bus_flush_close_unref(bus);
    }
};

int dbusconn__open(dbusconn_s **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    dbusconn_s *c = new (std::nothrow) dbusconn_s;
    if (!c)
        return BRERR_NOMEM;
    int r = sd_bus_open_user(&c->bus);
    if (r < 0) {
        // Cleared so the destructor does not close a handle sd-bus did not hand over.
        c->bus = nullptr;
        delete c;
        // Only an allocation failure maps to BRERR_NOMEM; every other failure, such as no bus
        // address or a refused socket, maps to BRERR_NOCONN.
        return r == -ENOMEM ? BRERR_NOMEM : BRERR_NOCONN;
    }
    // sd-bus takes microseconds: 25000 ms becomes 25,000,000 µs.
    sd_bus_set_method_call_timeout(c->bus, (uint64_t)DBUSCONN_CALL_MS * 1000u);
    *out = c;
    return 0;
}

int dbusconn__close(dbusconn_s *conn)
{
    delete conn;
    return 0;
}

int dbusconn__pollSet(dbusconn_s *conn, int *fd, short *events, int *timeout_ms)
{
    if (!conn || !fd || !events || !timeout_ms)
        return BRERR_INVAL;
    int f = sd_bus_get_fd(conn->bus);
    int ev = sd_bus_get_events(conn->bus);
    // A negative descriptor or event mask means the bus is closed.
    if (f < 0 || ev < 0)
        return BRERR_CONNRESET;
    uint64_t until = 0;
    // The deadline is absolute on CLOCK_MONOTONIC in microseconds; a return of 0 or UINT64_MAX
    // means there is no deadline, so poll waits without limit.
    int r = sd_bus_get_timeout(conn->bus, &until);
    *fd = f;
    *events = (short)ev;
    if (r <= 0 || until == UINT64_MAX) {
        *timeout_ms = -1;
        return 0;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Now, in microseconds on the same clock as the deadline.
    uint64_t now = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    uint64_t left = until > now ? until - now : 0;
    // Rounds up so poll does not wake just before the deadline and spin; 1500 µs left gives 2 ms,
    // and a passed deadline gives 0.
    uint64_t ms = (left + 999) / 1000;
    *timeout_ms = ms > (1u << 30) ? (1 << 30) : (int)ms;
    return 0;
}

int dbusconn__process(dbusconn_s *conn)
{
    if (!conn)
        return BRERR_INVAL;
    int handled = 0;
    // A positive result means one message was handled and more may wait; the cap keeps one busy
    // bus from holding the owner's loop.
    while (handled < DBUSCONN_PROCESS_MAX) {
        int r = sd_bus_process(conn->bus, nullptr);
        if (r == -ENOMEM)
            return BRERR_NOMEM;
        if (r < 0)
            return BRERR_CONNRESET; /* sd-bus fails this way only once the bus went away */
        // Zero means nothing is left to do.
        if (r == 0)
            break;
        handled++;
    }
    return handled;
}

sd_bus *dbusconn__bus(dbusconn_s *conn)
{
    return conn ? conn->bus : nullptr;
}

namespace {

/* Calls a method of the bus itself with one name argument and reads a
 * boolean or a list of names. */
int busBool(sd_bus *bus, const char *method, const char *name)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    // Asks the bus daemon itself; the reply carries one boolean.
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", method, &err, &reply, "s", name);
    int yes = 0;
    if (r >= 0)
        r = sd_bus_message_read(reply, "b", &yes);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    // A failed call or an unreadable reply both become BRERR_IO.
    return r < 0 ? BRERR_IO : (yes ? 1 : 0);
}

int activatable(sd_bus *bus, const char *name)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    char **names = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListActivatableNames", &err, &reply, "");
    // On failure `names` stays null and the loop below is skipped.
    if (r >= 0)
        r = sd_bus_message_read_strv(reply, &names);
    int found = 0;
    // Every string is freed, even after a match, because the list is owned here.
    for (char **p = names; p && *p; p++) {
        if (!strcmp(*p, name))
            found = 1;
        free(*p);
    }
    free(names);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return r < 0 ? BRERR_IO : found;
}

} // namespace

int dbusconn__nameAvailable(sd_bus *bus, const char *name)
{
    if (!bus || !name)
        return BRERR_INVAL;
    int r = busBool(bus, "NameHasOwner", name);
    // An owned name (1) or an error is answered at once; only an unowned name goes on to the
    // activatable list.
    if (r != 0)
        return r;
    return activatable(bus, name);
}

bool dbusconn__validText(const char *s, size_t max, bool nonEmpty)
{
    if (!s)
        return false;
    // The bound of max+1 tells a string longer than `max` from one of exactly `max` bytes without
    // scanning further; the first NUL ends the text, so none is ever inside it.
    size_t n = strnlen(s, max + 1);
    if (n > max || (nonEmpty && n == 0))
        return false;
    const unsigned char *p = (const unsigned char *)s, *end = p + n;
    while (p < end) {
        unsigned c = *p;
        size_t len;
        unsigned cp, min;
        if (c < 0x80) {
            p++;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            // A continuation byte or a byte of 0xf8 or above cannot start a sequence.
            return false;
        }
        // A sequence cut off by the end of the text is refused.
        if ((size_t)(end - p) < len)
            return false;
        for (size_t i = 1; i < len; i++) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            // For 0xC3 0xA9, cp = (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and passes;
            // 0xC0 0x80 gives 0, below 0x80, and is refused as overlong.
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        /* Overlong forms, surrogates and values past Unicode are refused. */
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += len;
    }
    return true;
}
