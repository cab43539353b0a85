/* The folder dialog: the preset answer, a stand-in portal on a private
 * session bus, and stand-in zenity programs on PATH. */
#include "platform/folderdialog.h"
#include "core/voobj.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/testbus.h"
#include "tests/testutil.h"

namespace {

const char kTitle[] = "Select folder to add to your Quillbox account";
// Well-known bus name of the desktop portal; the fake portal claims it on the private bus so the
// dialog finds it there.
const char kPortal[] = "org.freedesktop.portal.Desktop";
// Interface of the per-call request object, which carries both the Close method and the Response
// signal.
const char kRequestIfc[] = "org.freedesktop.portal.Request";

/* Saves an environment variable and puts it back. */
struct EnvVar {
    std::string name, old;
    bool had;
    EnvVar(const char *n, const char *value) : name(n)
    {
        const char *v = getenv(n);
        // `had` tells unset apart from set-to-empty, so the destructor restores exactly the state
        // it found; a null `value` unsets the variable for the object's lifetime.
        had = v != nullptr;
        if (v)
            old = v;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvVar()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

using Dialog = TestHandle<folderdialog_s, folderdialog__close>;

class FolderDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* No session bus and no zenity unless a test brings them. */
        ASSERT_EQ(mkdir(dir_.file("run").c_str(), 0700), 0);
        // PATH is later set to this folder alone, so the only zenity that can be found is the one
        // fakeZenity writes here; an empty folder means no zenity.
        ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0700), 0);
        // The space in the name is what the portal test sends as %20 in a file URI.
        ASSERT_EQ(mkdir(dir_.file("chosen folder").c_str(), 0700), 0);
        // A plain file, used as a chosen path that is not a folder.
        std::ofstream(dir_.file("file")) << "x";
    }
    std::string chosen() { return dir_.file("chosen folder"); }

    /* A stand-in zenity on PATH: notes its arguments in "args", prints
     * `out` (and a newline) and ends with `exit`. */
    void fakeZenity(const std::string &out, int exit)
    {
        std::string zenity = dir_.file("bin/zenity");
        // The answer goes into a file the script reads back line by line; an empty `out` writes
        // nothing, so the script prints nothing.
        std::ofstream(dir_.file("answer")) << out << (out.empty() ? "" : "\n");
        // The script writes each argument on its own line to "args" before printing, so a test can
        // compare the exact argument list even when the exit code is nonzero.
        std::ofstream(zenity) << "#!/bin/sh\n"
                              << "for a in \"$@\"; do echo \"$a\"; done > '" << dir_.file("args")
                              << "'\nwhile read -r line; do echo \"$line\"; done < '"
                              << dir_.file("answer") << "'\nexit " << exit << "\n";
        ASSERT_EQ(chmod(zenity.c_str(), 0700), 0);
    }

    // dir_ is declared before the EnvVar members, so it exists when run_ and path_ take paths from
    // it, and members are destroyed in reverse, so the environment is restored before the folder
    // goes.
    TempDir dir_;
    EnvVar answer_{FOLDERDIALOG_ANSWER_ENV, nullptr};
    // Unsetting it leaves the dialog no session bus taken from the surrounding environment.
    EnvVar bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    EnvVar run_{"XDG_RUNTIME_DIR", dir_.file("run").c_str()};
    EnvVar path_{"PATH", dir_.file("bin").c_str()};
};

TEST_F(FolderDialogTest, PresetAnswer)
{
    // The folder exists, so its refusal can only come from the control byte in its name.
    std::string ctl = dir_.file("ctl\x01name");
    ASSERT_EQ(mkdir(ctl.c_str(), 0700), 0);
    struct {
        std::string preset;
        int rc;
    } cases[] = {
        {"", BRERR_CANCELED},
        {chosen(), 0},
        {chosen() + "/", 0},
        {"relative/folder", BRERR_INVAL},
        {dir_.file("missing"), BRERR_INVAL},
        {dir_.file("file"), BRERR_INVAL},
        {ctl, BRERR_INVAL},
    };
    // Each case starts the buffer as "untouched": a failure must leave it alone, and a success
    // must copy the preset unchanged, trailing slash included; an empty preset means cancel.
    for (auto &c : cases) {
        SCOPED_TRACE(c.preset);
        EnvVar preset(FOLDERDIALOG_ANSWER_ENV, c.preset.c_str());
        char path[FOLDERDIALOG_PATH_MAX + 1] = "untouched";
        EXPECT_EQ(folderdialog__choose(kTitle, path, sizeof path), c.rc);
        EXPECT_EQ(std::string(path), c.rc == 0 ? c.preset : "untouched");
    }
    EnvVar preset(FOLDERDIALOG_ANSWER_ENV, chosen().c_str());
    // The preset path, a temporary folder plus "/chosen folder", cannot fit in 8 bytes with its
    // terminator, so the answer is BRERR_NOSPACE.
    char small[8];
    EXPECT_EQ(folderdialog__choose(kTitle, small, sizeof small), BRERR_NOSPACE);
}

