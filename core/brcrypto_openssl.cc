/* The crypto layer over OpenSSL 3.
 *
 * The layer's mutex is made once and kept for the life of the process:
 * destroying it when the last reference goes would race with a thread that
 * is about to take the first one again. */
#include "core/brcrypto_openssl.h"

#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "core/brlog.h"
#include "core/brmem.h"
#include "core/brthread.h"
#include "core/brutil.h"
#include "core/voobj.h"

// The one shared context. refs counts brcrypto__init calls not yet matched by brcrypto__cleanup
// and is changed only under g_mutex.
struct brcrypto_s {
    int refs;
};

// md is kept so freeDigest can release the fetched algorithm. digested counts the bytes fed, which
// lets digestFinal refuse an empty digest. name holds OpenSSL's short name for log lines, cut to
// 31 characters.
struct brcrypto_digest {
    EVP_MD_CTX *md_ctx;
    EVP_MD *md;
    int64_t digested;
    char name[32];
};

namespace {

// constinit makes the mutex statically initialised, so it is usable before any dynamic initialiser
// runs. It guards g_ctx and its count.
constinit brmutex_s g_mutex{BRMUTEX_PLAIN, "brcrypto"};
brcrypto_s *g_ctx;
// g_rand is not guarded by the mutex; NULL selects RAND_bytes.
brcrypto_rand_fn g_rand;

const uint8_t k_versions[] = {0x2F, 0x37, 0xD2, 0xE4};

} // namespace

// The context is made only on the first successful call. A failed OpenSSL start or allocation
// leaves g_ctx NULL, so a later call tries again. Each success adds one reference, even when ctx
// is NULL.
int brcrypto__init(brcrypto_t **ctx)
{
    int rc = 0;
    BrMutexGuard hold(g_mutex);
    if (!g_ctx) {
        /* OpenSSL 3 loads its algorithms on demand; asking for them (and
         * the error strings) here makes the first use fail early instead. */
        uint64_t opts = OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                        OPENSSL_INIT_ADD_ALL_DIGESTS;
        if (!OPENSSL_init_crypto(opts, nullptr)) {
            brlog("BRCRYPT", BRLOG_ERROR, "OpenSSL initialisation failed\n");
            rc = BRERR_UNSPECIFIED;
        } else {
            g_ctx = (brcrypto_s *)BR_CALLOC(1, sizeof(brcrypto_s));
            if (!g_ctx)
                rc = BRERR_NOMEM;
        }
    }
    if (rc == 0) {
        g_ctx->refs++;
        if (ctx)
            *ctx = g_ctx;
    }
    return rc;
}

void brcrypto__cleanup(brcrypto_t *ctx)
{
    if (!ctx)
        return;
    BrMutexGuard hold(g_mutex);
    BRVERIFY(ctx == g_ctx);
    // A ctx other than the shared one fails the BRVERIFY and is otherwise ignored. When the count
    // reaches 0 the context is freed and g_ctx reset, so the next init starts afresh.
    if (ctx == g_ctx && --g_ctx->refs == 0) {
        BR_FREE(g_ctx);
        g_ctx = nullptr;
    }
}

int brcrypto__initCount(void)
{
    BrMutexGuard hold(g_mutex);
    return g_ctx ? g_ctx->refs : 0;
}

void brcrypto__setRandomSource(brcrypto_rand_fn fn) { g_rand = fn; }

int brcrypto__randomBytes(brcrypto_t *ctx, uint8_t *buf, int length)
{
    // ctx is not used; only the generator matters. A zero length answers 0 without calling it.
    if (!buf || length < 0)
        return BRERR_INVAL;
    if (length == 0)
        return 0;
    brcrypto_rand_fn fn = g_rand ? g_rand : RAND_bytes;
    // RAND_bytes answers 1 on success, so 0 and -1 both count as failure.
    if (fn(buf, length) == 1)
        return 0;
    /* Never hand out what a failed generator left behind. */
    memset(buf, 0, (size_t)length);
    brlog("BRCRYPT", BRLOG_ERROR, "Random bytes not available (%lu)\n", ERR_get_error());
    return BRERR_UNSPECIFIED;
}

