/* The notification-area icon and its menu.
 *
 * The icon is a StatusNotifierItem (object /StatusNotifierItem, interface
 * org.kde.StatusNotifierItem) under the bus name
 * "org.kde.StatusNotifierItem-<pid>-<n>", registered with the desktop's
 * org.kde.StatusNotifierWatcher; its menu is exported as
 * com.canonical.dbusmenu at /MenuBar, which the tray host draws itself.
 * A left click on the icon calls the activation callback; a click on an
 * enabled menu entry calls the menu callback with the entry's command id
 * (the application's own numbers, carried unchanged).
 *
 * Without a watcher (no tray host runs) the item is still made and
 * tray__create says so with TRAY_NOHOST; it registers by itself when a
 * watcher appears (NameOwnerChanged), and again after a watcher restarts.
 *
 * Threads: everything runs on the thread that owns the dbusconn
 * (platform/dbusconn.h); the callbacks run inside dbusconn__process, after
 * the caller on the bus has had its answer, and may change the menu, icon
 * or tooltip, but not destroy the item. Calls answer 0 or a positive value,
 * or a negative brerr_e code (core/voobj.h); nothing here logs. */
#ifndef PLATFORM_TRAY_H
#define PLATFORM_TRAY_H

#include <stddef.h>
#include <stdint.h>

#include "platform/dbusconn.h"

#define TRAY_NOHOST 1            /* tray__create: made, but no tray host runs yet */
#define TRAY_TEXT_MAX 255        /* bytes of an id, title, tooltip or icon name */
#define TRAY_LABEL_MAX 255       /* bytes of a menu label */
#define TRAY_ENTRIES_MAX 64      /* entries of a menu */
#define TRAY_PIXMAP_SIDE_MAX 256 /* pixels of an icon pixmap's side */

/* An icon: a name from the desktop's icon theme, or (with `name` NULL or
 * empty) a pixmap of width x height pixels, ARGB32 in network byte order
 * (4 bytes a pixel, rows top to bottom). */
struct tray_icon {
    const char *name;
    int width;
    int height;
    const uint8_t *argb; /* width * height * 4 bytes; copied */
};

/* One menu entry. A separator has no label, command or state. */
struct tray_entry {
    int command;       /* the application's command id, given back on a click */
    const char *label; /* UTF-8, at most TRAY_LABEL_MAX bytes; '_' shows as is */
    int enabled;       /* 0 greys the entry out: a click on it calls nothing */
    int separator;     /* 1 for a separator line */
};

struct tray_callbacks {
    /* The icon was activated (left click). */
    void (*activated)(void *user);
    /* An enabled menu entry was clicked. */
    void (*command)(void *user, int command);
    void *user;
};

struct tray_s;

/* Makes the item on `conn`: `id` (the item's fixed identity, such as the
 * program's name), `title` (what hosts show for it), the icon and the
 * tooltip (NULL for none). Texts are UTF-8 within TRAY_TEXT_MAX bytes.
 * 0 when a tray host has taken it in or the registration is under way;
 * TRAY_NOHOST when no watcher runs (the item waits for one); BRERR_INVAL
 * for a missing or oversized text, invalid UTF-8 or a bad pixmap;
 * BRERR_IO when the bus refused the item's name or objects; BRERR_NOMEM.
 * One item per connection: BRERR_EXISTS for a second. */
int tray__create(tray_s **out, dbusconn_s *conn, const char *id, const char *title,
                 const tray_icon *icon, const char *tooltip, const tray_callbacks *cb);
/* Removes the item from the bus (hosts drop it). Call before closing the
 * connection. NULL allowed. */
int tray__destroy(tray_s *tray);

/* Replaces the menu with `count` entries (0 empties it). Hosts are told to
 * read it again. BRERR_INVAL for a bad label or more than TRAY_ENTRIES_MAX
 * entries (the menu is unchanged then); BRERR_IO when the hosts cannot be
 * told (the bus went away; the new menu stands). tray__setIcon and
 * tray__setTooltip fail alike. */
int tray__setMenu(tray_s *tray, const tray_entry *entries, size_t count);
/* Changes the icon; errors as for tray__create, the old icon kept. */
int tray__setIcon(tray_s *tray, const tray_icon *icon);
/* Changes the tooltip (NULL or empty for none). */
int tray__setTooltip(tray_s *tray, const char *tooltip);

/* Lays the menu out right to left (`rtl` 1) or left to right (0, the
 * start), as the interface language reads; hosts are told. BRERR_IO when
 * they cannot be (the bus went away). */
int tray__setRightToLeft(tray_s *tray, int rtl);

/* 1 while a watcher has accepted the item, else 0. */
int tray__isRegistered(tray_s *tray);

#endif
