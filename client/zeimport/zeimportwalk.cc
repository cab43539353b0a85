/* The import task's service walk; see zeimportwalk.h. */
#include "client/zeimport/zeimportwalk.h"

#include "vfs/voroot.h"

int ZeClientImportTask::walkService(int pass, IVoQBURI *uri)
{
    (void)pass;
    (void)uri;
    VoRef<IVoObj> root;
    int rc = voroot__get(root.out());
    if (rc < 0)
        return BRERR_NOENT;
    return BRERR_NOTIMPL;
}
