/* Binary message path conversion (log tag "PCONV"): how RPC values are laid
 * out in binary messages and read back.
 *
 * Every container is a message whose field 0 names its kind: a map (and a
 * serialisable object) is "map" followed by key and value fields (key at 1,
 * value at 2, next key at 3 ...), a list is "iter" followed by its items at
 * 1, 2, 3 ... Strings are STR, integers SINT, nested containers MSG.
 *
 * Writers never leave a key without its value, nor a gap in a list: a value
 * that cannot be written gives up its field numbers. Readers refuse (BRERR_INVAL) a
 * map whose key is missing or whose value is neither a string nor a nested
 * map or list. Nesting deeper than VOPKT_MAX_DEPTH ends with BRERR_TOOMANY.
 *
 * The functions run on the caller's thread over objects the caller holds. */
#ifndef NET_VOPKTCONVRPCPATH_H
#define NET_VOPKTCONVRPCPATH_H

#include "core/voiter.h"
#include "core/vomap.h"
#include "core/voobj.h"
#include "core/vostringallocator.h"
#include "net/vopktmessage.h"
#include "net/vorpc.h"

/* The link of the path of containers being written, so that a serialisable
 * object sees where it is. getObject and getParent hand out new references. */
class VoPKTConvRPCPath final : public IVoRPCPath {
public:
    VoPKTConvRPCPath(IVoObj *object, IVoRPCPath *parent);
    VOOBJ_REFCOUNT_IMPL();
    /* BRERR_NOTIMPL for every id. */
    int getifc(unsigned iid, void **out) override;
    IVoObj *getObject() override;
    IVoRPCPath *getParent() override;
    virtual ~VoPKTConvRPCPath();

private:
    VoRef<IVoObj> object_;
    VoRef<IVoRPCPath> parent_;
};

/* One {name, value} text pair; a NULL name ends an array of them. */
struct VoPKTTextPair {
    const char *name;
    const char *value;
};

/* Writers: 0 (or the codes given). */
int VoPKTConvRPCPath__pairsToMessage(const VoPKTTextPair *pairs, VoPKTMessage *msg);
/* Arguments of other types are skipped and use no field numbers. */
int VoPKTConvRPCPath__argsToMessage(const VoRPCArgument *args, int count, VoPKTMessage *msg);
int VoPKTConvRPCPath__mapToMessage(IVoMap *map, VoPKTMessage *msg, int firstField,
                                   IVoRPCPath *path);
int VoPKTConvRPCPath__mapToMessage(IVoMap *map, VoPKTMessage *msg);
int VoPKTConvRPCPath__listToMessage(int firstField, IVoIter *list, VoPKTMessage *msg,
                                    IVoRPCPath *path);
int VoPKTConvRPCPath__listToMessage(IVoIter *list, VoPKTMessage *msg);
int VoPKTConvRPCPath__objectToMessage(int firstField, VoPKTMessage *msg,
                                      IVoRPCSerializable *obj, IVoRPCPath *path);
int VoPKTConvRPCPath__objectToMessage(VoPKTMessage *msg, IVoRPCSerializable *obj);
/* One value into `field`: 0 (also when there was nothing to write: the
 * field is then absent), BRERR_UNSUPPORTED for an unsupported plain type, BRERR_INVAL for an
 * argument value that yields an object, BRERR_TOOMANY when nested too deep. */
int VoPKTConvRPCPath__writeValue(int votype, void *value, VoPKTMessage *msg, int field,
                                 IVoRPCPath *path);
int VoPKTConvRPCPath__writeObjectValue(IVoRPCPath *path, IVoObj *obj, VoPKTMessage *msg,
                                       int field);
int VoPKTConvRPCPath__valueToMessage(IVoObj *obj, VoPKTMessage *msg);

/* Readers. A reply or request message into an existing map: BRERR_INVAL unless
 * field 0 is "map". */
int VoPKTConvRPCPath__messageToResultMap(VoPKTMessage *msg, VoMap *map);
/* A nested message as a new map (VOTYPE_IID_IVOMAP, as IVoMap*) or list
 * (VOTYPE_IID_IVOITER, as IVoIter*) with one reference for the caller; 0
 * with *value NULL for a message that is neither. Without an arena the map
 * gets one of its own (1024 bytes, growth 1024). */
int VoPKTConvRPCPath__messageToValue(VoPKTMessage *msg, VoStringAllocator *arena, int *votype,
                                     void **value);
/* Key and value pairs from `firstField` on into the map (keys and strings
 * copied into its arena). */
int VoPKTConvRPCPath__messageToMap(VoPKTMessage *msg, VoMap *map, int firstField);
/* The nested maps and lists at 1, 2, ... as a new iterator; other items are
 * skipped. */
int VoPKTConvRPCPath__messageToList(VoPKTMessage *msg, VoStringAllocator *arena, IVoIter **out);

#endif
