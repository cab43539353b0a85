/* The task queue's makers (ZeClientTaskFactory) for a test's own task
 * class: T derives from ZeClientTask and is made by vo__make with (id,
 * type, cls, flags, source, dest, queue); import and export tasks get no
 * queue. And the texts of the URIs a task's error list names. */
#ifndef TESTS_ZEIMPORT_TESTTASKS_H
#define TESTS_ZEIMPORT_TESTTASKS_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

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

/* The text of each URI in the task's error list, in order. */
inline std::vector<std::string> errorURITexts(ZeClientTask *t)
{
    std::vector<std::string> out;
    VoRef<IVoIter> it;
    EXPECT_EQ(t->getErrors(it.out()), 0);
    int type = -1;
    void *v = nullptr;
    while (it && it->next(&type, &v) == 0) {
        VoRef<IZeClientTaskError> e(static_cast<IZeClientTaskError *>(v));
        char *text = zeclienttask__uriText(VoRef<IVoURI>(e->getURI()).get());
        out.push_back(text ? text : "");
        free(text);
        type = -1;
    }
    return out;
}

#endif
