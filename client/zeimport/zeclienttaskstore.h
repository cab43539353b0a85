/* Persistence of task sources and auto-import tasks as JSON texts in the
 * settings: the documents "usersources" ({"userSources":[...]}) and
 * "autoimports" ({"autoImports":[...]}), their writer and their reader.
 *
 * Texts are written with JSON escapes (quote, backslash and every byte
 * below 0x20; other bytes as they are), so any name or URL text reads back
 * byte for byte through core/vojson. A document is at most
 * ZECLIENTTASKSTORE_DOC_MAX - 1 characters and a source object at most
 * ZECLIENTTASKSTORE_SOURCE_MAX - 1: an entry that does not fit is left out
 * (and logged), so a stored document is always whole, valid JSON.
 *
 * No locks of its own; callers pass snapshots they hold references on.
 *
 * Prefixes: zeclienttask__, ZeClientTaskReference__. */
#ifndef CLIENT_ZEIMPORT_ZECLIENTTASKSTORE_H
#define CLIENT_ZEIMPORT_ZECLIENTTASKSTORE_H

#include <string>
#include <vector>

#include "client/zeimport/zeclienttask.h"
#include "core/vomap.h"
#include "core/voproperties.h"

#define ZECLIENTTASKSTORE_DOC_MAX 8192
#define ZECLIENTTASKSTORE_SOURCE_MAX 4096
#define ZECLIENTTASKSTORE_USERSOURCES "usersources"
#define ZECLIENTTASKSTORE_AUTOIMPORTS "autoimports"

/* Appends `text` as a quoted JSON string. */
void zeclienttask__appendJSONString(std::string &out, const char *text);
/* The source's object ({"taskRefID":...,"taskRefURIs":[...]}) into buf:
 * its length, or BRERR_NOSPACE when it does not fit `size` with its
 * terminator (buf then holds the empty text). */
int zeclienttask__referenceToJSON(IZeClientTaskReference *ref, char *buf, int size);
/* A new source (persist flag 1) from one parsed source object: ID (absent:
 * empty), class and name when present, and each URI text as a product URI,
 * else as a URL; texts that are neither are skipped. 0, BRERR_INVAL for a map
 * without an object, BRERR_NOMEM. */
int ZeClientTaskReference__newFromJSON(ZeClientTaskReference **out, IVoObj *map);

/* Builds the "usersources" document of the persistent sources among
 * `sources`. Never longer than ZECLIENTTASKSTORE_DOC_MAX - 1. */
std::string zeclienttaskstore__userSourcesText(
    const std::vector<VoRef<IZeClientTaskReference>> &sources);
/* Builds the "autoimports" document: the tasks' entries (tasks without a
 * source or a destination are left out), then the `kept` entries (texts of
 * stored entries no task could be made from) as they are. */
std::string zeclienttaskstore__autoImportsText(const std::vector<VoRef<IZeClientTask>> &tasks,
                                               const std::vector<std::string> &kept = {});
/* The JSON text of one parsed value (a map, a list or a text, as the
 * reader makes them) appended to `out`: 0, or BRERR_INVAL (out unchanged)
 * for a value of another kind or nested deeper than the reader allows. */
int zeclienttaskstore__valueText(IVoObj *value, std::string &out);

/* `doc` ("autoimports" or "usersources") with each "taskState" as a restore
 * gives it back (running, preparing and finished as pending, canceling as
 * canceled): two documents with the same form restore the same tasks. For
 * telling whether this process changed a document it read. */
std::string zeclienttaskstore__restoreForm(const std::string &doc);

/* Stores `text` under `key` in props (NULL: the process-wide object; none
 * installed: nothing). The store's result. */
int zeclienttaskstore__write(VoProperties *props, const char *key, const std::string &text);
/* Reads `key` (up to ZECLIENTTASKSTORE_DOC_MAX - 1 bytes) and parses it: 0
 * and the list named `listName` (new reference) when present, else BRERR_NOENT or
 * the parser's code. */
int zeclienttaskstore__readList(VoProperties *props, const char *key, const char *listName,
                                IVoIter **out);

/* One "autoimports" entry as read. */
struct ZeClientAutoImportEntry {
    std::string id;
    int cls = 0;
    int flags = 0;
    int state = 0;
    VoRef<IVoObj> srcRef; /* the "taskSrcRef" map */
    VoRef<IVoURI> dest;
};
/* 0 and the entry; BRERR_INVAL when the element must be skipped (not a map, no
 * "taskID", "taskClass" or "taskSrcRef", no destination). */
int zeclienttaskstore__parseAutoImport(IVoObj *element, ZeClientAutoImportEntry *out);

#endif
