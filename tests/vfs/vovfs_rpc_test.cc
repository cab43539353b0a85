/*
 * Exercises the RPC file system against the fixture's `standin` service, which records every
 * request it is sent and can be scripted to return set replies or faults. Each test goes through
 * the public calls (getFileByID, createFile, lookup, moveFile, deleteFile, iterateChildren,
 * attribute setters, statFS and the factories). It then checks the return codes, the log lines,
 * and the arguments of the requests, read back with `calls(op)`. Records handed out through
 * `out()`, `next` or `nextN` carry a reference that the test takes into a `VoRef` so each one is
 * released.
 */
#include "vfs/vovfs_rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/voproperties.h"
#include "core/voproperties_posix.h"
#include "tests/vfs/vfsrpcfixture.h"

// The root record is built locally, and getFile faults come back as codes chosen from the fault's
// errorCode.
TEST_F(VFSRPC, RootComesWithoutACallAndGetFileFaultsAreMapped)
{
    VoRef<IVoMetadataFile> root;
    // Asking for id "0" must not reach the service: the request log stays empty. The root reports
    // type 1, the same type used below to create folders.
    ASSERT_EQ(fs->getFileByID(nullptr, "0", 0, root.out()), 0);
    EXPECT_EQ(standin.requests().size(), 0u);
    EXPECT_EQ(root->getFileType(), 1);
    root.reset();

    // Each fault code with the return code the test expects: 606 becomes BRERR_NOTAUTH, 802 is
    // passed through negated, and the other codes collapse to BRERR_FAULT.
    struct {
        const char *code;
        int rc;
    } cases[] = {{"606", BRERR_NOTAUTH}, {"802", -802}, {"500", BRERR_FAULT}, {"804", BRERR_FAULT}};
    for (auto &c : cases) {
        // The scripted fault answers exactly one getFile call with HTTP 500, so each loop pass
        // meets a fresh fault.
        standin.soap(std::string(R"({"op": "getFile", "times": 1, "status": 500, "fault": {"errorCode": ")") +
                     c.code + R"(", "errorDescription": "d", "errorContext": "c"}})");
        VoRef<IVoMetadataFile> f;
        LogCapture log;
        // Besides the return code, the fault code must be written to the log with this exact label
        // and spacing.
        EXPECT_EQ(fs->getFileByID(nullptr, "123", 0, f.out()), c.rc) << c.code;
        EXPECT_TRUE(log.contains(std::string("  Fault Code:  ") + c.code)) << c.code;
    }
    // Four calls in all, one per case: the root fetch above added none. Each call carries the
    // token, the id asked for, and the file system's device id.
    auto r = calls("getFile");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(*r[0].arg("valtoken"), kToken);
    EXPECT_EQ(*r[0].arg("fileid"), "123");
    EXPECT_EQ(*r[0].arg("deviceid"), "dev1");
}

