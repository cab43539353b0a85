/* Thin layer over OpenSSL's crypto library: a counted initialisation,
 * digests by name, one-shot SHA-1, MD5 and HMAC-SHA1, random bytes, random
 * identifiers, and the parser of the service's session token.
 *
 * OpenSSL 3 needs no locking or thread-id callbacks and cleans itself up at
 * process exit; the last brcrypto__cleanup frees only this layer's context.
 * Digest contexts belong to one thread at a time; everything else is safe
 * from any thread.
 *
 * Prefixes: brutil__. */
#ifndef CORE_BRCRYPTO_OPENSSL_H
#define CORE_BRCRYPTO_OPENSSL_H

#include <stdint.h>

#define BRCRYPTO_SHA1_SIZE 20
#define BRCRYPTO_MD5_SIZE 16
#define BRCRYPTO_MAX_DIGEST_SIZE 64
#define BRCRYPTO_GUID_SIZE 37 /* 36 characters with dashes and a terminator */

struct brcrypto_s;
typedef brcrypto_s brcrypto_t;
struct brcrypto_digest;

/* The first call initialises the library (digests, ciphers, error strings);
 * every call counts one reference and hands out the one context. 0, or
 * BRERR_UNSPECIFIED when OpenSSL cannot be initialised, BRERR_NOMEM without memory. */
int brcrypto__init(brcrypto_t **ctx);
/* One reference less; NULL is ignored. */
void brcrypto__cleanup(brcrypto_t *ctx);
/* References held on the layer (0 when not initialised). */
int brcrypto__initCount(void);

/* 0 with `length` random bytes in buf, BRERR_UNSPECIFIED when the generator fails (the
 * buffer is then zeroed), BRERR_INVAL for bad arguments. ctx may be NULL. */
int brcrypto__randomBytes(brcrypto_t *ctx, uint8_t *buf, int length);
/* Test seam: replaces the generator (same contract as RAND_bytes: 1 is
 * success); NULL restores OpenSSL's. Not for use while other threads draw. */
typedef int (*brcrypto_rand_fn)(unsigned char *buf, int length);
void brcrypto__setRandomSource(brcrypto_rand_fn fn);

/* A digest by OpenSSL's name ("sha1", "md5", "sha256" ...): BRERR_NOENT for an
 * unknown name (logged), BRERR_NOMEM without memory. */
int brcrypto__newDigest(brcrypto_digest **out, const char *name);
int brcrypto__digestUpdate(brcrypto_digest *ctx, const void *data, int length);
/* BRERR_INVAL when nothing was digested; otherwise writes the digest (up to
 * BRCRYPTO_MAX_DIGEST_SIZE bytes) and answers its length, also stored in
 * *length when given. The context takes no more data after. */
int brcrypto__digestFinal(brcrypto_digest *ctx, uint8_t *out, unsigned *length);
int brcrypto__freeDigest(brcrypto_digest *ctx);

/* NULL buf: the size needed; size too small: BRERR_NOSPACE; else the digest length. */
int brcrypto__sha1(const void *data, int length, uint8_t *buf, int size);
int brcrypto__md5(const void *data, int length, uint8_t *buf, int size);
/* HMAC-SHA1 (RFC 2104) into out (20 bytes); answers 20. */
int brcrypto__hmacSha1(const void *key, int keyLength, const void *data, int length,
                       uint8_t *out);

/* A copy from brmalloc (free with brfree); NULL for an empty or NULL input. */
void *brcrypto__memdup(const void *data, int length);

/* 16 random bytes; with a NULL ctx the layer is initialised for the call. */
int brutil__randomId16(brcrypto_t *ctx, uint8_t out[16]);
/* 16 random bytes as a GUID text: 8-4-4-4-12 lower-case hexadecimal digits,
 * or with flag bit 0 the 32 digits alone. Answers the text's length, BRERR_NOSPACE when
 * buf cannot hold it with its terminator, or the generator's failure. */
int brutil__newGUID(brcrypto_t *ctx, char *buf, int size, int flags);

/* What a session token carries. */
struct brvaltoken_s {
    uint8_t reserved1[8];
    int64_t number;    /* host order */
    uint8_t userId[16];
    uint8_t reserved2[32];
};
static_assert(sizeof(brvaltoken_s) == 64, "session-token record is 64 bytes");

/* Parses a 70-character session token (URL-safe Base64 without padding of
 * a 52-byte record whose first byte is a known version). BRERR_INVAL for anything
 * else; out (of `size` 64) is zeroed first in every case it is given. The
 * token is never logged. */
int brvaltoken__parse(const char *token, int length, brvaltoken_s *out, int size);

#endif