/* The stand-in portal: answers OpenFile with the request path the caller's
 * token names and, unless `hold`, at once emits the Response set for it. */
struct Portal {
    sd_bus *bus = nullptr;
    // `slot` keeps the FileChooser object registered; `request` holds the per-call Request object,
    // and its turning non-null is how a test sees OpenFile arrived.
    sd_bus_slot *slot = nullptr, *request = nullptr;
    std::string title, token, requestPath, parent;
    // operator[] on a key that never arrived yields 0, so tests read absent options as false.
    std::map<std::string, int> flags; /* the boolean options */
    uint32_t response = 0;
    // The pointers refer to strings owned by the test case, which must outlive the Response built
    // from them.
    std::vector<const char *> uris;
    bool hold = false, closed = false;

    static int onClose(sd_bus_message *m, void *user, sd_bus_error *)
    {
        ((Portal *)user)->closed = true;
        return sd_bus_reply_method_return(m, "");
    }

    static int onOpenFile(sd_bus_message *m, void *user, sd_bus_error *)
    {
        static const sd_bus_vtable requestVt[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Close", "", "", onClose, 0),
            SD_BUS_VTABLE_END,
        };
        Portal *p = (Portal *)user;
        const char *parent, *title;
        int r = sd_bus_message_read(m, "ss", &parent, &title);
        if (r < 0)
            return r;
        p->title = title;
        p->parent = parent;
        r = sd_bus_message_enter_container(m, 'a', "{sv}");
        // The loop ends when entering returns 0 at the end of the options array, or on any
        // negative result, which r then carries out of the handler.
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char *key = nullptr, *contents = nullptr;
            char type;
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0)
                r = sd_bus_message_peek_type(m, &type, &contents);
            // Each entry is entered, read and exited in turn so the cursor sits on the next entry;
            // handle_token is kept as a string, booleans go to flags, any other option is skipped.
            if (r >= 0 && !strcmp(key, "handle_token")) {
                const char *tok = nullptr;
                r = sd_bus_message_read(m, "v", "s", &tok);
                p->token = tok ? tok : "";
            } else if (r >= 0 && !strcmp(contents, "b")) {
                int b = 0;
                r = sd_bus_message_read(m, "v", "b", &b);
                p->flags[key] = b;
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
        }
        if (r < 0)
            return r;
        // The request path is the caller's unique name without its leading colon, with dots turned
        // to underscores, plus the token: sender ":1.42" with token "t1" gives
        // ".../request/1_42/t1", a path the caller can work out beforehand.
        std::string sender = sd_bus_message_get_sender(m) + 1;
        for (char &c : sender)
            if (c == '.')
                c = '_';
        p->requestPath = "/org/freedesktop/portal/desktop/request/" + sender + "/" + p->token;
        // The Request object is registered before the reply, so it exists as soon as the caller
        // learns its path.
        r = sd_bus_add_object_vtable(p->bus, &p->request, p->requestPath.c_str(), kRequestIfc,
                                     requestVt, p);
        if (r >= 0)
            r = sd_bus_reply_method_return(m, "o", p->requestPath.c_str());
        // With `hold` the caller gets its reply but never a Response, leaving the request open for
        // the close test.
        if (r < 0 || p->hold)
            return r;
        sd_bus_message *sig = nullptr;
        r = sd_bus_message_new_signal(p->bus, &sig, p->requestPath.c_str(), kRequestIfc,
                                      "Response");
        if (r >= 0)
            r = sd_bus_message_append(sig, "u", p->response);
        if (r >= 0)
            r = sd_bus_message_open_container(sig, 'a', "{sv}");
        // With no URIs the results hold only current_filter, the case in which the dialog must
        // answer BRERR_IO.
        if (r >= 0 && !p->uris.empty()) {
            r = sd_bus_message_open_container(sig, 'e', "sv");
            if (r >= 0)
                r = sd_bus_message_append(sig, "s", "uris");
            if (r >= 0)
                r = sd_bus_message_open_container(sig, 'v', "as");
            if (r >= 0)
                r = sd_bus_message_open_container(sig, 'a', "s");
            for (const char *u : p->uris)
                if (r >= 0)
                    r = sd_bus_message_append(sig, "s", u);
            // Closes the string array, the variant and the dict entry, innermost first.
            for (int i = 0; i < 3 && r >= 0; i++)
                r = sd_bus_message_close_container(sig);
        }
        // A further result after uris makes the dialog find uris among other entries.
        if (r >= 0)
            r = sd_bus_message_append(sig, "{sv}", "current_filter", "s", "x");
        if (r >= 0)
            r = sd_bus_message_close_container(sig);
        if (r >= 0)
            r = sd_bus_send(p->bus, sig, nullptr);
        // The signal's reference is dropped whether the send succeeded or not.
        sd_bus_message_unref(sig);
        return r;
    }

    void start(TestBus &tb)
    {
        static const sd_bus_vtable vt[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", onOpenFile, 0),
            SD_BUS_VTABLE_END,
        };
        // The peer connection owns the portal name and serves FileChooser at the desktop object
        // path.
        bus = tb.peer();
        ASSERT_NE(bus, nullptr);
        ASSERT_GE(sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/portal/desktop",
                                           "org.freedesktop.portal.FileChooser", vt, this),
                  0);
        ASSERT_GE(sd_bus_request_name(bus, kPortal, 0), 0);
    }
    ~Portal()
    {
        // sd_bus_slot_unref accepts null, so a portal that never received OpenFile tears down the
        // same way.
        sd_bus_slot_unref(request);
        sd_bus_slot_unref(slot);
    }
};

