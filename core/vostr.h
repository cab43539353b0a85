/* String objects: a reference-counted holder of one UTF-8 text, for strings
 * that travel as objects (map values, event values and domains, service-call
 * arguments). VoStr borrows its text; the subclasses differ in who owns it:
 * VoStrHeap (a heap copy), VoStrSA (a copy in a string arena, which the
 * string keeps alive) and VoStrStatic (static text, never counted). */
#ifndef CORE_VOSTR_H
#define CORE_VOSTR_H

#include "core/voobj.h"
#include "core/vostringallocator.h"

struct IVoStr : IVoObj {
    /* The text (may be NULL), owned by the object. */
    virtual const char *text() = 0;
};

/* A value handed to a service call as an argument. */
struct IVoRPCArgumentValue : IVoObj {
    /* *votype -1 is set to the stored type; another type than the stored
     * one answers BRERR_INVAL; *out receives the value, owned by the object. */
    virtual int getValue(int *votype, void **out) = 0;
};

class VoStr : public IVoStr, public IVoRPCArgumentValue {
public:
    VoStr() = default;
    explicit VoStr(const char *text) : text_(text) {}

    int upref() override;
    int dnref() override;
    /* IVoObj and IVoStr give the object, IVoRPCArgumentValue its second
     * interface; anything else BRERR_NOENT. */
    int getifc(unsigned iid, void **out) override;
    const char *text() override;
    int getValue(int *votype, void **out) override;
    virtual ~VoStr() = default;

    int refCount() { return refs_.get(); }

protected:
    VoRefCount refs_;
    const char *text_ = nullptr;
};

class VoStrHeap : public VoStr {
public:
    /* A heap copy of `text` (NULL stays NULL; a copy that cannot be made
     * leaves the text NULL: use VoStrHeap__new to learn of it). */
    explicit VoStrHeap(const char *text);
    ~VoStrHeap() override;

private:
    struct Adopt {};
    VoStrHeap(char *text, Adopt) : VoStr(text) {}
    friend VoStrHeap *VoStrHeap__adopt(char *text);
};

/* 0, or BRERR_NOMEM when memory runs out (nothing is made then). */
int VoStrHeap__new(VoStrHeap **out, const char *text);
/* Takes over a heap buffer without copying and frees it on destroy. NULL
 * when the object cannot be made; the buffer then stays the caller's. */
VoStrHeap *VoStrHeap__adopt(char *text);

class VoStrSA : public VoStr {
public:
    /* Copies `length` bytes of `text` (-1: a C string) into the arena and
     * keeps the arena alive while the string lives. A NULL text makes no
     * copy and takes no reference; so does a copy the arena refuses. */
    VoStrSA(VoStringAllocator *arena, const char *text, int length);
    ~VoStrSA() override;

private:
    VoStringAllocator *arena_ = nullptr;
};

/* 0, or BRERR_NOMEM when the object or the copy cannot be made. */
int VoStrSA__new(VoStrSA **out, VoStringAllocator *arena, const char *text, int length);

/* Over static text: upref and dnref change nothing and answer 1. */
class VoStrStatic : public VoStr {
public:
    explicit VoStrStatic(const char *text) : VoStr(text) {}
    int upref() override { return 1; }
    int dnref() override { return 1; }
};

#endif
