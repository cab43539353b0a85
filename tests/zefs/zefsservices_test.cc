#include <gtest/gtest.h>

#include <string>

#include "tests/zefs/zefsfixture.h"

namespace {

struct Services : ZeFSTest {
    /* A canned "listServices" answer of these records (JSON objects). */
    void services(const std::string &records)
    {
        // The records are spliced inside the canned list, so they must be comma-separated JSON
        // objects with no trailing comma.
        ASSERT_EQ(standin.soap(R"({"op": "listServices", "result": {"services": {"service": [)" +
                               records + "]}}}"),
                  0);
    }
    static std::string svc(const std::string &id, const std::string &name,
                           const std::string &extra = R"("online": "1")")
    {
        // Every record built here has deviceid "d" and type xze:plugfs; extra takes the online
        // field's place, so a test can change or drop it.
        return R"({"deviceid": "d", "serviceid": ")" + id + R"(", "name": ")" + name +
               R"(", "type": "xze:plugfs", )" + extra + "}";
    }
    std::vector<std::string> rootList()
    {
        return list(root().get());
    }
    FakeClock clk;
};

} // namespace

TEST_F(Services, SinksGetEachNewServiceAndTheListIsRefreshedEvery180s)
{
    // held keeps the sink alive for the whole test; sink is the raw pointer handed to startMulti
    // and removeEventSink.
    VoRef<RecordingSink> held(new RecordingSink);
    RecordingSink *sink = held.get();
    startMulti(sink);
    EXPECT_EQ(sink->got(), (std::vector<std::string>{"4:tester@example.invalid", "1:svc1",
                                                     "1:svc2"}));
    EXPECT_EQ(calls("listServices"), 1);
    EXPECT_EQ(calls("listAlbums"), 1);
    // With a sink, starting asks for one listServices and one listAlbums, and sets a timer due
    // 180000 after the clock's value at start.
    EXPECT_EQ(core()->timerDue(), 1000000 + 180000);

    uint64_t seen = core()->refreshCount();
    // At 179000 the timer is not due, so waitRefresh gives up after 200. The next 1000 reaches it,
    // and the refresh asks listServices a second time.
    clk.advance(179000);
    EXPECT_EQ(core()->waitRefresh(seen, 200), BRERR_TIMEDOUT);
    clk.advance(1000);
    ASSERT_EQ(core()->waitRefresh(seen, 3000), 0);
    EXPECT_EQ(calls("listServices"), 2);
    /* Known services send no second event. */
    EXPECT_EQ(sink->got().size(), 3u);
    // The sink can be removed once; the second removal answers BRERR_NOENT.
    EXPECT_EQ(app->removeEventSink(sink), 0);
    EXPECT_EQ(app->removeEventSink(sink), BRERR_NOENT);
}

TEST_F(Services, WithoutSinksTheRootListingRefreshesAfter60s)
{
    startMulti();
    // Without a sink no timer is set; the list is asked for again only when a listing finds it
    // 60000 old.
    EXPECT_EQ(core()->timerDue(), 0);
    EXPECT_EQ(calls("listServices"), 1);
    rootList();
    EXPECT_EQ(calls("listServices"), 1);
    // At 59999 the root is answered from the kept list; one more tick reaches 60000, and that
    // listing asks again.
    clk.advance(59999);
    rootList();
    EXPECT_EQ(calls("listServices"), 1);
    clk.advance(1);
    EXPECT_EQ(rootList(), (std::vector<std::string>{"Team Folders", "Photos", "Backup"}));
    EXPECT_EQ(calls("listServices"), 2);
    /* Team Folders as well. */
    clk.advance(60000);
    // Listing Team Folders another 60000 later also refreshes the service list.
    list(at("/Team Folders").get());
    EXPECT_EQ(calls("listServices"), 3);
}

