/* The pages of a folder's listing, asked ahead on threads of their own. */
#include "vfs/vovfs_rpcpages.h"

#include <stdio.h>

#include <new>
#include <system_error>
#include <thread>

#include "core/brlog.h"
#include "vfs/vovfs_rpc.h"
#include "vfs/vovfs_rpcfile.h"

#define TAG "VFSRPC"

namespace {
const VoSoapType kListKinds[] = {{"files", VOSOAPTYPE_LIST}, {nullptr, 0}};
}

struct VoVFSRPCPages::Page {
    int64_t offset = 0;
    int rc = BRERR_UNSPECIFIED;
    VoRef<VoRPCGeneric> call;
    std::thread worker;
};

VoVFSRPCPages::VoVFSRPCPages(VoVFSRPC *fs, VoVFSRPCMetadata *folder, const char *sort)
    : fs_(VoRef<VoVFSRPC>::retain(fs)), dev_(folder->getDeviceID()),
      svc_(folder->getServiceID()), folder_(folder->getID() ? folder->getID() : ""),
      token_(fs->token()), sort_(sort ? std::string(sort).substr(0, 255) : ""),
      sorted_(sort != nullptr)
{
}

VoVFSRPCPages::~VoVFSRPCPages()
{
    dropAll();
}

int VoVFSRPCPages::call(int64_t offset, VoRef<VoRPCGeneric> *out)
{
    VoRef<VoRPCGeneric> g;
    if (fs_->newCall(dev_.c_str(), svc_.c_str(), g.out()) < 0)
        return BRERR_NOTAUTH;
    g->setSoapTypes(kListKinds);
    char at[32], most[16];
    snprintf(at, sizeof at, "%lld", (long long)offset);
    snprintf(most, sizeof most, "%d", VOVFSRPC_PAGE);
    const char *pairs[24];
    int n = 0;
    const char *base[] = {"valtoken", token_.c_str(), "deviceid", dev_.c_str(),
                          "serviceid", svc_.c_str(), "parentid", folder_.c_str()};
    for (const char *p : base)
        pairs[n++] = p;
    if (sorted_) {
        pairs[n++] = "sortcrit";
        pairs[n++] = sort_.c_str();
    }
    const char *tail[] = {"offset", at, "maxcount", most, "showhidden", "1", "omitcount", "1"};
    for (const char *p : tail)
        pairs[n++] = p;
    pairs[n] = nullptr;
    int rc = g->callPairs("listFiles", pairs);
    if (rc < 0)
        return rc;
    *out = std::move(g);
    return 0;
}

void VoVFSRPCPages::dropAll()
{
    for (auto &p : ahead_)
        if (p->worker.joinable())
            p->worker.join();
    ahead_.clear();
}

void VoVFSRPCPages::askAhead(int64_t from, int64_t limit)
{
    int64_t next = ahead_.empty() ? from : ahead_.back()->offset + VOVFSRPC_PAGE;
    while ((int)ahead_.size() < VOVFSRPC_PAGES_AHEAD && next < limit &&
           next < VOVFSRPC_MAX_LISTED) {
        std::unique_ptr<Page> p(new (std::nothrow) Page);
        if (!p)
            return;
        p->offset = next;
        Page *page = p.get();
        try {
            page->worker = std::thread([this, page] { page->rc = call(page->offset, &page->call); });
        } catch (const std::system_error &) {
            /* No thread now: this page is asked for when it is taken. */
            brlog(TAG, BRLOG_WARNING, "LIST: no thread to ask ahead for offset %lld\n",
                  (long long)next);
            return;
        }
        ahead_.push_back(std::move(p));
        next += VOVFSRPC_PAGE;
    }
}

int VoVFSRPCPages::take(int64_t offset, VoRef<VoRPCGeneric> *out)
{
    if (!ahead_.empty() && ahead_.front()->offset != offset) {
        brlog(TAG, BRLOG_VERBOSE, "LIST: pages asked from offset %lld dropped, the listing goes on at %lld\n",
              (long long)ahead_.front()->offset, (long long)offset);
        dropAll();
    }
    if (ahead_.empty())
        return call(offset, out);
    std::unique_ptr<Page> p = std::move(ahead_.front());
    ahead_.pop_front();
    p->worker.join();
    if (p->rc < 0)
        return p->rc;
    *out = std::move(p->call);
    return 0;
}
