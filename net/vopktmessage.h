/* VoPKTMessage: the compact binary message of remote calls (log tags
 * "VOPKT" and "PKTM").
 *
 * A message is a set of numbered fields, each holding one or more typed
 * values; on the wire it is a plain sequence of fields, each a varint key
 * (field id * 8 | type) and a value: 0 unsigned varint, 1 zigzag varint,
 * 2 and 3 an eight-byte little-endian double, 4 length-prefixed bytes,
 * 5 a length-prefixed nested message.
 *
 * Field order: the table has 32 buckets (id % 32) walked in ascending order;
 * within a bucket the most recently created id comes first; the values of
 * one id keep the order in which they were added. Writers emit that order
 * and parsers fill the table in input order.
 *
 * Memory: every value record, copied string and table entry of a message
 * tree lives in the root's string arena (4096-byte blocks). A nested message
 * holds a count on that arena, so it stays valid even when a caller keeps it
 * past its root. Nested messages are held with one reference each.
 *
 * Input is untrusted: parsers stop at the first field they cannot complete
 * and keep what came before; varints longer than 10 bytes, field ids above
 * VOPKT_MAX_FIELD_ID and lengths beyond what remains of the input (or of the
 * enclosing message) are refused; nesting is capped at VOPKT_MAX_DEPTH.
 *
 * Not locked: one thread builds, writes, parses or dumps a message tree at a
 * time. Only the reference count is interlocked. */
#ifndef NET_VOPKTMESSAGE_H
#define NET_VOPKTMESSAGE_H

#include <stdint.h>

#include "core/brhash.h"
#include "core/brtree.h"
#include "core/vomemstream.h"
#include "core/voobj.h"
#include "core/vostream.h"
#include "core/vostringallocator.h"

/* Field types. */
#define VOPKT_UINT 0
#define VOPKT_SINT 1
#define VOPKT_FIX  2
#define VOPKT_FIX2 3 /* read as FIX; writers produce 2 */
#define VOPKT_STR  4
#define VOPKT_MSG  5

/* Value record flags (STR and MSG only). */
#define VOPKT_VAL_NOCOPY 0x1 /* the pointer was taken as given */
#define VOPKT_VAL_FREE   0x2 /* with NOCOPY: free() the bytes on removal */
#define VOPKT_VAL_OBJECT 0x4 /* with NOCOPY: a referenced object, released on removal */

/* Parse flags. */
#define VOPKT_PARSE_NOCOPY 0x1 /* buffer parse: strings point into the caller's bytes */

#define VOPKT_BUCKETS        32
#define VOPKT_MAX_FIELD_ID   ((1 << 29) - 1) /* keys are formed in 32 bits */
#define VOPKT_MAX_VARINT     10
#define VOPKT_MAX_DEPTH      64   /* nested messages below a root */
#define VOPKT_STREAM_STR_MAX 4096 /* largest string a stream parse allocates */
#define VOPKT_BASE64_MAX     4096 /* decoded bytes taken by parseBase64 */
#define VOPKT_DUMP_MAX_DEPTH 20

class VoPKTMessage;

/* One value. Lives in the tree's arena; `next` links the values of one id. */
struct VoPKTValue {
    int32_t id;
    int32_t type;
    int32_t size; /* 8 for numbers, the byte length of STR, the encoded length of MSG */
    union {
        uint64_t u;
        int64_t i;
        double d;
        const char *bytes;
        VoPKTMessage *msg;
        void *ptr;
    } v;
    int32_t flags;
    VoPKTValue *next;
};

class VoPKTMessage final : public IVoObj {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* Only VOTYPE_IID_IVOOBJ (the message itself); else BRERR_NOENT. */
    int getifc(unsigned iid, void **out) override;

    bool has(int id);
    int count(int id);
    /* Removes every value of the id, releasing what it owns: 0, or BRERR_NOENT. */
    int remove(int id);

    /* Setters remove the id, then store one value; adders append after the
     * id's values (the id keeps its place) or create it. 0; BRERR_INVAL for an id
     * outside 0..VOPKT_MAX_FIELD_ID, a bad type or a NULL child; BRERR_NOMEM when the
     * arena cannot hold the value. setStr copies the bytes into the arena
     * (length -1: up to the terminator; a NULL text stores an empty string);
     * setMsg stores the child with one new reference. */
    int setUInt(int id, uint64_t value);
    int setSInt(int id, int64_t value);
    int setFix(int id, double value);
    int setStr(int id, const char *bytes, int length);
    int setMsg(int id, VoPKTMessage *child);
    /* The generic form. `word` is the number, the double's bits or the
     * pointer; STR without VOPKT_VAL_NOCOPY is copied (`size` bytes); a
     * value with VOPKT_VAL_OBJECT is referenced. */
    int set(int id, int type, int size, uint64_t word, int flags);
    int addUInt(int id, uint64_t value);
    int addSInt(int id, int64_t value);
    int addFix(int id, double value);
    int addStr(int id, const char *bytes, int length);
    int addMsg(int id, VoPKTMessage *child);
    int add(int id, int type, int size, uint64_t word, int flags);
    /* Releases the value at `index` and stores the new one in its place;
     * BRERR_INVAL when there is no such index. */
    int replaceAt(int id, int index, int type, int size, uint64_t word, int flags);
    int replaceUIntAt(int id, int index, uint64_t value);
    int replaceSIntAt(int id, int index, int64_t value);
    int replaceFixAt(int id, int index, double value);
    int replaceStrAt(int id, int index, const char *bytes, int length);
    int replaceMsgAt(int id, int index, VoPKTMessage *child);

