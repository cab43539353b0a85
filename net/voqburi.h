/* Product URIs: one text naming an object of the user's storage service,
 * "xzeqb://" (or "qb://" on input) followed by up to four parts separated
 * by ":" (device id, service id, file id, a fourth part such as a resource)
 * and an optional path. The backup tasks keep their sources and targets in
 * this form and make child URIs for the files they create.
 *
 * A VoQBURI never changes after it is made; any thread may read it. Its
 * reference count is interlocked. Log tag "QBURI". */
#ifndef NET_VOQBURI_H
#define NET_VOQBURI_H

#include "core/voobj.h"
#include "core/vourl.h"

#define VOQBURI_SCHEME "xzeqb"
#define VOQBURI_PREFIX "xzeqb://"
#define VOQBURI_SHORT_PREFIX "qb://"

struct IVoQBURI : IVoURI {
    /* The stored parts (NULL when absent), owned by the object. */
    virtual const char *getDeviceid() = 0;
    virtual const char *getServiceid() = 0;
    virtual const char *getFileid() = 0;
    virtual const char *getResource() = 0;
    virtual const char *getPath() = 0;
    /* A new URL (one reference) for the object's file on the service's
     * file-transfer path under `base`, or NULL (no base, no device, service
     * or file id, or no memory). */
    virtual IVoURL *toServiceURL(IVoURL *base) = 0;
};

class VoQBURI final : public IVoQBURI {
public:
    /* Made by the factories (vo__make). Each text copied, or NULL; an
     * empty path is stored as none. 0, or BRERR_NOMEM when a copy fails. */
    VoQBURI() = default;
    int init(const char *device, const char *service, const char *file, const char *fourth,
             const char *path);

    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj, IVoURI and IVoQBURI give the object; anything else BRERR_NOENT. */
    int getifc(unsigned iid, void **out) override;
    /* The text form "xzeqb://device[:service[:file[:fourth[path]]]]" as a
     * new VoStrHeap: 0 or BRERR_NOMEM. */
    int toString(IVoStr **out) override;
    const char *getScheme() override { return VOQBURI_SCHEME; }
    const char *getDeviceid() override { return parts_[0]; }
    const char *getServiceid() override { return parts_[1]; }
    const char *getFileid() override { return parts_[2]; }
    const char *getResource() override { return parts_[3]; }
    const char *getPath() override { return path_; }
    IVoURL *toServiceURL(IVoURL *base) override;
    ~VoQBURI();

    /* The text form into buf (snprintf rules); the length of the whole. */
    int format(char *buf, int size);

private:
    char *parts_[4] = {nullptr, nullptr, nullptr, nullptr};
    char *path_ = nullptr;
};

/* Factories: the out-parameter first; 0 and a new object, or BRERR_NOMEM with
 * *out NULL when memory runs out. None copies a path from a parent. */
/* BRERR_INVAL (and one warning) when the text starts with neither prefix. */
int VoQBURI__parse(IVoQBURI **out, const char *text);
int VoQBURI__new1(IVoQBURI **out, const char *device);
int VoQBURI__new2(IVoQBURI **out, const char *device, const char *service);
int VoQBURI__new3(IVoQBURI **out, const char *device, const char *service, const char *file);
int VoQBURI__new4(IVoQBURI **out, const char *device, const char *service, const char *file,
                  const char *fourth);
/* Device and service of the parent, the given file id. */
int VoQBURI__newChild(IVoQBURI **out, IVoQBURI *parent, const char *file);
/* Device and service of the parent, the given file id and fourth part. */
int VoQBURI__newChildResource(IVoQBURI **out, IVoQBURI *parent, const char *file, const char *fourth);
/* Device, service and file of the parent, the given fourth part. */
int VoQBURI__newResource(IVoQBURI **out, IVoQBURI *parent, const char *fourth);
/* The four parts of the parent and the given path. */
int VoQBURI__newWithPath(IVoQBURI **out, IVoQBURI *parent, const char *path);

/* The new object, or NULL: for a text with neither prefix (logged as
 * "Invalid URI: '%s'") or when memory runs out. */
IVoQBURI *VoQBURI__parseText(const char *text);

#endif
