/* The one rule for which names carry secrets.
 *
 * Every log site that prints a name beside its value (SOAP arguments and
 * reply elements, binary-message map keys, JSON fields, HTTP headers, query
 * and form fields) asks brsecret__isSecretName and prints a mask instead of
 * the value when it answers true. The rule lives here alone so that the
 * request and reply sides of every protocol agree; add a word here, never a
 * second list elsewhere.
 *
 * The rule is deliberately wide: a name is secret when it holds, in any
 * letter case, one of the words "pass", "pwd", "token", "secret", "auth",
 * "session", "sid", "cookie", "key" or "cred" (so "valtoken", "sessionId",
 * "X-ZEVALTOKEN", "authKey", "Set-Cookie", "Proxy-Authorization" and a
 * namespace-prefixed "ns:password" are all secret). Masking an ordinary
 * value in a log line costs a little detail; printing a session token or a
 * password is a leak. Pure and thread-safe. */
#ifndef CORE_BRSECRET_H
#define CORE_BRSECRET_H

#include <stddef.h>

/* True when the `len` bytes at `name` (not NUL-terminated necessarily)
 * name a value that must never reach a log line. A NULL or empty name is
 * not secret. */
bool brsecret__isSecretName(const char *name, size_t len);

#endif