    /* 0 (0.0) when absent or of another type. */
    uint64_t getUInt(int id, int index = 0);
    int64_t getSInt(int id, int index = 0);
    double getFix(int id, int index = 0);
    /* The length and the stored bytes (not terminated); BRERR_UNSPECIFIED when absent or not
     * a string (*bytes untouched). */
    int getStr(int id, int index, const char **bytes);
    int getStr(int id, const char **bytes) { return getStr(id, 0, bytes); }
    /* BRERR_UNSPECIFIED when absent or not a string; else the full length. A length below
     * bufSize is copied with a terminator; a longer text has its first
     * bufSize bytes copied and no terminator. */
    int copyStr(int id, int index, char *buf, int bufSize);
    int copyStr(int id, char *buf, int bufSize) { return copyStr(id, 0, buf, bufSize); }
    /* The nested message with one new reference, or NULL. */
    VoPKTMessage *getMsg(int id, int index = 0);
    VoPKTValue *getValueRecord(int id);
    VoPKTValue *getValueRecordAt(int id, int index);

    /* Adds the fields found in the bytes; answers the bytes consumed. A
     * truncated or malformed input keeps what came before it. */
    int64_t parseBuffer(const void *bytes, int64_t length, int flags);
    /* Adds the fields read from the stream; bound -1 reads to its end, else
     * stops once `bound` bytes are consumed. The bytes consumed; 0 or less
     * means nothing could be parsed. */
    int parseStream(IVoStream *in, int bound, int flags);

    /* Writes every field into the buffer; NULL answers the encoded size.
     * Answers the bytes written before the buffer ran out. BRERR_TOOMANY when the tree
     * is nested deeper than VOPKT_MAX_DEPTH. A nested message without any
     * field is left out (with a warning). */
    int serialize(char *buf, int length);
    /* The same to a stream (NULL: the encoded size); stops at the first
     * write that fails. */
    int write(IVoStream *out);

    /* The diagnostic dump, one record per line. The level is raised to
     * BRLOG_DEBUG at least, and values of keys naming passwords, tokens or
     * secrets are masked, since dumps show the arguments of service calls.
     * BRERR_NOSPACE when the tree is deeper than VOPKT_DUMP_MAX_DEPTH (the deeper
     * levels are cut). */
    int dumpToLog(const char *tag, int level);
    int dumpToStream(IVoMemStream *out);

    /* Walk in wire order: the first value of the first id, then each value
     * and id after it. NULL at the end. */
    VoPKTValue *firstValue();
    VoPKTValue *nextValue(VoPKTValue *value);

    VoStringAllocator *arena() { return arena_; }
    VoPKTMessage *parent() { return parent_; }
    virtual ~VoPKTMessage();

private:
    struct Field;
    friend int VoPKTMessage__new(VoPKTMessage **out, VoPKTMessage *parent);
    VoPKTMessage(VoPKTMessage *parent, VoStringAllocator *arena, int depth);

    Field *find(int id);
    Field *create(int id);
    int store(int id, int type, int size, uint64_t word, int flags, bool replace);
    int fillRecord(VoPKTValue *rec, int id, int type, int size, uint64_t word, int flags);
    static void releaseRecord(VoPKTValue *rec);
    int64_t parseBufferAt(const uint8_t *p, int64_t length, int flags, int depth);
    int parseStreamAt(IVoStream *in, int bound, int flags, int depth);
    int64_t writeAt(char *buf, int64_t length, IVoStream *out, int depth);
    int dumpAt(const char *tag, int level, IVoMemStream *out, int depth, bool masked);
    void buildIndex();

    VoPKTMessage *parent_ = nullptr;
    VoStringAllocator *arena_ = nullptr;
    brhash_s table_;
    brhash_node_s *buckets_[VOPKT_BUCKETS];
    brallocator_s nodes_;  /* table entries from the arena */
    brtree_s *index_ = nullptr; /* id -> entry, made once the table grows */
    int ids_ = 0;
    int depth_ = 0;
};

/* An empty message in *out; with a parent it shares the parent's arena.
 * 0, or BRERR_NOMEM with *out NULL. */
int VoPKTMessage__new(VoPKTMessage **out, VoPKTMessage *parent);
/* A new root message in *out with parseBuffer applied; made even when the
 * input was only partly understood. 0, or BRERR_NOMEM with *out NULL. */
int VoPKTMessage__parse(VoPKTMessage **out, const void *bytes, int length, int flags);
/* Base64 text (at most VOPKT_BASE64_MAX decoded bytes) parsed as above: 0;
 * BRERR_INVAL for a NULL text, one that is not Base64 or yields no byte;
 * BRERR_NOSPACE when it decodes to more; BRERR_NOMEM. *out is NULL on failure. */
int VoPKTMessage__parseBase64(VoPKTMessage **out, const char *text, int length, int flags);

/* Encodes a varint into buf (at least VOPKT_MAX_VARINT bytes): its length. */
int VoPKTMessage__encodeVarint(uint64_t value, uint8_t *buf);
/* Reads a varint of at most VOPKT_MAX_VARINT bytes: the bytes used, 0 when
 * the input ends inside it, BRERR_INVAL when it runs longer. */
int VoPKTMessage__decodeVarint(const uint8_t *p, int64_t length, uint64_t *value);

#endif
