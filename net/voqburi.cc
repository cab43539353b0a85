/* Product URIs: parsing, the text form, factories and file-transfer URLs. */
#include "net/voqburi.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/vostr.h"

#define TAG "QBURI"
// basePath in toServiceURL holds BASE_PATH_MAX bytes plus a terminator, and the whole base URL
// path is copied into it before "/api" is searched for.
#define BASE_PATH_MAX 1024

/* A copy of text into *out (NULL stays NULL): 0, or BRERR_NOMEM. */
static int copyOrNull(const char *text, char **out)
{
    // A NULL text leaves *out untouched, so the field keeps the nullptr it was initialized with
    // and format or getters see it as absent.
    if (!text)
        return 0;
    *out = strdup(text);
    return *out ? 0 : BRERR_NOMEM;
}

int VoQBURI::init(const char *device, const char *service, const char *file, const char *fourth,
                  const char *path)
{
    // A failed copy returns at once; parts copied so far stay in parts_ and are freed by the
    // destructor.
    const char *parts[4] = {device, service, file, fourth};
    for (int i = 0; i < 4; i++)
        if (copyOrNull(parts[i], &parts_[i]) < 0)
            return BRERR_NOMEM;
    // An empty path is not copied, so path_ stays NULL and format emits no path.
    if (path && *path)
        return copyOrNull(path, &path_);
    return 0;
}

VoQBURI::~VoQBURI()
{
    for (char *p : parts_)
        free(p);
    free(path_);
}

int VoQBURI::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOURI, IVoURI>,
                      VoIfc<VOTYPE_IID_IVOQBURI, IVoQBURI>>(this, iid, out);
}

namespace {

/* Appends into a bounded buffer, counting the whole length. */
struct Writer {
    char *buf;
    int size;
    int length = 0;
    // Copies at most size-1 bytes but always adds the full strlen to length, so a NULL or short
    // buffer still yields the needed size. Example: size 5, length 3, add "abc" copies "a", length
    // becomes 6, buf[4] gets the terminator.
    void add(const char *text)
    {
        int n = (int)strlen(text);
        if (buf && size > 0 && length < size - 1) {
            int room = size - 1 - length;
            memcpy(buf + length, text, (size_t)(n < room ? n : room));
        }
        length += n;
        if (buf && size > 0)
            buf[length < size ? length : size - 1] = 0;
    }
};

} // namespace

int VoQBURI::format(char *buf, int size)
{
    Writer w{buf, size};
    if (buf && size > 0)
        buf[0] = 0;
    w.add(VOQBURI_PREFIX);
    int present = 0;
    // Only the leading run of non-NULL parts is written; a part after the first NULL one is not
    // emitted.
    while (present < 4 && parts_[present])
        present++;
    for (int i = 0; i < present; i++) {
        if (i)
            w.add(":");
        w.add(parts_[i]);
    }
    if (present == 4 && path_) {
        if (path_[0] != '/')
            w.add(":");
        w.add(path_);
    }
    return w.length;
}

int VoQBURI::toString(IVoStr **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    // The first pass with a NULL buffer measures; the second fills n bytes plus the terminator.
    int n = format(nullptr, 0);
    char *text = static_cast<char *>(malloc((size_t)n + 1));
    if (!text)
        return BRERR_NOMEM;
    format(text, n + 1);
    VoStrHeap *s = VoStrHeap__adopt(text);
    // On success the text is not freed here; it is freed only when the VoStrHeap could not be
    // made.
    if (!s) {
        free(text);
        return BRERR_NOMEM;
    }
    *out = s;
    return 0;
}

/* The file-transfer path: the base path up to its first "/api" (which
 * becomes "/files"), the parts, then the URI's path. */
static int servicePath(const char *basePath, bool files, char *const parts[4], const char *path,
                       char *buf, int size)
{
    Writer w{buf, size};
    if (buf && size > 0)
        buf[0] = 0;
    w.add(basePath);
    if (files)
        w.add("/files");
    // A fourth segment is added only when parts[3] is set. Example: base path "/v1/api/x" cut to
    // "/v1", parts d,s,f and path "p" give "/v1/files/d/s/f/p".
    for (int i = 0; i < (parts[3] ? 4 : 3); i++) {
        w.add("/");
        w.add(parts[i]);
    }
    if (path) {
        if (path[0] != '/')
            w.add("/");
        w.add(path);
    }
    return w.length;
}

IVoURL *VoQBURI::toServiceURL(IVoURL *base)
{
    // servicePath appends the first three parts unconditionally, so they are checked here.
    if (!base || !parts_[0] || !parts_[1] || !parts_[2])
        return nullptr;
    char basePath[BASE_PATH_MAX + 1];
    brstr__copy(basePath, sizeof basePath, base->getPath() ? base->getPath() : "", -1);
    // Everything from the first "/api" on is dropped, including what follows it, and the files
    // flag below depends on finding it.
    char *api = strstr(basePath, "/api");
    if (api)
        *api = 0;
    int n = servicePath(basePath, api != nullptr, parts_, path_, nullptr, 0);
    char *text = static_cast<char *>(malloc((size_t)n + 1));
    IVoURL *url = nullptr;
    if (text) {
        servicePath(basePath, api != nullptr, parts_, path_, text, n + 1);
        if (VoURL__newFromParts(&url, base->getScheme(), base->getHost(), base->getPort(), text) < 0)
            url = nullptr;
    }
    // The text is freed on every path, whether or not the URL was made.
    free(text);
    return url;
}

