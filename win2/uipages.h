/* The pages the program carries: HTML, scripts, style sheets and images
 * under win2/pages, built into the program (win2/embedpages.cmake) and
 * served by the UI server.
 *
 * Languages: the pages under "ui/" are the base (English) set and take
 * every text from their string table "ui/zel.js". A language folder
 * "ui/LANG/" holds that language's "zel.js" and whatever else it must
 * change (a style sheet, say); a page of the folder that it does not
 * carry itself is the base folder's, so one copy of each page serves every
 * language. */
#ifndef WIN2_UIPAGES_H
#define WIN2_UIPAGES_H

#include <stddef.h>

struct UIPage {
    const char *path;           /* relative to win2/pages: "ui/bridge.js", "ui/fr/zel.js" */
    const unsigned char *data;
    size_t size;
};

extern const UIPage uipages__table[];
extern const int uipages__count;

/* The page at `path` (exactly as in the table; `length` bytes of it), NULL
 * when there is none. */
const UIPage *uipages__find(const char *path, size_t length);
/* The same in another table of `count` pages (a test's own). */
const UIPage *uipages__findIn(const UIPage *table, int count, const char *path, size_t length);
/* The page a request for `path` gets: the page at `path`, else, for
 * "ui/LANG/NAME" in a language folder, the base page "ui/NAME"; NULL when
 * there is neither. */
const UIPage *uipages__resolve(const char *path, size_t length);
/* 1 when `folder` (`length` bytes, e.g. "fr") is a language folder: the
 * program carries "ui/FOLDER/zel.js"; else 0. */
int uipages__isLanguage(const char *folder, size_t length);
/* The Content-Type of a page by its extension ("text/html; charset=utf-8",
 * "text/javascript; charset=utf-8", "text/css; charset=utf-8", the image
 * types); "application/octet-stream" for any other. */
const char *uipages__contentType(const char *path);

#endif
