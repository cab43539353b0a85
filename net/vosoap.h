/* The SOAP client's reply side: VoCommandParserCore turns the XML reply of a
 * service operation into the call's result map, a tree of VoMap entries
 * whose values are strings, nested maps and lists.
 *
 * It is fed the reply body in windows, works incrementally on the brxml
 * tokenizer, skips everything outside the operation's response element or a
 * fault element ("ZeError", "DarrenoError"), strips namespace prefixes, and
 * turns repeated elements into lists. An element's text is gathered across
 * windows and stored when the element's first child or its end tag arrives,
 * so a value cut by a window edge comes out whole.
 *
 * A parser belongs to one client and is used by one thread at a time. Log
 * tag "BRCMND": element traces at VOCMD_TRACE_LEVEL, the result dump at
 * VOCMD_DUMP_LEVEL. Texts of elements whose names brsecret__isSecretName
 * calls secret are masked in both. */
#ifndef NET_VOSOAP_H
#define NET_VOSOAP_H

#include "core/voiter.h"
#include "core/vomap.h"
#include "core/vostream.h"
#include "core/vostringallocator.h"
#include "net/brxml.h"
#include "core/brevent.h"
#include "core/brthread.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vohttpconnpool.h"
#include "net/vorpc.h"

/* Element-kind table entry; a table ends with a NULL name. Kind 1: the
 * element holds a list (its children become the list's items). */
struct VoSoapType {
    const char *name;
    int kind;
};
#define VOSOAPTYPE_LIST 1

class VoCommandParserCore;

/* Stores a text for the open element: VoCommandParserCore::addValue. */
typedef int (*VoCommandParserStoreFn)(VoCommandParserCore *parser, const char *text, int length);

/* When set, every element text goes to `callback` instead of being stored;
 * the callback stores it (possibly changed) through `store`. The text is
 * valid only during the call. */
struct VoCommandParserDataFilter {
    int (*callback)(VoCommandParserCore *parser, const char *text, int length,
                    VoCommandParserStoreFn store, void *user);
    void *user;
};

#define VOCMD_MAX_DEPTH 32            /* open elements below the response element */
#define VOCMD_MAX_OPNAME 127
#define VOCMD_MAX_TEXT (1 << 20)      /* one element's text; the rest is dropped */
#define VOCMD_WINDOW 4096
/* Most arena bytes one reply may fill: a reply that keeps going (repeated
 * keys still take arena space) ends with BRERR_NOSPACE instead of eating memory. */
#define VOCMD_MAX_ARENA (64 << 20)
#define VOCMD_TRACE_LEVEL BRLOG_VERBOSE4
#define VOCMD_DUMP_LEVEL BRLOG_VERBOSE

class VoCommandParserCore {
public:
    VoCommandParserCore();
    ~VoCommandParserCore();
    VoCommandParserCore(const VoCommandParserCore &) = delete;
    VoCommandParserCore &operator=(const VoCommandParserCore &) = delete;

    /* Prepares a reset parser: the result map and its arena are referenced
     * until reset; `kinds` and `filter` must stay valid as long. BRERR_INVAL for a
     * NULL map, BRERR_BADSTATE when the parser was not reset since the last prepare. */
    int initParser(const char *operation, VoMap *result, const VoSoapType *kinds,
                   const VoCommandParserDataFilter *filter);
    /* Feeds the window's *fill bytes; the consumed bytes are removed, the
     * rest (an unfinished tag) moved to the window's start, and *fill set to
     * what remains. 0, or the tokenizer's error, or BRERR_NOSPACE once the result's
     * arena passed VOCMD_MAX_ARENA (what was stored so far stays in the
     * map; later input is ignored). */
    int parse(char *window, int *fill);
    /* Logs (and at the dump level dumps) the result map, releases it and its
     * arena, and clears all state. Safe on a reset parser. */
    void reset();
    /* The store function: `length` bytes of text for the open element. */
    int addValue(const char *text, int length);
    /* After the last window: 0 when the input was one whole document in
     * which the response (or fault) element and everything below it
     * closed; BRERR_EOF when it ended before that (a reply cut short,
     * whatever it stored so far). */
    int finish() const;
    /* Whether any part of a document (its first tag) has been seen. */
    bool started() const { return xml_.started != 0; }

    int elementCount() const { return elements_; }
    bool prepared() const { return static_cast<bool>(result_); }

private:
    struct Level {
        char *name = nullptr;       /* in the result map's arena */
        unsigned flags = 0;         /* LEVEL_CONTENT, LEVEL_TYPED, LEVEL_SECRET */
        VoRef<VoMap> map;           /* child map or empty */
        VoRef<VoListIterator> list; /* item list or empty */
    };

