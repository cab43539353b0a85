/* RPC values: the interfaces that make an object writable as an RPC value
 * (IVoRPCSerializable), the path links that writers thread through nested
 * values (IVoRPCPath, VoRPCPath), the RPC server's request envelope and
 * per-request context with the per-thread current context, and the JSON and
 * XML value writers (log tags "VORPC" and "RPCSRV").
 *
 * Writers stop at the first failing stream write and return its code; what
 * was written stays in the stream. Values nested deeper than
 * VORPC_MAX_DEPTH (or a map that holds itself) end the write with BRERR_TOOMANY.
 *
 * Contexts, envelopes and paths belong to the request's thread; only the
 * reference counts are interlocked. */
#ifndef NET_VORPC_H
#define NET_VORPC_H

#include <stdint.h>

#include "core/voiter.h"
#include "core/vomap.h"
#include "core/voobj.h"
#include "core/vostr.h"
#include "core/vostream.h"
#include "core/vostringallocator.h"

#define VORPC_MAX_DEPTH 64
/* First buffer for a string property; a longer text is asked for again with
 * a buffer of its size, up to VORPC_MAX_PROPERTY bytes. */
#define VORPC_PROPERTY_BUF 512
#define VORPC_MAX_PROPERTY (16 << 20)
#define VORPC_METHOD_MAX 64

#define VORPC_UNSUPPORTED "___UNSUPPORTED_TYPE___"
#define VORPC_OPAQUE      "___OPAQUE___"
#define VORPC_AVERROR     "___AVERROR___"

/* A typed service-call argument: `value` is a NUL-terminated text (type 0
 * or VOTYPE_CSTR), an IVoMap* (VOTYPE_IID_IVOMAP) or an IVoIter*
 * (VOTYPE_IID_IVOITER). */
struct VoRPCArgument {
    const char *name;
    void *value;
    int type;
};

/* One entry of a property table; a NULL name ends the table. */
struct VoRPCProperty {
    const char *name;
    int votype;
};

/* A link of the path of values being written. getObject gives the value at
 * this level and getParent the enclosing link (NULL at the top), each with
 * one new reference. */
struct IVoRPCPath : IVoObj {
    virtual IVoObj *getObject() = 0;
    virtual IVoRPCPath *getParent() = 0;
};

/* An object writable as a record of named properties. */
struct IVoRPCSerializable : IVoObj {
    /* The record type name ("file"), or NULL. */
    virtual const char *getTypeName() = 0;
    /* The property table; `path` is the writer's link to this object, valid
     * only during the call (the JSON and XML writers keep their links on the
     * stack). */
    virtual const VoRPCProperty *getProperties(IVoRPCPath *path) = 0;
    /* 0 with the votype and value of property `index` (an object carries one
     * reference for the caller); BRERR_NOENT when there is none. */
    virtual int getPropertyValue(int index, int *votype, void **value) = 0;
    /* The text of a string property into buf, terminated: its length when
     * positive, 0 or negative when empty or absent. When the text does not
     * fit, an implementation answers its full length (as snprintf does) so
     * that the writers can ask again with a buffer of that size. */
    virtual int getPropertyString(int index, char *buf, int bufSize) = 0;
};

/* The link of the JSON and XML writers, kept on the writer's stack. It holds
 * one reference on its object and its parent and drops them when it goes
 * out of scope; its own count is only decremented by dnref. */
class VoRPCPath final : public IVoRPCPath {
public:
    VoRPCPath(IVoObj *object, IVoRPCPath *parent);
    ~VoRPCPath();
    VoRPCPath(const VoRPCPath &) = delete;
    VoRPCPath &operator=(const VoRPCPath &) = delete;

    int upref() override;
    int dnref() override;
    /* BRERR_NOTIMPL for every id. */
    int getifc(unsigned iid, void **out) override;
    IVoObj *getObject() override;
    IVoRPCPath *getParent() override;

private:
    VoRefCount refs_;
    VoRef<IVoObj> object_;
    VoRef<IVoRPCPath> parent_;
};

/* ---- writers ------------------------------------------------------------ */

