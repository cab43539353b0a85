/* The small XML layer: escaping of values and element names for writing,
 * in-place decoding of entities in received text, and a callback-driven
 * tokenizer that is fed a document in pieces.
 *
 * Not a validating parser: it knows elements, attributes and text, and skips
 * declarations, comments and processing instructions. No global state; a
 * tokenizer state belongs to one reader. Log tags "BRXML" and "XML". */
#ifndef NET_BRXML_H
#define NET_BRXML_H

/* Receives one escaped piece (an entity, a replacement or one input byte).
 * A negative answer stops the escaping and is returned by it. */
typedef int (*brxml_writer_fn)(void *context, const char *bytes, int length);

/* The common escaper. With a writer every piece goes to it and the result is
 * 0. Without one the escaped text is written to `buffer` with a terminator
 * and its length is returned, or BRERR_UNSPECIFIED when it (with the terminator) does not
 * fit; the buffer then holds a terminated prefix. `names` selects the name
 * mode, which also turns blanks into "_". A NULL text is BRERR_UNSPECIFIED. */
int brxml_escape(const char *text, void *context, brxml_writer_fn writer, char *buffer, int size,
                 int names);
int brxml_escapeToWriter(const char *text, brxml_writer_fn writer, void *context);
int brxml_escapeNameToWriter(const char *text, brxml_writer_fn writer, void *context);
int brxml_escapeToBuffer(const char *text, char *buffer, int size);
int brxml_escapeNameToBuffer(const char *text, char *buffer, int size);

/* Decodes the five named entities and numeric character references in
 * place; `text` must have room for *length + 1 bytes (the result is always
 * terminated at its new length, which is stored in *length). References
 * that cannot be decoded (other names, "&#0;", surrogates, values above
 * U+10FFFF, malformed digits, no ";") stay as written. A blank, tab, LF or
 * CR between an "&" and its ";" makes the text no valid XML: BRERR_UNSPECIFIED, and the
 * text and *length are left exactly as they were. `flags` is ignored. */
int brxml_unescape(char *text, int *length, int flags);

#define BRXML_ROOTNAME_MAX 50  /* with the terminator */
#define BRXML_STREAM_BUFFER 4096
#define BRXML_MAX_ATTRIBUTES 49

struct brxml_parser_s {
    int started;                        /* the first start tag was seen */
    int ended;                          /* the first element was closed */
    int rootLength;                     /* length of its full name */
    int depth;                          /* open elements */
    char rootName[BRXML_ROOTNAME_MAX];  /* its name, cut to 49 characters */
    int keepBuffer;                     /* parseStream keeps `buffer` */
    char *buffer;                       /* parseStream's window (heap) */
    int bufferSize;
    int fill;
};

/* Every entry optional. Names, attribute texts and character runs are valid
 * only during the call. `attributes` is a NULL-terminated array of name and
 * value pairs (an attribute without "=" has an empty value). Character runs
 * are handed over as they arrive: text that straddles two fed pieces comes
 * in two calls, and entities are not decoded. */
struct brxml_callbacks_s {
    void (*documentStart)(brxml_parser_s *state, void *context);
    void (*documentEnd)(brxml_parser_s *state, void *context);
    void (*startElement)(brxml_parser_s *state, void *context, const char *name,
                         const char **attributes);
    void (*endElement)(brxml_parser_s *state, void *context, const char *name);
    void (*characters)(brxml_parser_s *state, void *context, const char *text, int length);
    void (*reserved)(brxml_parser_s *state, void *context);
};

/* Clears a state, which may hold garbage: a kept stream buffer must have
 * been freed with brxml_freeParser first. */
void brxml_initParser(brxml_parser_s *state);
/* Frees what a state holds, kept buffer included. */
void brxml_freeParser(brxml_parser_s *state);

/* Tokenizes `*count` bytes. On return *count holds the bytes consumed; a tag
 * not yet complete is not consumed and must be passed again, followed by
 * more bytes, on the next call. After the first element has closed,
 * everything is consumed and ignored. 0; BRERR_UNSUPPORTED for input that does not begin
 * an XML document or a malformed tag (an empty name, a NUL byte); BRERR_NOMEM when
 * memory runs out; BRERR_INVAL for bad arguments. */
int brxml_parse(brxml_parser_s *state, const char *bytes, int *count,
                const brxml_callbacks_s *callbacks, void *context);

/* Answers up to `size` bytes: the count, 0 at the end, or a negative code. */
typedef int (*brxml_read_fn)(void *context, char *buffer, int size);

/* Reads into the state's 4096-byte buffer and tokenizes after each read
 * until a read answers 0 or less or the tokenizer fails. 0 at the end of the
 * input, a negative read, the tokenizer's error, or BRERR_NOSPACE when one tag does
 * not fit the buffer. The buffer is freed unless `keepBuffer` is set. */
int brxml_parseStream(brxml_parser_s *state, brxml_read_fn read, void *readContext,
                      const brxml_callbacks_s *callbacks, void *context);

#endif
