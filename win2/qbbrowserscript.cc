/* The bridge's dispatcher: the method table, argument conversion, and the
 * methods over settings, drives, the session and the application. The
 * task and dialog methods live in qbbrowserscript_tasks.cc, the script
 * values of records and lists in qbbrowserscript_wrap.cc. */
#include "win2/qbbrowserscript.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/zeimport/zesvccache.h"
#include "core/brlog.h"
#include "platform/shellopen.h"
#include "win2/orvellogin.h"
#include "win2/qbbrowserscript_call.h"
#include "win2/qbsession.h"

// Every log line in this file carries the bridge's tag, "SCRIPT".
#define TAG QBBROWSERSCRIPT_TAG

/* ---- arguments ---------------------------------------------------------------- */

const ScriptValue *QBBrowserScriptCall::arg(int i) const
{
    /* The page's engine stores the last argument first. */
    return &params->args[params->count - 1 - i];
}

int QBBrowserScriptCall::text(int i, std::string *out) const
{
    const ScriptValue *v = arg(i);
    char buf[64];
    switch (v->type()) {
    case VT_EMPTY: out->clear(); return 0;
    case VT_BSTR: *out = v->stringValue(); return 0;
    case VT_BOOL: *out = v->boolValue() ? "True" : "False"; return 0;
    case VT_INT:
        snprintf(buf, sizeof buf, "%d", (int)v->intValue());
        *out = buf;
        return 0;
    // NaN and infinities are refused rather than printed as "nan" or "inf".
    case VT_R8:
        if (!isfinite(v->doubleValue()))
            return BRERR_INVAL;
        snprintf(buf, sizeof buf, "%.15g", v->doubleValue());
        *out = buf;
        return 0;
    default: return BRERR_INVAL; /* null and objects have no text */
    }
}

/* A number as an integer the way the engine converts one: halves to even,
 * nothing outside the 32-bit range. */
static int roundInt(double d, int *out)
{
    // The range test runs on the rounded double before the cast, because casting an out-of-range
    // double to int is undefined. For example, 2147483647.4 rounds to 2147483647 and passes, while
    // 2147483647.6 rounds to 2147483648 and gives BRERR_RANGE.
    if (!isfinite(d))
        return BRERR_INVAL;
    double r = nearbyint(d); /* the default rounding mode: halves to even */
    if (r < -2147483648.0 || r > 2147483647.0)
        return BRERR_RANGE;
    *out = (int)r;
    return 0;
}

// Converts argument i to an int. Empty gives 0, true gives -1, and doubles and numeric strings are
// rounded halves-to-even, so "2.5" gives 2 and "3.5" gives 4.
int QBBrowserScriptCall::integer(int i, int *out) const
{
    const ScriptValue *v = arg(i);
    switch (v->type()) {
    case VT_EMPTY: *out = 0; return 0;
    case VT_BOOL: *out = v->boolValue() ? -1 : 0; return 0;
    case VT_INT: *out = v->intValue(); return 0;
    case VT_R8: return roundInt(v->doubleValue(), out);
    case VT_BSTR: {
        const std::string &s = v->stringValue();
        const char *p = s.c_str();
        // Leading spaces and tabs are skipped before parsing; trailing ones are skipped after
        // strtod below.
        while (*p == ' ' || *p == '\t')
            p++;
        // Refuses an all-blank string, one over 64 bytes, or one with an embedded NUL. With a NUL
        // inside, strlen of the rest is shorter than the bytes left in the string.
        if (!*p || s.size() > 64 || strlen(p) != s.size() - (size_t)(p - s.c_str()))
            return BRERR_INVAL;
        char *end = nullptr;
        double d = strtod(p, &end);
        while (end && (*end == ' ' || *end == '\t'))
            end++;
        // Any byte left after the number and its trailing blanks, such as "12abc", makes the whole
        // text invalid. So does a text where strtod read nothing.
        if (!end || *end || end == p)
            return BRERR_INVAL;
        return roundInt(d, out);
    }
    default: return BRERR_INVAL;
    }
}

/* ---- settings ------------------------------------------------------------------- */

