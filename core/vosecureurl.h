/* Where a request that carries a secret goes: the session token, a
 * password or a partner credential travels only over TLS.
 *
 * The programs hold two service addresses. The plain API address
 * ("svcurl") is used only for calls that carry no secret (the upgrade
 * check). Every other call, page call and file transfer goes to the secure
 * address: "svcurlsecure" when it is set, else the API address switched to
 * https on port 443. Addresses the service hands back (a service record's
 * "apiurl" and "fileurl") are trusted for their host and path only: a
 * plain one is moved onto TLS here before a secret goes to it.
 *
 * Both rules live here alone; the application, the drive, the service
 * cache and the service file system call them. Pure and thread-safe. */
#ifndef CORE_VOSECUREURL_H
#define CORE_VOSECUREURL_H

#include "core/vourl.h"

/* The secure address from the settings: `secure` when it is not NULL or
 * empty, else `api`; the chosen URL keeps its host and path and, unless its
 * scheme is already "https", is switched to "https" -- `api` on port 443,
 * `secure` on the port it names (443 for none), so even a plain
 * "svcurlsecure" never carries a secret in the clear. 0 and a new URL in
 * *out; BRERR_INVAL when neither text is given, the chosen one does not
 * parse or its scheme is neither "http" nor "https"; BRERR_NOMEM. Nothing is
 * made on failure. */
int vosecureurl__fromSettings(IVoURL **out, const char *api, const char *secure);

/* The same as text ("" on failure, which is logged by the caller). */
int vosecureurl__fromSettingsText(char *buf, int size, const char *api, const char *secure);

/* The URL a secret may go to for an address the service handed back
 * (`given`), next to the secure address the caller chose (`base`, from
 * vosecureurl__fromSettings in the programs, so always https there):
 * - an "https" URL stays as it is;
 * - an "http" URL on base's host takes base's scheme and port (its path and
 *   query kept): the service's own host is reached the way the caller
 *   reaches it;
 * - an "http" URL on another host becomes "https" on port 443;
 * - a caller whose own address is plain (a test against a plain peer) has
 *   no TLS to move to: the URL stays as it is.
 * 0 and a new URL in *out; BRERR_INVAL for a NULL argument or any other
 * scheme (a secret never goes there); BRERR_NOMEM. */
int vosecureurl__forSecret(IVoURL **out, IVoURL *given, IVoURL *base);

/* The same for the text of a handed-back address. BRERR_INVAL also when it
 * does not parse. */
int vosecureurl__forSecretText(IVoURL **out, const char *given, IVoURL *base);

#endif
