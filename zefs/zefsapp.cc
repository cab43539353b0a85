/*
 * Keeps the core's process-wide state under one lock: the properties, the HTTP connection pool,
 * the crypto context and the service addresses read from the properties, which other units read
 * through the accessors. zefsapp__init and zefsapp__exit work around the process's global
 * properties, making them and a log of their own when none exist. zefsapp__initWithProperties and
 * zefsapp__exitWithProperties use the caller's properties and pool instead. Every factory ends in
 * zefsapp__create, which signs in over an RPC call to the secure address using the pool, so it
 * relies on an init call having filled both.
 */
#include "zefs/zefsapp.h"

#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>


#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brutil.h"
#include "core/vologsink.h"
#include "core/voproperties_posix.h"
#include "core/vosecureurl.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vorpcgeneric.h"

#define TAG "ZEFSAP"

/* ---- Process-wide state ---- */

namespace {
/* The properties and the pool are held by hand, not by VoRef: they are
 * given back by zefsapp__exit and zefsapp__exitWithProperties, never by a
 * destructor running at process exit after the modules they need. */
constinit brmutex_s g_lock{BRMUTEX_PLAIN, "zefsapp process"};
VoProperties *g_props = nullptr;
bool g_ownLog = false;
IVoHTTPConnPool *g_pool = nullptr;
brcrypto_t *g_crypto = nullptr;
std::string g_user, g_pass, g_api, g_secure, g_files, g_skip;
int g_skipLocal = 0;

#define ZEFS_BUILTIN_API "https://svc.quillbox.com/svc/api"

// Reads a property into 128 bytes; a missing, empty or unreadable value, or no properties at all,
// gives def, and a NULL def gives an empty string. Takes no lock: every caller here holds g_lock.
std::string setting(const char *name, const char *def)
{
    char buf[128] = "";
    int n = g_props ? g_props->getString(name, buf, sizeof buf) : -1;
    if (n <= 0 || !buf[0])
        return def ? def : "";
    return buf;
}

/* The core pool's wait limit: "svctimeout" (ms) when it is a number from 1
 * to INT_MAX, else ZEFS_SERVICE_TIMEOUT_MS. */
int serviceTimeout()
{
    // Example: an absent "svctimeout" reads as 0 and gives the default; 3000000000 is above
    // INT_MAX and gives the default too.
    unsigned v = VoProperties__readUInt(g_props, "svctimeout", 0);
    return v >= 1 && v <= (unsigned)INT_MAX ? (int)v : ZEFS_SERVICE_TIMEOUT_MS;
}

/* Every call and transfer of the core carries the session token or a
 * password: they go to the secure address (core/vosecureurl.h), and the
 * file URL is on TLS too. "svcurl" itself is only logged. */
void readServiceSettings()
{
    g_user = setting("svcuser", "");
    g_pass = setting("svcpassword", "");
    g_api = setting("svcurl", ZEFS_BUILTIN_API);
    char buf[1024] = "";
    if (vosecureurl__fromSettingsText(buf, sizeof buf, g_api.c_str(), setting("svcurlsecure", "").c_str()) < 0)
        brlog(TAG, BRLOG_ERROR, "No secure service address: every call will fail\n");
    g_secure = buf;
    std::string files = setting("svcfileurl", "");
    VoRef<IVoURL> secure, u;
    // buf is reset so any failure below leaves g_files empty: no secure URL object, no file URL
    // made, or a formatted length of buf's size or more, which is treated as not fitting rather
    // than kept cut short.
    buf[0] = 0;
    if (VoURL__new(secure.out(), g_secure.c_str()) == 0) {
        // Without "svcfileurl" the file address is derived from the secure one; otherwise the
        // setting's text goes to vosecureurl__forSecretText together with the secure URL.
        int rc = files.empty() ? VoURL__makeFilesURL(g_secure.c_str(), u.out())
                               : vosecureurl__forSecretText(u.out(), files.c_str(), secure.get());
        if (rc == 0 && u->format(buf, sizeof buf) >= (int)sizeof buf)
            buf[0] = 0;
    }
    g_files = buf;
}
} // namespace

/* Read by the other units of the core. */
const std::string &zefsapp__apiURL() { return g_secure; }
const std::string &zefsapp__fileURL() { return g_files; }
IVoHTTPConnPool *zefsapp__pool() { return g_pool; }
const std::string &zefsapp__skipList() { return g_skip; }
int zefsapp__skipLocal() { return g_skipLocal; }
// The locked form of setting for other units; it returns a copy, so the value stays valid after
// the lock is dropped.
std::string zefsapp__setting(const char *name, const char *def)
{
    BrMutexGuard g(g_lock);
    return setting(name, def);
}