int qbbrowserscript__readSetting(QBBrowserScript *s, const char *name, std::string *out)
{
    // settings() hands out a new reference; the VoRef releases it when the function returns.
    VoRef<VoProperties> props(s->settings());
    if (!props)
        return BRERR_NOENT;
    /* One byte more than a value may have, to tell a longer one. The
     * stores answer different units (bytes, or UTF-16 units with the
     * terminator): the text itself is measured. */
    char buf[QBBROWSERSCRIPT_VALUE_MAX + 2] = "";
    int rc = props->getString(name, buf, sizeof buf);
    // A failed getString counts as empty. strnlen stops one byte short of the buffer, so a value
    // of 512 or more bytes measures 512 and is refused below rather than cut.
    size_t n = rc >= 0 ? strnlen(buf, sizeof buf - 1) : 0;
    int answer = BRERR_NOENT; /* absent, empty, or longer than a value may be */
    if (n > 0 && n <= QBBROWSERSCRIPT_VALUE_MAX) {
        out->assign(buf, n);
        answer = (int)n;
    }
    // The buffer may have held a session token or password, so it is wiped whatever the outcome.
    explicit_bzero(buf, sizeof buf);
    return answer;
}

/* "ui." + name, refusing names over QBBROWSERSCRIPT_NAME_MAX bytes (a cut
 * name would read and write another page value). */
static int pageSettingName(const std::string &name, std::string *out)
{
    // A NUL inside the name is refused because the key is later used as a C string and would be
    // cut short. For example, "theme" becomes "ui.theme".
    if (name.empty() || name.size() > QBBROWSERSCRIPT_NAME_MAX ||
        memchr(name.data(), 0, name.size()))
        return BRERR_INVAL;
    *out = QBBROWSERSCRIPT_PREFIX + name;
    return 0;
}

/* ---- the methods without tasks -------------------------------------------------- */