// Builds a small tree on the service, then checks name rules, lookup, rename and recursive delete
// against it.
TEST_F(VFSRPC, CreateLookupMoveDeleteAgainstTheServiceTree)
{
    VoRef<IVoMetadataFile> dir = create(nullptr, "Docs", 1);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->getFileType(), 1);
    VoRef<IVoMetadataFile> a = create(dir.get(), "a.txt", 0);
    VoRef<IVoMetadataFile> b = create(dir.get(), "b.txt", 0);
    ASSERT_TRUE(a && b);
    auto c = calls("createFile");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(*c[0].arg("parentid"), "0");
    // Children are created under the parent's own id, while a top-level create sends "0".
    EXPECT_EQ(*c[1].arg("parentid"), dir->getID());
    EXPECT_EQ(*c[1].arg("type"), "0");
    // A new file's creation and modification times are sent as the same value.
    EXPECT_EQ(*c[1].arg("ctime"), *c[1].arg("mtime"));

    /* Name faults. */
    VoRef<IVoMetadataFile> x;
    LogCapture log;
    // A duplicate name is refused by the service and comes back as BRERR_FAULT. The 300-character
    // name and ".." are refused with their own codes and log lines.
    EXPECT_EQ(fs->createFile(nullptr, dir.get(), "a.txt", 0, 0, nullptr, x.out()), BRERR_FAULT); /* 808 */
    EXPECT_EQ(fs->createFile(nullptr, dir.get(), std::string(300, 'n').c_str(), 0, 0, nullptr, x.out()),
              BRERR_NAMETOOLONG);
    EXPECT_TRUE(log.contains("CREATEFILE name too long!"));
    EXPECT_EQ(fs->createFile(nullptr, dir.get(), "..", 0, 0, nullptr, x.out()), BRERR_INVAL);
    EXPECT_TRUE(log.contains("CREATEFILE invalid name! '..'"));

    // The lookup request names the child and its parent directory. On success `req.file` holds a
    // reference that the caller must release.
    VoVFSLookupRequest req = {nullptr, "b.txt", dir.get(), nullptr};
    ASSERT_EQ(fs->lookup(&req), 0);
    VoRef<IVoMetadataFile> found(req.file); /* the lookup's reference */
    EXPECT_STREQ(found->getID(), b->getID());
    found.reset();
    req = {nullptr, "none.txt", dir.get(), nullptr};
    // A missing name gives BRERR_FAULT, and whatever `req.file` holds afterwards is still handed
    // to `found` for release.
    EXPECT_EQ(fs->lookup(&req), BRERR_FAULT);
    found.reset(req.file);

    /* Rename in place (no new parent), then onto an existing name. */
    VoRef<IVoMetadataFile> moved;
    // A null new parent means a rename within the current directory: the parent id is unchanged.
    ASSERT_EQ(fs->moveFile(nullptr, a.get(), nullptr, "c.txt", 0, moved.out()), 0);
    EXPECT_STREQ(moved->getName(), "c.txt");
    EXPECT_STREQ(moved->getParentID(), dir->getID());
    moved.reset();
    // Renaming onto a name already in the directory gives BRERR_EXISTS.
    EXPECT_EQ(fs->moveFile(nullptr, b.get(), nullptr, "c.txt", 0, nullptr), BRERR_EXISTS);
    /* The root folder ("0") cannot be named as the destination: the
     * service would keep the file where it is. Nothing is asked. */
    VoRef<IVoMetadataFile> root;
    ASSERT_EQ(fs->getFileByID(nullptr, "0", 0, root.out()), 0);
    size_t moves = calls("moveFile").size();
    // The refusal happens before any request: the moveFile call count is unchanged.
    EXPECT_EQ(fs->moveFile(nullptr, b.get(), root.get(), "b.txt", 0, nullptr), BRERR_UNSUPPORTED);
    EXPECT_EQ(calls("moveFile").size(), moves);

    // A non-recursive delete of a non-empty folder sends recurse "0" and fails. The recursive form
    // sends "1", and the service tree then no longer holds its files.
    EXPECT_EQ(fs->deleteFile(nullptr, nullptr, dir.get(), 0), BRERR_FAULT); /* not empty */
    EXPECT_EQ(*calls("removeFile").back().arg("recurse"), "0");
    EXPECT_EQ(fs->deleteFile(nullptr, nullptr, dir.get(), VOVFS_DELETE_RECURSE), 0);
    EXPECT_EQ(*calls("removeFile").back().arg("recurse"), "1");
    std::string tree;
    standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &tree);
    EXPECT_EQ(tree.find("a.txt"), std::string::npos);
}

