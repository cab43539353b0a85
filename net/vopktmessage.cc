/* The binary message: field table, setters and getters, the buffer and
 * stream parsers, the two writers and the diagnostic dump. */
#include "net/vopktmessage.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/brutil.h"

// TAG marks the parser, writer and dump messages. TAG_STREAM is used only when a string that is
// too large is refused while reading a stream.
#define TAG "VOPKT"
#define TAG_STREAM "PKTM"

/* A table entry's value: the values of one id. */
struct VoPKTMessage::Field {
    // The values of one id, as a singly linked list in the order they were added. last lets store
    // append without walking the list, and store keeps count in step; replaceAt swaps a value in
    // place and leaves count alone.
    VoPKTValue *first;
    VoPKTValue *last;
    int count;
    // The chain node that holds this Field. remove unlinks it by pointer, and nextValue uses it to
    // step to the next id in the same bucket.
    brhash_node_s *node;
};

/* Past this many ids the bucket chains get long enough that lookups go
 * through an ordered index instead (hostile input may hold many ids). */
#define VOPKT_INDEX_AT 64

// The bytes handed out for an empty string. A stored string therefore never has NULL bytes, even
// when the caller passed NULL with length 0.
static const char kEmpty[1] = {0};

// Ids serve directly as pointer-sized keys, hashed by brhash__hashPtr and ordered by brcmp__ptr.
// find turns away negative ids before they reach this.
static inline void *idKey(int id) { return reinterpret_cast<void *>((intptr_t)id); }

// Zigzag maps signed values so that small magnitudes give short varints: 0 to 0, -1 to 1, 1 to 2,
// -2 to 3. unzigzag reverses it; for example 3 gives 1 ^ ~0, which is -2.
static uint64_t zigzag(int64_t n) { return ((uint64_t)n << 1) ^ (uint64_t)(n >> 63); }
static int64_t unzigzag(uint64_t u) { return (int64_t)((u >> 1) ^ (0 - (u & 1))); }

// Writes seven bits per byte, lowest first, and sets the high bit on every byte but the last. 300
// becomes 0xAC 0x02 and the call returns 2. The buffer needs room for the whole encoding, which is
// up to ten bytes for a full 64-bit value.
int VoPKTMessage__encodeVarint(uint64_t value, uint8_t *buf)
{
    int n = 0;
    while (value >= 0x80) {
        buf[n++] = (uint8_t)(value | 0x80);
        value >>= 7;
    }
    buf[n++] = (uint8_t)value;
    return n;
}

// Returns the bytes used, 0 when length ends before a byte without the high bit, or BRERR_INVAL
// when VOPKT_MAX_VARINT bytes all carry it. 0xAC 0x02 gives 0x2C | 2 << 7 = 300 and returns 2.
// *value is written only on success.
int VoPKTMessage__decodeVarint(const uint8_t *p, int64_t length, uint64_t *value)
{
    uint64_t v = 0;
    for (int i = 0; i < VOPKT_MAX_VARINT; i++) {
        if (i >= length)
            return 0;
        v |= (uint64_t)(p[i] & 0x7f) << (7 * i);
        if (!(p[i] & 0x80)) {
            *value = v;
            return i + 1;
        }
    }
    return BRERR_INVAL;
}

/* ---- life cycle -------------------------------------------------------- */

VoPKTMessage::VoPKTMessage(VoPKTMessage *parent, VoStringAllocator *arena, int depth)
    : parent_(parent), arena_(arena), depth_(depth)
{
    // Field records, chain nodes and, once built, the index nodes are all drawn from nodes_, which
    // sits over the shared arena. None of them is freed one by one.
    VoStringAllocator__initNodeTable(&nodes_, arena);
    // table_ uses buckets_ as its bucket array. The chains that create and remove edit by hand are
    // therefore the ones brhash__get searches.
    brhash__init(&table_, brhash__hashPtr, nullptr, VOPKT_BUCKETS, buckets_, &nodes_);
}

// *out is cleared first, so it is NULL on any failure. A child shares its parent's arena, takes
// another count on it and sits one level deeper. A root gets a new arena of its own.
int VoPKTMessage__new(VoPKTMessage **out, VoPKTMessage *parent)
{
    *out = nullptr;
    VoStringAllocator *arena = nullptr;
    if (parent) {
        arena = parent->arena_;
        arena->saupref();
    } else {
        arena = new (std::nothrow) VoStringAllocator(4096, 4096);
        if (!arena)
            return BRERR_NOMEM;
    }
    auto *m = new (std::nothrow) VoPKTMessage(parent, arena, parent ? parent->depth_ + 1 : 0);
    if (!m) {
        // Drops the arena count that this call took or created.
        arena->sadnref();
        return BRERR_NOMEM;
    }
    *out = m;
    return 0;
}

VoPKTMessage::~VoPKTMessage()
{
    brlog(TAG, BRLOG_DEBUG3, "---- RECURSION DELETE %p!\n", (void *)this);
    for (int b = 0; b < VOPKT_BUCKETS; b++) {
        for (brhash_node_s *n = buckets_[b]; n; n = n->next) {
            // Releases every value of every id: nested messages lose this message's count and
            // FREE-flagged strings are freed. Arena-held bytes and records go with the arena.
            for (VoPKTValue *v = static_cast<Field *>(n->value)->first; v; v = v->next) {
                if (v->type == VOPKT_MSG && v->v.msg)
                    brlog(TAG, BRLOG_DEBUG3, "---- RECURSION DNREF %p!\n", (void *)v->v.msg);
                releaseRecord(v);
            }
        }
        buckets_[b] = nullptr;
    }
    /* Children hold their own count on the root's arena. */
    arena_->sadnref();
}

int VoPKTMessage::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

/* ---- the field table ---------------------------------------------------- */

