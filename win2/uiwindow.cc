/* A window's host, bridge and browser, made in the order the page needs
 * them: the names and the window's credential exist before the browser
 * loads the first page. */
#include "win2/uiwindow.h"

#include <string.h>

#include "win2/qbieframe.h"

// Builds the bridge, then the host, registers the host and only then opens the browser, so the
// window's number and credential exist before the first page loads; the caller gets the host's
// reference only after every step succeeds.
int uiwindow__open(UIServer *server, const UIWindowOptions *options, BrowserHost **out,
                   int *window)
{
    if (!server || !options || !options->page || !options->handler || !out || !window ||
        options->methodCount < 0 || (options->methodCount > 0 && !options->methods))
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<BrowserHostExternal> bridge;
    int rc = BrowserHostExternal__new(bridge.out());
    // Methods are added in table order; the loop stops at the first failure, and every later step
    // is skipped once rc is nonzero.
    for (int i = 0; rc == 0 && i < options->methodCount; i++)
        rc = bridge->addMethod(options->methods[i], options->handler);
    VoRef<BrowserHost> host;
    if (rc == 0)
        rc = BrowserHost__new(host.out());
    if (rc == 0)
        rc = host->addExternalObject("qbsrv", bridge.get());
    // The same bridge object is exposed under both names.
    if (rc == 0)
        rc = host->addScriptGlobal("xze", bridge.get());
    int id = 0;
    if (rc == 0)
        rc = server->addHost(host.get(), &id);
    if (rc < 0)
        return rc;
    rc = uiwindow__openFrame(server, host.get(), id, options);
    if (rc < 0) {
        // Undoes the registration, so a failed browser start leaves no window, credential or entry
        // behind.
        server->removeHost(id);
        return rc;
    }
    *window = id;
    *out = host.release();
    return 0;
}

int uiwindow__openFrame(UIServer *server, BrowserHost *host, int window,
                        const UIWindowOptions *options)
{
    if (!server || !host || !options || !options->page)
        return BRERR_INVAL;
    // The old frame is dropped first, so its browser ends before the new one starts, and any
    // failure below leaves the host without a frame.
    host->attachFrame(nullptr);
    char url[UISERVER_URL_MAX], origin[64], credential[2 * UISERVER_CREDENTIAL_BYTES + 1];
    // start holds the origin plus the start path: 64 + 2 bytes, the 2 being "/" and its
    // terminator.
    char path[UISERVER_URL_MAX], start[sizeof origin + sizeof UISERVER_START_PATH];
    int rc = server->pageURL(window, options->page, url, sizeof url);
    if (rc >= 0)
        rc = server->origin(origin, sizeof origin);
    if (rc >= 0)
        snprintf(start, sizeof start, "%s%s", origin, UISERVER_START_PATH);
    if (rc >= 0)
        rc = server->credential(window, credential, sizeof credential, path, sizeof path);
    VoRef<QBIEFrame> frame;
    if (rc >= 0) {
        QBIEFrameOptions o{url,
                           origin,
                           options->headless,
                           options->width,
                           options->height,
                           server->mainQueue(),
                           options->title,
                           UISERVER_CREDENTIAL_COOKIE,
                           credential,
                           path,
                           start};
        rc = QBIEFrame__new(frame.out(), &o);
    }
    // url and path carry the server's secret and credential carries the window's cookie, so all
    // three are wiped whatever the outcome; origin and start hold neither.
    explicit_bzero(url, sizeof url);
    explicit_bzero(credential, sizeof credential);
    explicit_bzero(path, sizeof path);
    if (rc < 0)
        return rc;
    host->attachFrame(frame.get());
    return 0;
}
