/*
 * Tests the drive's settings start-up against a private settings store and data folder.
 * qbfs__setupSettings takes the options and the executable's path, fills QBFSSettings with the
 * user folder, log path and file system type, and installs process-wide properties;
 * qbfs__closeSettings removes those properties again. A first start writes userdir and installdir,
 * preset values are read back, and a service state opens the store read-only. qbfs__logName builds
 * the log file name from the state and ids.
 */
#include "client/win32/qbfs/qbfs_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/brlog.h"
#include "tests/testutil.h"

namespace {

/* A private settings store and data folder for each test. */
struct QBFSSettingsTest : ::testing::Test {
    // Points both XDG folders into the temporary folder so that each test starts with no stored
    // key; the first-start test expects the user folder under data as "Quillbox".
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    }
    void TearDown() override
    {
        // Runs after every test, even when the test has already closed the settings itself, so the
        // global properties never leak into the next test.
        qbfs__closeSettings(&s);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    /* Writes a value into the drive's key before start-up. */
    void preset(const char *name, const char *value)
    {
        brreg_key_s *k = nullptr;
        // BRREG_CREATE lets a value be written before qbfs__setupSettings has made the key.
        ASSERT_EQ(brreg__openKey(&k, QBFS_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE), 0);
        ASSERT_EQ(brreg__setString(k, name, value), 0);
        brreg__closeKey(k);
    }
    std::string stored(const char *name)
    {
        brreg_key_s *k = nullptr;
        if (brreg__openKey(&k, QBFS_SETTINGS_KEY, BRREG_READ) < 0)
            return "<none>";
        char buf[2048];
        int rc = brreg__getString(k, name, buf, sizeof buf, nullptr);
        brreg__closeKey(k);
        return rc < 0 ? "<none>" : buf;
    }
    static std::string slurp(const std::string &path)
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    TempDir dir;
    QBFSSettings s;
    QBFSOptions o;
};

} // namespace

TEST(QBFSLogName, ByStateWithSafeIds)
{
    QBFSOptions o;
    EXPECT_EQ(qbfs__logName(o), "qbfs.log");
    o.state = QBFS_STATE_ALL_SERVICES;
    EXPECT_EQ(qbfs__logName(o), "qbfs.log");
    o.state = QBFS_STATE_DEVICE;
    o.deviceId = "D";
    EXPECT_EQ(qbfs__logName(o), "qbfs_D.log");
    o.state = QBFS_STATE_SERVICE;
    o.serviceId = "S";
    EXPECT_EQ(qbfs__logName(o), "qbfs_D_S.log");
    o.state = QBFS_STATE_JUSTSHARES;
    EXPECT_EQ(qbfs__logName(o), "qbfs_justshares.log");
    /* Ids never lead the log out of the user folder. */
    o.state = QBFS_STATE_DEVICE;
    // Each '/', '\' and newline becomes '_' while the dots stay, so "../../etc\x\n" gives
    // "qbfs_.._.._etc_x_.log".
    o.deviceId = "../../etc\\x\n";
    EXPECT_EQ(qbfs__logName(o), "qbfs_.._.._etc_x_.log");
}

TEST_F(QBFSSettingsTest, FirstStartWritesUserdirAndInstalldirAndLogs)
{
    ASSERT_EQ(qbfs__setupSettings(&o, &s, "/opt/quillbox/bin/qbfs"), 0);
    std::string user = dir.file("data") + "/Quillbox";
    EXPECT_EQ(s.userdir, user);
    EXPECT_EQ(stored("userdir"), user);
    // installdir is the folder that holds the executable passed in, "/opt/quillbox/bin".
    EXPECT_EQ(stored("installdir"), "/opt/quillbox/bin");
    struct stat st;
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(s.logPath, user + "/qbfs.log");
    EXPECT_EQ(s.fsType, "");
    /* The properties are installed process-wide. */
    char buf[64];
    EXPECT_GT(VoProperties__getGlobalString("installdir", buf, sizeof buf), 0);
    brlog("QBFS", BRLOG_INFO, "settings-test-line\n");
    qbfs__closeSettings(&s);
    EXPECT_NE(slurp(user + "/qbfs.log").find("settings-test-line"), std::string::npos);
    // Once the settings are closed, the property is gone and the lookup answers BRERR_NOENT.
    EXPECT_EQ(VoProperties__getGlobalString("installdir", buf, sizeof buf), BRERR_NOENT);
}

TEST_F(QBFSSettingsTest, StoredValuesAreRead)
{
    std::string user = dir.file("mine");
    preset("userdir", user.c_str());
    preset("multidrive", "1");
    preset("customfstype", "QBFS");
    preset("valtoken", "stored-token");
    ASSERT_EQ(qbfs__setupSettings(&o, &s, "/x/qbfs"), 0);
    // A stored multidrive of "1" turns the default state into QBFS_STATE_MULTI.
    EXPECT_EQ(o.state, QBFS_STATE_MULTI);
    EXPECT_EQ(s.logPath, user + "/qbfs.log");
    EXPECT_EQ(s.fsType, "QBFS");
    std::string tok;
    EXPECT_EQ(qbfs__readStoredToken(s.props.get(), &tok), 1);
    EXPECT_EQ(tok, "stored-token");
}

TEST_F(QBFSSettingsTest, ChildStatesReadOnlyAndIgnoreMultidrive)
{
    preset("multidrive", "1");
    preset("valtoken", "");
    o.state = QBFS_STATE_SERVICE;
    o.deviceId = "dev1";
    o.serviceId = "svc2";
    ASSERT_EQ(qbfs__setupSettings(&o, &s, "/x/qbfs"), 0);
    EXPECT_EQ(o.state, QBFS_STATE_SERVICE);
    EXPECT_EQ(s.logPath, s.userdir + "/qbfs_dev1_svc2.log");
    /* Read-only: nothing is written, not even the folders. */
    EXPECT_EQ(stored("installdir"), "<none>");
    EXPECT_EQ(s.props->setString("valtoken", "x"), BRERR_READONLY);
    std::string tok = "old";
    // An empty stored token reads as 0, and the output string is cleared rather than left as
    // "old".
    EXPECT_EQ(qbfs__readStoredToken(s.props.get(), &tok), 0);
    EXPECT_EQ(tok, "");
}