void VoPKTMessage::buildIndex()
{
    // Runs once the id count passes VOPKT_INDEX_AT and copies every id already in the chains into
    // a tree ordered by id. If the tree cannot be made or filled, index_ stays NULL, find keeps
    // using the hash, and create tries again on each later new id.
    brtree_s *t = nullptr;
    if (brtree__newWithAllocator(&t, brcmp__ptr, &nodes_) != 0)
        return;
    for (int b = 0; b < VOPKT_BUCKETS; b++)
        for (brhash_node_s *n = buckets_[b]; n; n = n->next)
            if (!brtree__insert(t, n->key, n->value))
                return; /* arena full: keep scanning the chains */
    index_ = t;
}

VoPKTMessage::Field *VoPKTMessage::find(int id)
{
    if (id < 0)
        return nullptr;
    if (index_) {
        brtree_node_s *n = brtree__find(index_, idKey(id));
        return n ? static_cast<Field *>(n->value) : nullptr;
    }
    return static_cast<Field *>(brhash__get(&table_, idKey(id)));
}

VoPKTMessage::Field *VoPKTMessage::create(int id)
{
    // Field and node come from nodes_. When an index exists, the id goes into the tree before the
    // chain, so a failed tree insert leaves the chains untouched.
    auto *f = static_cast<Field *>(nodes_.alloc(&nodes_, sizeof(Field)));
    auto *n = static_cast<brhash_node_s *>(nodes_.alloc(&nodes_, sizeof(brhash_node_s)));
    if (!f || !n)
        return nullptr;
    if (index_ && !brtree__insert(index_, idKey(id), f))
        return nullptr;
    /* New ids go to the head of their bucket's chain. */
    int b = (int)((uint32_t)id % VOPKT_BUCKETS);
    n->key = idKey(id);
    n->value = f;
    n->next = buckets_[b];
    buckets_[b] = n;
    f->node = n;
    // ids_ counts live ids, and remove lowers it. Crossing VOPKT_INDEX_AT switches lookups to the
    // tree. Once built, the index is kept even if ids are removed later.
    if (++ids_ > VOPKT_INDEX_AT && !index_)
        buildIndex();
    return f;
}

void VoPKTMessage::releaseRecord(VoPKTValue *rec)
{
    // Only records that point outside the arena own anything. A FREE-flagged string is freed, and
    // an object record drops the count fillRecord took. Arena copies and kEmpty are left alone.
    if ((rec->type == VOPKT_STR || rec->type == VOPKT_MSG) && (rec->flags & VOPKT_VAL_NOCOPY) &&
        rec->v.ptr) {
        if (rec->flags & VOPKT_VAL_FREE)
            free(rec->v.ptr);
        else if (rec->flags & VOPKT_VAL_OBJECT) /* the record's bare reference (fillRecord) */
            static_cast<IVoObj *>(rec->v.ptr)->dnref();
    }
    // next survives the wipe because remove and the destructor read v->next after releasing v.
    VoPKTValue *next = rec->next;
    memset(rec, 0, sizeof(*rec));
    rec->next = next;
}

bool VoPKTMessage::has(int id) { return find(id) != nullptr; }

int VoPKTMessage::count(int id)
{
    Field *f = find(id);
    return f ? f->count : 0;
}

int VoPKTMessage::remove(int id)
{
    // Returns BRERR_NOENT when the id has no values. After removal the Field and its records stay
    // in the arena; only the objects they own are released.
    Field *f = find(id);
    if (!f)
        return BRERR_NOENT;
    // The same bucket rule as create applies: ids that differ by a multiple of VOPKT_BUCKETS share
    // a chain, and the uint32_t cast keeps the remainder non-negative. The unlink compares node
    // pointers, not ids.
    int b = (int)((uint32_t)id % VOPKT_BUCKETS);
    for (brhash_node_s **pp = &buckets_[b]; *pp; pp = &(*pp)->next) {
        if (*pp == f->node) {
            *pp = f->node->next;
            break;
        }
    }
    if (index_)
        brtree__remove(index_, idKey(id), f);
    ids_--;
    for (VoPKTValue *v = f->first; v; v = v->next)
        releaseRecord(v);
    return 0;
}

/* Fills a record; takes the reference of an object value. */
int VoPKTMessage::fillRecord(VoPKTValue *rec, int id, int type, int size, uint64_t word,
                             int flags)
{
    // Zeroes the record first, next included. store links the record afterwards, and replaceAt
    // restores next itself.
    memset(rec, 0, sizeof(*rec));
    rec->id = id;
    rec->type = type;
    // word carries the number itself for the numeric types and a pointer for STR and MSG. Every
    // numeric value records size 8, whatever its encoded length.
    switch (type) {
    case VOPKT_UINT:
    case VOPKT_SINT:
    case VOPKT_FIX:
    case VOPKT_FIX2:
        rec->size = 8;
        rec->v.u = word;
        return 0;
    case VOPKT_STR: {
        const char *bytes = reinterpret_cast<const char *>((uintptr_t)word);
        // A negative size is refused, and NULL bytes are accepted only with size 0.
        if (size < 0 || (size > 0 && !bytes))
            return BRERR_INVAL;
        rec->size = size;
        // FREE is honoured only together with NOCOPY. Without NOCOPY the flags are reset and the
        // bytes are copied, so the caller keeps ownership of what it passed.
        rec->flags = flags & (VOPKT_VAL_NOCOPY | VOPKT_VAL_FREE);
        if (rec->flags & VOPKT_VAL_NOCOPY) {
            rec->v.bytes = bytes ? bytes : kEmpty;
            return 0;
        }
        rec->flags = 0;
        if (size == 0) {
            rec->v.bytes = kEmpty;
            return 0;
        }
        // The arena copy is exactly size bytes, with no terminator added. Readers must use the
        // size; copyStr adds a terminator when there is room.
        char *copy = static_cast<char *>(arena_->alloc(size));
        if (!copy)
            return BRERR_NOMEM;
        memcpy(copy, bytes, (size_t)size);
        rec->v.bytes = copy;
        return 0;
    }
    case VOPKT_MSG: {
        auto *child = reinterpret_cast<VoPKTMessage *>((uintptr_t)word);
        if (!child)
            return BRERR_INVAL;
        // The record takes a count of its own, which releaseRecord drops, so the caller still
        // releases its own reference. The flags argument is ignored for this type.
        child->upref();
        rec->size = 8;
        rec->flags = VOPKT_VAL_NOCOPY | VOPKT_VAL_OBJECT;
        rec->v.msg = child;
        return 0;
    }
    default:
        return BRERR_INVAL;
    }
}

