/* The session token's removal at sign-out while another process holds the
 * settings store past its bound (shortened here): the token is handed out
 * no more from the sign-out on, it is removed once the store is free
 * (the holder ends or is killed) without another sign-out, and a start
 * after a run that could not finish it removes it before the token is
 * read. */
#include "win2/qbsession.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/registry.h"
#include "platform/voproperties_win32.h"
#include "tests/heldstore.h"
#include "tests/testutil.h"

namespace {

const char kToken[] = "tok-SECRET-0d5f1e";

class HeldSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        setenv("BRREG_BUSY_MS", "200", 1);
        ASSERT_EQ(brreg__openKey(key_.out(), "SOFTWARE\\Quillbox\\browser",
                                 BRREG_READ | BRREG_WRITE | BRREG_CREATE),
                  0);
        unsetenv("BRREG_BUSY_MS");
        ASSERT_EQ(VoPropertiesWIN32__new(props_.out(), key_, 0, nullptr), 0);
        ASSERT_EQ(props_->setString("valtoken", kToken), 0);
    }
    void TearDown() override
    {
        qbsession__stop();
        props_.reset();
        key_.reset();
        unsetenv("XDG_CONFIG_HOME");
    }

    std::string storeFile() const { return dir_.file("config") + "/Quillbox/settings.db"; }
    std::string marker() const { return dir_.file("config") + "/Quillbox/" QBSESSION_MARKER; }
    static int mode(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }
    /* What the store holds, whatever the session hands out. */
    std::string stored()
    {
        char buf[256] = "";
        int rc = props_->getString("valtoken", buf, sizeof buf);
        return rc >= 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    }
    /* What the session hands out. */
    std::string handedOut()
    {
        std::string t;
        int rc = qbsession__token(props_.get(), &t);
        return rc > 0 ? t : "<" + std::to_string(rc) + ">";
    }

    TempDir dir_;
    TestHandle<brreg_key_s, brreg__closeKey> key_;
    VoRef<VoProperties> props_;
};

const std::string kNone = "<" + std::to_string(BRERR_NOENT) + ">";

TEST_F(HeldSession, ASignOutTheStoreRefusedIsFinishedOnceItIsFree)
{
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "holder killed" : "holder ended");
        ASSERT_EQ(props_->setString("valtoken", kToken), 0);
        ASSERT_EQ(qbsession__start(props_.get()), 0);
        EXPECT_EQ(handedOut(), kToken);
        HeldStore held;
        ASSERT_TRUE(held.hold(storeFile())) << held.said();

        EXPECT_EQ(qbsession__signOut(props_.get()), BRERR_BUSY);
        EXPECT_EQ(qbsession__signOutPending(), 1);
        EXPECT_EQ(handedOut(), kNone);
        EXPECT_EQ(stored(), kToken); /* the store did refuse */
        EXPECT_EQ(mode(marker()), 0600);

        if (killed)
            held.kill9();
        else
            ASSERT_EQ(held.release(), 0);
        bool leaked = false;
        EXPECT_TRUE(waitUntil([&] {
            leaked = leaked || handedOut() != kNone;
            return qbsession__signOutPending() == 0;
        }));
        EXPECT_FALSE(leaked);
        EXPECT_EQ(stored(), kNone);
        EXPECT_EQ(mode(marker()), -1);
        qbsession__stop();
    }
}

/* The program ends (or dies) with the removal pending: the marker stays,
 * and the next start removes the token before it hands it out, at once
 * when the store is free, else as soon as it is. */
TEST_F(HeldSession, ARestartFinishesASignOutLeftPendingBeforeTheTokenIsRead)
{
    for (bool stillHeld : {false, true}) {
        SCOPED_TRACE(stillHeld ? "store still held at the start" : "store free at the start");
        ASSERT_EQ(props_->setString("valtoken", kToken), 0);
        ASSERT_EQ(qbsession__start(props_.get()), 0);
        HeldStore held;
        ASSERT_TRUE(held.hold(storeFile())) << held.said();
        EXPECT_EQ(qbsession__signOut(props_.get()), BRERR_BUSY);
        qbsession__stop();
        EXPECT_EQ(mode(marker()), 0600);
        if (!stillHeld) {
            ASSERT_EQ(held.release(), 0);
        }
        EXPECT_EQ(stored(), kToken);

        /* The next run. */
        int rc = qbsession__start(props_.get());
        EXPECT_EQ(handedOut(), kNone);
        if (stillHeld) {
            EXPECT_EQ(rc, BRERR_BUSY);
            EXPECT_EQ(qbsession__signOutPending(), 1);
            ASSERT_EQ(held.release(), 0);
            EXPECT_TRUE(waitUntil([] { return qbsession__signOutPending() == 0; }));
        } else {
            EXPECT_EQ(rc, 0);
        }
        EXPECT_EQ(qbsession__signOutPending(), 0);
        EXPECT_EQ(stored(), kNone);
        EXPECT_EQ(handedOut(), kNone);
        EXPECT_EQ(mode(marker()), -1);
        qbsession__stop();
    }
}

/* A sign-in while the removal is pending: once its token is written, the
 * old one is gone and the new one is handed out (a removal tried after it
 * would take the new one). */
TEST_F(HeldSession, ASignInEndsAPendingSignOutOnceItsTokenIsWritten)
{
    ASSERT_EQ(qbsession__start(props_.get()), 0);
    HeldStore held;
    ASSERT_TRUE(held.hold(storeFile())) << held.said();
    EXPECT_EQ(qbsession__signOut(props_.get()), BRERR_BUSY);
    EXPECT_EQ(qbsession__signIn(props_.get(), "tok-new"), BRERR_BUSY);
    EXPECT_EQ(qbsession__signOutPending(), 1);
    EXPECT_EQ(handedOut(), kNone);
    ASSERT_EQ(held.release(), 0);
    ASSERT_TRUE(waitUntil([] { return qbsession__signOutPending() == 0; }));
    EXPECT_EQ(stored(), kNone);
    EXPECT_EQ(qbsession__signIn(props_.get(), "tok-new"), 0);
    EXPECT_EQ(handedOut(), "tok-new");

    /* Signed out again while held, then in again once free: the sign-in
     * ends the pending state, and nothing removes its token after it. */
    ASSERT_TRUE(held.hold(storeFile())) << held.said();
    EXPECT_EQ(qbsession__signOut(props_.get()), BRERR_BUSY);
    ASSERT_EQ(held.release(), 0);
    int rc = qbsession__signIn(props_.get(), "tok-third");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qbsession__signOutPending(), 0);
    EXPECT_EQ(mode(marker()), -1);
    qbsession__stop(); /* the retry thread, if it was under way, is done */
    EXPECT_EQ(stored(), "tok-third");
}

} // namespace
