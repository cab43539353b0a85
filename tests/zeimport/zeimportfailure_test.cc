/* The one decision over what each failure of a backup run means: where it
 * happened by what it is, to the file's error, the run's stop (with its
 * reason or none) or one more try. */
#include "client/zeimport/zeimportfailure.h"

#include <gtest/gtest.h>

#include "client/zeimport/zeclienttask.h"
#include "client/zeimport/zeimporttask.h"
#include "net/vorpcgeneric.h"

namespace {

enum { FILE_ERROR = ZEIMPORTFAILURE_FILE_ERROR, STOP = ZEIMPORTFAILURE_STOP,
       AGAIN = ZEIMPORTFAILURE_TRY_AGAIN };
const int NONE = ZECLIENTTASK_STOP_NONE;
const int UNREACHABLE = ZECLIENTTASK_STOP_UNREACHABLE;

TEST(ImportFailure, EachStageAndKindHasOneMeaning)
{
    struct Case {
        int stage, code, tries;
        bool reused;
        int outcome, cause, mask, reason;
    } cases[] = {
        /* The local side: that file's trouble, whatever the code. */
        {ZEIMPORTFAILURE_WALK, BRERR_NOENT, 1, false, FILE_ERROR, ZEIMPORTFAILURE_CAUSE_UNREADABLE,
         ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_LOCAL_READ, BRERR_IO, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_UNREADABLE, ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_LOCAL_READ, BRERR_NOTAUTH, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_UNREADABLE, ZEIMPORTTASK_ERR_FILE, NONE},
        /* A reply cut in its head or body: the link broke, wherever. */
        {ZEIMPORTFAILURE_FOLDER, BRERR_IO, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        {ZEIMPORTFAILURE_RECORD, BRERR_IO, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        {ZEIMPORTFAILURE_ANSWER, BRERR_IO, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        {ZEIMPORTFAILURE_CLEANUP, BRERR_IO, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        /* While the bytes go it may be the file's own read: the run stops
         * without calling the service out of reach. */
        {ZEIMPORTFAILURE_BYTES, BRERR_IO, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_FILE, NONE},
        /* Out of reach, timed out, ended. */
        {ZEIMPORTFAILURE_FOLDER, BRERR_NOCONN, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_UNREACHABLE,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        {ZEIMPORTFAILURE_ANSWER, BRERR_TIMEDOUT, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_TIMEDOUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        {ZEIMPORTFAILURE_BYTES, BRERR_CONNRESET, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        {ZEIMPORTFAILURE_RECORD, BRERR_CONNABORTED, 2, true, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        {ZEIMPORTFAILURE_RECORD, BRERR_EOF, 1, false, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        /* A kept connection the service had ended: one more try, once. */
        {ZEIMPORTFAILURE_RECORD, BRERR_EOF, 1, true, AGAIN, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_RECORD, BRERR_EOF, 2, true, STOP, ZEIMPORTFAILURE_CAUSE_CUT,
         ZEIMPORTTASK_ERR_NOCONN, UNREACHABLE},
        /* Refusals every later file would meet: the run stops, no reason. */
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_NO_SPACE, 1, false, STOP,
         ZEIMPORTFAILURE_CAUSE_NOSPACE, ZEIMPORTTASK_ERR_NOSPACE, NONE},
        {ZEIMPORTFAILURE_FOLDER, -VOSVC_ERR_NO_SUCH_SERVICE, 1, false, STOP,
         ZEIMPORTFAILURE_CAUSE_NOSERVICE, ZEIMPORTTASK_ERR_NOSERVICE, NONE},
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_NO_SUCH_USER, 1, false, STOP,
         ZEIMPORTFAILURE_CAUSE_NOTAUTH, ZEIMPORTTASK_ERR_NOTAUTH, NONE},
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_NOT_AUTHORIZED, 1, false, STOP,
         ZEIMPORTFAILURE_CAUSE_NOTAUTH, ZEIMPORTTASK_ERR_NOTAUTH, NONE},
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_PERMISSION_DENIED, 1, false, STOP,
         ZEIMPORTFAILURE_CAUSE_REFUSED, ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_CLIENT - 1, 1, false, STOP,
         ZEIMPORTFAILURE_CAUSE_REFUSED, ZEIMPORTTASK_ERR_FILE, NONE},
        /* One file's trouble with the service. */
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_INVALID_NAME, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_NAME, ZEIMPORTTASK_ERR_NAME, NONE},
        {ZEIMPORTFAILURE_FOLDER, -VOSVC_ERR_NAME_TOO_LONG, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_NAME, ZEIMPORTTASK_ERR_NAME, NONE},
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_FILE_EXISTS, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_FILE, ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_ANSWER, BRERR_FAULT, 1, false, FILE_ERROR, ZEIMPORTFAILURE_CAUSE_FILE,
         ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_CLIENT, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_FILE, ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_RECORD, BRERR_NAMETOOLONG, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_FILE, ZEIMPORTTASK_ERR_FILE, NONE},
        /* A local file that kept changing over all its sends: its own,
         * wherever it shows, and never a stop. */
        {ZEIMPORTFAILURE_BYTES, BRERR_CHANGED, 1, false, FILE_ERROR, ZEIMPORTFAILURE_CAUSE_CHANGED,
         ZEIMPORTTASK_ERR_CHANGED, NONE},
        {ZEIMPORTFAILURE_LOCAL_READ, BRERR_CHANGED, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_CHANGED, ZEIMPORTTASK_ERR_CHANGED, NONE},
        {ZEIMPORTFAILURE_RECORD, BRERR_CHANGED, 1, false, FILE_ERROR, ZEIMPORTFAILURE_CAUSE_CHANGED,
         ZEIMPORTTASK_ERR_CHANGED, NONE},
        /* Temporary faults: a folder is tried again, up to its tries. */
        {ZEIMPORTFAILURE_FOLDER, -VOSVC_ERR_TEMPORARY, 1, false, AGAIN,
         ZEIMPORTFAILURE_CAUSE_TEMPORARY, ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_FOLDER, -VOSVC_ERR_TIMEOUT, ZEIMPORTFAILURE_FOLDER_TRIES - 1, false, AGAIN,
         ZEIMPORTFAILURE_CAUSE_TEMPORARY, ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_FOLDER, -VOSVC_ERR_TEMPORARY, ZEIMPORTFAILURE_FOLDER_TRIES, false,
         FILE_ERROR, ZEIMPORTFAILURE_CAUSE_TEMPORARY, ZEIMPORTTASK_ERR_FILE, NONE},
        {ZEIMPORTFAILURE_RECORD, -VOSVC_ERR_TEMPORARY, 1, false, FILE_ERROR,
         ZEIMPORTFAILURE_CAUSE_TEMPORARY, ZEIMPORTTASK_ERR_FILE, NONE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(zeimportfailure__stageName(c.stage)) + " " +
                     std::to_string(c.code) + " try " + std::to_string(c.tries) +
                     (c.reused ? " reused" : ""));
        ZeImportVerdict v = zeimportfailure__judge(ZeImportFailure{c.stage, c.code, c.tries, c.reused});
        EXPECT_EQ(v.outcome, c.outcome);
        EXPECT_STREQ(zeimportfailure__causeName(v.cause), zeimportfailure__causeName(c.cause));
        EXPECT_EQ(v.mask, c.mask);
        EXPECT_EQ(v.stopReason, c.reason);
        EXPECT_FALSE(v.countsNoSpace);
    }
}

/* The transfer's own free-space check fails one file: counted by the
 * caller against its limit, not a stop by itself. */
TEST(ImportFailure, TooLittleRoomForOneFileIsCountedByTheCaller)
{
    for (int stage : {ZEIMPORTFAILURE_RECORD, ZEIMPORTFAILURE_BYTES}) {
        ZeImportVerdict v = zeimportfailure__judge(ZeImportFailure{stage, BRERR_NOSPACE, 1, false});
        EXPECT_EQ(v.outcome, ZEIMPORTFAILURE_FILE_ERROR);
        EXPECT_EQ(v.mask, ZEIMPORTTASK_ERR_NOSPACE);
        EXPECT_TRUE(v.countsNoSpace);
    }
}

} // namespace
