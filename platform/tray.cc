/*
 * Publishes a tray icon on the session's D-Bus connection as a StatusNotifierItem object, with a
 * dbusmenu object for its menu, and registers it with the StatusNotifierWatcher. tray__create
 * checks and copies the caller's texts, icon and callbacks into a tray_s, then exports both
 * vtables with that tray_s as the user pointer of every handler, so property getters read the
 * stored copy each time the host asks. It also watches the watcher's name, takes a bus name unique
 * to the process and item, and registers asynchronously when a watcher is present. The setters
 * replace the stored copy and emit a signal so the host reads it again. Host calls that mean a
 * click are turned into the caller's callbacks only after the reply is sent.
 */
#include "platform/tray.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "core/voobj.h"

namespace {

const char kItemPath[] = "/StatusNotifierItem";
const char kItemIfc[] = "org.kde.StatusNotifierItem";
const char kMenuPath[] = "/MenuBar";
const char kMenuIfc[] = "com.canonical.dbusmenu";
const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";
// Limits NameOwnerChanged from the bus daemon to the watcher's name, so onWatcherOwner learns only
// when a watcher appears, goes away or changes hands.
const char kWatcherMatch[] = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='org.kde.StatusNotifierWatcher'";
const int kMenuRootId = 0;   /* dbusmenu's root item; entries are 1..count */
const uint32_t kMenuVersion = 3; /* dbusmenu protocol version we speak */

// Shared by every tray of the process; each tray__create takes the next number, so two trays in
// one process get distinct names, for instance ...-1234-1 and ...-1234-2. Being atomic, concurrent
// creates never take the same number.
std::atomic<unsigned> g_itemCount{0};

// One menu row. A separator carries no command or label and is reported only with its type; any
// other row runs `command` through cb.command when clicked while enabled.
struct Entry {
    int command;
    std::string label; /* with '_' doubled: dbusmenu reads one '_' as a mnemonic mark */
    bool enabled;
    bool separator;
};

// Holds either a theme icon name or an ARGB pixmap, never both: copyIcon clears the other half.
// argb holds width * height * 4 bytes.
struct Icon {
    std::string name;
    int width = 0, height = 0;
    std::vector<uint8_t> argb;
};

} // namespace

// State read by every bus handler through its user pointer. revision grows with each menu change
// and is sent in GetLayout replies and LayoutUpdated. registered follows the watcher's answers;
// nameOwned records that the name request succeeded, so only a name actually held is released.
struct tray_s {
    sd_bus *bus = nullptr;
    std::string busName, id, title, tooltip;
    Icon icon;
    std::vector<Entry> menu;
    uint32_t revision = 1;
    bool rtl = false;
    tray_callbacks cb{};
    bool registered = false;
    sd_bus_slot *itemSlot = nullptr, *menuSlot = nullptr, *ownerSlot = nullptr,
                *registerCall = nullptr;
    bool nameOwned = false;

    // The slots go first so no vtable, match or reply handler can run on a tray being torn down;
    // sd-bus takes NULL slots and a NULL bus here, which lets a tray that failed halfway through
    // tray__create be deleted the same way. The flush sends queued signals and the name release
    // before this reference to the bus is dropped.
    ~tray_s()
    {
        sd_bus_slot_unref(registerCall);
        sd_bus_slot_unref(ownerSlot);
        sd_bus_slot_unref(menuSlot);
        sd_bus_slot_unref(itemSlot);
        if (nameOwned)
            sd_bus_release_name(bus, busName.c_str());
        if (bus)
            sd_bus_flush(bus);
        sd_bus_unref(bus);
    }
};