// A folder of 120 children is listed in pages of 50.
TEST_F(VFSRPC, ListingPagesByFifty)
{
    VoRef<IVoMetadataFile> dir = create(nullptr, "Many", 1);
    ASSERT_TRUE(dir);
    // The control call fills the new folder with 120 records named from "f". The request log is
    // then cleared so only the listing's calls are counted.
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              std::string(R"({"dev": "dev1", "svc": "svc1", "parent": ")") +
                                  dir->getID() + R"(", "name": "f", "count": 120})"),
              200);
    standin.clear();
    VoRef<IVoIter> it;
    // Sorting by "name" is passed through as the listing's sortcrit argument.
    ASSERT_EQ(dir->iterateChildren(it.out(), 0, "name", nullptr), 0);
    int n = 0, t = -1;
    void *v = nullptr;
    std::string first;
    // Every record is typed as IVoMetadataFile. The type is reset to -1 each pass so a stale value
    // cannot pass the check.
    while (it->next(&t, &v) == 0) {
        EXPECT_EQ(t, (int)VOTYPE_IID_IVOMETADATAFILE);
        VoRef<IVoMetadataFile> f(static_cast<IVoMetadataFile *>(v)); /* next's reference */
        if (n == 0)
            first = f->getName();
        n++;
        t = -1;
    }
    // After the last record, next keeps returning BRERR_RANGE.
    EXPECT_EQ(it->next(&t, &v), BRERR_RANGE);
    it.reset();
    EXPECT_EQ(n, 120);
    EXPECT_EQ(first, "f000");
    auto l = calls("listFiles");
    // 120 records at 50 per page take three calls, at offsets 0, 50 and 100.
    ASSERT_EQ(l.size(), 3u);
    /* The later pages are asked for together: in any order. */
    std::vector<long long> offsets;
    for (auto &r : l)
        offsets.push_back(std::stoll(*r.arg("offset")));
    // Only the first call is sure to come first. The later two may arrive in either order, so only
    // they are sorted.
    std::sort(offsets.begin() + 1, offsets.end());
    EXPECT_EQ(offsets, (std::vector<long long>{0, 50, 100}));
    EXPECT_EQ(*l[0].arg("maxcount"), "50");
    EXPECT_EQ(*l[0].arg("sortcrit"), "name");
    EXPECT_EQ(*l[0].arg("parentid"), dir->getID());

    /* An empty folder ends at once; nextN gives what there is. */
    VoRef<IVoMetadataFile> empty = create(dir.get(), "empty", 1);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->iterateChildren(it.out(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(it->next(&t, &v), BRERR_RANGE);
    ASSERT_EQ(dir->iterateChildren(it.out(), 0, nullptr, nullptr), 0);
    int types[200];
    void *vals[200];
    for (int &x : types)
        x = -1;
    // nextN fills at most 200 slots. Each filled slot holds a reference that the loop takes and
    // drops.
    int got = it->nextN(types, vals, 200);
    for (int i = 0; i < got; i++) {
        VoRef<IVoObj> given(static_cast<IVoObj *>(vals[i])); /* nextN's reference */
    }
    // 121 is the 120 generated files plus the "empty" folder just created inside `dir`.
    EXPECT_EQ(got, 121);
}

// Records in a listing reply are checked one by one. Names are rewritten and a bad id makes that
// record fail on its own.
TEST_F(VFSRPC, UntrustedRecordsAreCleaned)
{
    /* Decomposed e + combining acute; separators; a climbing name; an id
     * that would leave its path segment; a huge size. */
    standin.soap(R"({"op": "listFiles", "times": 1, "result": {"count": "0", "files": {"file": [
        {"fileid": "201", "filename": "cafe\u0301.txt", "size": "99999999999999999999999"},
        {"fileid": "202", "filename": "../../etc/passwd"},
        {"fileid": "203", "name": "..", "size": "12"},
        {"fileid": "204", "filename": "tab\tname"},
        {"fileid": "../205", "filename": "x"},
        {"filename": "no id"}]}}})");
    VoRef<IVoMetadataFile> root;
    ASSERT_EQ(fs->getFileByID(nullptr, "0", 0, root.out()), 0);
    VoRef<IVoIter> it;
    ASSERT_EQ(root->iterateChildren(it.out(), 0, nullptr, nullptr), 0);
    std::vector<std::string> names;
    std::vector<long long> sizes;
    int rc, t = -1;
    void *v = nullptr;
    int bad = 0;
    // Iteration goes on past failing records: only BRERR_RANGE ends it.
    while ((rc = it->next(&t, &v)) != BRERR_RANGE) {
        t = -1;
        // A BRERR_INVAL record hands out no object, so nothing is released for it.
        if (rc == BRERR_INVAL) {
            bad++;
            continue;
        }
        ASSERT_EQ(rc, 0);
        VoRef<IVoMetadataFile> f(static_cast<IVoMetadataFile *>(v)); /* next's reference */
        names.push_back(f->getName());
        sizes.push_back(f->getFileSize());
    }
    it.reset();
    root.reset();
    // Of six records, four come out: "../205" and the record without any id each yield
    // BRERR_INVAL.
    ASSERT_EQ(names.size(), 4u);
    // The decomposed e plus combining acute is returned as the single precomposed é in UTF-8. A
    // size too large to hold is reported as -1.
    EXPECT_EQ(names[0], "caf\xc3\xa9.txt");
    EXPECT_EQ(sizes[0], -1);
    // Each slash becomes an underscore, so "../../etc/passwd" turns into ".._.._etc_passwd".
    EXPECT_EQ(names[1], ".._.._etc_passwd");
    // A record may give its name under "name" instead of "filename". The name ".." becomes "__",
    // and its size of 12 is kept.
    EXPECT_EQ(names[2], "__");
    EXPECT_EQ(sizes[2], 12);
    EXPECT_EQ(names[3], "tab_name");
    // The tab is replaced by an underscore as well.
    EXPECT_EQ(bad, 2);
}

