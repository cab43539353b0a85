/* Finding a carried page and its type. */
#include "win2/uipages.h"

#include <string.h>
#include <strings.h>

const UIPage *uipages__find(const char *path, size_t length)
{
    if (!path)
        return nullptr;
    for (int i = 0; i < uipages__count; i++) {
        const UIPage &p = uipages__table[i];
        if (strlen(p.path) == length && memcmp(p.path, path, length) == 0)
            return &p;
    }
    return nullptr;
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
    if (dot && !strchr(dot, '/'))
        for (const auto &t : kTypes)
            if (!strcasecmp(dot, t.ext))
                return t.type;
    return "application/octet-stream";
}