int zefsapp__init(const char *skip, int skipLocal)
{
    BrMutexGuard g(g_lock);
    g_skip = skip ? skip : "";
    g_skipLocal = skipLocal;
    // The crypto context is made once and kept across repeated inits.
    if (!g_crypto)
        brcrypto__init(&g_crypto);
    vo__release(g_props);
    // No global properties yet: a global set is made from a one-element argument list, and a log
    // of this unit's own is opened at the "logseverity" level (BRLOG_INFO by default), marked so
    // zefsapp__exit closes it.
    if (VoProperties__getGlobal(&g_props) < 0) {
        char arg0[] = "rodavudade";
        char *argv[] = {arg0, nullptr};
        VoPropertiesPOSIX__newGlobal(&g_props, 1, argv, 0, nullptr);
        int level = (int)VoProperties__readUInt(g_props, "logseverity", BRLOG_INFO);
        vologsink__init("rodavudade", "rodavudade.log", nullptr, VOLOGSINK_MEMLOG, 0);
        vologsink__setLevel(level);
        g_ownLog = true;
    }
    readServiceSettings();
    const char *stars = "**********************************************";
    for (int i = 0; i < 3; i++)
        brlog(TAG, BRLOG_INFO, "%s\n", stars);
    brlog(TAG, BRLOG_INFO, "Application Started [VERSION '%s' '%s']\n", "WIN32 ZADUDUR - 4.5.5.27",
          "ZADUDUR - 0.80");
    brlog(TAG, BRLOG_INFO, "Property mode:\n");
    char shown[512];
    // Each address reaches the log only as brhttp__maskForLog renders it.
    brlog(TAG, BRLOG_INFO, "  SVCURL:       %s\n", brhttp__maskForLog(g_api.c_str(), -1, shown, sizeof shown));
    brlog(TAG, BRLOG_INFO, "  SVCURLSECURE: %s\n",
          brhttp__maskForLog(g_secure.c_str(), -1, shown, sizeof shown));
    brlog(TAG, BRLOG_INFO, "  SVCFILEURL:   %s\n",
          brhttp__maskForLog(g_files.c_str(), -1, shown, sizeof shown));
    // The pool is made only once, so a later init keeps it along with the timeout read the first
    // time.
    if (!g_pool)
        VoHTTPConnPool__new(&g_pool, nullptr, serviceTimeout(), 64);
    return 0;
}

int zefsapp__exit(void)
{
    BrMutexGuard g(g_lock);
    if (g_crypto)
        brcrypto__cleanup(g_crypto);
    g_crypto = nullptr;
    brlog(TAG, BRLOG_INFO, "Application Gracefully exiting...\n");
    brlog(TAG, BRLOG_INFO, "**********************************************\n");
    brlog(TAG, BRLOG_INFO, "**********************************************\n\n\n");
    if (g_ownLog)
        vologsink__uninit();
    g_ownLog = false;
    // The global properties are cleared only while they are still the object held here, so a
    // global installed since by other code stays.
    if (g_props) {
        VoRef<VoProperties> cur;
        if (VoProperties__getGlobal(cur.out()) == 0 && cur.get() == g_props)
            VoProperties__setGlobal(nullptr);
    }
    vo__release(g_props);
    vo__release(g_pool);
    return 0;
}

int zefsapp__initWithProperties(VoProperties *props, IVoHTTPConnPool *pool)
{
    BrMutexGuard g(g_lock);
    // Each new reference is taken before the old one is released, so passing the same properties
    // or pool again is harmless; releasing first could free them.
    if (props)
        props->upref();
    vo__release(g_props);
    g_props = props;
    if (pool)
        pool->upref();
    vo__release(g_pool);
    g_pool = pool;
    // No pool given: one is made, and because g_props was already replaced, its timeout comes from
    // the new properties.
    if (!g_pool)
        VoHTTPConnPool__new(&g_pool, nullptr, serviceTimeout(), 64);
    if (!g_crypto)
        brcrypto__init(&g_crypto);
    readServiceSettings();
    return 0;
}