TEST_F(Services, OnlyOnlinePlugFSServicesBecomeFolders)
{
    // Only "true", "1" and "T" count as online. "false", "0", a missing online field, a type other
    // than xze:plugfs and an empty serviceid each keep a record out.
    services(svc("s1", "True", R"("online": "true")") + "," + svc("s2", "One", R"("online": "1")") +
             "," + svc("s3", "Upper", R"("online": "T")") + "," +
             svc("s4", "False", R"("online": "false")") + "," +
             svc("s5", "Zero", R"("online": "0")") + "," + svc("s6", "Missing", R"("x": "1")") +
             "," + R"({"deviceid": "d", "serviceid": "s7", "name": "Other", "type": "web", "online": "1"})" +
             "," + R"({"deviceid": "d", "serviceid": "", "name": "NoId", "type": "xze:plugfs", "online": "1"})");
    startMulti();
    EXPECT_EQ(rootList(), (std::vector<std::string>{"Team Folders", "True", "One", "Upper"}));
    /* Without the skip-local flag the local agent is never asked. */
    EXPECT_EQ(calls("getStatus"), 0);
}

TEST_F(Services, DisplayNamesAreUniqueAndSafe)
{
    // Repeated names get " 1" and " 2" in order. "a/b" becomes "a_b" and ".." becomes "_". Empty
    // names become "Unnamed" with the same numbering.
    services(svc("s1", "Same") + "," + svc("s2", "Same") + "," + svc("s3", "Same") + "," +
             svc("s4", "a/b") + "," + svc("s5", "..") + "," + svc("s6", "") + "," +
             svc("s7", ""));
    startMulti();
    EXPECT_EQ(rootList(), (std::vector<std::string>{"Team Folders", "Same", "Same 1", "Same 2",
                                                    "a_b", "_", "Unnamed", "Unnamed 1"}));
    EXPECT_TRUE(at("/Same 2"));
}

TEST_F(Services, AServiceThatGoesAwayLosesItsFolderAndItsDescription)
{
    startMulti();
    // svc2 appears in the description before the list changes.
    EXPECT_NE(zefsdesc__copy().find("svc2"), std::string::npos);
    std::string base = standin.url("/svc");
    // The new list keeps only svc1; after 60000 the root listing refreshes, and both svc2's folder
    // and its description are gone.
    services(R"({"online": "1", "name": "Photos", "deviceid": "dev1", "serviceid": "svc1",
                 "type": "xze:plugfs", "version": "3.2.0.1", "apiurl": ")" +
             base + R"(/api/"})");
    clk.advance(60000);
    EXPECT_EQ(rootList(), (std::vector<std::string>{"Team Folders", "Photos"}));
    EXPECT_FALSE(at("/Backup"));
    EXPECT_EQ(zefsdesc__copy().find("svc2"), std::string::npos);
    EXPECT_NE(zefsdesc__copy().find("svc1"), std::string::npos);

    /* Its "apiurl" ends in "/api/" and it has no "fileurl": transfers go to
     * ".../files/". */
    VoRef<IZeFSNode> photos = at("/Photos");
    VoRef<IZeFSNode> f(app->createNode(photos.get(), "u.txt", 0));
    ASSERT_TRUE(f);
    int since = lastId();
    VoRef<IZeFSOpenFile> of(app->openFile(f.get(), VOSTREAM_WRITE));
    ASSERT_TRUE(of);
    EXPECT_EQ(of->write("abc", 3), 3);
    EXPECT_EQ(app->closeFile(of->getHandle()), 0);
    bool sawPut = false;
    for (auto &r : standin.requests(since))
        if (r.method == "PUT") {
            sawPut = true;
            // rfind at position 0 checks that each PUT target starts with "/svc/files/".
            EXPECT_EQ(r.target.rfind("/svc/files/", 0), 0u) << r.target;
        }
    EXPECT_TRUE(sawPut);
}

TEST_F(Services, SpaceOfTwoZerosKeepsThePreviousNumbers)
{
    // "40960/81920" yields 20 blocks.
    services(svc("s1", "A", R"("online": "1", "space": "40960/81920")"));
    startMulti();
    ZeFSStatFS s;
    app->statfs(&s);
    EXPECT_EQ(s.blocks, 20u);
    // A later "0/0" answer is ignored, so after the refresh the earlier 20 blocks and 10 free
    // blocks remain.
    services(svc("s1", "A", R"("online": "1", "space": "0/0")"));
    clk.advance(60000);
    rootList();
    app->statfs(&s);
    EXPECT_EQ(s.blocks, 20u);
    EXPECT_EQ(s.freeBlocks, 10u);
}