/* A record keeps the ids the service gives it where they are not its file
 * system's own, each on its own, and its texts as given. */
TEST_F(VFSRPC, ARecordKeepsTheIdsAndTextsItWasGiven)
{
    // The file system's own device and service ids are what a record falls back to when it gives
    // none.
    VoVFSRPC *v = static_cast<VoVFSRPC *>(fs.get());
    // These ids are spliced into record 305 so that it names the system's own pair explicitly.
    std::string dev = v->getDeviceID(), svc = v->getServiceID();
    standin.soap(R"({"op": "listFiles", "times": 1, "result": {"count": "0", "files": {"file": [
        {"fileid": "301", "filename": "plain", "parentid": "0", "mimetype": "text/plain"},
        {"fileid": "302", "filename": "its device", "deviceid": "dX"},
        {"fileid": "303", "filename": "its service", "serviceid": "sY"},
        {"fileid": "304", "filename": "both", "deviceid": "dX", "serviceid": "sY"},
        {"fileid": "305", "filename": "the system's", "deviceid": ")" + dev +
                 R"(", "serviceid": ")" + svc + R"("}]}}})");
    // The expected fields per record. A parent id or MIME type the record omits reads as an empty
    // string.
    struct Want {
        const char *id, *name, *parent, *mime;
        std::string dev, svc;
    } want[] = {
        {"301", "plain", "0", "text/plain", dev, svc},
        {"302", "its device", "", "", "dX", svc},
        {"303", "its service", "", "", dev, "sY"},
        {"304", "both", "", "", "dX", "sY"},
        {"305", "the system's", "", "", dev, svc},
    };
    VoRef<IVoMetadataFile> root;
    ASSERT_EQ(fs->getFileByID(nullptr, "0", 0, root.out()), 0);
    VoRef<IVoIter> it;
    ASSERT_EQ(root->iterateChildren(it.out(), 0, nullptr, nullptr), 0);
    size_t n = 0;
    int t = -1;
    void *p = nullptr;
    while (it->next(&t, &p) == 0) {
        t = -1;
        VoRef<IVoMetadataFile> f(static_cast<IVoMetadataFile *>(p)); /* next's reference */
        // Guards the index before it reads `want`, so an extra record fails the test rather than
        // overrunning.
        ASSERT_LT(n, std::size(want));
        const Want &w = want[n++];
        EXPECT_STREQ(f->getID(), w.id);
        EXPECT_STREQ(f->getName(), w.name) << w.id;
        EXPECT_STREQ(f->getParentID(), w.parent) << w.id;
        EXPECT_STREQ(f->getMimeType(), w.mime) << w.id;
        VoRef<IVoVFSRPCMetadata> m;
        // The device and service ids are reached through the IVoVFSRPCMetadata interface, queried
        // from the file record.
        ASSERT_EQ(m.query(f.get(), VOTYPE_IID_IVOVFSRPCMETADATA), 0);
        EXPECT_EQ(m->getDeviceID(), w.dev) << w.id;
        EXPECT_EQ(m->getServiceID(), w.svc) << w.id;
    }
    EXPECT_EQ(n, std::size(want));
}

