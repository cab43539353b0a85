/* The service walk (zeimport__rpcftw); see zeimport.h. Log tag "RPCFTW",
 * listing lines under "FTW".
 *
 * The walk recurses once per folder level and never deeper than
 * ZEIMPORT_RPCFTW_MAX_DEPTH, so a deep or cyclic tree sent by the service
 * cannot exhaust the stack; a folder carrying the ID of a folder it lies in
 * is not entered either, so a cycle ends at once instead of after 63
 * levels of every branch. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/zeimport/zeimport.h"
#include "client/zeimport/zesvccache.h"
#include "core/brlog.h"
#include "core/brstr.h"
#include "net/voqburi.h"
#include "net/vorpcgeneric.h"

#define TAG "RPCFTW"
#define LTAG "FTW"

namespace {

const VoSoapType kListKinds[] = {{"files", VOSOAPTYPE_LIST}, {nullptr, 0}};

using MapList = std::vector<VoRef<IVoMap>>;

struct Walk {
    const char *valtoken;
    const char *device;
    const char *service;
    ZeRpcFtwCallback cb;
    void *user;
    int maxDepth;
    ZeRpcFtwWalker w;
    char path[ZEIMPORT_RPCFTW_PATH_MAX];
    std::string ancestors[ZEIMPORT_RPCFTW_MAX_DEPTH + 1]; /* IDs of the folders being listed */
    int firstError = 0;
    bool stopped = false;

    void note(int rc)
    {
        if (rc < 0 && !firstError)
            firstError = rc;
    }
};

const char *orEmpty(const char *s) { return s ? s : ""; }

const char *entryName(IVoMap *rec)
{
    const char *n = rec->getString("name");
    return n ? n : rec->getString("filename");
}

/* A call object on the API URL of the walk's device and service (the
 * service cache's, else the default). */
int newCall(Walk &k, VoRPCGeneric **out)
{
    VoRef<IVoURL> url(zesvccache__getApiURL(k.device, k.service));
    if (!url) {
        int rc = VoURL__new(url.out(), ZESVCCACHE_DEFAULT_APIURL);
        if (rc < 0)
            return rc;
    }
    return VoRPCGeneric__new(url.get(), out);
}

/* Logs a failed call; its local code or minus the fault code. */
int callFailure(VoRPCGeneric *g, int rc)
{
    if (rc == BRERR_FAULT) {
        int code = g->getErrorCode();
        brlog(TAG, BRLOG_ERROR, "   RPC Error Code: %d '%s'\n", code, VoRPC__errorString(code));
        return code > 0 ? -code : BRERR_FAULT;
    }
    brlog(TAG, BRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc, VoRPC__errorString(rc));
    return rc;
}

/* Appends "/" (below the first level) and the name at `base`: the name's
 * offset, or BRERR_NAMETOOLONG (the path is left as it was). */
int appendName(Walk &k, int base, const char *name)
{
    int n = snprintf(k.path + base, sizeof k.path - base, "%s%s", base ? "/" : "", name);
    if (n < 0 || n >= (int)sizeof k.path - base) {
        k.path[base] = 0;
        brlog(TAG, BRLOG_WARNING, "Path too long below '%s'\n", k.path);
        return BRERR_NAMETOOLONG;
    }
    return base + (base ? 1 : 0);
}

int call(Walk &k, IVoMap *rec, IVoURI *uri, int kind, int depth, int pre, int nameOffset)
{
    k.w.depth = depth;
    k.w.pre = pre;
    int answer = k.cb(nameOffset, rec, uri, kind, &k.w, k.user);
    if (answer == ZEIMPORT_RPCFTW_STOP)
        k.stopped = true;
    return answer;
}

void visit(Walk &k, IVoMap *rec, int depth, int nameOffset);

/* Lists the children of folder `fileID` at `depth` page by page. */
void listFolder(Walk &k, const char *fileID, int depth)
{
    int base = (int)strlen(k.path);
    for (int page = 0; !k.stopped; page++) {
        VoRef<VoRPCGeneric> g;
        int rc = newCall(k, g.out());
        if (rc < 0) {
            k.note(rc);
            return;
        }
        g->setSoapTypes(kListKinds);
        char pageText[16], maxText[16];
        snprintf(pageText, sizeof pageText, "%d", page);
        snprintf(maxText, sizeof maxText, "%d", ZEIMPORT_RPCFTW_PAGE);
        brlog(LTAG, BRLOG_VERBOSE3, "[%3d] listFiles(%s:%s:%s page:%d)\n", depth, k.device,
              k.service, fileID, page);
        rc = VoRPCGeneric__call(g.get(), "listFiles", "valtoken", orEmpty(k.valtoken), "deviceid",
                                k.device, "serviceid", k.service, "parentid", fileID, "maxcount",
                                maxText, "pageoffset", pageText,
                                (const char *)nullptr);
        if (rc != 0) {
            brlog(TAG, BRLOG_ERROR, "Failed to list files via RPC: '%s'\n", fileID);
            k.note(callFailure(g.get(), rc));
            return;
        }
        /* "count" is what is left after this page ("0" on the last one). A
         * reply without it, or one that claims more but holds nothing, ends
         * the listing at the first empty page. */
        const char *countText = g->getArgmentByName("count");
        long long left = countText ? brstrtoll(countText, nullptr, 10) : -1;
        MapList files;
        g->getArgmentMaps("files", "file", &files);
        g.reset();
        for (auto &f : files) {
            if (k.stopped)
                return;
            const char *name = orEmpty(entryName(f.get()));
            int at = appendName(k, base, name);
            if (at < 0) {
                k.note(at);
                continue;
            }
            visit(k, f.get(), depth + 1, at);
            k.path[base] = 0;
        }
        if (files.empty() || (countText && left <= 0))
            return;
    }
}

