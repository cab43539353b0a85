#include "zefs/zefskey.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

ZeFSFileKey key(const std::string &dev, const std::string &svc, const std::string &fid)
{
    ZeFSFileKey k;
    k.setIds(dev, svc);
    k.fid = fid;
    return k;
}

/* Equal keys hash alike and neither orders before the other; unequal ones
 * order one way. */
void expectSame(const ZeFSFileKey &a, const ZeFSFileKey &b, bool same, const std::string &what)
{
    EXPECT_EQ(a == b, same) << what;
    EXPECT_EQ(b == a, same) << what;
    if (same) {
        EXPECT_EQ(ZeFSFileKeyHash()(a), ZeFSFileKeyHash()(b)) << what;
        EXPECT_FALSE(a < b || b < a) << what;
    } else {
        EXPECT_NE(a < b, b < a) << what;
    }
}

/* Whatever way a key's ids are held (kept once for the process, or copied
 * past the bound of kept pairs), keys compare, hash and order by their
 * three texts, and copies and moves keep them. */
void expectKeysFollowTheirTexts(const std::string &dev, const std::string &svc)
{
    struct Case {
        const char *what;
        ZeFSFileKey a, b;
        bool same;
    };
    Case cases[] = {
        {"same texts", key(dev, svc, "f1"), key(dev, svc, "f1"), true},
        {"another file", key(dev, svc, "f1"), key(dev, svc, "f2"), false},
        {"another device", key(dev, svc, "f1"), key(dev + "x", svc, "f1"), false},
        {"another service", key(dev, svc, "f1"), key(dev, svc + "x", "f1"), false},
        {"ids split elsewhere", key(dev, svc, "f1"), key(dev + svc.substr(0, 1), svc.substr(1), "f1"),
         false},
        {"empty ids, set or new", key("", "", "f1"), ZeFSFileKey(), true},
    };
    cases[5].b.fid = "f1";
    for (Case &c : cases) {
        expectSame(c.a, c.b, c.same, c.what);
        ZeFSFileKey copied(c.a), assigned, from(c.a);
        ZeFSFileKey moved(std::move(from));
        EXPECT_EQ(from.dev(), "") << c.what;
        assigned = c.b;
        assigned = c.a;
        expectSame(copied, c.b, c.same, std::string(c.what) + ", copied");
        expectSame(assigned, c.b, c.same, std::string(c.what) + ", assigned");
        expectSame(moved, c.b, c.same, std::string(c.what) + ", moved");
        EXPECT_EQ(copied.dev(), c.a.dev()) << c.what;
        EXPECT_EQ(copied.svc(), c.a.svc()) << c.what;
        ZeFSFileKey taken(c.b);
        taken.setIdsOf(c.a);
        EXPECT_EQ(taken.dev(), c.a.dev()) << c.what;
        EXPECT_EQ(taken.svc(), c.a.svc()) << c.what;
        EXPECT_EQ(taken.fid, c.b.fid) << c.what;
    }
}

} // namespace

TEST(FileKey, KeysCompareByTheirTextsWhetherTheirIdsAreKeptOrCopied)
{
    expectKeysFollowTheirTexts("dev1", "svc1");
    /* Fill the process's kept pairs, so that the pairs after are copied
     * with each key. */
    std::vector<ZeFSFileKey> fill;
    for (int i = 0; i < ZEFS_KEY_IDS_MAX + 8; i++)
        fill.push_back(key("filler", std::to_string(i), "f"));
    for (int i = 0; i < ZEFS_KEY_IDS_MAX + 8; i++) {
        EXPECT_EQ(fill[i].svc(), std::to_string(i));
        EXPECT_TRUE(fill[i] == key("filler", std::to_string(i), "f")) << i;
    }
    expectKeysFollowTheirTexts("devNew", "svcNew");
    /* A kept pair and a copied one of other texts stay apart. */
    expectSame(key("dev1", "svc1", "f"), key("devNew", "svcNew", "f"), false, "kept and copied");
}

TEST(FileKey, IdsAreCutToTheirBound)
{
    std::string longId(3 * ZEFS_KEY_MAX, 'd');
    ZeFSFileKey k = key(longId, longId + "s", "f");
    EXPECT_EQ(k.dev(), longId.substr(0, ZEFS_KEY_MAX));
    EXPECT_EQ(k.svc(), longId.substr(0, ZEFS_KEY_MAX));
    expectSame(k, key(longId.substr(0, ZEFS_KEY_MAX), longId, "f"), true, "cut");
}