// Size and creation-time changes are sent at once, while the modification time waits for commit.
TEST_F(VFSRPC, AttributeUpdates)
{
    VoRef<IVoMetadataFile> f = create(nullptr, "s.bin", 0);
    ASSERT_TRUE(f);
    standin.clear();
    // Setting the size it already has sends no updateFile.
    EXPECT_EQ(f->setFileSize(f->getFileSize()), 0);
    EXPECT_EQ(calls("updateFile").size(), 0u);
    EXPECT_EQ(f->setFileSize(4096), 0);
    EXPECT_EQ(f->getFileSize(), 4096);
    // The service's space is cut to 10000, so a request for 20000 is refused.
    ASSERT_EQ(standin.control("POST", "/_ctl/tree", R"({"space": 10000})"), 200);
    LogCapture log;
    // The refusal comes back as BRERR_NOSPACE with a log line naming the file, and the local size
    // stays at 4096.
    EXPECT_EQ(f->setFileSize(20000), BRERR_NOSPACE);
    EXPECT_TRUE(log.contains("updateFile(fsize) insufficient space / too big! 's.bin'"));
    EXPECT_EQ(f->getFileSize(), 4096);
    EXPECT_EQ(f->setCreationTime(12345), 0);
    EXPECT_EQ(f->getCreationTime(), 12345);
    EXPECT_EQ(f->setModifiedTime(777), 0);
    EXPECT_EQ(f->getModifiedTime(), 777);
    // Three calls so far: the 4096 size, the refused 20000, and the creation time. The
    // modification time is not yet sent.
    EXPECT_EQ(calls("updateFile").size(), 3u);
    EXPECT_EQ(f->commit(0), 0);
    auto u = calls("updateFile");
    ASSERT_EQ(u.size(), 4u);
    // Each update carries only the field that changed: the size call has no mtime.
    EXPECT_EQ(*u[0].arg("fsize"), "4096");
    EXPECT_EQ(u[0].arg("mtime"), nullptr);
    EXPECT_EQ(*u[2].arg("ctime"), "12345");
    EXPECT_EQ(*u[3].arg("mtime"), "777");
    // A second commit with nothing pending sends nothing.
    EXPECT_EQ(f->commit(0), 0); /* nothing pending */
    EXPECT_EQ(calls("updateFile").size(), 4u);
}