int VoPKTMessage::store(int id, int type, int size, uint64_t word, int flags, bool replace)
{
    // Ids outside 0..VOPKT_MAX_FIELD_ID are refused. The record is filled before any old value is
    // removed, so a value that fillRecord refuses leaves a replaced field as it was.
    if (id < 0 || id > VOPKT_MAX_FIELD_ID)
        return BRERR_INVAL;
    auto *rec = static_cast<VoPKTValue *>(arena_->alloc(sizeof(VoPKTValue)));
    if (!rec)
        return BRERR_NOMEM;
    int rc = fillRecord(rec, id, type, size, word, flags);
    if (rc < 0)
        return rc;
    // With replace, the id's old values go and create makes a new Field. Otherwise the record is
    // appended at the tail, which keeps the order of adding.
    if (replace)
        remove(id);
    Field *f = find(id);
    if (!f && !(f = create(id))) {
        // Drops the record's object count when no Field can be made for it.
        releaseRecord(rec);
        return BRERR_NOMEM;
    }
    if (f->last)
        f->last->next = rec;
    else
        f->first = rec;
    f->last = rec;
    f->count++;
    return 0;
}

int VoPKTMessage::set(int id, int type, int size, uint64_t word, int flags)
{
    // set leaves exactly one value for the id. add appends instead, so repeated ids form a list
    // that is read back by index.
    return store(id, type, size, word, flags, true);
}

int VoPKTMessage::add(int id, int type, int size, uint64_t word, int flags)
{
    return store(id, type, size, word, flags, false);
}

static uint64_t fixWord(double d)
{
    // The double's bit pattern goes into the integer word unchanged, and getFix reads it back
    // through v.d.
    uint64_t w;
    memcpy(&w, &d, sizeof w);
    return w;
}

static int strLength(const char *bytes, int length)
{
    // -1 means a NUL-terminated string. NULL bytes store an empty string whatever the length, and
    // any other negative length reaches fillRecord, which refuses it.
    if (!bytes)
        return 0;
    return length == -1 ? (int)strlen(bytes) : length;
}

static uint64_t ptrWord(const void *p) { return (uint64_t)(uintptr_t)p; }

int VoPKTMessage::setUInt(int id, uint64_t value) { return set(id, VOPKT_UINT, 8, value, 0); }
int VoPKTMessage::setSInt(int id, int64_t value) { return set(id, VOPKT_SINT, 8, (uint64_t)value, 0); }
int VoPKTMessage::setFix(int id, double value) { return set(id, VOPKT_FIX, 8, fixWord(value), 0); }
int VoPKTMessage::setStr(int id, const char *bytes, int length)
{
    // Strings set or added through these calls are always copied into the arena, so the caller's
    // buffer may go away afterwards.
    return set(id, VOPKT_STR, strLength(bytes, length), ptrWord(bytes), 0);
}
int VoPKTMessage::setMsg(int id, VoPKTMessage *child)
{
    return set(id, VOPKT_MSG, 8, ptrWord(child), VOPKT_VAL_NOCOPY | VOPKT_VAL_OBJECT);
}
int VoPKTMessage::addUInt(int id, uint64_t value) { return add(id, VOPKT_UINT, 8, value, 0); }
int VoPKTMessage::addSInt(int id, int64_t value) { return add(id, VOPKT_SINT, 8, (uint64_t)value, 0); }
int VoPKTMessage::addFix(int id, double value) { return add(id, VOPKT_FIX, 8, fixWord(value), 0); }
int VoPKTMessage::addStr(int id, const char *bytes, int length)
{
    return add(id, VOPKT_STR, strLength(bytes, length), ptrWord(bytes), 0);
}
int VoPKTMessage::addMsg(int id, VoPKTMessage *child)
{
    return add(id, VOPKT_MSG, 8, ptrWord(child), VOPKT_VAL_NOCOPY | VOPKT_VAL_OBJECT);
}

int VoPKTMessage::replaceAt(int id, int index, int type, int size, uint64_t word, int flags)
{
    // Swaps one value in place and keeps its position and the id's count. It returns BRERR_INVAL
    // when the id has fewer than index + 1 values. The fresh record is filled before the old one
    // is released, so replacing a child with itself keeps it alive through the upref that comes
    // first.
    VoPKTValue *old = getValueRecordAt(id, index);
    if (!old)
        return BRERR_INVAL;
    VoPKTValue fresh;
    int rc = fillRecord(&fresh, id, type, size, word, flags);
    if (rc < 0)
        return rc;
    VoPKTValue *next = old->next;
    releaseRecord(old);
    *old = fresh;
    old->next = next;
    return 0;
}

