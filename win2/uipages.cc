/* Finding a carried page and its type. */
#include "win2/uipages.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

const UIPage *uipages__findIn(const UIPage *table, int count, const char *path, size_t length)
{
    if (!table || !path)
        return nullptr;
    for (int i = 0; i < count; i++) {
        const UIPage &p = table[i];
        // Comparing the table path's length first means a table entry that merely begins with the
        // requested bytes never matches, and `path` is read only for `length` bytes, so it need
        // not end in a NUL.
        if (strlen(p.path) == length && memcmp(p.path, path, length) == 0)
            return &p;
    }
    return nullptr;
}

const UIPage *uipages__find(const char *path, size_t length)
{
    return uipages__findIn(uipages__table, uipages__count, path, length);
}

int uipages__isLanguage(const char *folder, size_t length)
{
    static const char kTable[] = "/zel.js";
    char path[64];
    // The length cap keeps "ui/", the folder and "/zel.js" within `path` (at most 53 folder
    // bytes), and refusing '/' and '.' keeps the folder a single plain segment: "fr" is looked up
    // as "ui/fr/zel.js" (n = 12).
    if (!folder || length == 0 || length > sizeof path - sizeof "ui" - sizeof kTable ||
        memchr(folder, '/', length) || memchr(folder, '.', length))
        return 0;
    int n = snprintf(path, sizeof path, "ui/%.*s%s", (int)length, folder, kTable);
    return n > 0 && uipages__find(path, (size_t)n) ? 1 : 0;
}

const UIPage *uipages__resolve(const char *path, size_t length)
{
    const UIPage *p = uipages__find(path, length);
    // An exact page always wins; only paths under "ui/" fall back to the base set.
    if (p || !path || length < 3 || memcmp(path, "ui/", 3) != 0)
        return p;
    const char *folder = path + 3;
    const char *end = path + length;
    const char *slash = static_cast<const char *>(memchr(folder, '/', (size_t)(end - folder)));
    // Exactly one segment must follow the language folder: "ui/fr/main.html" becomes
    // "ui/main.html", while "ui/fr/a/b.js" gets NULL.
    if (!slash || !uipages__isLanguage(folder, (size_t)(slash - folder)) ||
        memchr(slash + 1, '/', (size_t)(end - slash - 1)))
        return nullptr;
    std::string base = "ui/" + std::string(slash + 1, end);
    return uipages__find(base.c_str(), base.size());
}

const char *uipages__contentType(const char *path)
{
    static const struct {
        const char *ext;
        const char *type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    const char *dot = path ? strrchr(path, '.') : nullptr;
    // A dot followed by a slash is not an extension ("ui/v1.2/page" gets the fallback type);
    // extensions match regardless of case.
    if (dot && !strchr(dot, '/'))
        for (const auto &t : kTypes)
            if (!strcasecmp(dot, t.ext))
                return t.type;
    return "application/octet-stream";
}
