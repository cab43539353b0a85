/* The object model and the error codes every module reports with.
 *
 * Every object is reached through interfaces derived from IVoObj and asked
 * for by a 32-bit interface id. A new object starts with one reference owned
 * by its creator; whoever receives an object through an out-parameter or
 * from getifc owns one reference and calls dnref once. Functions return 0 or
 * a positive count on success and a negative brerr_e code on failure;
 * nothing throws across a module.
 *
 * Prefixes: vo__. */
#ifndef CORE_VOOBJ_H
#define CORE_VOOBJ_H

#include <stdint.h>

#include <new>

enum brerr_e {
    BRERR_OK = 0,
    BRERR_UNSPECIFIED = -1,
    BRERR_AGAIN = -2,
    BRERR_NOENT = -3,
    BRERR_NOTIMPL = -4,
    BRERR_BADSTATE = -5,
    BRERR_INVAL = -6,
    BRERR_RANGE = -7,
    BRERR_IO = -8,
    BRERR_BUSY = -9,
    BRERR_NOCONN = -10,
    BRERR_TIMEDOUT = -11,
    BRERR_NOSPACE = -12,
    BRERR_TOOFEW = -13,
    BRERR_TOOMANY = -14,
    BRERR_FAULT = -15,
    BRERR_UNSUPPORTED = -16,
    BRERR_NOTAUTH = -17,
    BRERR_CANCELED = -18,
    BRERR_NOMEM = -19,
    BRERR_NOFILE = -20,
    BRERR_INTR = -21,
    BRERR_INPROGRESS = -22,
    BRERR_EXISTS = -23,
    BRERR_EOF = -24,
    BRERR_HANDLED = -25,
    BRERR_EXPIRED = -26,
    BRERR_READONLY = -27,
    BRERR_NAMETOOLONG = -28, /* used without a text */
    BRERR_NULLOBJ = -29,     /* used without a text */
    BRERR_HTTPREFUSE1 = -30, /* used without a text */
    BRERR_HTTPREFUSE2 = -31, /* used without a text */
    BRERR_SKIPPED = -32,
    BRERR_NOTEMPTY = -34,
    BRERR_CONNRESET = -35,
    BRERR_CONNABORTED = -36,
    /* A local file changed while it was read (its size or times moved, or
     * it ended before its length): what was read is no one version of it. */
    BRERR_CHANGED = -37,
    /* The peer's TLS certificate failed verification (not signed by an
     * authority the system trusts, expired, or for another name): no byte
     * of a request was sent. Not a network failure: trying again meets the
     * same certificate. */
    BRERR_UNTRUSTED = -38,
};

/* Static text of a code: "No Error" for any value >= 0, "Unknown Error" for a
 * negative code without a text. Never NULL. */
const char *brstrerror(int code);