/* One value as JSON; when `first` is given, a comma goes before the value
 * unless *first is set (it is cleared). */
int VoRPCPath__writeJSON(IVoStream *out, IVoObj *value, const char *name, int *first,
                         IVoRPCPath *path, int depth);
int VoRPCPath__writeJSONMap(IVoStream *out, IVoMap *map, IVoRPCPath *path, int depth);
int VoRPCPath__writeJSONList(IVoStream *out, IVoIter *list, IVoRPCPath *path, int depth);
int VoRPCPath__writeJSONObject(IVoStream *out, IVoRPCSerializable *obj, IVoRPCPath *path,
                               int depth);
int VoRPCPath__writeJSONArgValue(IVoStream *out, IVoRPCArgumentValue *value, IVoRPCPath *path,
                                 int depth);
/* A JSON string (NULL: null); length -1 takes the terminated text. Quote,
 * backslash and every byte below 0x20 are escaped; valid UTF-8 is written
 * as is and every byte that starts no character as \ufffd, so whatever
 * the text holds, the result is valid JSON. */
int VoRPCPath__writeJSONString(IVoStream *out, const char *text, int length);

/* One value as an XML element (`reserved` is 0). */
int VoRPCPath__writeXMLValue(IVoStream *out, const char *name, IVoObj *value, int reserved,
                             IVoRPCPath *path, int depth);
/* A map's entries as sibling elements named by their keys. */
int VoRPCPath__writeXMLMap(IVoStream *out, IVoMap *map, IVoRPCPath *path, int depth);
/* A list's items as sibling elements named `itemName` (else the list's own
 * name; nameless object items become "item" elements, nameless plain items
 * only their escaped text). */
int VoRPCPath__writeXMLList(IVoStream *out, IVoIter *list, const char *itemName,
                            IVoRPCPath *path, int depth);
/* A serialisable object's properties as sibling elements. */
int VoRPCPath__writeXMLObject(IVoStream *out, IVoRPCSerializable *obj, IVoRPCPath *path,
                              int depth);

/* The text of string property `index` in a heap buffer the caller frees,
 * however long it is (up to VORPC_MAX_PROPERTY); NULL when empty or absent. */
char *VoRPCPath__propertyString(IVoRPCSerializable *obj, int index, int *length);

/* ---- envelope ----------------------------------------------------------- */

struct IVoRPCEnvelope : IVoMap {
    virtual const char *getArg(const char *key) = 0;
    /* brstrtoul / brstrtoull with base 0; -1 when absent. */
    virtual int getInt(const char *key) = 0;
    virtual int64_t getInt64(const char *key) = 0;
    /* "Y-M-D h:m:s" (a ".fraction" is ignored) as local time, in ms since
     * 1970; another text as getInt64; 0 when absent. */
    virtual int64_t getDate(const char *key) = 0;
    virtual IVoObj *getObject(const char *key) = 0;
    virtual int setObject(const char *key, IVoObj *obj) = 0;
    virtual int setString(const char *key, const char *value) = 0;
    virtual int iterateArgs(IVoIter **keys) = 0;
    virtual int replaceString(const char *key, const char *value) = 0;
    virtual IVoMap *getMap() = 0;
    virtual int getArgAs(const char *key, unsigned iid, void **out) = 0;
};

class VoRPCEnvelope final : public IVoRPCEnvelope {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IVoMap give the envelope. */
    int getifc(unsigned iid, void **out) override;
    int get(const char *key, int *votype, void **out) override;
    const char *getString(const char *key) override;
    int iterate(IVoIter **keys) override;
    const char *getArg(const char *key) override;
    int getInt(const char *key) override;
    int64_t getInt64(const char *key) override;
    int64_t getDate(const char *key) override;
    IVoObj *getObject(const char *key) override;
    int setObject(const char *key, IVoObj *obj) override;
    int setString(const char *key, const char *value) override;
    int iterateArgs(IVoIter **keys) override;
    int replaceString(const char *key, const char *value) override;
    IVoMap *getMap() override;
    int getArgAs(const char *key, unsigned iid, void **out) override;
    virtual ~VoRPCEnvelope();