namespace {

using Call = QBBrowserScriptCall;

HRESULT getAvailableDriveLetters(Call &c)
{
    // The result is set to null first, so every early return below answers null.
    c.setNull();
    char letters[QBFSMGR_LETTERS_SIZE];
    if (!c.script->drives() || c.script->drives()->getAvailableDriveLetters(letters, sizeof letters) < 0)
        return S_OK;
    brlog(TAG, BRLOG_VERBOSE2, "Returning available drive letters string: '%s'\n", letters);
    if (c.result)
        c.result->setString(letters, strlen(letters));
    return S_OK;
}

HRESULT getDriveInfo(Call &c)
{
    VoRef<QBBrowserDriveInfoSnapshot> snap;
    // vo__make builds the snapshot from the drive manager; with no manager, the snapshot holds its
    // defaults (all off, letter "P"). On failure, the result keeps the empty value Invoke gave it.
    if (vo__make(snap.out(), c.script->drives()) < 0)
        return S_OK;
    /* Read at every refresh of the pages: the default level keeps to changes. */
    brlog(TAG, BRLOG_VERBOSE, "Returning Drive Info Snapshot %p\n", (void *)snap.get());
    if (c.result)
        c.result->setDispatch(snap.get());
    return S_OK;
}

HRESULT getOSVersion(Call &c)
{
    std::string name;
    // The null path makes the name come from the system's os-release files. When no name is found,
    // the result stays empty.
    if (qbbrowserscript__osName(nullptr, &name) >= 0 && c.result)
        c.result->setString(name);
    return S_OK;
}

// Serves getRemoteAccessInfo, which always answers null.
HRESULT returnNull(Call &c)
{
    c.setNull();
    return S_OK;
}

HRESULT getSWVersion(Call &c)
{
    if (c.result)
        c.result->setString(QBBROWSERSCRIPT_SW_VERSION);
    return S_OK;
}

HRESULT getServiceURL(Call &c)
{
    c.setNull();
    // An empty configured URL answers null rather than "".
    if (c.result && !c.script->serviceURL().empty())
        c.result->setString(c.script->serviceURL());
    return S_OK;
}

/* The secure service API address: every page call carries the session
 * token or a password, so the pages call this one only. */
HRESULT getSecureServiceURL(Call &c)
{
    c.setNull();
    if (c.result && !c.script->secureServiceURL().empty())
        c.result->setString(c.script->secureServiceURL());
    return S_OK;
}

// Reads the page value "ui." + name. An unconvertible or oversized name, or an absent, empty or
// over-long stored value, answers null.
HRESULT getUserProperty(Call &c)
{
    c.setNull();
    std::string name, key, value;
    if (c.text(0, &name) < 0 || pageSettingName(name, &key) < 0)
        return S_OK;
    if (qbbrowserscript__readSetting(c.script, key.c_str(), &value) < 0) {
        brlog(TAG, BRLOG_VERBOSE2, "Looked Up Property '%s' --> null\n", key.c_str());
        return S_OK;
    }
    brlog(TAG, BRLOG_VERBOSE2, "Looked Up Property '%s' --> '%s'\n", key.c_str(), value.c_str());
    if (c.result)
        c.result->setString(value);
    return S_OK;
}

HRESULT setUserProperty(Call &c)
{
    std::string name, key, value;
    if (c.text(0, &name) < 0 || c.text(1, &value) < 0)
        return S_OK;
    // A bad name or an over-long value is dropped with S_OK; only a refusal by the store itself
    // reaches the page as E_FAIL.
    if (pageSettingName(name, &key) < 0 || value.size() > QBBROWSERSCRIPT_VALUE_MAX) {
        brlog(TAG, BRLOG_WARNING, "setUserProperty: a name or value over its size is not stored\n");
        return S_OK;
    }
    VoRef<VoProperties> props(c.script->settings());
    // With no settings store, the write is treated as refused (BRERR_NOENT) and reported like any
    // other refusal.
    int rc = props ? props->setString(key.c_str(), value.c_str()) : BRERR_NOENT;
    if (rc < 0) {
        /* Nothing keeps the value to write it later: the page is told, so
         * that it does not show as saved what the store refused. */
        brlog(TAG, BRLOG_WARNING, "setUserProperty: '%s' not stored: %s\n", key.c_str(),
              brstrerror(rc));
        return E_FAIL;
    }
    return S_OK;
}

HRESULT getValtoken(Call &c)
{
    c.setNull();
    VoRef<VoProperties> props(c.script->settings());
    std::string token;
    /* None while a sign-out is not finished: that token is on its way out. */
    if (qbsession__token(props.get(), &token) > 0 && token.size() <= QBBROWSERSCRIPT_VALUE_MAX &&
        c.result)
        c.result->setString(token);
    // The local copy of the token is wiped once it has been handed to the result.
    explicit_bzero(&token[0], token.size());
    return S_OK;
}

/* 1 while a sign-out has not removed the stored token yet (the store is
 * held by another process; it is tried again), else 0: the sign-in page
 * says so. */
HRESULT getSignOutState(Call &c)
{
    if (c.result)
        c.result->setInt(qbsession__signOutPending());
    return S_OK;
}

HRESULT logMessage(Call &c)
{
    std::string message;
    if (c.text(0, &message) < 0)
        return S_OK;
    // The precision caps output at the string's byte count; printf also stops at an embedded NUL.
    brlog(TAG, BRLOG_INFO, "%-.*s\n", (int)message.size(), message.c_str());
    return S_OK;
}

HRESULT loginUser(Call &c)
{
    std::string token;
    if (c.text(0, &token) < 0)
        return S_OK;
    // An empty, over-long or NUL-containing token is refused before anything is stored. Its copy
    // is wiped on this path too.
    if (token.empty() || token.size() > QBBROWSERSCRIPT_VALUE_MAX ||
        memchr(token.data(), 0, token.size())) {
        brlog(TAG, BRLOG_WARNING, "loginUser: refused a session token of %zu bytes\n", token.size());
        explicit_bzero(&token[0], token.size());
        return S_OK;
    }
    VoRef<VoProperties> props(c.script->settings());
    // The stored-token write may fail; the sign-in still goes on to the service cache, the queue
    // and the drives, and the failure is only logged.
    int rc = qbsession__signIn(props.get(), token.c_str());
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "loginUser: the session token was not stored: %s\n",
              brstrerror(rc));
    zesvccache__setUser(token.c_str(), 0);
    if (c.script->queue())
        c.script->queue()->setUser(token.c_str());
    if (c.script->drives() && (rc = c.script->drives()->setValtoken(token.c_str())) < 0)
        brlog(TAG, BRLOG_WARNING, "loginUser: the drives did not start: %s\n", brstrerror(rc));
    // The token is wiped only after its last use by the cache, the queue and the drives; the page
    // switch below does not need it.
    explicit_bzero(&token[0], token.size());
    brlog(TAG, BRLOG_INFO, "loginUser: signed in\n");
    if (c.script->app())
        c.script->app()->showPage(QBBROWSER_PAGE_MAIN);
    return S_OK;
}