int zefsapp__exitWithProperties(void)
{
    BrMutexGuard g(g_lock);
    if (g_crypto)
        brcrypto__cleanup(g_crypto);
    g_crypto = nullptr;
    vo__release(g_props);
    vo__release(g_pool);
    return 0;
}

/* ---- Factories ---- */

int zefsapp__create(const char *token, const char *email, IZeFSApp **out, const char *password,
                    const char *dev, const char *svc, int sharesOnly, IZeFSAppEventSink *sink)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    // 'S' for a device and a service, 'D' for a device alone, otherwise 'A' when only shares are
    // wanted and 'M' when they are not.
    if (dev && svc)
        zefsdesc__begin('S', dev, svc);
    else if (dev)
        zefsdesc__begin('D', dev, nullptr);
    else
        zefsdesc__begin(sharesOnly ? 'A' : 'M', nullptr, nullptr);

    // Settings and pool are copied under the lock, so the network calls below run without holding
    // it, and the retained pool stays alive even if another thread exits meanwhile.
    std::string secure, user, pass;
    VoRef<IVoHTTPConnPool> pool;
    {
        BrMutexGuard g(g_lock);
        secure = g_secure;
        user = g_user;
        pass = g_pass;
        pool = VoRef<IVoHTTPConnPool>::retain(g_pool);
    }
    VoRef<VoRPCGeneric> call;
    int rc = vo__make(call.out(), secure.c_str(), nullptr, nullptr, pool.get(), 0);
    pool.reset();
    if (rc < 0)
        return rc;
    std::string tok;
    // With a token, getUser checks it and the token is kept as given; otherwise loginUser signs in
    // with the given email and password, falling back to svcuser and svcpassword, and the token
    // comes from its "valtoken" reply.
    if (rc == 0 && token) {
        const char *pairs[] = {"valtoken", token, nullptr};
        rc = call->callPairs("getUser", pairs);
        if (rc == 0)
            tok = token;
    } else if (rc == 0) {
        const char *e = email ? email : user.c_str();
        const char *p = password ? password : pass.c_str();
        const char *pairs[] = {"email", e, "password", p, nullptr};
        rc = call->callPairs("loginUser", pairs);
        const char *t = rc == 0 ? call->getArgmentByName("valtoken") : nullptr;
        if (t)
            tok = t;
    }
    if (rc == BRERR_FAULT && call->getBRError() < 0)
        rc = call->getBRError(); /* VOSVC_ERR_NOT_AUTHORIZED, a rejected token: BRERR_NOTAUTH */
    // A reply that succeeded but carried no token still counts as a failure.
    if (rc == 0 && tok.empty())
        rc = BRERR_UNSPECIFIED;
    if (rc == 0) {
        VoRef<IVoMap> u(call->getArgmentMap("user"));
        const char *mail = u ? u->getString("email") : nullptr;
        /* The token stays out of the log. */
        brlog(TAG, BRLOG_INFO, "Logged in as '%s' -> '%s'\n", mail ? mail : user.c_str(), "(token)");
        if (u && sink) {
            brlog(TAG, BRLOG_INFO, "+++ Dispaching ZeFSAppEvent: 0x%x 0x%x %p\n", ZEFSAPP_EVENT_USER,
                  VOTYPE_IID_IVOMAP, (void *)u.get());
            sink->notifyZeFSAppEvent(ZEFSAPP_EVENT_USER, VOTYPE_IID_IVOMAP, u.get());
        }
    }
    // The RPC call is released before the app is made; only the token string carries over.
    call.reset();
    if (rc < 0)
        return rc;
    ZeFSApp *app = nullptr;
    rc = vo__make(&app, tok.c_str(), dev, svc, sharesOnly, sink);
    if (rc < 0)
        return rc;
    *out = app;
    return 0;
}

int zefsapp__createMultiService(IZeFSApp **out, const char *token, IZeFSAppEventSink *sink)
{
    return zefsapp__create(token, nullptr, out, nullptr, nullptr, nullptr, 0, sink);
}

int zefsapp__createForService(IZeFSApp **out, const char *token, const char *dev,
                              const char *svc)
{
    return zefsapp__create(token, nullptr, out, nullptr, dev, svc, 0, nullptr);
}

int zefsapp__createForDevice(IZeFSApp **out, const char *token, const char *dev)
{
    return zefsapp__create(token, nullptr, out, nullptr, dev, nullptr, 0, nullptr);
}