// A file system made over an Album refuses every write locally, with no request sent.
TEST_F(VFSRPC, ReadOnlyAlbumRefusesWritesBeforeAnyTraffic)
{
    VoRef<Album> album(new Album());
    VoRef<VoVFSRPC> afs = make("dev1", "svc1", album.get());
    ASSERT_TRUE(afs);
    VoRef<IVoMetadataFile> root;
    ASSERT_EQ(afs->getFileByID(nullptr, "0", 0, root.out()), 0);
    standin.clear();
    VoRef<IVoMetadataFile> f;
    LogCapture log;
    // Create, move, delete, size and creation-time changes all give BRERR_NOTAUTH.
    EXPECT_EQ(afs->createFile(nullptr, nullptr, "x", 0, 0, nullptr, f.out()), BRERR_NOTAUTH);
    EXPECT_EQ(afs->moveFile(nullptr, root.get(), nullptr, "y", 0, nullptr), BRERR_NOTAUTH);
    EXPECT_EQ(afs->deleteFile(nullptr, nullptr, root.get(), 0), BRERR_NOTAUTH);
    EXPECT_EQ(root->setFileSize(5), BRERR_NOTAUTH);
    EXPECT_EQ(root->setCreationTime(5), BRERR_NOTAUTH);
    // The result of setModifiedTime is not checked here; the refusal is seen at commit.
    root->setModifiedTime(5);
    EXPECT_EQ(root->commit(0), BRERR_NOTAUTH);
    VoRef<IVoStream> s;
    EXPECT_EQ(afs->openFileStream(root.get(), VOVFS_OPEN_WRITE, s.out()), BRERR_NOTAUTH);
    EXPECT_TRUE(log.contains("  ALBUM not writable!"));
    // None of the refused calls reached the service.
    EXPECT_EQ(standin.requests().size(), 0u);
    root.reset();
    afs.reset();
    album.reset();
}

// Checks the statFS figures, the volume id derived from a hex service id, and a failing statFS
// reply.
TEST_F(VFSRPC, StatFS)
{
    VoVFSStatFS st;
    ASSERT_EQ(fs->statFS(&st), 0);
    EXPECT_EQ(st.blockSize, 4096u);
    EXPECT_EQ(st.nameLength, 255u);
    EXPECT_EQ(st.blocks, 262144u);
    EXPECT_EQ(st.filesFree, 99000u);
    // A service id of hex digits fills volumeID byte by byte: "0123abcd" gives 0x01, 0x23, 0xab,
    // 0xcd. The dash is skipped, and "ef" gives byte 4.
    VoRef<VoVFSRPC> hex = make("d", "0123abcd-ef");
    ASSERT_TRUE(hex);
    ASSERT_EQ(hex->statFS(&st), 0);
    EXPECT_EQ(st.volumeID[0], 0x01);
    EXPECT_EQ(st.volumeID[3], 0xcd);
    EXPECT_EQ(st.volumeID[4], 0xef);
    hex.reset();
    // Every reply becomes HTTP 503.
    standin.set(R"({"status": 503})");
    LogCapture log;
    // statFS still returns 0 with zero blocks, but logs the error.
    ASSERT_EQ(fs->statFS(&st), 0);
    EXPECT_EQ(st.blocks, 0u);
    EXPECT_TRUE(log.contains("STATFS returned error"));
}

