/* Inside the script bridge: one call's arguments and result, and the
 * methods each file of the bridge runs (shared by qbbrowserscript*.cc
 * only). */
#ifndef WIN2_QBBROWSERSCRIPT_CALL_H
#define WIN2_QBBROWSERSCRIPT_CALL_H

#include <string>

#include "win2/qbbrowserscript.h"

/* One call: the argument count was checked before a method runs. */
struct QBBrowserScriptCall {
    QBBrowserScript *script;
    const BrowserHostEntry *entry;
    ScriptParams *params;
    ScriptValue *result; /* NULL when the page wants none */

    /* Argument i, counted from the first the page passed. */
    const ScriptValue *arg(int i) const;
    /* Argument i as text (empty for undefined, decimal for numbers):
     * 0, or BRERR_INVAL for null, an object or a number without a text. */
    int text(int i, std::string *out) const;
    /* Argument i as an integer (0 for undefined, -1 for true, numbers and
     * numeric texts rounded to even): 0, BRERR_INVAL, or BRERR_RANGE past
     * 32 bits. */
    int integer(int i, int *out) const;
    void setNull() const
    {
        if (result)
            result->setNull();
    }
    void setInt(int v) const
    {
        if (result)
            result->setInt(v);
    }
};

/* A stored value of the bridge's settings: its length and the text, or
 * BRERR_NOENT when it is absent, empty or over QBBROWSERSCRIPT_VALUE_MAX
 * bytes (or there is no store). */
int qbbrowserscript__readSetting(QBBrowserScript *s, const char *name, std::string *out);

/* The task, source and dialog methods (qbbrowserscript_tasks.cc). */
HRESULT qbbrowserscript__addAutoImportFromSource(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__addAutoImportSourcePath(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__doAutoImportSourceDialog(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__doExportDialog(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__getAutoImportSources(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__getAutoImportTasks(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__getExportTasks(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__getTaskErrors(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__pauseTask(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__removeAutoImportSource(QBBrowserScriptCall &c);
HRESULT qbbrowserscript__removeTask(QBBrowserScriptCall &c);

#endif