/* Interface ids. */
#define VOTYPE_IID_IVOOBJ                 (0x10000000 | 0x0000)
#define VOTYPE_IID_IVOMAP                 (0x10000000 | 0x0001)
#define VOTYPE_IID_IVOITER                (0x10000000 | 0x0002)
#define VOTYPE_IID_IVOSTREAM              (0x10000000 | 0x0003)
#define VOTYPE_IID_IVODIAG                (0x10000000 | 0x0005)
#define VOTYPE_IID_IVODIAGWEBUI           (0x10000000 | 0x0006)
#define VOTYPE_IID_IVOSTR                 (0x10000000 | 0x0008)
#define VOTYPE_IID_IVOHTTPCONNPOOL        (0x10000000 | 0x000a)
#define VOTYPE_IID_IVOFILESTREAM          (0x10000000 | 0x000c)
#define VOTYPE_IID_IVOSEEKABLESTREAM      (0x10000000 | 0x000d)
#define VOTYPE_IID_IVONAMEDARGUMENT       (0x10000000 | 0x000e)
#define VOTYPE_IID_IVOOBJWITHMIMETYPE     (0x10000000 | 0x000f)
#define VOTYPE_IID_IVORPCSERIALIZABLE     (0x10000000 | 0x0011)
#define VOTYPE_IID_IVORPCSERVER           (0x10000000 | 0x0012)
#define VOTYPE_IID_IVOHTTPSERVERRESPONSE  (0x10000000 | 0x0019)
#define VOTYPE_IID_IVOHTTPSERVERHANDLER   (0x10000000 | 0x001a)
#define VOTYPE_IID_IVORPCARGUMENTVALUE    (0x10000000 | 0x0018)
#define VOTYPE_IID_IVOTRANSCODE          (0x10000000 | 0x0030)
#define VOTYPE_IID_IVOTRANSCODEIMPL      (0x10000000 | 0x0032)
#define VOTYPE_IID_IVOURI                 (0x10000000 | 0x0028)
#define VOTYPE_IID_IVOURL                 (0x10000000 | 0x0029)
#define VOTYPE_IID_IVOQBURI               (0x10000000 | 0x002b)
#define VOTYPE_IID_IVOTCPSERVER           (0x10000000 | 0x0034)
#define VOTYPE_IID_IVOHTTPSERVER          (0x10000000 | 0x0035)
#define VOTYPE_IID_IVOHTTPSERVERCLIENT    (0x10000000 | 0x0036)
#define VOTYPE_IID_IVOHTTPSERVERCLIENTEXT (0x10000000 | 0x0037)
#define VOTYPE_IID_IVOHTTPSERVEREXT       (0x10000000 | 0x0038)
#define VOTYPE_IID_IVOMETADATAFILE        (0x10000000 | 0x0043)
#define VOTYPE_IID_IVOVFS                 (0x10000000 | 0x0050)
#define VOTYPE_IID_IVOVFSRPC              (0x10000000 | 0x0054)
#define VOTYPE_IID_IVOVFSPROGRESSTRACKER  (0x10000000 | 0x0055)
#define VOTYPE_IID_IVOVFSOPCANCELLER      (0x10000000 | 0x0056)
#define VOTYPE_IID_IVOVFSROOT             (0x10000000 | 0x005c)
#define VOTYPE_IID_IVOVFSEVENTREGISTRY    (0x10000000 | 0x00a1)
#define VOTYPE_IID_IVOVFS2                (0x10000000 | 0x0200)
#define VOTYPE_IID_IVOVFSFILE             (0x10000000 | 0x0201)
#define VOTYPE_IID_IVOVFSRESOURCE         (0x10000000 | 0x0202)
#define VOTYPE_IID_IVOSTREAMSPACEALLOC    (0x30000000 | 0x0005)
#define VOTYPE_IID_IVOSOCKETSTREAM        (0x30000000 | 0x000b)
#define VOTYPE_IID_IVOVFSRPCMETADATA      (0x30000000 | 0x000e)
#define VOTYPE_IID_IZEFSEVENT             (0x30000000 | 0x00020106)
#define VOTYPE_IID_VOMAP                  0x38000002
#define VOTYPE_IID_VOLISTITERATOR         0x38000003

/* Type codes of plain values (bit 0x40000000). Below 0x40008000 the value
 * word is a pointer; from 0x40008000 up it is the number itself. */
#define VOTYPE_PLAIN    0x40000000u
#define VOTYPE_PTR      0x40000000u /* opaque pointer, neither copied nor released */
#define VOTYPE_CSTR     0x40000001u /* NUL-terminated UTF-8 */
#define VOTYPE_BIN16    0x40000002u /* pointer to 16 bytes */
#define VOTYPE_NUMBER   0x40008000u /* first number type */
#define VOTYPE_INT32    0x4000c000u /* signed 32-bit integer in the value word */
#define VOTYPE_ANY      0xffffffffu /* (-1) ask for the stored value whatever its type */

typedef uint32_t votype;

static inline int votype__isObject(votype t) { return (t & VOTYPE_PLAIN) == 0; }
static inline int votype__isNumber(votype t) { return (t & VOTYPE_PLAIN) && t >= VOTYPE_NUMBER; }

/* Base of every interface. Slots 0-2 are fixed: upref, dnref, getifc.
 * getifc answers 0 and a new reference for an offered id, otherwise
 * BRERR_NOENT and leaves *out untouched (vo__getifc below is the one body). Classes declare a virtual destructor after their
 * interface operations; dnref at zero deletes through it. */
struct IVoObj {
    virtual int upref() = 0;
    virtual int dnref() = 0;
    virtual int getifc(unsigned iid, void **out) = 0;
};

/* Interlocked reference count used by the codebase's classes. */
struct VoRefCount {
    int n = 1;
    int up() { return __atomic_add_fetch(&n, 1, __ATOMIC_RELAXED); }
    int down() { return __atomic_sub_fetch(&n, 1, __ATOMIC_ACQ_REL); }
    int get() const { return __atomic_load_n(&n, __ATOMIC_RELAXED); }
    /* up() for a holder racing with the last down(): true and a new
     * reference while the object lives, false (nothing taken) once the
     * count has reached 0. */
    bool tryUp()
    {
        int v = __atomic_load_n(&n, __ATOMIC_RELAXED);
        while (v > 0)
            if (__atomic_compare_exchange_n(&n, &v, v + 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED))
                return true;
        return false;
    }
};

/* The three IVoObj operations of a class with one reference count `refs_`
 * and a virtual destructor. The class writes its own getifc (vo__getifc). */