// The factory lists services, picks one and signs in; the credential kinds and failures are
// checked below.
TEST_F(VFSRPC, FactoryPicksTheFirstOnlineServiceAndSignsIn)
{
    // "0" and a missing "online" field count as offline, while "true" and "1" count as online.
    // Only the first online service is taken.
    standin.soap(R"({"op": "listServices", "result": {"services": {"service": [
        {"online": "0", "name": "Off", "deviceid": "d0", "serviceid": "s0"},
        {"name": "Missing", "deviceid": "dm", "serviceid": "sm"},
        {"online": "true", "name": "On", "deviceid": "d2", "serviceid": "s2"},
        {"online": "1", "name": "Later", "deviceid": "d3", "serviceid": "s3"}]}}})");
    VoVFSCredentials cred = {VOVFS_CRED_PASSWORD, "me@example.invalid", "pw-secret-9"};
    VoRef<IVoVFS> v;
    LogCapture log;
    ASSERT_EQ(vovfsrpc__createWithURLs(v.out(), &cred, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       standin.url("/svc/api").c_str(),
                                       standin.url("/svc/files").c_str(), nullptr, 512),
              0);
    VoVFSRPC *f = static_cast<VoVFSRPC *>(v.get());
    EXPECT_STREQ(f->getDeviceID(), "d2");
    EXPECT_STREQ(f->getID(), "s2");
    // Each skipped service is logged by name.
    EXPECT_TRUE(log.contains("Skipping Offline Service: 'Off'"));
    EXPECT_TRUE(log.contains("Skipping Offline Service: 'Missing'"));
    EXPECT_TRUE(log.contains("Using Service: [d2][s2] 'On'"));
    EXPECT_TRUE(log.contains("Logged in as 'me@example.invalid'"));
    auto ls = calls("listServices");
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(*ls[0].arg("valtoken"), "standin-valtoken-0123456789");
    // No log line may contain the session token or the password.
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find("standin-valtoken"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw-secret-9"), std::string::npos) << line;
    }
    v.reset();

    /* A single "service" record is taken as it is; an unknown kind makes
     * nothing; a sign-in without a token fails. */
    standin.soap(R"({"op": "listServices", "result": {"services": {"service":
        {"online": "1", "name": "Solo", "deviceid": "d9", "serviceid": "s9"}}}})");
    cred = {VOVFS_CRED_TOKEN, kToken, nullptr};
    ASSERT_EQ(vovfsrpc__createWithURLs(v.out(), &cred, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       standin.url("/svc/api").c_str(),
                                       standin.url("/svc/files").c_str(), pool.get(), 512),
              0);
    EXPECT_STREQ(static_cast<VoVFSRPC *>(v.get())->getServiceID(), "s9");
    v.reset();
    // Kind 7 is not a known credential kind.
    cred = {7, kToken, nullptr};
    /* An unknown kind clears the out-parameter: it starts as a marker. */
    IVoVFS *unknown = reinterpret_cast<IVoVFS *>(0x1);
    // The out-parameter starts at 0x1 so the test can see that it is cleared. The call still
    // returns 0 with nothing made.
    EXPECT_EQ(vovfsrpc__createWithURLs(&unknown, &cred, nullptr, nullptr, "d", "s", nullptr,
                                       standin.url("/svc/api").c_str(),
                                       standin.url("/svc/files").c_str(), pool.get(), 512),
              0);
    EXPECT_EQ(unknown, nullptr);
    // A loginUser reply without a token makes the factory fail with BRERR_BADSTATE.
    standin.soap(R"({"op": "loginUser", "result": {"user": {"email": "x"}}})");
    cred = {VOVFS_CRED_PASSWORD, "me", "pw"};
    EXPECT_EQ(vovfsrpc__createWithURLs(v.out(), &cred, nullptr, nullptr, "d", "s", nullptr,
                                       standin.url("/svc/api").c_str(),
                                       standin.url("/svc/files").c_str(), pool.get(), 512),
              BRERR_BADSTATE);
    // URLs that cannot be parsed give a negative code.
    EXPECT_EQ(vovfsrpc__createWithURLs(v.out(), &cred, nullptr, nullptr, "d", "s", nullptr,
                                       "::bad", "::bad", pool.get(), 512) < 0, true);
}

