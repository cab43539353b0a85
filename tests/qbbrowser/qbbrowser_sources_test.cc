/* The default sources follow the user's folders as the desktop has them
 * set up: a folder the user has not set up (xdg-user-dir then answers the
 * home folder) is no source, so no backup of "photos" takes in the whole
 * home. */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;

class QBBrowserSources : public AppTest {
protected:
    /* Only the pictures and music folders are set up. */
    void beforeStart() override
    {
        std::ofstream(dir_.file("config/user-dirs.dirs"))
            << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n";
    }

    bool hasSource(const char *id)
    {
        int rc = BRERR_UNSPECIFIED;
        onMain([&] {
            VoRef<IZeClientTaskReference> ref;
            rc = app_->tasks->findSource(ref.out(), id);
        });
        return rc >= 0;
    }
};

TEST_F(QBBrowserSources, AFolderNotSetUpIsNoSource)
{
    EXPECT_TRUE(hasSource("folder:photos"));
    EXPECT_TRUE(hasSource("folder:music"));
    EXPECT_FALSE(hasSource("folder:documents"));
    EXPECT_FALSE(hasSource("folder:movies"));
}

} // namespace