int brcrypto__newDigest(brcrypto_digest **out, const char *name)
{
    if (!out || !name)
        return BRERR_INVAL;
    *out = nullptr;
    // On each failure below the fetched md is freed exactly once: d->md is set only after init
    // succeeds, so the fail path releases md through its local alone.
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) {
        ERR_clear_error();
        brlog("BRCRYPT", BRLOG_ERROR, "Unknown digest '%s'\n", name);
        return BRERR_NOENT;
    }
    brcrypto_digest *d = (brcrypto_digest *)BR_CALLOC(1, sizeof *d);
    int rc = BRERR_NOMEM;
    if (!d || !(d->md_ctx = EVP_MD_CTX_new()))
        goto fail;
    rc = BRERR_UNSPECIFIED;
    if (!EVP_DigestInit_ex(d->md_ctx, md, nullptr))
        goto fail;
    d->md = md;
    // The logged name is the resolved algorithm's short name, not the caller's spelling.
    snprintf(d->name, sizeof d->name, "%s", OBJ_nid2sn(EVP_MD_get_type(md)));
    brlog("BRCRYPT", BRLOG_DEBUG, "New digest context '%s' -> '%s'\n", name, d->name);
    *out = d;
    return 0;
fail:
    if (d) {
        EVP_MD_CTX_free(d->md_ctx);
        BR_FREE(d);
    }
    EVP_MD_free(md);
    return rc;
}

int brcrypto__digestUpdate(brcrypto_digest *ctx, const void *data, int length)
{
    // data may be NULL only with a zero length.
    if (!ctx || length < 0 || (!data && length > 0))
        return BRERR_INVAL;
    if (!EVP_DigestUpdate(ctx->md_ctx, data, (size_t)length))
        return BRERR_UNSPECIFIED;
    ctx->digested += length;
    brlog("BRCRYPT", BRLOG_DEBUG, "Digested (%lld/%lld) bytes with '%s'\n", (long long)length,
          (long long)ctx->digested, ctx->name);
    return 0;
}

int brcrypto__digestFinal(brcrypto_digest *ctx, uint8_t *out, unsigned *length)
{
    if (!ctx || !out || ctx->digested == 0)
        return BRERR_INVAL;
    unsigned n = 0;
    // out must hold the algorithm's full digest; the length is answered and also stored when asked
    // for.
    if (!EVP_DigestFinal_ex(ctx->md_ctx, out, &n))
        return BRERR_UNSPECIFIED;
    if (length)
        *length = n;
    return (int)n;
}

int brcrypto__freeDigest(brcrypto_digest *ctx)
{
    if (ctx) {
        EVP_MD_CTX_free(ctx->md_ctx);
        EVP_MD_free(ctx->md);
        BR_FREE(ctx);
    }
    return 0;
}

static int oneShot(const EVP_MD *md, int need, const void *data, int length, uint8_t *buf,
                    int size)
{
    // A NULL buf answers the size before any other check, so a size query works even with bad
    // data. With SHA-1, a size of 16 gives BRERR_NOSPACE, and a size of 32 gets 20 digest bytes
    // followed by 12 zeros.
    if (!buf)
        return need;
    if (size < need)
        return BRERR_NOSPACE;
    if (length < 0 || (!data && length > 0))
        return BRERR_INVAL;
    memset(buf, 0, (size_t)size);
    unsigned n = 0;
    // A NULL data with length 0 hashes the empty input.
    if (!EVP_Digest(data ? data : "", (size_t)length, buf, &n, md, nullptr))
        return BRERR_UNSPECIFIED;
    return (int)n;
}

/* OpenSSL 3 looks a digest given as EVP_sha1() up in its providers at each
 * use; one fetched once (kept for the life of the process) skips that. */
static const EVP_MD *sha1Digest()
{
    // The static is initialised once, with C++ making concurrent first calls wait. If the fetch
    // failed, every call falls back to EVP_sha1().
    static EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
}

int brcrypto__sha1(const void *data, int length, uint8_t *buf, int size)
{
    return oneShot(sha1Digest(), BRCRYPTO_SHA1_SIZE, data, length, buf, size);
}