// Checks which properties a create copies into its request, and that create and delete set the
// parent's modification time from the wall clock.
TEST_F(VFSRPC, PropertyCopyFormAndTimesOfTheParent)
{
    // The test clock fixes the wall time, so the times sent and stored can be compared exactly.
    FakeClock clock(1000000, 1800000000000LL);
    VoRef<IVoMetadataFile> dir = create(nullptr, "P", 1);
    ASSERT_TRUE(dir);
    VoRef<VoMap> props;
    ASSERT_EQ(VoMap__new(props.out(), nullptr, 512, 512, nullptr), 0);
    props->setString("fileid", "999", 0);
    props->setString("filename", "ignored", 0);
    props->setString("origtime", "42", 0);
    props->setString("ctime", "7", 0);
    props->setInt("number", 5);
    clock.setWall(1800000001000LL);
    VoRef<IVoMetadataFile> f;
    ASSERT_EQ(fs->createFile(nullptr, dir.get(), "p.jpg", 0, 0, props.get(), f.out()), 0);
    props.reset();
    auto c = calls("createFile").back();
    // The fileid property is dropped and the argument's name replaces "filename", while origtime
    // and ctime are sent as given.
    EXPECT_EQ(c.arg("fileid"), nullptr);
    EXPECT_EQ(*c.arg("filename"), "p.jpg");
    EXPECT_EQ(*c.arg("origtime"), "42");
    EXPECT_EQ(*c.arg("ctime"), "7");
    // mtime is the wall time at the call, 1800000001000.
    EXPECT_EQ(*c.arg("mtime"), "1800000001000");
    EXPECT_EQ(*c.arg("valtoken"), kToken);
    // The integer property "number" is not forwarded.
    EXPECT_EQ(c.arg("number"), nullptr);
    EXPECT_EQ(f->getCreationTime(), 7);
    // The parent's modification time is set locally to the same wall time.
    EXPECT_EQ(dir->getModifiedTime(), 1800000001000LL); /* the parent was touched */

    clock.setWall(1800000002000LL);
    ASSERT_EQ(fs->deleteFile(nullptr, dir.get(), f.get(), 0), 0);
    // Deleting the child moves the parent's time to the new wall time, 1800000002000.
    EXPECT_EQ(dir->getModifiedTime(), 1800000002000LL);
    VoRef<IVoMetadataFile> again;
    ASSERT_EQ(fs->getFileByID(nullptr, dir->getID(), 0, again.out()), 0);
    EXPECT_STREQ(again->getName(), "P");
    VoRef<IVoVFSRPCMetadata> m;
    ASSERT_EQ(m.query(again.get(), VOTYPE_IID_IVOVFSRPCMETADATA), 0);
    EXPECT_STREQ(m->getDeviceID(), "dev1");
    m.reset();
    again.reset();
    f.reset();
    dir.reset();

    VoRef<IVoURL> u;
    ASSERT_EQ(VoURL__new(u.out(), standin.url("/svc/api").c_str()), 0);
    // Setting the URL already in use returns BRERR_HANDLED; a different URL returns 0.
    EXPECT_EQ(fs->setURLs(u.get(), nullptr), BRERR_HANDLED);
    ASSERT_EQ(VoURL__new(u.out(), standin.url("/other/api").c_str()), 0);
    EXPECT_EQ(fs->setURLs(u.get(), nullptr), 0);
}

// The factory reads its service URL from the global properties.
TEST_F(VFSRPC, FactoryFromProperties)
{
    TempDir dir;
    std::string conf = dir.file("qb.conf");
    FILE *fp = fopen(conf.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The config names only svcurl, pointing at /svc/xconnect.
    fprintf(fp, "svcurl=%s\n", standin.url("/svc/xconnect").c_str());
    fclose(fp);
    VoRef<VoProperties> props;
    ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), conf.c_str(), 0, nullptr), 0);
    ASSERT_EQ(VoProperties__setGlobal(props.get()), 0);
    VoRef<IVoVFS> v;
    // The global properties are cleared before rc is checked, so a failed assert cannot leave them
    // set.
    int rc = vovfsrpc__createFromProperties(v.out(), kToken, "dev1", "svc1");
    VoProperties__setGlobal(nullptr);
    props.reset();
    ASSERT_EQ(rc, 0);
    auto r = standin.requests();
    ASSERT_FALSE(r.empty());
    // The API and file URLs are both derived from svcurl as /svc/api and /svc/files, and the
    // client type defaults to 512.
    EXPECT_EQ(r[0].target, "/svc/api");
    VoVFSRPC *f = static_cast<VoVFSRPC *>(v.get());
    EXPECT_EQ(f->clientType(), 512);
    VoRef<IVoURL> files(f->fileURL());
    ASSERT_TRUE(files);
    EXPECT_STREQ(files->getPath(), "/svc/files");
}
