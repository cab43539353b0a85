/* The application's side of the script bridge: runs a page's bridge
 * request (win2/bridgewire.h) against the window's host and writes the
 * JSON reply (log tag "UIBRG").
 *
 * A page's document opens with "open" and gets its number and its script
 * globals. Objects reach the page in two ways: arrays and plain objects the
 * application built (ScriptEntity) are sent whole as JSON; any other object
 * becomes a handle of that document (the same object keeps one handle), a
 * number the page's proxy names in later calls. Handle 0 is the window's
 * external object. A handle counts the replies that named it; the page
 * gives those counts back ("release") as its proxies are collected, and
 * the handle goes when every reply that named it was given back, so a page
 * that refreshes for hours holds only the objects it still uses (most
 * calls answer a new object each time). A released number is never given
 * again in its document. A document's handles are all released when it
 * closes (the page's "close" on unload) or when a newer document of the
 * window has loaded; a handle of a released document answers E_HANDLE.
 *
 * A method may answer later (a folder dialog waits for the user): its call
 * then gets the reply when the method gives it, made against the document
 * as it is then (a handle for a document released meanwhile is E_HANDLE).
 *
 * Replies: {"ok":true,...} with "doc" and "globals" (open), "ids" (names)
 * or "value" (invoke and get; absent for the empty value), or
 * {"ok":false,"code":C} with the HRESULT. A get's reply also has "id", the
 * name's number, once the name resolved (beside a failed read's code too:
 * a method is then called by that number): a page reads a member of a new
 * object in one request instead of two.
 *
 * A handle of an object with a snapshot (IScriptDispatch::snapshot: plain
 * properties a read of which changes nothing, a record's texts) is sent as
 * {"$h":H,"$p":{"name":value,...}} with them as they are when the reply is
 * made. The page answers its reads of those names from them until it next
 * sends a request other than a read of such an object (reads of it change
 * nothing), or its script ends: reads that could all have happened when
 * the reply was made. A page that lists records reads a record's texts
 * without a request each.
 *
 * Argument and result values are never logged: the pages pass the session
 * token and passwords through here.
 *
 * Threads: main thread only. */
#ifndef WIN2_UIBRIDGE_H
#define WIN2_UIBRIDGE_H

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win2/bridgewire.h"
#include "win2/scriptvalue.h"

#define UIBRIDGE_DOCUMENTS_MAX 8       /* open documents per window; the oldest go first */
#define UIBRIDGE_HANDLES_MAX 4096      /* object handles per document */
#define UIBRIDGE_REPLY_MAX (16 << 20)  /* bytes of one reply; more is E_OUTOFMEMORY */
/* A reply longer than this sends further handles without their snapshots
 * (the page then reads those objects' properties one request each). */
#define UIBRIDGE_SNAPSHOTS_MAX (1 << 20)

class BrowserHost;

/* The documents of one window and the handles each holds. */
class UIBridgeDocuments {
public:
    /* A new document (numbers count up from 1); past UIBRIDGE_DOCUMENTS_MAX
     * the oldest is released. */
    int64_t open();
    /* Releases the document and its handles: 0, or BRERR_NOENT. */
    int close(int64_t doc);
    /* Releases every document but the newest. */
    void keepNewestOnly();
    /* Releases everything. */
    void clear() { docs_.clear(); }
    bool isOpen(int64_t doc) const { return find(doc) != nullptr; }
    int count() const { return (int)docs_.size(); }
    /* Handles of a document, 0 for one that is not open. */
    int handleCount(int64_t doc) const;

    /* The handle of `object` in `doc` for a reply that names it (made when
     * new, referencing the object; counted once more either way): S_OK,
     * E_HANDLE for a document that is not open, E_OUTOFMEMORY past
     * UIBRIDGE_HANDLES_MAX live handles. */
    HRESULT handleFor(int64_t doc, IScriptDispatch *object, int32_t *handle);
    /* Gives back `count` of the replies that named `handle`; at none left
     * the handle and its reference go: S_OK, E_HANDLE for a document that
     * is not open, E_INVALIDARG for a handle the document does not hold
     * or a count above its own (nothing changes then). */
    HRESULT release(int64_t doc, int32_t handle, int64_t count);
    /* The object of handle >= 1 (the document's reference), NULL when the
     * document or the handle is unknown. */
    IScriptDispatch *lookup(int64_t doc, int32_t handle) const;

private:
    struct Held {
        VoRef<IScriptDispatch> object;
        int64_t named; /* replies that named it, less those given back */
    };
    struct Doc {
        int64_t id;
        std::unordered_map<int32_t, Held> handles;
        std::unordered_map<const IScriptDispatch *, int32_t> byObject;
        int32_t next = 1; /* never reused: a stale number cannot reach another object */
    };
    const Doc *find(int64_t doc) const;
    Doc *find(int64_t doc) { return const_cast<Doc *>(static_cast<const UIBridgeDocuments *>(this)->find(doc)); }

    std::vector<Doc> docs_;
    int64_t next_ = 1;
};

/* How uibridge__execute answered. */
enum {
    UIBRIDGE_NOW = 0,   /* the reply is written */
    UIBRIDGE_LATER = 1, /* the method answers later, through the later function */
};
typedef std::function<void(std::string &&reply)> uibridge_later_fn;

/* Runs `request` for the window of `host` and writes the reply (always a
 * JSON object; failures are replies too): UIBRIDGE_NOW. With `later`, an
 * invoked method may answer after this has returned (ScriptLater,
 * win2/scriptvalue.h: the call of a folder dialog): then `reply` is left
 * alone, UIBRIDGE_LATER is answered, and `later` gets the reply exactly
 * once, on the main thread, when the method answers or drops the call
 * (which may be before this returns). */
int uibridge__execute(BrowserHost *host, const BridgeRequest &request, std::string *reply,
                      const uibridge_later_fn &later = nullptr);

#endif