int VoPKTMessage::replaceUIntAt(int id, int index, uint64_t value)
{
    return replaceAt(id, index, VOPKT_UINT, 8, value, 0);
}
int VoPKTMessage::replaceSIntAt(int id, int index, int64_t value)
{
    return replaceAt(id, index, VOPKT_SINT, 8, (uint64_t)value, 0);
}
int VoPKTMessage::replaceFixAt(int id, int index, double value)
{
    return replaceAt(id, index, VOPKT_FIX, 8, fixWord(value), 0);
}
int VoPKTMessage::replaceStrAt(int id, int index, const char *bytes, int length)
{
    return replaceAt(id, index, VOPKT_STR, strLength(bytes, length), ptrWord(bytes), 0);
}
int VoPKTMessage::replaceMsgAt(int id, int index, VoPKTMessage *child)
{
    return replaceAt(id, index, VOPKT_MSG, 8, ptrWord(child), VOPKT_VAL_NOCOPY | VOPKT_VAL_OBJECT);
}

/* ---- getters ------------------------------------------------------------ */

VoPKTValue *VoPKTMessage::getValueRecord(int id)
{
    Field *f = find(id);
    return f ? f->first : nullptr;
}

VoPKTValue *VoPKTMessage::getValueRecordAt(int id, int index)
{
    // A negative index, a missing id or an index past the last value all give NULL. Each call
    // walks the list from the first value.
    if (index < 0)
        return nullptr;
    VoPKTValue *v = getValueRecord(id);
    while (v && index-- > 0)
        v = v->next;
    return v;
}

uint64_t VoPKTMessage::getUInt(int id, int index)
{
    VoPKTValue *v = getValueRecordAt(id, index);
    // The numeric getters return 0 for a missing value or one of another type, which looks the
    // same as a stored 0. Use count or getValueRecordAt to tell them apart.
    return v && v->type == VOPKT_UINT ? v->v.u : 0;
}

int64_t VoPKTMessage::getSInt(int id, int index)
{
    VoPKTValue *v = getValueRecordAt(id, index);
    return v && v->type == VOPKT_SINT ? v->v.i : 0;
}

double VoPKTMessage::getFix(int id, int index)
{
    VoPKTValue *v = getValueRecordAt(id, index);
    return v && (v->type == VOPKT_FIX || v->type == VOPKT_FIX2) ? v->v.d : 0.0;
}

int VoPKTMessage::getStr(int id, int index, const char **bytes)
{
    // Returns the byte count, or BRERR_UNSPECIFIED when there is no string at that position.
    // *bytes points into the record's storage (the arena, kEmpty or a NOCOPY source) and need not
    // be NUL-terminated.
    VoPKTValue *v = getValueRecordAt(id, index);
    if (!v || v->type != VOPKT_STR)
        return BRERR_UNSPECIFIED;
    if (bytes)
        *bytes = v->v.bytes;
    return v->size;
}

int VoPKTMessage::copyStr(int id, int index, char *buf, int bufSize)
{
    const char *bytes = nullptr;
    // Terminates the copy only when it fits. "abcdef" into 8 bytes gives the six bytes plus a 0
    // and returns 6. Into 4 bytes it gives "abcd" unterminated and still returns 6, so a result at
    // or above bufSize means truncation. Without a usable buffer only the length or the error
    // comes back.
    int n = getStr(id, index, &bytes);
    if (n < 0 || !buf || bufSize <= 0)
        return n;
    if (n < bufSize) {
        memcpy(buf, bytes, (size_t)n);
        buf[n] = 0;
    } else {
        memcpy(buf, bytes, (size_t)bufSize);
    }
    return n;
}

VoPKTMessage *VoPKTMessage::getMsg(int id, int index)
{
    // Returns NULL when there is no nested message at that position.
    VoPKTValue *v = getValueRecordAt(id, index);
    if (!v || v->type != VOPKT_MSG || !v->v.msg)
        return nullptr;
    return vo__retain(v->v.msg);
}

VoPKTValue *VoPKTMessage::firstValue()
{
    // Iteration goes bucket by bucket, with the newest id first within a bucket and the order of
    // adding within an id. It is not ordered by id, and writeAt and dumpAt emit fields in this
    // order.
    for (int b = 0; b < VOPKT_BUCKETS; b++)
        if (buckets_[b])
            return static_cast<Field *>(buckets_[b]->value)->first;
    return nullptr;
}

VoPKTValue *VoPKTMessage::nextValue(VoPKTValue *value)
{
    // Steps to the next value of the same id, else to the first value of the next id in the chain,
    // else to the first chain of a later bucket. value must still belong to this message, because
    // its Field is looked up by id.
    if (!value)
        return nullptr;
    if (value->next)
        return value->next;
    Field *f = find(value->id);
    if (!f)
        return nullptr;
    if (f->node->next)
        return static_cast<Field *>(f->node->next->value)->first;
    for (int b = (int)((uint32_t)value->id % VOPKT_BUCKETS) + 1; b < VOPKT_BUCKETS; b++)
        if (buckets_[b])
            return static_cast<Field *>(buckets_[b]->value)->first;
    return nullptr;
}

/* ---- buffer parse ------------------------------------------------------- */

int64_t VoPKTMessage::parseBuffer(const void *bytes, int64_t length, int flags)
{
    // Null or empty input consumes nothing and logs nothing. The nesting count starts from this
    // message's own depth.
    if (!bytes || length <= 0)
        return 0;
    return parseBufferAt(static_cast<const uint8_t *>(bytes), length, flags, depth_);
}

/* Reads one varint at p[*pos]; false (logged when over-long) when it cannot
 * be completed. */
static bool takeVarint(const uint8_t *p, int64_t length, int64_t *pos, uint64_t *value)
{
    int n = VoPKTMessage__decodeVarint(p + *pos, length - *pos, value);
    if (n < 0)
        brlog(TAG, BRLOG_ERROR, "Refusing a varint longer than %d bytes at offset %lld\n",
              VOPKT_MAX_VARINT, (long long)*pos);
    if (n <= 0)
        return false;
    *pos += n;
    return true;
}