int brcrypto__md5(const void *data, int length, uint8_t *buf, int size)
{
    return oneShot(EVP_md5(), BRCRYPTO_MD5_SIZE, data, length, buf, size);
}

int brcrypto__hmacSha1(const void *key, int keyLength, const void *data, int length,
                       uint8_t *out)
{
    if (!out || keyLength < 0 || length < 0 || (!key && keyLength > 0) ||
        (!data && length > 0))
        return BRERR_INVAL;
    brlog("BRCRYPT", BRLOG_VERBOSE, "HMAC-SHA1ing %d bytes...\n", length);
    // A one-byte buffer stands in with length 0, so neither pointer passed is NULL.
    static const unsigned char empty[1] = {0};
    size_t n = 0;
    /* An empty key is a key too: OpenSSL takes a NULL one as "no key". */
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, keyLength ? key : empty,
                   (size_t)keyLength, length ? (const unsigned char *)data : empty,
                   (size_t)length, out, BRCRYPTO_SHA1_SIZE, &n)) {
        ERR_clear_error();
        return BRERR_UNSPECIFIED;
    }
    return (int)n;
}

void *brcrypto__memdup(const void *data, int length)
{
    if (!data || length <= 0)
        return nullptr;
    return BR_MEMDUP(data, length);
}

int brutil__randomId16(brcrypto_t *ctx, uint8_t out[16])
{
    if (!out)
        return BRERR_INVAL;
    // A context is taken only when the caller gave none; brcrypto__cleanup(NULL) is a no-op
    // otherwise.
    brcrypto_t *own = nullptr;
    if (!ctx) {
        int rc = brcrypto__init(&own);
        if (rc < 0)
            return rc;
        ctx = own;
    }
    int rc = brcrypto__randomBytes(ctx, out, 16);
    brcrypto__cleanup(own);
    return rc;
}

int brutil__newGUID(brcrypto_t *ctx, char *buf, int size, int flags)
{
    if (!buf)
        return BRERR_INVAL;
    // Bit 0 set needs 32 digits plus a terminator (33); otherwise 36 characters with dashes plus a
    // terminator (37).
    if (size < ((flags & 1) ? 33 : 37))
        return BRERR_NOSPACE;
    uint8_t id[16];
    int rc = brutil__randomId16(ctx, id);
    if (rc < 0) {
        buf[0] = 0;
        return rc;
    }
    return brutil__formatGUID(buf, size, id, flags);
}

int brvaltoken__parse(const char *token, int length, brvaltoken_s *out, int size)
{
    if (!out || size != (int)sizeof(brvaltoken_s))
        return BRERR_INVAL;
    memset(out, 0, sizeof *out);
    if (!token)
        return BRERR_INVAL;
    // strnlen stops at 71, so a longer token is read at most 71 bytes before being rejected as the
    // wrong length.
    if (length < 0)
        length = (int)strnlen(token, 71);
    if (length != 70)
        return BRERR_INVAL;
    /* Checked here so that no character of a bad token reaches the
     * decoder's log line. */
    for (int i = 0; i < length; i++) {
        unsigned char c = (unsigned char)token[i];
        if (!isalnum(c) && c != '-' && c != '_' && c != '+' && c != '/')
            return BRERR_INVAL;
    }
    /* 70 characters hold 52 bytes; room for the decoder's terminator too. */
    uint8_t rec[56];
    // 70 characters carry 420 bits: 52 whole bytes plus 4 spare bits.
    int n = brbase64__decode(token, length, rec, sizeof rec);
    /* Only a whole record is read: a '=' inside the text decodes short. */
    if (n != 52 || !memchr(k_versions, rec[0], sizeof k_versions))
        return BRERR_INVAL;
    uint64_t number = 0;
    // Bytes 24 to 31 are read big-endian; for example, a last two bytes of 01 2C with zeros before
    // them give 300.
    for (int i = 24; i < 32; i++)
        number = number << 8 | rec[i];
    out->number = (int64_t)number;
    // Bytes 4 to 19 become userId; the reserved fields stay zero from the memset.
    memcpy(out->userId, rec + 4, 16);
    return 0;
}