    static void onStart(brxml_parser_s *st, void *ctx, const char *name, const char **attrs);
    static void onEnd(brxml_parser_s *st, void *ctx, const char *name);
    static void onCharacters(brxml_parser_s *st, void *ctx, const char *text, int length);
    static void onDocument(brxml_parser_s *st, void *ctx);
    static void onDocumentEnd(brxml_parser_s *st, void *ctx);
    static int store(VoCommandParserCore *parser, const char *text, int length);

    void startElement(const char *name, const char **attrs);
    void endElement(const char *name);
    void gatherText(const char *text, int length);
    void flushText();
    bool isResponse(const char *name) const;
    bool isListName(const char *name) const;
    int containerOf(int level) const;
    int openContainer(int level);
    int setOwnEntry(int level, int type, IVoObj *value, IVoObj *old);
    int convertToList(int level, IVoObj *first, IVoObj *second);
    IVoObj *entryObject(VoMapEntry *e);
    void dumpMap(VoMap *map, int depth, bool secret);
    void dumpList(VoListIterator *list, int depth, bool secret);
    void releaseLevels();
    bool arenaFull();

    brxml_parser_s xml_;
    int collecting_ = 0;
    int inFault_ = 0;
    int elements_ = 0;
    int ignored_ = 0; /* open elements below the depth cap */
    Level levels_[VOCMD_MAX_DEPTH];
    int depth_ = 0;
    char op_[VOCMD_MAX_OPNAME + 1];
    int opLength_ = 0;
    VoRef<VoMap> result_;
    VoStringAllocator *arena_ = nullptr;
    const VoSoapType *kinds_ = nullptr;
    const VoCommandParserDataFilter *filter_ = nullptr;
    char *text_ = nullptr; /* the open element's gathered text */
    int textLength_ = 0;
    int textSize_ = 0;
    bool textCut_ = false;
    bool full_ = false; /* the arena passed VOCMD_MAX_ARENA */
};

/* Parses a whole reply read from `stream` through a 4096-byte window into
 * `result`: the number of bytes consumed (parsing stops at the stream's end,
 * a read error, a tokenizer error, or a tag larger than the window), or a
 * negative code when the parser cannot be made. */
int VoCommandParserCore__parseStream(const char *operation, const VoSoapType *kinds,
                                     IVoStream *stream, VoMap *result);

/* ---- the SOAP / binary-message client ------------------------------------
 *
 * VoSoap sends one service operation as an HTTP POST and turns the reply
 * into a result map (log tags "VOSOAP" connection, "SOAP" requests,
 * "SOAP-S" synchronous call, "SOAP-A" reply reading, "PKT-S" binary
 * requests). It speaks SOAP 1.1, or the binary message encoding when the
 * endpoint's path contains "/pktm/". The connection comes from the pool
 * (given back after every call) or is the client's own (kept between calls,
 * closed by the destructor).
 *
 * A call answers the HTTP status of the reply, which the call object judges,
 * or a negative code: connect, send and receive failures, or BRERR_IO for
 * a reply body that could not be read whole: a read failure (a framed body
 * cut short included), malformed XML, a SOAP envelope that ends before its
 * last end tag, an empty body with a 2xx status, a binary message cut
 * short, not framed by Content-Length or chunks (nothing else could tell
 * it from one cut between two fields), or one that is no result map. The
 * service may have carried the request out all the same, so this is never
 * a code that callers read as its refusal (BRERR_INVAL, BRERR_UNSUPPORTED).
 * A SOAP reply with a tag too large for the reply window is BRERR_NOSPACE.
 * After a failure the result map may hold what was stored before it, and
 * the caller drops it. An error status (5xx) with an empty body is answered
 * as the status. Argument values named like passwords or session tokens
 * never reach the log.
 *
 * One thread uses a client at a time; abort may come from any thread. */

#define VOSOAP_ACTION_EMPTY 0x1u  /* SoapAction "" instead of the operation */
#define VOSOAP_OPNAME_MAX 127
#define VOSOAP_WINDOW 4096
#define VOSOAP_PKT_PATH_MAX 126   /* path, "/" and operation of a binary call stay below */
#define VOSOAP_LOG_BODY_MAX 8192  /* bytes of a 4xx body that are logged */
#define VOSOAP_MASK "XXXXXXXXXXXX"

class VoSoap final : public IVoObj {
public:
    /* Made by vo__make(&soap, url, em, authorization, pool, flags): init
     * answers 0, BRERR_INVAL for a NULL URL or one that does not parse, or
     * BRERR_NOMEM. The pool (may be NULL) is referenced. */
    VoSoap() = default;
    int init(const char *url, brem_t *em, const char *authorization, IVoHTTPConnPool *pool,
             unsigned soapActionFlags);
    int init(IVoURL *url, brem_t *em, const char *authorization, IVoHTTPConnPool *pool,
             unsigned soapActionFlags);
    VoSoap(const VoSoap &) = delete;
    VoSoap &operator=(const VoSoap &) = delete;