// Sign-out undoes loginUser in this order: dialogs closed, drives stopped, queue user cleared and
// service cache flushed. Only then is the stored token removed and the sign-in page shown.
HRESULT logoutUser(Call &c)
{
    /* A folder chosen now would be the next user's source. */
    if (c.script->dialogs())
        c.script->dialogs()->close("signed out");
    if (c.script->drives())
        c.script->drives()->setValtoken(nullptr); /* stops the drives */
    if (c.script->queue())
        c.script->queue()->setUser(nullptr);
    zesvccache__flush();
    VoRef<VoProperties> props(c.script->settings());
    /* The token is handed out no more; its removal, when the store
     * refuses it now, is tried again until done (win2/qbsession.h). */
    int rc = props ? qbsession__signOut(props.get()) : 0;
    if (rc < 0)
        brlog(TAG, BRLOG_ERROR, "logoutUser: the stored token is not removed yet: %s (%d)\n",
              brstrerror(rc), rc);
    brlog(TAG, BRLOG_INFO, "logoutUser: signed out\n");
    if (c.script->app())
        c.script->app()->showPage(QBBROWSER_PAGE_SIGNIN);
    return S_OK;
}

HRESULT openBrowserWindowAt(Call &c)
{
    std::string url;
    if (c.text(0, &url) < 0)
        return S_OK;
    /* brshell__openURL is the one check: http and https only. */
    int rc = brshell__openURL(url.c_str());
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "openBrowserWindowAt: not opened: %s\n", brstrerror(rc));
    return S_OK;
}

// Shared body of the three drive switches: setter is the manager method to call. Any non-zero
// integer is passed as 1, so a script true (-1) becomes 1.
HRESULT setDriveFlag(Call &c, int (QBFSManager::*setter)(int))
{
    int flag;
    if (c.integer(0, &flag) < 0 || !c.script->drives())
        return S_OK;
    int rc = (c.script->drives()->*setter)(flag != 0);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "%s: %s\n", c.entry->name.c_str(), brstrerror(rc));
    return S_OK;
}

HRESULT setDriveEnabled(Call &c) { return setDriveFlag(c, &QBFSManager::setDriveEnabled); }
HRESULT setDriveMulti(Call &c) { return setDriveFlag(c, &QBFSManager::setMultiDrive); }
HRESULT setDriveShowShared(Call &c) { return setDriveFlag(c, &QBFSManager::setShowSharedWithMe); }

HRESULT setFirstDriveLetter(Call &c)
{
    std::string letter;
    // Only the first byte of the text is used, so "Q:" sets 'Q'. Texts over
    // QBBROWSERSCRIPT_LETTER_MAX bytes and empty ones are ignored.
    if (c.text(0, &letter) < 0 || letter.empty() || letter.size() > QBBROWSERSCRIPT_LETTER_MAX ||
        !c.script->drives())
        return S_OK;
    int rc = c.script->drives()->setFirstDriveLetter((unsigned char)letter[0]);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "setFirstDriveLetter: %s\n", brstrerror(rc));
    return S_OK;
}

HRESULT showPreferences(Call &c)
{
    // Invoke has already checked that exactly one argument came, so arg(0) exists here.
    const ScriptValue *v = c.arg(0);
    if (!c.script->app())
        return S_OK;
    // Null opens the preferences window and "hide" closes it; any other value does nothing.
    if (v->type() == VT_NULL)
        c.script->app()->showPreferences(1);
    else if (v->type() == VT_BSTR && v->stringValue() == "hide")
        c.script->app()->showPreferences(0);
    return S_OK;
}

HRESULT uiIsReady(Call &c)
{
    c.setNull();
    if (c.script->app())
        c.script->app()->uiIsReady();
    return S_OK;
}

HRESULT startOrvel(Call &c)
{
    std::string user, password;
    // The login starts only when both texts convert exactly and a pool was given. Otherwise
    // nothing happens and the page still gets S_OK.
    if (c.text(0, &user) == 0 && c.text(1, &password) == 0 && c.script->pool()) {
        int rc = startOrvelLogin(c.script->pool(), user.c_str(), password.c_str());
        if (rc < 0)
            brlog(TAG, BRLOG_WARNING, "startOrvelLogin: not started: %s\n", brstrerror(rc));
    }
    // The password copy is wiped on every path, whether or not the login started.
    explicit_bzero(&password[0], password.size());
    return S_OK;
}

