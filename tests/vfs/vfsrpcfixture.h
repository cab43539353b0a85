/* Fixture of the tests of the file system over the service API: the
 * service stand-in, a pool, and a file system of its dev1/svc1. */
#ifndef TESTS_VFS_VFSRPCFIXTURE_H
#define TESTS_VFS_VFSRPCFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/standin.h"
#include "tests/testutil.h"
#include "vfs/vovfs_rpc.h"

inline const char *kToken = "tok-secret-1";

struct Album : IVoVFSRPCAlbumInfo {
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int isWritable() override { return writable; }
    virtual ~Album() = default;
    int writable = 0;
};

struct VFSRPC : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(standin.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
        fs = make("dev1", "svc1");
        ASSERT_TRUE(fs);
        standin.clear();
    }
    void TearDown() override
    {
        fs.reset();
        pool.reset();
    }
    /* A file system of the service dev/svc, held; empty when none was made. */
    VoRef<VoVFSRPC> make(const char *dev, const char *svc, IVoVFSRPCAlbumInfo *album = nullptr)
    {
        VoVFSCredentials cred = {VOVFS_CRED_TOKEN, kToken, nullptr};
        VoRef<IVoVFS> v;
        int rc = vovfsrpc__createWithURLs(v.out(), &cred, nullptr, nullptr, dev, svc, album,
                                          standin.url("/svc/api").c_str(),
                                          standin.url("/svc/files").c_str(), pool.get(), 512);
        EXPECT_EQ(rc, 0);
        return VoRef<VoVFSRPC>(static_cast<VoVFSRPC *>(v.release()));
    }
    std::vector<StandinRequest> calls(const std::string &op)
    {
        std::vector<StandinRequest> out;
        for (auto &r : standin.requests())
            if (r.op == op)
                out.push_back(r);
        return out;
    }
    /* The new file, held; empty when the service refused it. */
    VoRef<IVoMetadataFile> create(IVoMetadataFile *parent, const char *name, int type)
    {
        VoRef<IVoMetadataFile> f;
        EXPECT_EQ(fs->createFile(nullptr, parent, name, type, 0, nullptr, f.out()), 0) << name;
        return f;
    }
    Standin standin;
    VoRef<IVoHTTPConnPool> pool;
    VoRef<VoVFSRPC> fs;
};

#endif