namespace {
/* The skip-local flag of zefsapp__init, with the local agent's control
 * endpoint on the stand-in. */
struct SkipLocal : Services {
    void configure() override
    {
        props->setString("agentctlurl", standin.url("/agent/api").c_str());
    }
    void SetUp() override
    {
        Services::SetUp();
        // The properties are made global before zefsapp__init is called with flag 1, so the
        // library sees the agent URL when it starts.
        VoProperties__setGlobal(props.get());
        ASSERT_EQ(zefsapp__init("", 1), 0);
    }
    void TearDown() override
    {
        // The app's calls are let end before the flag is cleared and the library exits.
        release();
        zefsapp__init("", 0);
        zefsapp__exit();
        Services::TearDown();
    }
};
} // namespace

TEST_F(SkipLocal, EachRefreshAsksTheAgentAndLeavesItsDeviceOut)
{
    // Here sits on devL and There on devR; Nowhere has an empty deviceid, so no agent answer hides
    // it.
    services(R"({"deviceid": "devL", "serviceid": "sL", "name": "Here", "type": "xze:plugfs",
                 "online": "1"},
                {"deviceid": "devR", "serviceid": "sR", "name": "There", "type": "xze:plugfs",
                 "online": "1"},
                {"deviceid": "", "serviceid": "sN", "name": "Nowhere", "type": "xze:plugfs",
                 "online": "1"})");
    // The agent's device is read from result.status.deviceid or from result.deviceid. A fault or a
    // status with no deviceid hides nothing, and a later step naming devL hides Here again.
    struct Step {
        const char *agent; /* canned "getStatus" answer */
        std::vector<std::string> shown;
    } steps[] = {
        {R"({"op": "getStatus", "result": {"status": {"deviceid": "devL", "name": "PC"}}})",
         {"Team Folders", "Nowhere", "There"}},
        {R"({"op": "getStatus", "result": {"deviceid": "devR"}})",
         {"Team Folders", "Nowhere", "Here"}},
        /* An agent that fails or names no device hides nothing. */
        {R"({"op": "getStatus", "status": 500, "fault": {"errorCode": "602"}})",
         {"Team Folders", "Nowhere", "Here", "There"}},
        {R"({"op": "getStatus", "result": {"status": {"name": "PC"}}})",
         {"Team Folders", "Nowhere", "Here", "There"}},
        {R"({"op": "getStatus", "result": {"status": {"deviceid": "devL"}}})",
         {"Team Folders", "Nowhere", "There"}},
    };
    LogCapture log;
    int n = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.agent);
        ASSERT_EQ(standin.soap(st.agent), 0);
        int since = lastId();
        // The first step starts the app; each later step lets 60000 pass so the root listing
        // refreshes.
        if (n++ == 0) {
            startMulti();
        } else {
            clk.advance(60000);
            rootList();
        }
        EXPECT_EQ(rootList(), st.shown);
        // Each refresh asks listServices once and getStatus once, at /agent/api with no arguments.
        EXPECT_EQ(calls("listServices", since), 1);
        int asked = 0;
        for (auto &r : standin.requests(since)) {
            if (r.op != "getStatus")
                continue;
            asked++;
            EXPECT_EQ(r.target, "/agent/api");
            EXPECT_TRUE(r.args.empty()) << r.args.size() << " arguments";
        }
        EXPECT_EQ(asked, 1);
    }
    // The log names the skipped device and the skipped service found in the first step.
    EXPECT_TRUE(log.contains("Skipping Local Device: [devL]..."));
    EXPECT_TRUE(log.contains("Skipping Service: [devL][sL] 'Here'"));
}