int64_t VoPKTMessage::parseBufferAt(const uint8_t *p, int64_t length, int flags, int depth)
{
    int64_t pos = 0;
    while (pos < length) {
        int64_t start = pos;
        uint64_t key = 0, value = 0;
        if (!takeVarint(p, length, &pos, &key))
            break;
        // Each field starts with a key varint that holds the type in its low three bits and the id
        // above them. For example, 0x2A (42) is type 2 with id 5.
        int type = (int)(key & 7);
        // An unknown type consumes only its key, and the byte after it is read as the next key.
        if (type > VOPKT_MSG) {
            brlog(TAG, BRLOG_ERROR, "Did not recognize type: %lld\n", (long long)type);
            continue;
        }
        // An id past VOPKT_MAX_FIELD_ID ends the parse before its key, so the return covers only
        // the fields before it.
        if ((key >> 3) > VOPKT_MAX_FIELD_ID) {
            brlog(TAG, BRLOG_ERROR, "Refusing field id %llu\n", (unsigned long long)(key >> 3));
            pos = start;
            break;
        }
        int id = (int)(key >> 3);
        bool ok = true;
        if (type == VOPKT_FIX || type == VOPKT_FIX2) {
            if (length - pos < 8) {
                ok = false;
            } else {
                uint64_t w = 0;
                // Reads eight bytes little-endian. Building from p[pos + 7] down leaves p[pos] in
                // the low byte, so 01 followed by seven zero bytes gives 1.
                for (int i = 7; i >= 0; i--)
                    w = (w << 8) | p[pos + i];
                pos += 8;
                ok = add(id, type, 8, w, 0) == 0;
            }
        } else if (type == VOPKT_UINT || type == VOPKT_SINT) {
            ok = takeVarint(p, length, &pos, &value);
            if (ok) {
                // Signed values arrive zigzag-encoded and are stored as their two's-complement bit
                // pattern.
                uint64_t w = type == VOPKT_SINT ? (uint64_t)unzigzag(value) : value;
                ok = add(id, type, 8, w, 0) == 0;
            }
        } else {
            const char *what = type == VOPKT_STR ? "string" : "msg";
            ok = takeVarint(p, length, &pos, &value);
            // A length beyond everything left from the key onward is logged. A length that only
            // overruns the bytes after the prefix, or exceeds INT_MAX, fails quietly. With 10
            // bytes left at the key, a 2-byte prefix and a length of 9, nothing is logged, but 9 >
            // 8 stops the parse.
            if (ok && value > (uint64_t)(length - start)) {
                brlog(TAG, BRLOG_ERROR,
                      "Wanted to consume %lld bytes for %s, but I only have %lld left!\n",
                      (long long)(value > (uint64_t)LLONG_MAX ? LLONG_MAX : value), what,
                      (long long)(length - start));
                ok = false;
            } else if (ok && (value > (uint64_t)(length - pos) || value > INT_MAX)) {
                ok = false;
            }
            int n = (int)value;
            if (ok && type == VOPKT_STR) {
                // With VOPKT_PARSE_NOCOPY the string points into the caller's buffer, which must
                // then outlive the message. Otherwise it is copied into the arena.
                int f = (flags & VOPKT_PARSE_NOCOPY) ? VOPKT_VAL_NOCOPY : 0;
                ok = add(id, VOPKT_STR, n, ptrWord(p + pos), f) == 0;
            } else if (ok && depth >= VOPKT_MAX_DEPTH) {
                brlog(TAG, BRLOG_ERROR, "Refusing a message nested deeper than %d\n",
                      VOPKT_MAX_DEPTH);
                ok = false;
            } else if (ok) {
                VoRef<VoPKTMessage> child;
                ok = VoPKTMessage__new(child.out(), this) == 0;
                // The child parses exactly its n bytes one level deeper and is kept only if it
                // consumed something. An empty or unreadable nested message is skipped (pos still
                // moves by n), and the VoRef destroys it. A kept child's record size is set to the
                // declared length.
                if (ok && n > 0 && child->parseBufferAt(p + pos, n, flags, depth + 1) > 0) {
                    ok = addMsg(id, child.get()) == 0;
                    if (ok)
                        find(id)->last->size = n;
                }
            }
            if (ok)
                pos += n;
        }
        if (!ok) {
            // A failed field rewinds to its key, so the count returned ends after the last whole
            // field.
            pos = start;
            break;
        }
    }
    if (pos == 0 && length > 0)
        brlog(TAG, BRLOG_ERROR, "Got some bytes but could not parse anything!\n");
    return pos;
}

/* ---- stream parse ------------------------------------------------------- */

/* One varint read a byte at a time, never past `limit` bytes: the bytes
 * used, 0 when the stream or the limit ends inside it, BRERR_INVAL when
 * over-long. */
static int readVarint(IVoStream *in, int64_t limit, uint64_t *value)
{
    uint64_t v = 0;
    for (int i = 0; i < VOPKT_MAX_VARINT; i++) {
        uint8_t b;
        if (i >= limit || in->read(&b, 1) != 1)
            return 0;
        v |= (uint64_t)(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            *value = v;
            return i + 1;
        }
    }
    brlog(TAG, BRLOG_ERROR, "Refusing a varint longer than %d bytes\n", VOPKT_MAX_VARINT);
    return BRERR_INVAL;
}

/* Reads exactly n bytes (several reads); the bytes stored. */
static int readFull(IVoStream *in, void *buf, int n)
{
    int got = 0;
    while (got < n) {
        int r = in->read(static_cast<char *>(buf) + got, (unsigned)(n - got));
        if (r <= 0)
            break;
        got += r;
    }
    return got;
}

int VoPKTMessage::parseStream(IVoStream *in, int bound, int flags)
{
    if (!in)
        return BRERR_INVAL;
    // Any negative bound means unbounded. The result is the number of bytes counted as consumed.
    return parseStreamAt(in, bound < 0 ? -1 : bound, flags, depth_);
}

