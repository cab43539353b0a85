/* The task queue's makers (ZeClientTaskFactory) for a test's own task
 * class: T derives from ZeClientTask and is made by vo__make with (id,
 * type, cls, flags, source, dest, queue); import and export tasks get no
 * queue. */
#ifndef TESTS_ZEIMPORT_TESTTASKS_H
#define TESTS_ZEIMPORT_TESTTASKS_H

#include "client/zeimport/zeclienttaskqueue.h"
#include "core/voobj.h"

template <class T> struct TestTaskMakers {
    static int newTask(ZeClientTask **out, const char *id, int type, int cls, int flags,
                       IZeClientTaskReference *src, IVoURI *dest, ZeClientTaskQueue *q)
    {
        T *t = nullptr;
        int rc = vo__make(&t, id, type, cls, flags, src, dest, q);
        *out = t;
        return rc;
    }
    static int newImport(ZeClientTask **out, const char *id, int cls, int flags,
                         IZeClientTaskReference *src, IVoURI *dest)
    {
        return newTask(out, id, ZECLIENTTASK_TYPE_IMPORT, cls, flags, src, dest, nullptr);
    }
    static int newExport(ZeClientTask **out, const char *id, IZeClientTaskReference *src, IVoURI *dest)
    {
        return newTask(out, id, ZECLIENTTASK_TYPE_EXPORT, 0, 0, src, dest, nullptr);
    }
    static int newAuto(ZeClientTask **out, const char *id, int cls, int flags,
                       IZeClientTaskReference *src, IVoURI *dest, ZeClientTaskQueue *q)
    {
        return newTask(out, id, ZECLIENTTASK_TYPE_AUTOIMPORT, cls, flags, src, dest, q);
    }
    static ZeClientTaskFactory factory() { return {newImport, newExport, newAuto}; }
};

#endif