TEST_F(FolderDialogTest, AsksThePortal)
{
    // "%20" must decode to the space in "chosen folder"; the localhost form is the same file URI
    // with an explicit host.
    std::string spaced = "file://" + dir_.path() + "/chosen%20folder";
    std::string local = "file://localhost" + dir_.path() + "/chosen%20folder";
    std::string file = "file://" + dir_.file("file");
    struct {
        uint32_t response;
        std::vector<const char *> uris;
        int rc;
    } cases[] = {
        {0, {spaced.c_str()}, 0},
        {0, {local.c_str(), file.c_str()}, 0},
        {1, {}, BRERR_CANCELED},
        {2, {}, BRERR_IO},
        {0, {}, BRERR_IO},
        {0, {"https://example.invalid/x"}, BRERR_INVAL},
        {0, {file.c_str()}, BRERR_INVAL},
        {0, {"file:///tmp/%0A"}, BRERR_INVAL},
        {0, {"file:///tmp/%zz"}, BRERR_INVAL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.uris.empty() ? "(none)" : c.uris[0]);
        // Every case gets its own bus and portal, so no request or name carries over between
        // cases.
        TestBus tb;
        ASSERT_TRUE(tb.up());
        Portal portal;
        portal.start(tb);
        portal.response = c.response;
        portal.uris = c.uris;
        Dialog dlg;
        ASSERT_EQ(folderdialog__open(dlg.out(), kTitle), 0);
        // rc starts as BRERR_INPROGRESS and the side action reruns process until it returns
        // anything else.
        int rc = BRERR_INPROGRESS;
        ASSERT_TRUE(tb.waitFor([&] { return rc != BRERR_INPROGRESS; },
                               [&] { rc = folderdialog__process(dlg); }));
        EXPECT_EQ(rc, c.rc);
        char path[FOLDERDIALOG_PATH_MAX + 1] = "";
        // The result call must repeat the code process ended with, whether success or failure.
        EXPECT_EQ(folderdialog__result(dlg, path, sizeof path), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(path), chosen());
        }
        EXPECT_EQ(portal.title, kTitle);
        EXPECT_EQ(portal.flags["directory"], 1);
        EXPECT_EQ(portal.flags["multiple"], 0);
        // A dialog that received its Response does not call Close on the request.
        EXPECT_FALSE(portal.closed);
    }
}

/* The portal is told the X window the dialog belongs to, where it is
 * known, as its parent window: the desktop keeps the dialog above it. */
TEST_F(FolderDialogTest, ThePortalsDialogHasItsParentWindow)
{
    struct {
        unsigned long window;
        const char *parent;
    } cases[] = {{0x3a0000b, "x11:3a0000b"}, {0, ""}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.parent);
        TestBus tb;
        ASSERT_TRUE(tb.up());
        Portal portal;
        portal.start(tb);
        // Response 1 ends each case as canceled, so only the options sent with OpenFile are
        // checked.
        portal.response = 1;
        Dialog dlg;
        ASSERT_EQ(folderdialog__openFor(dlg.out(), kTitle, c.window), 0);
        int rc = BRERR_INPROGRESS;
        ASSERT_TRUE(tb.waitFor([&] { return rc != BRERR_INPROGRESS; },
                               [&] { rc = folderdialog__process(dlg); }));
        EXPECT_EQ(rc, BRERR_CANCELED);
        EXPECT_EQ(portal.parent, c.parent);
        EXPECT_EQ(portal.flags["modal"], 1);
    }
}