int VoPKTMessage::parseStreamAt(IVoStream *in, int bound, int flags, int depth)
{
    /* An unbounded parse still stops short of what the count can hold. */
    const int64_t limit = bound < 0 ? (int64_t)INT_MAX : bound;
    int64_t used = 0;
    while (used < limit) {
        // left is what the bound still allows for this field. Every read is capped by it, so a
        // bounded child never reads into its parent's next field.
        int64_t left = limit - used;
        uint64_t key = 0, value = 0;
        int kn = readVarint(in, left, &key);
        if (kn <= 0)
            break;
        left -= kn;
        int type = (int)(key & 7);
        if (type > VOPKT_MSG) {
            brlog(TAG, BRLOG_ERROR, "Did not recognize type: %lld\n", (long long)type);
            used += kn;
            // An unknown type counts only its key bytes, and the next byte is read as a new key.
            continue;
        }
        if ((key >> 3) > VOPKT_MAX_FIELD_ID) {
            brlog(TAG, BRLOG_ERROR, "Refusing field id %llu\n", (unsigned long long)(key >> 3));
            // Every break leaves the stream past whatever this field already read, but those bytes
            // are not added to used.
            break;
        }
        int id = (int)(key >> 3);
        int64_t fieldBytes = kn;
        if (type == VOPKT_FIX || type == VOPKT_FIX2) {
            uint8_t b[8];
            // Fixed values need eight bytes within the bound. They are assembled little-endian, as
            // in parseBufferAt.
            if (left < 8 || readFull(in, b, 8) != 8)
                break;
            uint64_t w = 0;
            for (int i = 7; i >= 0; i--)
                w = (w << 8) | b[i];
            if (add(id, type, 8, w, 0) != 0)
                break;
            fieldBytes += 8;
        } else if (type == VOPKT_UINT || type == VOPKT_SINT) {
            int vn = readVarint(in, left, &value);
            if (vn <= 0)
                break;
            uint64_t w = type == VOPKT_SINT ? (uint64_t)unzigzag(value) : value;
            if (add(id, type, 8, w, 0) != 0)
                break;
            fieldBytes += vn;
        } else {
            const char *what = type == VOPKT_STR ? "string" : "msg";
            int ln = readVarint(in, left, &value);
            if (ln <= 0)
                break;
            left -= ln;
            fieldBytes += ln;
            // A length past the bound ends the parse. It is logged only for a bounded parse, where
            // left is a real count rather than one derived from INT_MAX.
            if (value > (uint64_t)left) {
                if (bound >= 0)
                    brlog(TAG, BRLOG_ERROR,
                          "Wanted to consume %lld bytes for %s, but I only have %lld left!\n",
                          (long long)(value > (uint64_t)LLONG_MAX ? LLONG_MAX : value), what,
                          (long long)left);
                break;
            }
            int n = (int)value;
            if (type == VOPKT_STR) {
                // Strings longer than VOPKT_STREAM_STR_MAX are refused before anything is
                // allocated for them.
                if (n > VOPKT_STREAM_STR_MAX) {
                    brlog(TAG_STREAM, BRLOG_ERROR,
                          "Cowardly refusing to allocate more than 4k in a shot!\n");
                    break;
                }
                // The bytes are read straight into an arena block and stored NOCOPY without FREE,
                // so they are neither copied again nor freed by releaseRecord. An empty string is
                // stored with flags 0 and gets kEmpty.
                char *block = n > 0 ? static_cast<char *>(arena_->alloc(n)) : nullptr;
                if (n > 0 && !block)
                    break;
                int got = n > 0 ? readFull(in, block, n) : 0;
                if (got != n) {
                    /* Dropped rather than stored with bytes that never came. */
                    brlog(TAG, BRLOG_WARNING,
                          "Stream ended inside a string of %d bytes (%d read); dropped\n", n,
                          got);
                    break;
                }
                if (add(id, VOPKT_STR, n, ptrWord(block), n > 0 ? VOPKT_VAL_NOCOPY : 0) != 0)
                    break;
            } else {
                if (depth >= VOPKT_MAX_DEPTH) {
                    brlog(TAG, BRLOG_ERROR, "Refusing a message nested deeper than %d\n",
                          VOPKT_MAX_DEPTH);
                    break;
                }
                VoRef<VoPKTMessage> child;
                if (VoPKTMessage__new(child.out(), this) != 0)
                    break;
                // The child must read exactly n bytes, and a shorter read stops the whole parse. A
                // child is stored only if it read something. A zero-length child is skipped, while
                // n > 0 with nothing read counts as a short read.
                int got = n > 0 ? child->parseStreamAt(in, n, flags, depth + 1) : 0;
                bool ok = got == n;
                if (got > 0) {
                    ok = ok && addMsg(id, child.get()) == 0;
                    if (ok)
                        find(id)->last->size = n;
                }
                // Drops the local count. A stored child lives on through its record's count.
                child.reset();
                /* A child that stopped early leaves the stream inside it. */
                if (!ok)
                    break;
            }
            fieldBytes += n;
        }
        used += fieldBytes;
    }
    // A zero bound parses nothing and logs nothing.
    if (used == 0 && bound != 0)
        brlog(TAG, BRLOG_ERROR, "Got some bytes but could not parse anything!\n");
    // used never exceeds limit, which is at most INT_MAX, so the cast keeps the value.
    return (int)used;
}

/* ---- writers ------------------------------------------------------------ */

/* Puts bytes to the buffer (checked against its end), to the stream (all
 * of them, in as many writes as it takes), or only counts them. */
namespace {
// total counts the bytes accepted so far. With neither a buffer nor a stream, put only counts,
// which is how writeAt measures a nested message.
struct Sink {
    char *buf;
    int64_t length;
    IVoStream *out;
    int64_t total;

