/* What a failure of a backup run means; see zeimportfailure.h. */
#include "client/zeimport/zeimportfailure.h"

#include "client/zeimport/zeclienttask.h"
#include "client/zeimport/zeimporttask.h"
#include "core/voobj.h"
#include "net/vorpcgeneric.h"

namespace {

ZeImportVerdict fileError(int cause, int mask)
{
    return ZeImportVerdict{ZEIMPORTFAILURE_FILE_ERROR, cause, mask, ZECLIENTTASK_STOP_NONE, false};
}

ZeImportVerdict stop(int cause, int mask, int reason)
{
    return ZeImportVerdict{ZEIMPORTFAILURE_STOP, cause, mask, reason, false};
}

bool localStage(int stage)
{
    return stage == ZEIMPORTFAILURE_WALK || stage == ZEIMPORTFAILURE_LOCAL_READ;
}

/* The service's per-file faults: another file may well go. */
bool perFileFault(int code)
{
    switch (code) {
    case -VOSVC_ERR_DELETE_FAILED:
    case -VOSVC_ERR_NAMED_FILE_MISSING:
    case -VOSVC_ERR_FILE_EXISTS:
    case -VOSVC_ERR_NO_SUCH_FILE:
    case -VOSVC_ERR_TEMPORARY:
    case -VOSVC_ERR_TIMEOUT:
    case -VOSVC_ERR_OUT_OF_RANGE:
    case -VOSVC_ERR_INVALID_ARGUMENT:
    case -VOSVC_ERR_SERVER:
    case -VOSVC_ERR_CLIENT:
        return true;
    default:
        return false;
    }
}

/* The export's masks: the first four of the import's, the rest its
 * ZEEXPORTTASK_ERR_FILE (0x01). */
int exportMask(int mask)
{
    const int kept = ZEIMPORTTASK_ERR_FILE | ZEIMPORTTASK_ERR_NOSPACE | ZEIMPORTTASK_ERR_NOCONN |
                     ZEIMPORTTASK_ERR_NOSERVICE;
    return (mask & kept) ? (mask & kept) : ZEIMPORTTASK_ERR_FILE;
}

/* The rules of the import's stages. */
ZeImportVerdict judgeTransfer(const ZeImportFailure &f)
{
    const int unreachable = ZEIMPORTTASK_ERR_NOCONN;
    /* A local file that kept changing while it was sent (the sends ran
     * out): that file's own, wherever it shows. */
    if (f.code == BRERR_CHANGED)
        return fileError(ZEIMPORTFAILURE_CAUSE_CHANGED, ZEIMPORTTASK_ERR_CHANGED);
    /* A local file's trouble stays that file's: the disk, not the link;
     * one removed or moved away since the walk saw it was not unreadable. */
    if (localStage(f.stage) && f.code == BRERR_NOENT)
        return fileError(ZEIMPORTFAILURE_CAUSE_GONE, ZEIMPORTTASK_ERR_FILE);
    if (localStage(f.stage))
        return fileError(ZEIMPORTFAILURE_CAUSE_UNREADABLE, ZEIMPORTTASK_ERR_UNREADABLE);
    switch (f.code) {
    case BRERR_NOCONN:
        return stop(ZEIMPORTFAILURE_CAUSE_UNREACHABLE, unreachable, ZECLIENTTASK_STOP_UNREACHABLE);
    case BRERR_TIMEDOUT:
        return stop(ZEIMPORTFAILURE_CAUSE_TIMEDOUT, unreachable, ZECLIENTTASK_STOP_UNREACHABLE);
    case BRERR_UNTRUSTED:
        /* Not reached either, but no network fault: the run says why. */
        return stop(ZEIMPORTFAILURE_CAUSE_UNTRUSTED, unreachable, ZECLIENTTASK_STOP_UNTRUSTED);
    case BRERR_CONNRESET:
    case BRERR_CONNABORTED:
    case BRERR_EOF:
        /* A request on a kept connection the service had ended met no
         * answer at all: a new connection is worth one try. */
        if (f.reused && f.tries <= 1)
            return ZeImportVerdict{ZEIMPORTFAILURE_TRY_AGAIN, ZEIMPORTFAILURE_CAUSE_CUT,
                                   ZEIMPORTTASK_ERR_FILE, ZECLIENTTASK_STOP_NONE, false};
        return stop(ZEIMPORTFAILURE_CAUSE_CUT, unreachable, ZECLIENTTASK_STOP_UNREACHABLE);
    case BRERR_IO:
        /* From a call or an answer: a reply that ends inside its head or
         * body, the service's link broke. While the content goes it may be
         * the file's own read as well: the run stops, without saying the
         * service is out of reach. */
        if (f.stage == ZEIMPORTFAILURE_BYTES)
            return stop(ZEIMPORTFAILURE_CAUSE_CUT, ZEIMPORTTASK_ERR_FILE, ZECLIENTTASK_STOP_NONE);
        return stop(ZEIMPORTFAILURE_CAUSE_CUT, unreachable, ZECLIENTTASK_STOP_UNREACHABLE);
    case BRERR_NOSPACE: {
        ZeImportVerdict v = fileError(ZEIMPORTFAILURE_CAUSE_NOSPACE, ZEIMPORTTASK_ERR_NOSPACE);
        v.countsNoSpace = true;
        return v;
    }
    case -VOSVC_ERR_NO_SPACE:
        return stop(ZEIMPORTFAILURE_CAUSE_NOSPACE, ZEIMPORTTASK_ERR_NOSPACE, ZECLIENTTASK_STOP_NONE);
    case -VOSVC_ERR_NO_SUCH_SERVICE:
        return stop(ZEIMPORTFAILURE_CAUSE_NOSERVICE, ZEIMPORTTASK_ERR_NOSERVICE,
                    ZECLIENTTASK_STOP_NONE);
    case -VOSVC_ERR_NO_SUCH_USER:
    case -VOSVC_ERR_NOT_AUTHORIZED:
        return stop(ZEIMPORTFAILURE_CAUSE_NOTAUTH, ZEIMPORTTASK_ERR_NOTAUTH, ZECLIENTTASK_STOP_NONE);
    case -VOSVC_ERR_INVALID_NAME:
    case -VOSVC_ERR_NAME_TOO_LONG:
        return fileError(ZEIMPORTFAILURE_CAUSE_NAME, ZEIMPORTTASK_ERR_NAME);
    case -VOSVC_ERR_TEMPORARY:
    case -VOSVC_ERR_TIMEOUT:
        if (f.stage == ZEIMPORTFAILURE_FOLDER && f.tries < ZEIMPORTFAILURE_FOLDER_TRIES)
            return ZeImportVerdict{ZEIMPORTFAILURE_TRY_AGAIN, ZEIMPORTFAILURE_CAUSE_TEMPORARY,
                                   ZEIMPORTTASK_ERR_FILE, ZECLIENTTASK_STOP_NONE, false};
        return fileError(ZEIMPORTFAILURE_CAUSE_TEMPORARY, ZEIMPORTTASK_ERR_FILE);
    default:
        break;
    }
    /* Local failures other than these (one file's trouble) all lie above
     * the service's fault codes; of those, the per-file faults go on and
     * the rest, which every later file would meet too, stop. */
    if (perFileFault(f.code) || f.code > -VOSVC_ERR_CLIENT)
        return fileError(ZEIMPORTFAILURE_CAUSE_FILE, ZEIMPORTTASK_ERR_FILE);
    return stop(ZEIMPORTFAILURE_CAUSE_REFUSED, ZEIMPORTTASK_ERR_FILE, ZECLIENTTASK_STOP_NONE);
}

} // namespace