HRESULT getOrvelResponse(Call &c)
{
    c.setNull();
    // The response is null before any login and while one runs; the page polls this method until
    // it gets text.
    VoRef<IVoStr> text(getOrvelLoginResponse());
    if (text && text->text() && c.result)
        c.result->setString(text->text(), strlen(text->text()));
    return S_OK;
}

struct Method {
    const char *name;
    // Zero means the count is not checked; a method taking arguments must get exactly this many.
    int args; /* checked when above 0 */
    HRESULT (*run)(Call &c);
};

/* In DISPID order: entry i is DISPID i + 1 on a fresh table. */
const Method kMethods[QBBROWSERSCRIPT_METHODS] = {
    {"addAutoImportFromSource", 2, qbbrowserscript__addAutoImportFromSource},
    {"doAutoImportSourceDialog", 1, qbbrowserscript__doAutoImportSourceDialog},
    {"doExportDialog", 1, qbbrowserscript__doExportDialog},
    {"getAutoImportSources", 0, qbbrowserscript__getAutoImportSources},
    {"getAutoImportTasks", 0, qbbrowserscript__getAutoImportTasks},
    {"getAvailableDriveLetters", 0, getAvailableDriveLetters},
    {"getDriveInfo", 0, getDriveInfo},
    {"getExportTasks", 0, qbbrowserscript__getExportTasks},
    {"getOSVersion", 0, getOSVersion},
    {"getRemoteAccessInfo", 0, returnNull},
    {"getSWVersion", 0, getSWVersion},
    {"getServiceURL", 0, getServiceURL},
    {"getTaskErrors", 1, qbbrowserscript__getTaskErrors},
    {"getUserProperty", 1, getUserProperty},
    {"getValtoken", 0, getValtoken},
    {"log", 1, logMessage},
    {"loginUser", 1, loginUser},
    {"logoutUser", 0, logoutUser},
    {"openBrowserWindowAt", 1, openBrowserWindowAt},
    {"pauseTask", 2, qbbrowserscript__pauseTask},
    {"removeAutoImportSource", 1, qbbrowserscript__removeAutoImportSource},
    {"removeTask", 1, qbbrowserscript__removeTask},
    {"setDriveEnabled", 1, setDriveEnabled},
    {"setDriveMulti", 1, setDriveMulti},
    {"setDriveShowShared", 1, setDriveShowShared},
    {"setFirstDriveLetter", 1, setFirstDriveLetter},
    {"setUserProperty", 2, setUserProperty},
    {"showPreferences", 1, showPreferences},
    {"uiIsReady", 0, uiIsReady},
    {"startOrvelLogin", 2, startOrvel},
    {"getOrvelLoginResponse", 0, getOrvelResponse},
    {"getSecureServiceURL", 0, getSecureServiceURL},
    {"getSignOutState", 0, getSignOutState},
    {"addAutoImportSourcePath", 2, qbbrowserscript__addAutoImportSourcePath},
};

const char *const *names()
{
    // The static list is filled once on the first call and lists each table entry by index. It
    // must be extended together with kMethods.
    static const char *const list[QBBROWSERSCRIPT_METHODS] = {
        kMethods[0].name,  kMethods[1].name,  kMethods[2].name,  kMethods[3].name,
        kMethods[4].name,  kMethods[5].name,  kMethods[6].name,  kMethods[7].name,
        kMethods[8].name,  kMethods[9].name,  kMethods[10].name, kMethods[11].name,
        kMethods[12].name, kMethods[13].name, kMethods[14].name, kMethods[15].name,
        kMethods[16].name, kMethods[17].name, kMethods[18].name, kMethods[19].name,
        kMethods[20].name, kMethods[21].name, kMethods[22].name, kMethods[23].name,
        kMethods[24].name, kMethods[25].name, kMethods[26].name, kMethods[27].name,
        kMethods[28].name, kMethods[29].name, kMethods[30].name, kMethods[31].name,
        kMethods[32].name, kMethods[33].name};
    return list;
}

} // namespace

/* ---- the bridge ----------------------------------------------------------------- */