    bool put(const void *bytes, int64_t n)
    {
        if (n <= 0)
            return true;
        if (buf) {
            // A put that would pass the buffer's end copies nothing and fails, so the buffer holds
            // only whole puts.
            if (n > length - total)
                return false;
            memcpy(buf + total, bytes, (size_t)n);
        } else if (out) {
            int64_t done = 0;
            while (done < n) {
                int64_t step = n - done > INT_MAX ? INT_MAX : n - done;
                int w = out->write(static_cast<const char *>(bytes) + done, (unsigned)step);
                // A failing stream write may already have sent part of the bytes, and total does
                // not count them.
                if (w <= 0)
                    return false;
                done += w;
            }
        }
        total += n;
        return true;
    }
};
} // namespace

int64_t VoPKTMessage::writeAt(char *buf, int64_t length, IVoStream *out, int depth)
{
    // Writes past VOPKT_MAX_DEPTH are refused with BRERR_TOOMANY, which each enclosing writeAt
    // returns as is.
    if (depth > VOPKT_MAX_DEPTH) {
        brlog(TAG, BRLOG_ERROR, "Refusing to write a message nested deeper than %d\n",
              VOPKT_MAX_DEPTH);
        return BRERR_TOOMANY;
    }
    Sink sink{buf, length, out, 0};
    for (VoPKTValue *v = firstValue(); v; v = nextValue(v)) {
        // Room for three varints: the key, then a value varint, the eight fixed bytes or the
        // length prefix.
        uint8_t head[3 * VOPKT_MAX_VARINT];
        // The key puts the type in the low three bits, so id 5 of type 2 is 42, a single byte.
        int hn = VoPKTMessage__encodeVarint(((uint64_t)(uint32_t)v->id << 3) | (uint32_t)v->type,
                                            head);
        const void *payload = nullptr;
        int64_t plen = 0;
        switch (v->type) {
        case VOPKT_UINT:
            hn += VoPKTMessage__encodeVarint(v->v.u, head + hn);
            break;
        case VOPKT_SINT:
            hn += VoPKTMessage__encodeVarint(zigzag(v->v.i), head + hn);
            break;
        case VOPKT_FIX:
        case VOPKT_FIX2:
            // Fixed values go out little-endian, the reverse of how the parsers assemble them.
            for (int i = 0; i < 8; i++)
                head[hn++] = (uint8_t)(v->v.u >> (8 * i));
            break;
        case VOPKT_STR:
            hn += VoPKTMessage__encodeVarint((uint64_t)v->size, head + hn);
            payload = v->v.bytes;
            plen = v->size;
            break;
        case VOPKT_MSG: {
            // A first pass with no sink measures the child, and a negative result is returned as
            // is. Empty children are left out entirely, which matches the parsers, since they
            // store no empty nested message either.
            int64_t size = v->v.msg->writeAt(nullptr, 0, nullptr, depth + 1);
            if (size < 0)
                return size;
            if (size == 0) {
                brlog(TAG, BRLOG_WARNING, "Leaving out the empty nested message of field %d\n",
                      v->id);
                continue;
            }
            // The measured size is stored on the record, capped at INT_MAX, and sent as the length
            // prefix.
            v->size = size > INT_MAX ? INT_MAX : (int)size;
            hn += VoPKTMessage__encodeVarint((uint64_t)size, head + hn);
            if (!sink.put(head, hn))
                return sink.total;
            // The child writes itself straight after the prefix, into the rest of the buffer or
            // the same stream. A result other than the measured size ends the write with the count
            // so far.
            if (buf || out) {
                int64_t w = v->v.msg->writeAt(buf ? buf + sink.total : nullptr,
                                              buf ? length - sink.total : 0, out, depth + 1);
                if (w > 0)
                    sink.total += w;
                if (w != size)
                    return sink.total;
            } else {
                // When only counting, the measured size is added without walking the child again.
                sink.total += size;
            }
            continue;
        }
        default:
            continue;
        }
        // A failing put returns the bytes written so far, not an error code. A result below the
        // full size means the buffer or stream ran out.
        if (!sink.put(head, hn) || !sink.put(payload, plen))
            return sink.total;
    }
    return sink.total;
}

int VoPKTMessage::serialize(char *buf, int length)
{
    // With no buffer this returns the size the message needs, and a negative length is taken as 0.
    // A buffer that is too small gives a short count, and results past INT_MAX become
    // BRERR_NOSPACE.
    int64_t n = writeAt(buf, buf ? (length < 0 ? 0 : length) : 0, nullptr, 0);
    return n > INT_MAX ? BRERR_NOSPACE : (int)n;
}

int VoPKTMessage::write(IVoStream *out)
{
    // Works like serialize with the stream as the sink, so a failing stream gives a short count.
    int64_t n = writeAt(nullptr, 0, out, 0);
    return n > INT_MAX ? BRERR_NOSPACE : (int)n;
}

/* ---- dump --------------------------------------------------------------- */

static const char *dumpName(int type)
{
    static const char *const names[] = {"UINT", "SINT", "FIX", "FIX", "STR", "MSG"};
    return type >= 0 && type <= VOPKT_MSG ? names[type] : "????";
}

/* One dump line: to the log with the indent in front, or to the stream. */
static void dumpLine(const char *tag, int level, IVoMemStream *out, const char *indent,
                     const char *text)
{
    if (out) {
        out->writeString(indent);
        out->writeString(text);
    } else {
        brlog(tag, level, "%s%s", indent, text);
    }
}