namespace {

// A non-empty name wins and the pixel fields are not looked at; otherwise a pixmap with both sides
// in 1..TRAY_PIXMAP_SIDE_MAX is required. A NULL icon is refused.
int checkIcon(const tray_icon *icon)
{
    if (!icon)
        return BRERR_INVAL;
    if (icon->name && icon->name[0])
        return dbusconn__validText(icon->name, TRAY_TEXT_MAX, true) ? 0 : BRERR_INVAL;
    if (!icon->argb || icon->width <= 0 || icon->height <= 0 ||
        icon->width > TRAY_PIXMAP_SIDE_MAX || icon->height > TRAY_PIXMAP_SIDE_MAX)
        return BRERR_INVAL;
    return 0;
}

// Expects an icon checkIcon accepted. Copies four bytes per pixel, counted in size_t: a 22 x 22
// pixmap copies 1936 bytes.
void copyIcon(Icon *to, const tray_icon *icon)
{
    if (icon->name && icon->name[0]) {
        to->name = icon->name;
        to->width = to->height = 0;
        to->argb.clear();
        return;
    }
    to->name.clear();
    to->width = icon->width;
    to->height = icon->height;
    to->argb.assign(icon->argb, icon->argb + (size_t)icon->width * icon->height * 4);
}

// Doubles every underscore so the host shows it literally instead of taking it as a mnemonic mark:
// "Save_As" becomes "Save__As".
std::string menuLabel(const char *label)
{
    std::string out;
    for (const char *p = label; *p; p++) {
        out += *p;
        if (*p == '_')
            out += '_';
    }
    return out;
}

// The item's change signals carry no arguments; the host reads the matching property again.
int emitItem(tray_s *t, const char *signal)
{
    return sd_bus_emit_signal(t->bus, kItemPath, kItemIfc, signal, "");
}

/* ---- the item's properties ---- */

int propString(sd_bus *, const char *, const char *, const char *prop, sd_bus_message *reply,
               void *user, sd_bus_error *)
{
    // Serves every string property of the item. Names not listed, such as OverlayIconName,
    // AttentionIconName, AttentionMovieName and IconThemePath, answer "". IconName is "" while the
    // icon is a pixmap.
    tray_s *t = (tray_s *)user;
    const char *v = "";
    if (!strcmp(prop, "Id"))
        v = t->id.c_str();
    else if (!strcmp(prop, "Title"))
        v = t->title.c_str();
    else if (!strcmp(prop, "Category"))
        v = "ApplicationStatus";
    else if (!strcmp(prop, "Status"))
        v = "Active";
    else if (!strcmp(prop, "IconName"))
        v = t->icon.name.c_str();
    return sd_bus_message_append(reply, "s", v);
}

// Always closes a well-formed array: empty when no icon is given or the icon is a theme name, else
// one (width, height, bytes) entry. After a failed step none of the later ones run and the error
// is returned.
int appendPixmaps(sd_bus_message *m, const Icon *icon)
{
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    if (r >= 0 && icon && icon->name.empty() && !icon->argb.empty()) {
        r = sd_bus_message_open_container(m, 'r', "iiay");
        if (r >= 0)
            r = sd_bus_message_append(m, "ii", icon->width, icon->height);
        if (r >= 0)
            r = sd_bus_message_append_array(m, 'y', icon->argb.data(), icon->argb.size());
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// Only IconPixmap carries pixels; the overlay and attention pixmaps are always empty arrays.
int propPixmap(sd_bus *, const char *, const char *, const char *prop, sd_bus_message *reply,
               void *user, sd_bus_error *)
{
    tray_s *t = (tray_s *)user;
    return appendPixmaps(reply, strcmp(prop, "IconPixmap") ? nullptr : &t->icon);
}

// The tooltip struct is (icon name, pixmaps, title, description): the tooltip text goes in the
// title field, with no icon and an empty description.
int propToolTip(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
                void *user, sd_bus_error *)
{
    tray_s *t = (tray_s *)user;
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0)
        r = sd_bus_message_append(reply, "s", "");
    if (r >= 0)
        r = appendPixmaps(reply, nullptr);
    if (r >= 0)
        r = sd_bus_message_append(reply, "ss", t->tooltip.c_str(), "");
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    return r;
}

// Any property other than WindowId and ItemIsMenu is Menu, the path of the dbusmenu object
// exported next to the item.
int propFixed(sd_bus *, const char *, const char *, const char *prop, sd_bus_message *reply,
              void *, sd_bus_error *)
{
    if (!strcmp(prop, "WindowId"))
        return sd_bus_message_append(reply, "i", 0);
    if (!strcmp(prop, "ItemIsMenu"))
        return sd_bus_message_append(reply, "b", 0);
    return sd_bus_message_append(reply, "o", kMenuPath); /* Menu */
}

/* ---- the item's methods ---- */

int onActivate(sd_bus_message *m, void *user, sd_bus_error *)
{
    // The reply is queued before the callback runs, so whatever the callback does, the host's call
    // is answered. Returning 1 tells sd-bus the message was handled; a failed reply is returned
    // instead.
    tray_s *t = (tray_s *)user;
    int r = sd_bus_reply_method_return(m, "");
    if (t->cb.activated)
        t->cb.activated(t->cb.user);
    return r < 0 ? r : 1;
}

/* Middle click, context-menu request and scrolling: the host shows our menu
 * itself, the rest has no meaning for us. */
int onIgnored(sd_bus_message *m, void *, sd_bus_error *)
{
    return sd_bus_reply_method_return(m, "");
}

// CONST properties are never announced as changed; the others are read again by the host after the
// New* signals emitItem sends.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", propString, 0, 0),
    SD_BUS_PROPERTY("Status", "s", propString, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", propFixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", propPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", propPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", propPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", propString, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", propToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", propFixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", propFixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", onActivate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", onIgnored, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", onIgnored, 0),
    SD_BUS_METHOD("Scroll", "is", "", onIgnored, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

/* ---- the menu ---- */

/* Whether property `name` was asked for (an empty list asks for all). */
bool wanted(const std::vector<std::string> &names, const char *name)
{
    // Example: with ["label"] asked, "enabled" is not wanted; with [] both are.
    if (names.empty())
        return true;
    for (const auto &n : names)
        if (n == name)
            return true;
    return false;
}

// Appends one dict entry `name` mapped to a variant of `type`; the variadic arguments are that
// type's value, e.g. ("enabled", "b", 1).
int appendProp(sd_bus_message *m, const char *name, const char *type, ...)
{
    va_list ap;
    va_start(ap, type);
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0)
        r = sd_bus_message_append(m, "s", name);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'v', type);
    if (r >= 0)
        r = sd_bus_message_appendv(m, type, ap);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    va_end(ap);
    return r;
}

/* The a{sv} of item `id` (0 the root). */
int appendProps(sd_bus_message *m, const tray_s *t, int id, const std::vector<std::string> &names)
{
    // Expects a known id: a non-root id indexes menu at id - 1. The root reports only
    // children-display, a separator only its type, any other entry its label and enabled flag;
    // unwanted names are left out, so the dict may be empty.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    if (id == kMenuRootId) {
        if (wanted(names, "children-display"))
            r = appendProp(m, "children-display", "s", "submenu");
    } else {
        const Entry &e = t->menu[(size_t)id - 1];
        if (e.separator) {
            if (wanted(names, "type"))
                r = appendProp(m, "type", "s", "separator");
        } else {
            if (wanted(names, "label"))
                r = appendProp(m, "label", "s", e.label.c_str());
            if (r >= 0 && wanted(names, "enabled"))
                r = appendProp(m, "enabled", "b", (int)e.enabled);
        }
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

/* One (ia{sv}av) layout node, its children down `depth` levels (-1 all). */
int appendNode(sd_bus_message *m, const tray_s *t, int id, int depth,
               const std::vector<std::string> &names)
{
    // Only the root has children, since the menu is flat. Depth 0 gives the root with an empty
    // child list; -1 or any positive depth gives every entry, each passed depth - 1 and so with an
    // empty child list of its own.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0)
        r = sd_bus_message_append(m, "i", id);
    if (r >= 0)
        r = appendProps(m, t, id, names);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "v");
    if (r >= 0 && id == kMenuRootId && depth != 0) {
        for (size_t i = 0; r >= 0 && i < t->menu.size(); i++) {
            r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0)
                r = appendNode(m, t, (int)i + 1, depth - 1, names);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// With three entries, ids 0 to 3 are known; 4 and negative ids are not.
bool knownId(const tray_s *t, int id)
{
    return id == kMenuRootId || (id > 0 && (size_t)id <= t->menu.size());
}

// Every string read is copied into `names` and freed, whether or not the read succeeded; the
// read's result is returned.
int readNames(sd_bus_message *m, std::vector<std::string> *names)
{
    char **list = nullptr;
    int r = sd_bus_message_read_strv(m, &list);
    for (char **p = list; p && *p; p++) {
        names->push_back(*p);
        free(*p);
    }
    free(list);
    return r;
}

int onGetLayout(sd_bus_message *m, void *user, sd_bus_error *err)
{
    // The reply is built by hand because its body nests; sd_bus_send with a NULL bus sends on the
    // message's own bus. An unknown parent answers an InvalidArgs error instead of a layout.
    tray_s *t = (tray_s *)user;
    int32_t parent = 0, depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0)
        r = readNames(m, &names);
    if (r < 0)
        return r;
    if (!knownId(t, parent))
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append(reply, "u", t->revision);
    if (r >= 0)
        r = appendNode(reply, t, parent, depth, names);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int onGetGroupProperties(sd_bus_message *m, void *user, sd_bus_error *)
{
    tray_s *t = (tray_s *)user;
    const int32_t *ids = nullptr;
    size_t bytes = 0;
    std::vector<int32_t> idList;
    std::vector<std::string> names;
    // The ids arrive as one byte array: 12 bytes are three ids.
    int r = sd_bus_message_read_array(m, 'i', (const void **)&ids, &bytes);
    if (r >= 0) {
        idList.assign(ids, ids + bytes / sizeof(int32_t));
        r = readNames(m, &names);
    }
    if (r < 0)
        return r;
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    // Unknown ids are skipped, not refused: the reply lists only the ids that exist.
    for (size_t i = 0; r >= 0 && i < idList.size(); i++) {
        if (!knownId(t, idList[i]))
            continue;
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0)
            r = sd_bus_message_append(reply, "i", idList[i]);
        if (r >= 0)
            r = appendProps(reply, t, idList[i], names);
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int onGetProperty(sd_bus_message *m, void *user, sd_bus_error *err)
{
    // Answers only the property each kind of item has: label or enabled for an entry, type for a
    // separator, children-display for the root; any other pair is an InvalidArgs error.
    tray_s *t = (tray_s *)user;
    int32_t id = 0;
    const char *name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0)
        return r;
    if (!knownId(t, id))
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
    const Entry *e = id == kMenuRootId ? nullptr : &t->menu[(size_t)id - 1];
    if (e && !e->separator && !strcmp(name, "label"))
        return sd_bus_reply_method_return(m, "v", "s", e->label.c_str());
    if (e && !e->separator && !strcmp(name, "enabled"))
        return sd_bus_reply_method_return(m, "v", "b", (int)e->enabled);
    if (e && e->separator && !strcmp(name, "type"))
        return sd_bus_reply_method_return(m, "v", "s", "separator");
    if (!e && !strcmp(name, "children-display"))
        return sd_bus_reply_method_return(m, "v", "s", "submenu");
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown property");
}

/* Whether a "clicked" event on item `id` runs a command, and which: not
 * for an unknown id, the root, a separator or a greyed entry. */
bool clickTarget(const tray_s *t, int id, const char *event, int *command)
{
    // The id > 0 test keeps the root and negative ids out before menu is indexed at id - 1.
    if (strcmp(event, "clicked") || id <= 0 || (size_t)id > t->menu.size())
        return false;
    const Entry &e = t->menu[(size_t)id - 1];
    if (e.separator || !e.enabled)
        return false;
    *command = e.command;
    return true;
}

int onEvent(sd_bus_message *m, void *user, sd_bus_error *)
{
    tray_s *t = (tray_s *)user;
    int32_t id = 0;
    const char *event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0)
        return r;
    int command = 0;
    // Looked up before the reply, while the message's strings are still being read.
    bool run = clickTarget(t, id, event, &command);
    /* Answer first: the command may run a modal dialog. */
    r = sd_bus_reply_method_return(m, "");
    if (run && t->cb.command)
        t->cb.command(t->cb.user, command);
    return r < 0 ? r : 1;
}

int onEventGroup(sd_bus_message *m, void *user, sd_bus_error *)
{
    // Clicks are collected first and run only after the reply is sent, so a command that blocks
    // does not hold the host's call; unknown ids go back in the reply.
    tray_s *t = (tray_s *)user;
    std::vector<int> commands, unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    /* A group is as long as a menu at most; the rest is not looked at. */
    for (size_t n = 0; r >= 0 && n < TRAY_ENTRIES_MAX; n++) {
        r = sd_bus_message_enter_container(m, 'r', "isvu");
        // Entering the next struct answers 0 at the end of the array, which ends the loop without
        // an error.
        if (r <= 0)
            break;
        int32_t id = 0;
        const char *event = nullptr;
        r = sd_bus_message_read(m, "is", &id, &event);
        int command = 0;
        if (r >= 0 && !knownId(t, id))
            unknown.push_back(id);
        else if (r >= 0 && clickTarget(t, id, event, &command))
            commands.push_back(command);
        // The variant data and timestamp of each event are skipped, not used.
        if (r >= 0)
            r = sd_bus_message_skip(m, "vu");
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    if (r < 0)
        return r;
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int));
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    for (int c : commands)
        if (t->cb.command)
            t->cb.command(t->cb.user, c);
    return r < 0 ? r : 1;
}

// Answers false: the layout is never stale, since every change already sends LayoutUpdated.
int onAboutToShow(sd_bus_message *m, void *, sd_bus_error *)
{
    return sd_bus_reply_method_return(m, "b", 0);
}

int onAboutToShowGroup(sd_bus_message *m, void *, sd_bus_error *)
{
    // Two empty arrays: no item needed an update and none was unknown.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int menuProp(sd_bus *, const char *, const char *, const char *prop, sd_bus_message *reply,
             void *user, sd_bus_error *)
{
    // Status is always "normal" and IconThemePath an empty list; only TextDirection follows the
    // tray's state.
    tray_s *t = (tray_s *)user;
    if (!strcmp(prop, "Version"))
        return sd_bus_message_append(reply, "u", kMenuVersion);
    if (!strcmp(prop, "IconThemePath"))
        return sd_bus_message_append(reply, "as", 0);
    if (!strcmp(prop, "TextDirection"))
        return sd_bus_message_append(reply, "s", t->rtl ? "rtl" : "ltr");
    return sd_bus_message_append(reply, "s", "normal"); /* Status */
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProp, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Status", "s", menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", onGetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", onGetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", onGetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", onEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", onEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", onAboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", onAboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

/* ---- registration with the watcher ---- */

int onRegistered(sd_bus_message *m, void *user, sd_bus_error *)
{
    tray_s *t = (tray_s *)user;
    // The call has finished, so its slot is dropped. A method error leaves registered false.
    t->registerCall = sd_bus_slot_unref(t->registerCall);
    /* A refusal leaves the item waiting for the next watcher. */
    t->registered = !sd_bus_message_is_method_error(m, nullptr);
    return 1;
}

int sendRegister(tray_s *t)
{
    // Any registration still pending is dropped first, so at most one is in flight and a stale
    // reply never reaches onRegistered.
    t->registerCall = sd_bus_slot_unref(t->registerCall);
    return sd_bus_call_method_async(t->bus, &t->registerCall, kWatcherName, kWatcherPath,
                                    kWatcherName, "RegisterStatusNotifierItem", onRegistered, t,
                                    "s", t->busName.c_str());
}

int onWatcherOwner(sd_bus_message *m, void *user, sd_bus_error *)
{
    // Returns 0 in every case, so other handlers matching the signal still see it. An empty new
    // owner means the watcher went away; any other name is a new watcher, and the item registers
    // with it again.
    tray_s *t = (tray_s *)user;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 ||
        strcmp(name, kWatcherName))
        return 0;
    t->registered = false;
    if (newOwner[0])
        sendRegister(t);
    return 0;
}

// The id and title are checked with the third argument true and the tooltip with false; a NULL
// tooltip is allowed.
int validTexts(const char *id, const char *title, const char *tooltip)
{
    if (!dbusconn__validText(id, TRAY_TEXT_MAX, true) ||
        !dbusconn__validText(title, TRAY_TEXT_MAX, true) ||
        (tooltip && !dbusconn__validText(tooltip, TRAY_TEXT_MAX, false)))
        return BRERR_INVAL;
    return 0;
}

// Maps sd-bus's negative errno results: -EEXIST to BRERR_EXISTS, -ENOMEM to BRERR_NOMEM, anything
// else to BRERR_IO.
int busError(int r)
{
    if (r == -EEXIST)
        return BRERR_EXISTS;
    return r == -ENOMEM ? BRERR_NOMEM : BRERR_IO;
}

} // namespace

int tray__create(tray_s **out, dbusconn_s *conn, const char *id, const char *title,
                 const tray_icon *icon, const char *tooltip, const tray_callbacks *cb)
{
    // *out stays NULL on every failure; it is set only once the tray is complete.
    if (!out || !conn)
        return BRERR_INVAL;
    *out = nullptr;
    int rc = validTexts(id, title, tooltip);
    if (rc == 0)
        rc = checkIcon(icon);
    if (rc < 0)
        return rc;
    // Any later failure deletes the partial tray through ~tray_s, which releases only what was set
    // up.
    tray_s *t = new (std::nothrow) tray_s;
    if (!t)
        return BRERR_NOMEM;
    t->bus = sd_bus_ref(dbusconn__bus(conn));
    t->id = id;
    t->title = title;
    t->tooltip = tooltip ? tooltip : "";
    copyIcon(&t->icon, icon);
    if (cb)
        t->cb = *cb;
    // For instance "org.kde.StatusNotifierItem-1234-1": the pid and the process-wide counter keep
    // names distinct.
    t->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                 std::to_string(++g_itemCount);

    // The item is served at its path before anything about it is announced, so a watcher that
    // answers at once can read its properties.
    int r = sd_bus_add_object_vtable(t->bus, &t->itemSlot, kItemPath, kItemIfc, kItemVtable, t);
    if (r >= 0)
        r = sd_bus_add_object_vtable(t->bus, &t->menuSlot, kMenuPath, kMenuIfc, kMenuVtable, t);
    /* Watch for watchers before asking whether one runs: one that starts
     * in between is not missed. */
    if (r >= 0)
        r = sd_bus_add_match(t->bus, &t->ownerSlot, kWatcherMatch, onWatcherOwner, t);
    if (r >= 0) {
        r = sd_bus_request_name(t->bus, t->busName.c_str(), 0);
        t->nameOwned = r >= 0;
    }
    if (r < 0) {
        rc = busError(r);
        delete t;
        return rc;
    }
    // A negative answer from the name check fails the whole create.
    int present = dbusconn__nameAvailable(t->bus, kWatcherName);
    if (present < 0) {
        delete t;
        return present;
    }
    if (present) {
        r = sendRegister(t);
        if (r < 0) {
            delete t;
            return busError(r);
        }
    }
    *out = t;
    // TRAY_NOHOST is not a failure: the tray exists, and onWatcherOwner registers it once a
    // watcher starts.
    return present ? 0 : TRAY_NOHOST;
}

int tray__destroy(tray_s *tray)
{
    delete tray;
    return 0;
}

int tray__setMenu(tray_s *tray, const tray_entry *entries, size_t count)
{
    // More than TRAY_ENTRIES_MAX entries is refused, which also bounds the ids the menu handlers
    // accept.
    if (!tray || (count && !entries) || count > TRAY_ENTRIES_MAX)
        return BRERR_INVAL;
    // The new menu is built apart and swapped in only when every label passed, so an invalid label
    // leaves the old menu and revision as they were.
    std::vector<Entry> menu;
    for (size_t i = 0; i < count; i++) {
        const tray_entry &e = entries[i];
        if (e.separator) {
            menu.push_back(Entry{0, std::string(), false, true});
            continue;
        }
        if (!dbusconn__validText(e.label, TRAY_LABEL_MAX, false))
            return BRERR_INVAL;
        menu.push_back(Entry{e.command, menuLabel(e.label), e.enabled != 0, false});
    }
    tray->menu.swap(menu);
    // The new revision and parent 0 tell the host the whole layout changed; the stored menu stays
    // replaced even if the signal fails.
    tray->revision++;
    int r = sd_bus_emit_signal(tray->bus, kMenuPath, kMenuIfc, "LayoutUpdated", "ui",
                               tray->revision, kMenuRootId);
    return r < 0 ? busError(r) : 0;
}

int tray__setIcon(tray_s *tray, const tray_icon *icon)
{
    if (!tray)
        return BRERR_INVAL;
    int rc = checkIcon(icon);
    if (rc < 0)
        return rc;
    // The new icon replaces the stored one even if emitting NewIcon fails; the host just learns of
    // it later.
    copyIcon(&tray->icon, icon);
    int r = emitItem(tray, "NewIcon");
    return r < 0 ? busError(r) : 0;
}

int tray__setTooltip(tray_s *tray, const char *tooltip)
{
    if (!tray || (tooltip && !dbusconn__validText(tooltip, TRAY_TEXT_MAX, false)))
        return BRERR_INVAL;
    // NULL clears the tooltip to "".
    tray->tooltip = tooltip ? tooltip : "";
    int r = emitItem(tray, "NewToolTip");
    return r < 0 ? busError(r) : 0;
}

int tray__setRightToLeft(tray_s *tray, int rtl)
{
    if (!tray)
        return BRERR_INVAL;
    // An unchanged direction sends nothing; any non-zero rtl counts as right-to-left.
    if (tray->rtl == (rtl != 0))
        return 0;
    tray->rtl = rtl != 0;
    int r = sd_bus_emit_properties_changed(tray->bus, kMenuPath, kMenuIfc, "TextDirection",
                                           nullptr);
    return r < 0 ? busError(r) : 0;
}

int tray__isRegistered(tray_s *tray)
{
    // Answers 0 for a NULL tray, and until the watcher has accepted the registration.
    return tray && tray->registered ? 1 : 0;
}