/* ---- factories ---- */

static int make(IVoQBURI **out, const char *device, const char *service, const char *file,
                const char *fourth, const char *path)
{
    if (!out)
        return BRERR_INVAL;
    // u starts NULL so *out is NULL unless vo__make stores an object.
    VoQBURI *u = nullptr;
    int rc = vo__make(&u, device, service, file, fourth, path);
    *out = u;
    return rc;
}

int VoQBURI__new1(IVoQBURI **out, const char *device)
{
    return make(out, device, nullptr, nullptr, nullptr, nullptr);
}

int VoQBURI__new2(IVoQBURI **out, const char *device, const char *service)
{
    return make(out, device, service, nullptr, nullptr, nullptr);
}

int VoQBURI__new3(IVoQBURI **out, const char *device, const char *service, const char *file)
{
    return make(out, device, service, file, nullptr, nullptr);
}

int VoQBURI__new4(IVoQBURI **out, const char *device, const char *service, const char *file,
                  const char *fourth)
{
    return make(out, device, service, file, fourth, nullptr);
}

int VoQBURI__newChild(IVoQBURI **out, IVoQBURI *parent, const char *file)
{
    // A NULL parent clears *out when out is given and returns BRERR_INVAL either way.
    if (!parent)
        return out ? (*out = nullptr, BRERR_INVAL) : BRERR_INVAL;
    // The child keeps only the parent's device and service; its file, fourth part and path are not
    // taken.
    return make(out, parent->getDeviceid(), parent->getServiceid(), file, nullptr, nullptr);
}

int VoQBURI__newChildResource(IVoQBURI **out, IVoQBURI *parent, const char *file, const char *fourth)
{
    if (!parent)
        return out ? (*out = nullptr, BRERR_INVAL) : BRERR_INVAL;
    return make(out, parent->getDeviceid(), parent->getServiceid(), file, fourth, nullptr);
}

int VoQBURI__newResource(IVoQBURI **out, IVoQBURI *parent, const char *fourth)
{
    if (!parent)
        return out ? (*out = nullptr, BRERR_INVAL) : BRERR_INVAL;
    return make(out, parent->getDeviceid(), parent->getServiceid(), parent->getFileid(), fourth,
                nullptr);
}

int VoQBURI__newWithPath(IVoQBURI **out, IVoQBURI *parent, const char *path)
{
    if (!parent)
        return out ? (*out = nullptr, BRERR_INVAL) : BRERR_INVAL;
    return make(out, parent->getDeviceid(), parent->getServiceid(), parent->getFileid(),
                parent->getResource(), path);
}

/* ---- parsing ---- */

int VoQBURI__parse(IVoQBURI **out, const char *text)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    const char *rest;
    // 8 and 5 are the lengths of the two prefixes, so rest starts right after the scheme.
    if (text && strncmp(text, VOQBURI_PREFIX, 8) == 0) {
        rest = text + 8;
    } else if (text && strncmp(text, VOQBURI_SHORT_PREFIX, 5) == 0) {
        rest = text + 5;
    } else {
        brlog(TAG, BRLOG_WARNING, "Invalid URI: '%s'\n", text ? text : "(null)");
        return BRERR_INVAL;
    }

    /* Parts end at a ":"; the last one, when no ":" follows, at a "/"
     * that starts the path (an empty rest is an empty part, so "d:s:"
     * reads back as it was written). After four colons the rest is the
     * path. */
    char *parts[4] = {nullptr, nullptr, nullptr, nullptr};
    const char *path = nullptr;
    int count = 0, rc = 0;
    while (count < 4) {
        const char *colon = strchr(rest, ':');
        const char *end = colon;
        if (!colon) {
            const char *slash = strchr(rest, '/');
            end = slash ? slash : rest + strlen(rest);
            path = slash;
        }
        parts[count] = strndup(rest, (size_t)(end - rest));
        if (!parts[count++]) {
            rc = BRERR_NOMEM;
            break;
        }
        if (!colon) {
            rest = "";
            break;
        }
        rest = colon + 1;
    }
    if (rc == 0 && count == 4 && *rest)
        path = rest;
    if (rc == 0)
        rc = make(out, parts[0], parts[1], parts[2], parts[3], path);
    // init copies every text, so the strndup copies are freed whether make succeeded or not.
    for (char *p : parts)
        free(p);
    return rc;
}

IVoQBURI *VoQBURI__parseText(const char *text)
{
    IVoQBURI *u = nullptr;
    // The status is dropped; VoQBURI__parse cleared u first, so u stays NULL on any failure.
    VoQBURI__parse(&u, text);
    return u;
}
