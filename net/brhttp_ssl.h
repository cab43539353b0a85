/* HTTPS for the HTTP client (log tags "BRHTTPSSL", "SSL"): a transport
 * provider that takes every connection asking for TLS and runs an OpenSSL
 * session over a BIO of its own on the core socket layer.
 *
 * The peer is always verified: TLS 1.2 or later with the library's default
 * ciphers, the certificate chain checked against the system's CA store plus
 * an optional extra CA file or folder, the certificate's name checked
 * against the connection's host (or IP address), and SNI sent. A
 * certificate that fails makes the connect fail with BRERR_UNTRUSTED (a
 * handshake that fails otherwise: BRERR_NOCONN, or the time-out's code);
 * no byte of a request ever goes to an unverified peer. Sessions are resumed per host and port. A
 * peer that closes without a TLS close-notify ends the stream like a plain
 * socket (HTTP/1.0 bodies read to the end of the connection).
 *
 * The initialisation and clean-up are called once per process (start-up and
 * exit); the shared context is used by many threads, each connection's
 * session by one thread at a time. */
#ifndef NET_BRHTTP_SSL_H
#define NET_BRHTTP_SSL_H

#include "net/brhttp.h"

/* Once per process (a second call answers 0 at once): the client context
 * with the extra CA file and/or folder (either may be NULL), then the
 * provider's registration, whose result is returned. BRERR_IO when a given CA
 * file or folder cannot be loaded. */
int brhttp_ssl__init(const char *cafile, const char *cadir);
/* Unregisters the provider and frees the context and the session cache. */
int brhttp_ssl__cleanup(void);
/* Replaces the context (new connections use it) with other extra CAs. */
int brhttp_ssl__resetContext(const char *cafile, const char *cadir);
/* A client certificate chain and its key (PEM); BRERR_IO when unreadable. */
int brhttp_ssl__setCertificate(const char *chainfile, const char *keyfile);
/* Kept for callers of the old interface: verification is always strict, so
 * the flag changes nothing. */
int brhttp_ssl__setVerifyStrict(int strict);
/* The longest one read or write of a TLS connection waits for its socket
 * (the connection's own time-out when shorter): BRHTTP_SSL_WAIT_MS. A test
 * that holds a service's answer back for as long as it looks at a page,
 * which a loaded machine makes slower than that, sets a longer one here
 * (`ms` > 0; 0 or less restores BRHTTP_SSL_WAIT_MS). Any thread; the next
 * wait of every connection takes it. */
#define BRHTTP_SSL_WAIT_MS 30000
void brhttp_ssl__setMaxWait(int ms);
/* Frees the calling thread's OpenSSL state. */
int brhttp_ssl__threadCleanup(void);

int brhttp_ssl__accepts(brhttp_transport_provider_t *p, BRHTTPConnection *conn);
int brhttp_ssl__create(brhttp_transport_provider_t *p, BRHTTPConnection *conn,
                       brhttp_transport_t **out);

#endif