namespace {
struct Albums : Services {
    void albums(bool keepRootless)
    {
        // Setting ignoreweirdalbums to "0" keeps albums that have no root.
        if (keepRootless)
            props->setString("ignoreweirdalbums", "0");
        folder = add("svc1", "0", "Shared", 1);
        add("svc1", folder, "inside.txt");
        // Album a1 is rooted at the new Shared folder with perms "0"; a2 has no root, only a
        // fileid.
        ASSERT_EQ(standin.soap(R"({"op": "listAlbums", "result": {"albums": {"album": [
            {"albumid": "a1", "name": "Trip", "perms": "0",
             "root": {"fileid": ")" + folder + R"(", "deviceid": "dev1", "serviceid": "svc1",
                      "type": "1", "name": "Shared"}},
            {"albumid": "a2", "name": "NoRoot", "fileid": "a2"}]}}})"),
                  0);
    }
    /* The all-services view started over albums(false): the album's
     * folder, found under Team Folders and listed (NULL when it is not). */
    VoRef<IZeFSNode> startWithTrip()
    {
        albums(false);
        startMulti();
        VoRef<IZeFSNode> team = at("/Team Folders");
        EXPECT_TRUE(team);
        if (team) {
            EXPECT_EQ(list(team.get()), std::vector<std::string>{"Trip"});
        }
        VoRef<IZeFSNode> trip = at("/Team Folders/Trip");
        if (trip) {
            EXPECT_EQ(list(trip.get()), std::vector<std::string>{"inside.txt"});
        }
        return trip;
    }
    std::string folder;
};
} // namespace

TEST_F(Albums, AlbumsWithARootAppearUnderTeamFolders)
{
    VoRef<IZeFSNode> trip = startWithTrip();
    ASSERT_TRUE(trip);
    // getAttribute is given the wanted type and hands back a C string. The album's perms "0" shows
    // both on its folder and on a file inside it.
    int type = (int)VOTYPE_CSTR;
    void *v = nullptr;
    ASSERT_EQ(trip->getAttribute("perms", &type, &v), 0);
    EXPECT_STREQ((const char *)v, "0");
    VoRef<IZeFSNode> in = at("/Team Folders/Trip/inside.txt");
    ASSERT_TRUE(in);
    v = nullptr;
    ASSERT_EQ(in->getAttribute("perms", &type, &v), 0);
    EXPECT_STREQ((const char *)v, "0");
    /* Not writable: no traffic. */
    int since = lastId();
    // Creating in a perms-0 album is refused before any createFile reaches the service.
    EXPECT_FALSE(VoRef<IZeFSNode>(app->createNode(trip.get(), "new.txt", 0)));
    EXPECT_EQ(calls("createFile", since), 0);
    /* A file of a plain service has no "perms". */
    VoRef<IZeFSNode> photos = at("/Photos");
    VoRef<IZeFSNode> plain(app->createNode(photos.get(), "p.txt", 0));
    ASSERT_TRUE(plain);
    // A file of a plain service answers BRERR_NOENT for perms.
    EXPECT_EQ(plain->getAttribute("perms", &type, &v), BRERR_NOENT);
}

TEST_F(Albums, AnAlbumThatGoesAwayTakesItsRecordOutOfTheCache)
{
    /* A program still holds the album's folder when the album goes. */
    VoRef<IZeFSNode> trip = startWithTrip();
    ASSERT_TRUE(trip);
    VoRef<IZeFSNode> team = at("/Team Folders");
    // The record count is taken before the album list empties. After the refresh, the album's
    // record leaves the cache, one fewer, while the held node still answers its name.
    size_t records = core()->flruSize();
    ASSERT_EQ(standin.soap(R"({"op": "listAlbums", "result": {"albums": {"album": []}}})"), 0);
    clk.advance(60000);
    EXPECT_EQ(list(team.get()), std::vector<std::string>{});
    EXPECT_EQ(core()->flruSize(), records - 1);
    EXPECT_EQ(name(trip.get()), "Trip");
    /* Its node goes with the last hold, and the cache carries on. */
    trip.reset();
    VoRef<IZeFSNode> photos = at("/Photos");
    ASSERT_TRUE(photos);
    // Creating a file after the hold is dropped adds one record, bringing the cache back to the
    // count from before.
    VoRef<IZeFSNode> made(app->createNode(photos.get(), "after.txt", 0));
    ASSERT_TRUE(made);
    EXPECT_EQ(name(made.get()), "after.txt");
    EXPECT_EQ(core()->flruSize(), records);
}