TEST_F(FolderDialogTest, ClosingAnOpenDialogClosesThePortalsRequest)
{
    TestBus tb;
    ASSERT_TRUE(tb.up());
    Portal portal;
    portal.start(tb);
    portal.hold = true;
    Dialog dlg;
    ASSERT_EQ(folderdialog__open(dlg.out(), kTitle), 0);
    // Waits until OpenFile reached the portal; with `hold` no Response follows, so process stays
    // in progress.
    ASSERT_TRUE(tb.waitFor([&] { return portal.request != nullptr; },
                           [&] { folderdialog__process(dlg); }));
    EXPECT_EQ(folderdialog__process(dlg), BRERR_INPROGRESS);
    // Destroying the open dialog must send Close to the portal's request object.
    dlg.reset();
    EXPECT_TRUE(tb.waitFor([&] { return portal.closed; }));
}

TEST_F(FolderDialogTest, AsksZenityWithoutAPortal)
{
    /* A bus without a portal, and stand-in zenity programs. */
    TestBus tb;
    ASSERT_TRUE(tb.up());
    // "/" plus this string is absolute but longer than FOLDERDIALOG_PATH_MAX, and is answered with
    // BRERR_IO rather than BRERR_INVAL.
    std::string big(FOLDERDIALOG_PATH_MAX + 10, 'a');
    struct {
        std::string out;
        int exit;
        int rc;
    } cases[] = {
        {chosen(), 0, 0},
        {"", 1, BRERR_CANCELED},
        {chosen(), 5, BRERR_IO},
        {"", 0, BRERR_IO},
        {dir_.file("file"), 0, BRERR_INVAL},
        {"relative", 0, BRERR_INVAL},
        {"/" + big, 0, BRERR_IO},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.out.substr(0, 80) + " exit " + std::to_string(c.exit));
        fakeZenity(c.out, c.exit);
        char path[FOLDERDIALOG_PATH_MAX + 1] = "";
        EXPECT_EQ(folderdialog__choose(kTitle, path, sizeof path), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(path), chosen());
        }
        std::ifstream in(dir_.file("args"));
        std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The argument list must be exactly these three lines in every case, failures included.
        EXPECT_EQ(args, std::string("--file-selection\n--directory\n--title=") + kTitle + "\n");
    }
}

TEST_F(FolderDialogTest, APortalWithoutAChooserLeavesItToZenity)
{
    TestBus tb;
    ASSERT_TRUE(tb.up());
    // The peer owns the portal name but exports no FileChooser object, so the dialog's OpenFile
    // call fails and it turns to zenity.
    sd_bus *portal = tb.peer();
    ASSERT_NE(portal, nullptr);
    ASSERT_GE(sd_bus_request_name(portal, kPortal, 0), 0);
    fakeZenity(chosen(), 0);
    Dialog dlg;
    ASSERT_EQ(folderdialog__open(dlg.out(), kTitle), 0);
    int rc = BRERR_INPROGRESS;
    ASSERT_TRUE(tb.waitFor([&] { return rc != BRERR_INPROGRESS; }, [&] {
        /* As an owner's loop would: zenity's descriptors, once it asks. */
        int fd;
        short events;
        int timeout;
        // pollSet must succeed at every step, including after the switch from the bus to zenity's
        // descriptors.
        ASSERT_EQ(folderdialog__pollSet(dlg, &fd, &events, &timeout), 0);
        rc = folderdialog__process(dlg);
    }));
    EXPECT_EQ(rc, 0);
    char path[FOLDERDIALOG_PATH_MAX + 1] = "";
    ASSERT_EQ(folderdialog__result(dlg, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), chosen());
}

TEST_F(FolderDialogTest, NeitherPortalNorZenity)
{
    char path[64];
    // With no bus address and an empty PATH folder, choose has nothing to ask.
    EXPECT_EQ(folderdialog__choose(kTitle, path, sizeof path), BRERR_UNSUPPORTED);
    TestBus tb;
    ASSERT_TRUE(tb.up());
    Dialog dlg;
    // With a bus up but no portal on it and still no zenity, open fails and leaves the handle
    // null.
    EXPECT_EQ(folderdialog__open(dlg.out(), kTitle), BRERR_UNSUPPORTED);
    EXPECT_EQ(dlg.get(), nullptr);
    std::string longTitle(FOLDERDIALOG_TITLE_MAX + 1, 't');
    // A title one character over FOLDERDIALOG_TITLE_MAX is refused before anything is asked.
    EXPECT_EQ(folderdialog__open(dlg.out(), longTitle.c_str()), BRERR_INVAL);
}

} // namespace