int QBBrowserScript::init(const QBBrowserScriptParts *parts)
{
    if (!parts)
        return BRERR_INVAL;
    // The queue, drives and settings are retained; pool, app and dialogs are kept as bare
    // pointers, so they must outlive the bridge.
    queue_ = VoRef<IZeClientTaskQueue>::retain(parts->queue);
    drives_ = VoRef<QBFSManager>::retain(parts->drives);
    settings_ = VoRef<VoProperties>::retain(parts->settings);
    pool_ = parts->pool;
    // A NULL URL leaves the string empty, and the matching getter then answers null.
    if (parts->serviceURL)
        serviceURL_ = parts->serviceURL;
    if (parts->secureServiceURL)
        secureServiceURL_ = parts->secureServiceURL;
    app_ = parts->app;
    dialogs_ = parts->dialogs;
    return 0;
}

int QBBrowserScript::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

void QBBrowserScript::attachHost(BrowserHost *host)
{
    host_ = VoRef<BrowserHost>::retain(host);
}

// Returns the bridge's own store, retained, or else the process-wide one fetched at each call.
// Either way the caller releases it, and NULL means neither exists.
VoProperties *QBBrowserScript::settings()
{
    if (settings_)
        return vo__retain(settings_.get());
    VoProperties *p = nullptr;
    return VoProperties__getGlobal(&p) == 0 ? p : nullptr;
}

const char *const *QBBrowserScript::methodNames()
{
    return names();
}

int QBBrowserScript::registerMethods(BrowserHostExternal *external)
{
    if (!external)
        return BRERR_INVAL;
    // Stops at the first refusal; names already added stay in the host's table.
    for (const Method &m : kMethods) {
        int rc = external->addMethod(m.name, this);
        if (rc < 0)
            return rc;
    }
    return 0;
}

HRESULT QBBrowserScript::Invoke(const BrowserHostEntry *entry, int flags, ScriptParams *params,
                                ScriptValue *result)
{
    int count = params ? params->count : -1, named = params ? params->namedCount : -1;
    // Only the flags and argument counts are logged, never the argument values, so tokens and
    // passwords passed as arguments stay out of the log.
    brlog(TAG, BRLOG_VERBOSE4, "Invoke [0x%x - %s%s%s%s] (%d args) (%d named args) -> %p\n",
          (unsigned)flags, scriptvalue__flagText(flags, DISPATCH_METHOD),
          scriptvalue__flagText(flags, DISPATCH_PROPERTYGET),
          scriptvalue__flagText(flags, DISPATCH_PROPERTYPUT),
          scriptvalue__flagText(flags, DISPATCH_PROPERTYPUTREF), count, named, (void *)result);
    // Clearing first means a method that sets nothing answers an empty value.
    if (result)
        result->clear();
    const char *name = entry ? entry->name.c_str() : "";
    const Method *m = nullptr;
    // A linear search over the 34 names; comparing first bytes skips most strcmp calls. Dispatch
    // goes by name, not DISPID.
    for (const Method &k : kMethods)
        if (k.name[0] == name[0] && strcmp(k.name, name) == 0) {
            m = &k;
            break;
        }
    if (!m) {
        // The unknown name is cut to BROWSERHOST_LOG_NAME_MAX bytes so a page cannot flood the log
        // line.
        brlog(TAG, BRLOG_ERROR,
              "Invoke Unsupported '%.*s' [0x%x - %s%s%s%s] (%d args) (%d named args) -> %p\n",
              BROWSERHOST_LOG_NAME_MAX, name, (unsigned)flags,
              scriptvalue__flagText(flags, DISPATCH_METHOD),
              scriptvalue__flagText(flags, DISPATCH_PROPERTYGET),
              scriptvalue__flagText(flags, DISPATCH_PROPERTYPUT),
              scriptvalue__flagText(flags, DISPATCH_PROPERTYPUTREF), count, named, (void *)result);
        return DISP_E_UNKNOWNNAME;
    }
    // The count is checked before any method reads arguments, so arg(i) below i < args never reads
    // past the array.
    if (m->args > 0 && (!params || !params->args || params->count != m->args))
        return DISP_E_BADPARAMCOUNT;
    QBBrowserScriptCall call{this, entry, params, result};
    return m->run(call);
}

// vo__make builds the bridge from parts. It answers 0 and the new bridge, BRERR_INVAL without
// parts, or BRERR_NOMEM.
int QBBrowserScript__new(QBBrowserScript **out, const QBBrowserScriptParts *parts)
{
    return vo__make(out, parts);
}