TEST_F(Albums, RootlessAlbumsAreKeptOnlyWhenAskedTo)
{
    albums(true);
    startMulti();
    VoRef<IZeFSNode> team = at("/Team Folders");
    ASSERT_TRUE(team);
    // With rootless albums kept, NoRoot is listed after Trip.
    EXPECT_EQ(list(team.get()), (std::vector<std::string>{"Trip", "NoRoot"}));
}

TEST_F(Albums, TheSharesOnlyViewListsAlbumsAtTheRoot)
{
    albums(false);
    // The shares-only view lists albums at its root and never asks listServices.
    ASSERT_EQ(zefsapp__createJustShares(app.out(), "tok-1"), 0);
    ASSERT_EQ(app->start(), 0);
    VoRef<IZeFSNode> top = root();
    EXPECT_EQ(name(top.get()), "Quillbox Team Folders");
    EXPECT_EQ(list(top.get()), std::vector<std::string>{"Trip"});
    EXPECT_EQ(calls("listServices"), 0);
}

TEST_F(Albums, SharesKnownOnlyByTheirShareIdAreAddedAndKept)
{
    /* One share whose root names its service, one whose root names none
     * (its listing goes out without device and service). */
    std::string family = add("svc1", "0", "Family", 1);
    add("svc1", family, "a.txt");
    add("svc1", family, "b.txt");
    std::string reply;
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "", "svc": "", "parent": "0", "name": "Loose", "type": 1})",
                              &reply),
              200);
    std::string loose = reply.substr(reply.find("[\"") + 2);
    loose = loose.substr(0, loose.find('"'));
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "", "svc": "", "parent": ")" + loose +
                                  R"(", "name": "c.txt"})"),
              200);
    ASSERT_EQ(standin.soap(R"({"op": "listAlbums", "result": {"albums": {"album": [
        {"shareid": "sh1", "name": "Family", "perms": "1",
         "root": {"fileid": ")" + family + R"(", "deviceid": "dev1", "serviceid": "svc1",
                  "type": "1", "name": "Family"}},
        {"shareid": "sh2", "name": "Loose", "perms": "1",
         "root": {"fileid": ")" + loose + R"(", "type": "1", "name": "Loose"}}]}}})"),
              0);
    ASSERT_EQ(zefsapp__createJustShares(app.out(), "tok-1"), 0);
    ASSERT_EQ(app->start(), 0);
    VoRef<IZeFSNode> top = root();
    EXPECT_EQ(list(top.get()), (std::vector<std::string>{"Family", "Loose"}));
    VoRef<IZeFSNode> fam = at("/Family");
    ASSERT_TRUE(fam);
    EXPECT_EQ(list(fam.get()), (std::vector<std::string>{"a.txt", "b.txt"}));
    VoRef<IZeFSNode> lo = at("/Loose");
    ASSERT_TRUE(lo);
    EXPECT_EQ(list(lo.get()), std::vector<std::string>{"c.txt"});

    /* The next refresh knows them by their share ids: the same folders. */
    uint64_t famId = fam->getId(), loId = lo->getId();
    // After 60000 the albums are asked for a second time. Each share is matched by its shareid, so
    // both folders keep their node ids.
    clk.advance(60000);
    EXPECT_EQ(list(top.get()), (std::vector<std::string>{"Family", "Loose"}));
    EXPECT_EQ(calls("listAlbums"), 2);
    for (auto [path, id] : {std::pair<const char *, uint64_t>{"/Family", famId}, {"/Loose", loId}}) {
        VoRef<IZeFSNode> again = at(path);
        ASSERT_TRUE(again) << path;
        EXPECT_EQ(again->getId(), id) << path;
    }
}