/* One entry at `depth` whose name is already in the path at `nameOffset`. */
void visit(Walk &k, IVoMap *rec, int depth, int nameOffset)
{
    const char *type = rec->getString("type");
    const char *fileID = orEmpty(rec->getString("fileid"));
    const char *name = k.path + nameOffset;
    if (!type) {
        brlog(TAG, BRLOG_ERROR, "Missing file type: '%s'\n", name);
        return;
    }
    VoRef<IVoQBURI> uri;
    int rc = VoQBURI__new3(uri.out(), k.device, k.service, fileID);
    if (rc < 0) {
        k.note(rc);
        return;
    }
    if (!strcmp(type, "0")) {
        if (depth > 0)
            brlog(LTAG, BRLOG_VERBOSE3, "  -- FILE: [%s] '%s' %s\n", type, name,
                  orEmpty(rec->getString("size")));
        call(k, rec, uri.get(), ZEIMPORT_RPCFTW_FILE, depth, 0, nameOffset);
        return;
    }
    if (depth > 0) {
        if (!strcmp(type, "1"))
            brlog(LTAG, BRLOG_VERBOSE3, "  --  DIR: [%s] '%s'\n", type, name);
        else
            brlog(LTAG, BRLOG_INFO, "  --  UNKNOWN COLLECTION: [%s] '%s'\n", type, name);
    }
    bool cycle = false;
    for (int d = 0; d < depth && !cycle; d++)
        cycle = k.ancestors[d] == fileID;
    if (depth >= ZEIMPORT_RPCFTW_MAX_DEPTH || cycle) {
        brlog(TAG, BRLOG_ERROR, "%2d +++ %s - NOT ENTERED (%s)!\n", depth,
              cycle ? "FOLDER LIES IN ITSELF" : "DEPTH LIMIT REACHED", k.path);
        k.w.refused++;
        k.note(BRERR_RANGE);
        return;
    }
    if (k.w.flags & ZEIMPORT_RPCFTW_PRE) {
        int answer = call(k, rec, uri.get(), ZEIMPORT_RPCFTW_FOLDER, depth, 1, nameOffset);
        if (answer == ZEIMPORT_RPCFTW_STOP || answer == ZEIMPORT_RPCFTW_SKIP)
            return;
    }
    if (depth >= k.maxDepth) {
        brlog(TAG, BRLOG_VERBOSE, "%2d +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING (%s)!\n",
              depth, k.path);
    } else {
        k.ancestors[depth] = fileID;
        listFolder(k, fileID, depth);
        k.ancestors[depth].clear();
    }
    if (!k.stopped)
        call(k, rec, uri.get(), ZEIMPORT_RPCFTW_FOLDER, depth, 0, nameOffset);
}

} // namespace

int zeimport__rpcftw(const char *valtoken, IVoObj *uri, ZeRpcFtwCallback cb, int maxDepth,
                     unsigned flags, void *user)
{
    VoRef<IVoQBURI> qb;
    if (!uri || !cb || qb.query(uri, VOTYPE_IID_IVOQBURI) != 0 || !qb->getDeviceid() ||
        !qb->getServiceid())
        return BRERR_INVAL;
    Walk *k = new (std::nothrow) Walk();
    if (!k)
        return BRERR_NOMEM;
    std::unique_ptr<Walk> hold(k);
    k->valtoken = valtoken;
    k->device = qb->getDeviceid();
    k->service = qb->getServiceid();
    k->cb = cb;
    k->user = user;
    k->maxDepth = (maxDepth < 0 || maxDepth > ZEIMPORT_RPCFTW_MAX_DEPTH) ? ZEIMPORT_RPCFTW_MAX_DEPTH
                                                                         : maxDepth;
    k->w.flags = flags;
    k->w.path = k->path;
    const char *fileID = qb->getFileid() && *qb->getFileid() ? qb->getFileid() : "0";

    VoRef<VoRPCGeneric> g;
    int rc = newCall(*k, g.out());
    if (rc < 0)
        return rc;
    rc = VoRPCGeneric__call(g.get(), "getFile", "valtoken", orEmpty(valtoken), "deviceid",
                            k->device, "serviceid", k->service, "fileid", fileID,
                            (const char *)nullptr);
    if (rc != 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to get file via RPC: '%s'\n", fileID);
        return callFailure(g.get(), rc);
    }
    VoRef<IVoMap> rec(g->getArgmentMap("file"));
    if (!rec) {
        brlog(TAG, BRLOG_ERROR, "Missing file type: '%s'\n", fileID);
        return BRERR_NOENT;
    }
    /* A service root is named after its service. */
    const char *name = orEmpty(entryName(rec.get()));
    VoRef<IVoStr> svcName;
    if (!strcmp(fileID, "0") && (!*name || !strcmp(name, "."))) {
        svcName.reset(zesvccache__getName(k->device, k->service));
        if (svcName && svcName->text())
            name = svcName->text();
    }
    int at = appendName(*k, 0, name);
    if (at < 0)
        return at;
    visit(*k, rec.get(), 0, at);
    return k->firstError;
}