int VoPKTMessage::dumpAt(const char *tag, int level, IVoMemStream *out, int depth, bool masked)
{
    // Nested dumps stop at VOPKT_DUMP_MAX_DEPTH with BRERR_NOSPACE. The parent keeps that result
    // while it goes on dumping its other fields.
    if (depth >= VOPKT_DUMP_MAX_DEPTH) {
        dumpLine(tag, level, out, "", "---- RECURSION TERMINATED AT 20 DEEP!\n");
        return BRERR_NOSPACE;
    }
    char indent[64];
    // Three spaces of indent per level, capped at 63 so the indent fits with its terminator.
    int in = depth * 3 > 63 ? 63 : depth * 3;
    memset(indent, ' ', (size_t)in);
    indent[in] = 0;
    dumpLine(tag, level, out, indent, "+++ HGPKTMESSAGE +++\n");
    // The log form starts the column header with a space, and the stream form does not.
    dumpLine(tag, level, out, indent, out ? "FID  IDX  TYPE  SIZE  VALUE\n" : " FID  IDX  TYPE  SIZE  VALUE\n");

    /* In a map, the value after a key naming a secret is never shown. */
    char kind[8];
    // A message whose field 0 is the string map holds keys at odd ids and values at even ones, so
    // the value at id 4 is masked when the string at id 3 names a secret.
    bool isMap = copyStr(0, kind, sizeof kind) == 3 && strcmp(kind, "map") == 0;
    int rc = 0;
    int idx = 0;
    int lastId = -1;
    for (VoPKTValue *v = firstValue(); v; v = nextValue(v)) {
        // Values of one id come out one after another, so idx counts the position within the id
        // and restarts at 0 for a new id.
        idx = v->id == lastId ? idx + 1 : 0;
        lastId = v->id;
        // masked comes from the parent. Once a secret key's value is a nested message, every
        // string inside it is masked too.
        bool secret = masked;
        if (!secret && isMap && v->id >= 2 && v->id % 2 == 0) {
            const char *key = nullptr;
            int kl = getStr(v->id - 1, &key);
            secret = kl > 0 && brsecret__isSecretName(key, (size_t)kl);
        }
        char line[160];
        const char *name = dumpName(v->type);
        switch (v->type) {
        case VOPKT_UINT:
            snprintf(line, sizeof line, " %3d  %3d  %-4.4s  %4d  %5llu (0x%llx)\n", v->id, idx,
                     name, v->size, (unsigned long long)v->v.u, (unsigned long long)v->v.u);
            break;
        case VOPKT_SINT:
            snprintf(line, sizeof line, " %3d  %3d  %-4.4s  %4d  %5lld\n", v->id, idx, name,
                     v->size, (long long)v->v.i);
            break;
        case VOPKT_FIX:
        case VOPKT_FIX2:
            // Fixed values are shown as their raw bit pattern in hex.
            snprintf(line, sizeof line, " %3d  %3d  %-4.4s  %4d  0x%03llx\n", v->id, idx, name,
                     v->size, (unsigned long long)v->v.u);
            break;
        case VOPKT_STR: {
            char esc[64];
            if (secret) {
                snprintf(esc, sizeof esc, "********");
            } else {
                // At most the first 40 bytes are escaped into a 64-byte buffer, and the column
                // shows 40 characters of the result.
                int n = v->size < 40 ? v->size : 40;
                esc[0] = 0;
                brstr__escapeC(esc, sizeof esc, reinterpret_cast<const uint8_t *>(v->v.bytes), n);
            }
            snprintf(line, sizeof line, " %3d  %3d  %-4.4s  %4d  %-40.40s\n", v->id, idx, name,
                     v->size, esc);
            break;
        }
        case VOPKT_MSG:
            snprintf(line, sizeof line, " %3d  %3d  %-4.4s  %4d\n", v->id, idx, name, v->size);
            break;
        default:
            continue;
        }
        dumpLine(tag, level, out, indent, line);
        if (v->type == VOPKT_MSG && v->v.msg) {
            // Dumping goes on after a nested error, and rc keeps the last one.
            int r = v->v.msg->dumpAt(tag, level, out, depth + 1, secret);
            if (r < 0)
                rc = r;
        }
    }
    dumpLine(tag, level, out, indent, "--- HGPKTMESSAGE ---\n");
    return rc;
}

int VoPKTMessage::dumpToLog(const char *tag, int level)
{
    // Levels below BRLOG_DEBUG are raised to it, and nothing is formatted when that level would
    // not be logged.
    if (level < BRLOG_DEBUG)
        level = BRLOG_DEBUG;
    if (!brlog__wouldLog(level))
        return 0;
    return dumpAt(tag ? tag : TAG, level, nullptr, 0, false);
}

int VoPKTMessage::dumpToStream(IVoMemStream *out)
{
    if (!out)
        return BRERR_INVAL;
    return dumpAt(TAG, BRLOG_DEBUG, out, 0, false);
}

/* ---- creation from bytes ------------------------------------------------ */

int VoPKTMessage__parse(VoPKTMessage **out, const void *bytes, int length, int flags)
{
    // Only the creation result is returned. A malformed buffer still gives 0, with whatever fields
    // parsed before the fault; the parser only logs it. The message gets an arena of its own.
    int rc = VoPKTMessage__new(out, nullptr);
    if (rc == 0 && bytes && length > 0)
        (*out)->parseBuffer(bytes, length, flags);
    return rc;
}

int VoPKTMessage__parseBase64(VoPKTMessage **out, const char *text, int length, int flags)
{
    // Decoded input is limited to VOPKT_BASE64_MAX bytes. A decode error is logged and returned,
    // an empty result gives BRERR_INVAL, and *out stays NULL in both cases.
    uint8_t buf[VOPKT_BASE64_MAX];
    *out = nullptr;
    if (!text)
        return BRERR_INVAL;
    int n = brbase64__decode(text, length, buf, sizeof buf);
    if (n <= 0) {
        if (n < 0)
            brlog(TAG, BRLOG_ERROR, "Refusing a Base64 message: %d\n", n);
        return n < 0 ? n : BRERR_INVAL;
    }
    /* The decoded bytes live on this stack: strings are always copied. */
    return VoPKTMessage__parse(out, buf, n, flags & ~VOPKT_PARSE_NOCOPY);
}
