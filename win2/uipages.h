/* The pages the program carries: HTML, scripts, style sheets and images
 * under win2/pages, built into the program (win2/embedpages.cmake) and
 * served by the UI server. */
#ifndef WIN2_UIPAGES_H
#define WIN2_UIPAGES_H

#include <stddef.h>

struct UIPage {
    const char *path;           /* relative to win2/pages: "bridge.js", "fr/main.html" */
    const unsigned char *data;
    size_t size;
};

extern const UIPage uipages__table[];
extern const int uipages__count;

/* The page at `path` (exactly as in the table; `length` bytes of it), NULL
 * when there is none. */
const UIPage *uipages__find(const char *path, size_t length);
/* The Content-Type of a page by its extension ("text/html; charset=utf-8",
 * "text/javascript; charset=utf-8", "text/css; charset=utf-8", the image
 * types); "application/octet-stream" for any other. */
const char *uipages__contentType(const char *path);

#endif