ZeImportVerdict zeimportfailure__judge(const ZeImportFailure &f)
{
    if (f.stage != ZEIMPORTFAILURE_DOWNLOAD)
        return judgeTransfer(f);
    /* A full local disk, or too little room for this file: the next file
     * may fit, and no limit is kept. */
    if (f.code == BRERR_NOSPACE)
        return fileError(ZEIMPORTFAILURE_CAUSE_NOSPACE, ZEIMPORTTASK_ERR_NOSPACE);
    ZeImportVerdict v = judgeTransfer(f);
    v.mask = exportMask(v.mask);
    v.countsNoSpace = false;
    return v;
}

const char *zeimportfailure__causeName(int cause)
{
    switch (cause) {
    case ZEIMPORTFAILURE_CAUSE_FILE:
        return "refused";
    case ZEIMPORTFAILURE_CAUSE_UNREADABLE:
        return "unreadable";
    case ZEIMPORTFAILURE_CAUSE_CHANGED:
        return "changed";
    case ZEIMPORTFAILURE_CAUSE_NAME:
        return "name";
    case ZEIMPORTFAILURE_CAUSE_UNREACHABLE:
        return "unreachable";
    case ZEIMPORTFAILURE_CAUSE_CUT:
        return "cut";
    case ZEIMPORTFAILURE_CAUSE_TIMEDOUT:
        return "timedout";
    case ZEIMPORTFAILURE_CAUSE_NOSPACE:
        return "nospace";
    case ZEIMPORTFAILURE_CAUSE_NOSERVICE:
        return "noservice";
    case ZEIMPORTFAILURE_CAUSE_NOTAUTH:
        return "notauth";
    case ZEIMPORTFAILURE_CAUSE_REFUSED:
        return "refused-run";
    case ZEIMPORTFAILURE_CAUSE_TEMPORARY:
        return "temporary";
    case ZEIMPORTFAILURE_CAUSE_UNTRUSTED:
        return "untrusted";
    case ZEIMPORTFAILURE_CAUSE_GONE:
        return "gone";
    default:
        return "unknown";
    }
}

const char *zeimportfailure__stageName(int stage)
{
    switch (stage) {
    case ZEIMPORTFAILURE_WALK:
        return "walk";
    case ZEIMPORTFAILURE_LOCAL_READ:
        return "local read";
    case ZEIMPORTFAILURE_FOLDER:
        return "folder";
    case ZEIMPORTFAILURE_RECORD:
        return "record";
    case ZEIMPORTFAILURE_BYTES:
        return "bytes";
    case ZEIMPORTFAILURE_ANSWER:
        return "answer";
    case ZEIMPORTFAILURE_CLEANUP:
        return "clean-up";
    case ZEIMPORTFAILURE_DOWNLOAD:
        return "download";
    default:
        return "unknown";
    }
}
