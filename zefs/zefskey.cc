#include "zefs/zefskey.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "core/brhash.h"
#include "core/brlog.h"
#include "core/brthread.h"

#define TAG "ZEFSKY"

/* Made at compile time: a key made while other files' statics are built
 * finds it whole. */
constinit const ZeFSKeyIds ZeFSFileKey::kEmpty{"", "", true};

namespace {

/* The kept pairs by their text (each id with its length before it), and
 * whether the bound was logged. */
constinit brmutex_s g_idsLock{BRMUTEX_PLAIN, "zefskey ids"};
std::unordered_map<std::string, const ZeFSKeyIds *> *g_ids;
bool g_fullLogged;

std::string idsText(std::string_view dev, std::string_view svc)
{
    std::string t = std::to_string(dev.size());
    t += ':';
    t += dev;
    t += svc;
    return t;
}

/* The kept pair equal to (dev, svc), kept now if the bound allows; NULL
 * past the bound. */
const ZeFSKeyIds *keptIds(std::string_view dev, std::string_view svc)
{
    /* A thread making keys makes them for one service at a time. */
    thread_local const ZeFSKeyIds *last;
    if (last && last->dev == dev && last->svc == svc)
        return last;
    std::string text = idsText(dev, svc);
    BrMutexGuard g(g_idsLock);
    if (!g_ids)
        g_ids = new std::unordered_map<std::string, const ZeFSKeyIds *>();
    auto it = g_ids->find(text);
    if (it != g_ids->end())
        return last = it->second;
    if (g_ids->size() >= ZEFS_KEY_IDS_MAX) {
        if (!g_fullLogged)
            brlog(TAG, BRLOG_INFO, "-- %d pairs of ids kept; keys copy the others\n", ZEFS_KEY_IDS_MAX);
        g_fullLogged = true;
        return nullptr;
    }
    const ZeFSKeyIds *ids = new ZeFSKeyIds{std::string(dev), std::string(svc), true};
    g_ids->emplace(std::move(text), ids);
    return last = ids;
}

} // namespace

void ZeFSFileKey::setIds(std::string_view dev, std::string_view svc)
{
    dev = dev.substr(0, ZEFS_KEY_MAX);
    svc = svc.substr(0, ZEFS_KEY_MAX);
    if (dev.empty() && svc.empty()) {
        adopt(&kEmpty);
        return;
    }
    const ZeFSKeyIds *ids = keptIds(dev, svc);
    adopt(ids ? ids : new ZeFSKeyIds{std::string(dev), std::string(svc), false});
}

bool ZeFSFileKey::operator<(const ZeFSFileKey &o) const
{
    if (int c = dev().compare(o.dev()))
        return c < 0;
    if (int c = svc().compare(o.svc()))
        return c < 0;
    return fid < o.fid;
}

size_t ZeFSFileKeyHash::operator()(const ZeFSFileKey &k) const
{
    /* Short keys (all the service gives) are hashed from the stack. */
    char small[256];
    std::string large;
    char *buf = small;
    size_t need = 3 * sizeof(uint32_t) + k.dev().size() + k.svc().size() + k.fid.size();
    if (need > sizeof small) {
        large.resize(need);
        buf = &large[0];
    }
    size_t at = 0;
    for (const std::string *f : {&k.dev(), &k.svc(), &k.fid}) {
        uint32_t n = (uint32_t)f->size();
        memcpy(buf + at, &n, sizeof n);
        at += sizeof n;
        memcpy(buf + at, f->data(), f->size());
        at += f->size();
    }
    return (size_t)brhash__keyed(buf, at);
}
