/* Incremental JSON reader producing value trees: objects become VoMap
 * (keys in insertion order), arrays VoListIterator of objects, and every
 * scalar becomes text (a string value in a map, a VoStrSA in an array).
 *
 * The dialect is small: the top level must be an object; scalars are quoted
 * strings (double or single quotes) or runs of letters, digits and
 * underscores, so a sign or a decimal point is refused. Strings decode the
 * standard escapes and \' (\" \\ \/ \b \f \n \r \t \uXXXX with surrogate pairs; a
 * lone surrogate or \u0000 becomes U+FFFD); any other backslash stays as
 * written. Nesting is limited to 32 stack entries. The machine consumes what
 * it can, hands back the tail of a cut token or string, and is fed again. */
#ifndef CORE_VOJSON_H
#define CORE_VOJSON_H

#include "core/vomap.h"
#include "core/vostream.h"

#define VOJSON_STACK 32
#define VOJSON_STREAM_BUFFER 4096

enum {
    VOJSON_TOP = 0,
    VOJSON_MAPSTART,
    VOJSON_MAPKEY,
    VOJSON_MAPKEYSEP,
    VOJSON_MAPVAL,
    VOJSON_MAPSEP,
    VOJSON_ARRAYSTART,
    VOJSON_ARRAYVAL,
    VOJSON_ARRAYSEP,
    VOJSON_TOKEN,
    VOJSON_QSTRING,
    VOJSON_FINISHED,
};

class VoJSONParser {
public:
    VoJSONParser() = default;
    ~VoJSONParser() { reset(); }
    VoJSONParser(const VoJSONParser &) = delete;
    VoJSONParser &operator=(const VoJSONParser &) = delete;

    /* Releases any previous tree and starts over on `root` (referenced) or,
     * when NULL, on a new ordered root map. 0, or BRERR_NOMEM. */
    int init(VoMap *root);
    /* Releases the tree and clears the stack. */
    void reset();
    /* Runs the machine over `*length` bytes. On return `*length` holds the
     * number of unconsumed bytes, moved to the start of `buf`. 0 when all
     * was consumed, BRERR_AGAIN when a token or string was cut (more input needed),
     * BRERR_INVAL for a bad character, BRERR_NOMEM past the depth limit or out of memory, BRERR_BADSTATE
     * for text after the closing brace. */
    int feed(char *buf, int *length);
    /* The tree so far (the parser's reference). */
    VoMap *root() { return root_.get(); }
    int state() { return stack_[depth_].state; }
    static const char *stateName(int state);

private:
    struct Entry {
        int state;
        const char *key;
        int votype;
        void *value;
    };
    int push(int state, int votype, void *value, const char *buf, int at);
    int popState();
    int fail(int code, const char *what, const char *buf, int at);
    void clearEntry(Entry &e);

    VoRef<VoMap> root_;
    Entry stack_[VOJSON_STACK] = {};
    int depth_ = 0;
    char quote_ = 0;
};

/* Parses a complete text: the number of bytes consumed and the root handed
 * out (new reference) when `out` is given; on an error (also BRERR_AGAIN for a text
 * that ends inside a token or string) nothing is handed out. */
int VoJSONParser__parse(VoMap **out, const char *text, int length);
/* Reads the stream through a 4096-byte buffer: 0 with the root handed out,
 * BRERR_NOSPACE when one token or string does not fit the buffer, a negative read
 * result as it came, or the machine's error. */
int VoJSONParser__parseStream(VoMap **out, IVoStream *in);
/* As VoJSONParser__parseStream for a text that must be whole, such as a
 * peer's reply: a stream that ends before its top-level object closed
 * (nothing at all, a lone brace, or inside a token or string) is
 * BRERR_INVAL, and nothing is handed out. */
int VoJSONParser__parseStreamWhole(VoMap **out, IVoStream *in);

#endif