    const char *method() { return method_; }
    /* 0; BRERR_NAMETOOLONG for a name of VORPC_METHOD_MAX characters or more. */
    int setMethod(const char *name);

private:
    friend int VoRPCEnvelope__new(VoRPCEnvelope **out);
    VoRPCEnvelope() = default;

    char method_[VORPC_METHOD_MAX] = {0};
    VoRef<VoMap> args_;
    VoStringAllocator *arena_ = nullptr;
};

/* 0, or BRERR_NOMEM. */
int VoRPCEnvelope__new(VoRPCEnvelope **out);
/* name=value pairs joined by '&', values URL-decoded (a value that does not
 * decode is kept raw); pieces without '=' are ignored. NULL: empty. */
int VoRPCEnvelope__newFromQuery(VoRPCEnvelope **out, const char *query);

/* ---- request context ---------------------------------------------------- */

struct VoRPCMethod; /* the RPC server's method descriptor */

struct IVoRPCContext : IVoObj {
    virtual int getRequest(IVoObj **out) = 0;
    virtual int getClient(IVoObj **out) = 0;
    virtual int getResponse(IVoObj **out) = 0;
    virtual const VoRPCMethod *getMethod() = 0;
    virtual int getRequestEnvelope(VoRPCEnvelope **out) = 0;
    virtual int getResponseEnvelope(VoRPCEnvelope **out) = 0;
    virtual int getProperty(const char *key, int *votype, void **value) = 0;
    virtual int setProperty(const char *key, int votype, void *value) = 0;
    virtual IVoObj *getServerObject() = 0;
};

/* What one request of the RPC server carries while its method runs. The
 * HTTP server's client, request and response are held as objects. */
class VoRPCContext final : public IVoRPCContext {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* Only IVoObj. */
    int getifc(unsigned iid, void **out) override;
    int getRequest(IVoObj **out) override;
    int getClient(IVoObj **out) override;
    /* A NULL out is allowed (0). */
    int getResponse(IVoObj **out) override;
    const VoRPCMethod *getMethod() override { return method_; }
    /* BRERR_NOENT when none. */
    int getRequestEnvelope(VoRPCEnvelope **out) override;
    int getResponseEnvelope(VoRPCEnvelope **out) override;
    int getProperty(const char *key, int *votype, void **value) override;
    /* Stored with copying (strings into the property map's arena). */
    int setProperty(const char *key, int votype, void *value) override;
    IVoObj *getServerObject() override;
    virtual ~VoRPCContext();

    void setMethod(const VoRPCMethod *method) { method_ = method; }
    unsigned encoding() { return encoding_; }

private:
    friend int VoRPCContext__new(VoRPCContext **, IVoObj *, IVoObj *, IVoObj *, VoRPCEnvelope *,
                                 VoRPCEnvelope *, unsigned, IVoObj *);
    VoRPCContext() = default;

    VoRef<IVoObj> client_;
    VoRef<IVoObj> request_;
    VoRef<IVoObj> response_;
    const VoRPCMethod *method_ = nullptr;
    VoRef<VoRPCEnvelope> requestEnv_;
    VoRef<VoRPCEnvelope> responseEnv_;
    VoRef<IVoObj> server_;
    VoRef<VoMap> props_;
    unsigned encoding_ = 0;
};

/* Every object given is referenced. 0, or BRERR_NOMEM. */
int VoRPCContext__new(VoRPCContext **out, IVoObj *client, IVoObj *request, IVoObj *response,
                      VoRPCEnvelope *requestEnv, VoRPCEnvelope *responseEnv, unsigned flags,
                      IVoObj *server);
/* Creates the current-context slot once (the RPC server's factory calls it):
 * 0, or the thread layer's code. */
int VoRPCContext__initSlot(void);
/* References ctx (NULL clears) and stores it in the calling thread's slot;
 * the slot's previous context is released. BRERR_NOENT without a slot. */
int VoRPCContext__setCurrent(VoRPCContext *ctx);
/* The calling thread's context with one new reference: 0; BRERR_NOENT when the thread
 * has none or the slot was never created. */
int VoRPCContext__getCurrent(VoRPCContext **out);

#endif