    VOOBJ_REFCOUNT_IMPL();
    /* VOTYPE_IID_IVOOBJ only. */
    int getifc(unsigned iid, void **out) override;
    ~VoSoap();

    /* Arguments: `count` typed arguments (texts, VoStr objects, 32-bit
     * numbers written in decimal, maps, lists; another type is BRERR_INVAL and nothing
     * is sent), or when count is 0 the NULL-terminated (name, value) text
     * pairs (may be NULL). Operation names are letters, digits, '_', '-' and
     * '.', at most VOSOAP_OPNAME_MAX of them (else BRERR_INVAL). */
    int call(const char *operation, VoMap *result, int count, const VoRPCArgument *args,
             const char *const *pairs);
    /* call in two halves, so that the caller can do other work while the
     * service answers: send puts the whole request on the wire and keeps
     * its connection (0, or the failure as call answers it, and then
     * nothing waits); receive waits for the reply into the map given to
     * send and answers as call does (BRERR_BADSTATE when nothing was
     * sent). The map must stay until receive. A reply never received -
     * another call first, or the client's end - is dropped with its
     * connection, which is closed. */
    int send(const char *operation, VoMap *result, int count, const VoRPCArgument *args,
             const char *const *pairs);
    int receive();
    bool sent() const { return sent_; }
    /* Opt-in, for callers that can tell a call that was carried out twice
     * (off by default): a request that went over a kept connection of the
     * pool (one that served a request before) and got no byte of answer -
     * its send failed, or the connection ended or was reset before the
     * reply began, as when the server closed it while idle just as it was
     * taken - is sent once more over a new connection. The service may
     * have carried the first out: the caller must accept the answer of a
     * second try for its own (a record made by the first, say). With it,
     * the arguments given to send must stay valid until receive. */
    void setResendUnanswered(bool on) { resend_ = on; }
    /* Whether the last call was sent a second time so. */
    bool resent() const { return resent_; }
    /* The reply body is copied to `out`: the status, or a negative code
     * (also when the copy failed). */
    int callStream(IVoStream *out, const char *operation, int count, const VoRPCArgument *args,
                   const char *const *pairs);

    int setAuthorization(const char *text);
    void setSoapTypes(const VoSoapType *table) { kinds_ = table; }
    void setDataFilter(const VoCommandParserDataFilter *filter) { filter_ = filter; }
    void setTimeouts(int connectMs, int writeMs, int readMs);
    /* Asks the socket layer to shut the current connection's socket down:
     * its answer, or BRERR_NOENT without a connection. */
    int abort();
    IVoURL *url() { return url_.get(); }

private:
    int connect();
    /* The request of send, built and put on the wire over conn_. */
    int sendRequest();
    /* Whether a failure `r` of a request over conn_ may go once more. */
    bool mayResend(int r) const;
    /* Closes conn_ and takes a new connection with its settings. */
    int reconnect();
    void setConnection(BRHTTPConnection *conn);
    void giveBack();
    void reset();
    int begin(const char *operation);
    int newPost(const char *path, const char *tag);
    int buildSoapRequest(int count, const VoRPCArgument *args, const char *const *pairs);
    int buildPktRequest(int count, const VoRPCArgument *args, const char *const *pairs);
    int readSoapReply(int status);
    int pktRead(int status, VoMap *result);
    void logBody();

    VoCommandParserCore parser_;
    VoRef<IVoHTTPConnPool> pool_;
    BRHTTPConnection *conn_ = nullptr;
    VoRef<IVoURL> url_;
    unsigned connFlags_ = 0;
    int ctimeout_ = 30000, wtimeout_ = -1, rtimeout_ = 30000;
    char *auth_ = nullptr;
    unsigned actionFlags_ = 0;
    brem_t *em_ = nullptr; /* as given; every call here blocks its caller */
    BRHTTPRequest *req_ = nullptr;
    char opName_[VOSOAP_OPNAME_MAX + 1] = {0};
    char window_[VOSOAP_WINDOW];
    int fill_ = 0;
    VoRef<VoMap> result_;
    const VoSoapType *kinds_ = nullptr;
    const VoCommandParserDataFilter *filter_ = nullptr;
    brmutex_s *connLock_ = nullptr; /* guards conn_ against abort() */
    bool inReset_ = false;
    bool sent_ = false; /* a request is out and its reply not yet read */
    bool pkt_ = false;  /* the request went out as a binary message */
    bool resend_ = false;  /* setResendUnanswered */
    bool reused_ = false;  /* conn_ served a request before this one */
    bool resent_ = false;  /* the last call went a second time */
    /* The arguments of the call sent, for its second try. */
    int argCount_ = 0;
    const VoRPCArgument *args_ = nullptr;
    const char *const *pairs_ = nullptr;
};

#endif