int zefsapp__createJustShares(IZeFSApp **out, const char *token)
{
    return zefsapp__create(token, nullptr, out, nullptr, nullptr, nullptr, 1, nullptr);
}

int zefsapp__loginMultiService(IZeFSApp **out, const char *email, const char *password,
                               IZeFSAppEventSink *sink)
{
    return zefsapp__create(nullptr, email, out, password, nullptr, nullptr, 0, sink);
}

int zefsapp__loginForService(IZeFSApp **out, const char *email, const char *password,
                             const char *dev, const char *svc)
{
    return zefsapp__create(nullptr, email, out, password, dev, svc, 0, nullptr);
}

int zefsapp__loginJustShares(IZeFSApp **out, const char *email, const char *password)
{
    return zefsapp__create(nullptr, email, out, password, nullptr, nullptr, 1, nullptr);
}

/* ---- String cipher ---- */

namespace {
const uint8_t kBuiltinKey[16] = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x62, 0x6f, 0x78,
                                 0x2d, 0x5a, 0x65, 0x46, 0x53, 0x2d, 0x4b, 0x31};

void cipherKey(uint8_t key[16])
{
    memcpy(key, kBuiltinKey, 16);
    // A "zefscipherkey" setting of exactly 32 characters replaces the built-in key only when every
    // character pair parses fully as hex; anything else keeps the built-in key.
    std::string hex = zefsapp__setting("zefscipherkey", "");
    if (hex.size() != 32)
        return;
    uint8_t k[16];
    for (int i = 0; i < 16; i++) {
        char b[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char *end = nullptr;
        long v = strtol(b, &end, 16);
        if (*end)
            return;
        k[i] = (uint8_t)v;
    }
    memcpy(key, k, 16);
}

// Runs AES-128 in ECB mode with padding off, so len must be a multiple of 16; returns the bytes
// written or BRERR_UNSPECIFIED, and wipes the local key copy either way.
int ecb(bool enc, const uint8_t *in, int len, uint8_t *out)
{
    uint8_t key[16];
    cipherKey(key);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int rc = BRERR_UNSPECIFIED, n = 0, m = 0;
    if (ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, enc ? 1 : 0) &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) && EVP_CipherUpdate(ctx, out, &n, in, len) &&
        EVP_CipherFinal_ex(ctx, out + n, &m))
        rc = n + m;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

// Copies at most size - 1 bytes and always terminates: 30 bytes into a size of 10 copy 9 and
// return 9.
int copyOut(const char *text, int len, char *out, int size)
{
    if (!out || size <= 0)
        return BRERR_INVAL;
    int n = len < size - 1 ? len : size - 1;
    memcpy(out, text, n);
    out[n] = 0;
    return n;
}
} // namespace

int zefsapp__encryptString(const char *in, char *out, int size)
{
    if (!in)
        return BRERR_INVAL;
    uint8_t plain[1024] = {0}, sealed[1024];
    // At most 1023 input bytes are used; plain starts zeroed, so everything after the text is zero
    // bytes.
    int len = (int)strnlen(in, 1023);
    memcpy(plain, in, len);
    // Rounds up to the next multiple of 16, always leaving at least one zero byte: 5 bytes give
    // 16, 16 give 32, 1023 give 1024, so decryption can find where the text ends.
    int padded = (len / 16 + 1) * 16;
    if (padded > 1024)
        padded = 1024;
    int rc = ecb(true, plain, padded, sealed);
    if (rc < 0)
        return rc;
    // 1024 sealed bytes encode to 1368 base64 characters, which fit in text.
    char text[1400];
    int n = brbase64__encode(sealed, rc, text, sizeof text, 0);
    if (n < 0)
        return n;
    return copyOut(text, n, out, size);
}

int zefsapp__decryptString(const char *in, char *out, int size)
{
    if (!in)
        return BRERR_INVAL;
    uint8_t sealed[1024], plain[1040];
    int n = brbase64__decode(in, (int)strnlen(in, 1023), sealed, sizeof sealed);
    if (n < 0)
        return n;
    // Decoded bytes beyond the last whole block are dropped: 20 become 16.
    n -= n % 16;
    int rc = ecb(false, sealed, n, plain);
    if (rc < 0)
        return rc;
    // plain is 16 bytes larger than sealed, so this terminator always fits; the text ends at the
    // first zero byte, which removes the padding.
    plain[rc] = 0;
    return copyOut((const char *)plain, (int)strlen((const char *)plain), out, size);
}
