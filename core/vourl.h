/* URL value objects: the parsed URL passed around as IVoURL (service
 * endpoints, file-transfer URLs, HTTP streams, connection-pool keys, local
 * file URLs), with its parser, formatter, total order, factories, the
 * rewriting of service URLs between their "/xconnect", "/api" and "/files"
 * forms, and the test for files on a mounted service drive.
 *
 * Local file URLs are "file://" followed by the percent-encoded absolute
 * path: "/home/u/x" is "file:///home/u/x" with no host and the path
 * "/home/u/x". A path turned into a URL and back is the same bytes.
 * Passwords are never logged; the parse trace shows neither the password
 * nor the path (which may carry a session token). */
#ifndef CORE_VOURL_H
#define CORE_VOURL_H

#include <stdint.h>

#include "core/voobj.h"
#include "core/vostr.h"

struct IVoURI : IVoObj {
    /* The formatted text as a new string object (one reference); BRERR_NOMEM. */
    virtual int toString(IVoStr **out) = 0;
    virtual const char *getScheme() = 0;
};

struct IVoURL : IVoURI {
    /* Copies at most 31 characters. */
    virtual int setScheme(const char *scheme) = 0;
    virtual const char *getHost() = 0;
    /* Setters store a copy (NULL clears): 0 or BRERR_NOMEM. A path set here is
     * stored as given, not decoded. */
    virtual int setHost(const char *host) = 0;
    virtual const char *getPath() = 0;
    virtual int setPath(const char *path) = 0;
    virtual uint16_t getPort() = 0;
    /* 0..65535, else BRERR_INVAL and the port unchanged. */
    virtual int setPort(int port) = 0;
    virtual const char *getUser() = 0;
    virtual int setUser(const char *user) = 0;
    virtual const char *getPassword() = 0;
    virtual int setPassword(const char *password) = 0;
    /* Writes the URL text (snprintf rules: always terminated when size > 0)
     * and answers the length of the whole text. */
    virtual int format(char *buf, int size) = 0;
};

#define VOURL_SCHEME_MAX 31

class VoURL final : public IVoURL {
public:
    /* An empty URL; vo__make(&out, text) parses text, vo__make(&out, from)
     * copies another URL. */
    VoURL() = default;
    /* parse(text) on a new URL. */
    int init(const char *text) { return parse(text); }
    /* A copy through from's accessors (NULL: an empty URL): 0 or BRERR_NOMEM. */
    int init(IVoURL *from);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    int toString(IVoStr **out) override;
    const char *getScheme() override { return scheme_; }
    int setScheme(const char *scheme) override;
    const char *getHost() override { return host_; }
    int setHost(const char *host) override;
    const char *getPath() override { return path_; }
    int setPath(const char *path) override;
    uint16_t getPort() override { return port_; }
    int setPort(int port) override;
    const char *getUser() override { return user_; }
    int setUser(const char *user) override;
    const char *getPassword() override { return password_; }
    int setPassword(const char *password) override;
    int format(char *buf, int size) override;
    ~VoURL();

    /* Replaces the contents with the parsed text: 0; BRERR_UNSPECIFIED without "://";
     * BRERR_INVAL for a port that is not a number up to 65535; BRERR_NOMEM. */
    int parse(const char *text);
    void clear();
    /* The path exactly as the parsed text gave it (escapes kept), or NULL
     * when the path was set through setPath (or there is none). */
    const char *rawPath() const { return rawPath_; }
    /* Sets that request-line spelling after setPath (NULL clears it): the
     * caller answers for it naming the same path. 0 or BRERR_NOMEM. */
    int setRawPath(const char *raw);

private:
    char scheme_[VOURL_SCHEME_MAX + 1] = {0};
    char *host_ = nullptr;
    char *path_ = nullptr;
    char *rawPath_ = nullptr;
    uint16_t port_ = 0;
    char *user_ = nullptr;
    char *password_ = nullptr;
};

/* Factories: 0 and a new URL in *out, or the error (nothing made). */
int VoURL__new(IVoURL **out, const char *text);
int VoURL__newCopy(IVoURL **out, IVoURL *from);
/* scheme NULL means "http"; port 0 becomes 80 for "http" (or NULL) and 443
 * for "https"; the path is stored as given. BRERR_INVAL for a port above 65535. */
int VoURL__newFromParts(IVoURL **out, const char *scheme, const char *host, int port, const char *path);
/* A text that does not start with "file://" is a local path: made absolute
 * against the working directory and percent-encoded into a file URL. */
int VoURL__newFromPath(IVoURL **out, const char *path);
/* The file URL for a local path into buf: the length of the whole text
 * (>= size: cut), BRERR_INVAL for an empty path, BRERR_NOSPACE when the working directory
 * does not fit. */
int VoURL__pathToURL(const char *path, char *buf, int size);

/* The path and query as they go on a request line: the text the URL was
 * parsed from gave them (its escapes kept, '+' kept, so "/what%3F.txt"
 * stays that and never becomes "/what?.txt"); a path set through setPath
 * (or a URL made from parts) is taken as stored. "/" when there is none.
 * The answer lives as long as the URL and its path are unchanged. */
const char *VoURL__requestPath(IVoURL *url);

/* Total order: scheme, host, path (bytewise, a missing text first), port,
 * user, password; NULL first; -1, 0 or 1. */
int VoURL__compare(IVoURL *a, IVoURL *b);

/* Parse text and rewrite the path's ending:
 * API: "/xconnect" or "/xconnect/" -> "/api";
 * Files: "/api", "/api/", "/xconnect", "/xconnect/" -> "/files";
 * Xconnect: "/api" or "/api/" -> "/xconnect".
 * A path that is exactly the ending stays. */
int VoURL__makeAPIURL(const char *text, IVoURL **out);
int VoURL__makeFilesURL(const char *text, IVoURL **out);
int VoURL__makeXconnectURL(const char *text, IVoURL **out);

/* 1 when the URL is a file URL whose file lies on a mounted service drive
 * (the root of its file system holds the drive marker), else 0. */
int VoURL__isOnServiceDrive(IVoURL *url);

/* The drive marker file in the root of a mounted service drive. */
#define VOURL_DRIVE_MARKER ".QuillboxDrive"

#endif