#define VOOBJ_REFCOUNT_IMPL()                                        \
    int upref() override { return refs_.up(); }                      \
    int dnref() override {                                           \
        int n_ = refs_.down();                                       \
        if (n_ == 0) delete this;                                    \
        return n_;                                                   \
    }                                                                \
    VoRefCount refs_

/* A new reference to p for a member or an out-parameter: upref, and p
 * (NULL stays NULL). */
template <class T> static inline T *vo__retain(T *p)
{
    if (p)
        p->upref();
    return p;
}

/* One interface a class answers in getifc: its id and the interface type
 * the caller casts the answered pointer to. `Via` names the base to convert
 * through when the class reaches I along more than one path (IVoObj under
 * two interfaces). The conversions are implicit upcasts, so naming a type
 * the class does not derive from fails to compile. */
template <unsigned Iid, class I, class Via = I> struct VoIfc {
    static constexpr unsigned iid = Iid;
    template <class T> static void *cast(T *self)
    {
        Via *via = self;
        I *ifc = via;
        return ifc;
    }
};

/* The one getifc body: for the first VoIfc entry whose id is iid, takes a
 * reference on self and stores the entry's interface pointer in *out;
 * answers 0. An id in no entry answers BRERR_NOENT and a NULL out
 * BRERR_INVAL; both leave *out untouched and take no reference.
 *   return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
 *                     VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out); */
template <class... Ifcs, class T> static inline int vo__getifc(T *self, unsigned iid, void **out)
{
    if (!out)
        return BRERR_INVAL;
    void *p = nullptr;
    (void)((iid == Ifcs::iid ? (p = Ifcs::cast(self), true) : false) || ...);
    if (!p)
        return BRERR_NOENT;
    self->upref();
    *out = p;
    return 0;
}

/* Release helper: dnref and clear, for one cleanup path. */
template <class T> static inline void vo__release(T *&p)
{
    if (p) {
        p->dnref();
        p = nullptr;
    }
}

/* A scoped reference: owns at most one reference to a T and gives it back
 * (dnref) when it is reset, assigned over or leaves scope, so every return
 * path releases what was taken. Move-only. Constructing from a pointer
 * adopts the reference the pointer carries (an out-parameter's, a new
 * object's); VoRef<T>::retain takes a new one.
 *   VoRef<IVoStream> s;
 *   int rc = url->openStream(s.out());   // s owns what openStream gave
 *   if (rc < 0) return rc;               // nothing to release by hand
 *   *out = s.release();                  // hand the reference on
 * Queries go through query(), which keeps the void ** of getifc in one
 * place: rc = ifc.query(obj, VOTYPE_IID_IVOSTREAM). */
template <class T> class VoRef {
public:
    VoRef() = default;
    explicit VoRef(T *adopt) : p_(adopt) {}
    VoRef(VoRef &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    VoRef &operator=(VoRef &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    VoRef(const VoRef &) = delete;
    VoRef &operator=(const VoRef &) = delete;
    ~VoRef() { reset(); }

    static VoRef retain(T *p) { return VoRef(vo__retain(p)); }

    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T &operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    /* Releases what is held and answers the slot for an out-parameter. */
    T **out()
    {
        reset();
        return &p_;
    }
    /* Hands the reference to the caller; the VoRef is empty after. */
    T *release()
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    /* Gives back what is held and adopts `adopt` (a reference it carries). */
    void reset(T *adopt = nullptr)
    {
        T *old = p_;
        p_ = adopt;
        if (old)
            old->dnref();
    }
    /* Asks obj for interface iid (T is that interface): getifc's code, and
     * on success the reference is held here. A NULL obj is BRERR_INVAL. */
    template <class O> int query(O *obj, unsigned iid)
    {
        reset();
        if (!obj)
            return BRERR_INVAL;
        void *ifc = nullptr;
        int rc = obj->getifc(iid, &ifc);
        if (rc >= 0)
            p_ = static_cast<T *>(ifc);
        return rc;
    }

private:
    T *p_ = nullptr;
};

/* The one way to make an object whose construction can fail: the
 * constructor takes no step that can fail, init(args...) takes the rest
 * and answers 0 or a brerr code. vo__make answers 0 with *out holding the
 * new object's reference, BRERR_INVAL for a NULL out, BRERR_NOMEM when
 * there is no memory for it, or init's failure (nothing made: the object
 * is released). A module's Type__new(out, ...) wraps it where callers
 * should not see the class. */
template <class T, class... Args> static inline int vo__make(T **out, Args &&...args)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<T> obj(new (std::nothrow) T());
    if (!obj)
        return BRERR_NOMEM;
    int rc = obj->init(static_cast<Args &&>(args)...);
    if (rc < 0)
        return rc;
    *out = obj.release();
    return 0;
}

#endif
