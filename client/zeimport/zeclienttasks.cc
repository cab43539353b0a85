/* The built-in task kinds; see zeclienttasks.h. */
#include "client/zeimport/zeclienttasks.h"

#include "client/zeimport/zeautoimporttask.h"
#include "client/zeimport/zeexporttask.h"
#include "client/zeimport/zeimporttask.h"

// Returns by value a factory with all three entries set to the import, export and auto-import
// constructors, so a queue using it answers no create operation with BRERR_NOTIMPL.
ZeClientTaskFactory zeclienttasks__factory(void)
{
    ZeClientTaskFactory f = {};
    f.newImport = ZeClientImportTask__new;
    f.newExport = ZeClientExportTask__new;
    f.newAutoImport = ZeClientAutoImportTask__new;
    return f;
}
