/* Small helpers shared by the drive's test fixtures: whether a folder is a
 * mount point of this process's mount namespace, a file's whole contents,
 * and a private folder for mount points. */
#ifndef TESTS_QBFS_MOUNTINFO_H
#define TESTS_QBFS_MOUNTINFO_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline bool isMounted(const std::string &mp)
{
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.find(" " + mp + " ") != std::string::npos)
            return true;
    return false;
}

/* The file's bytes; empty when it cannot be read. */
inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* A private folder for a test's mount points, outside the source and build
 * trees. A program walking those trees (a recursive grep or find) would
 * walk into a live mount: it would hold the mount busy at its unmount, and
 * what the drive learns from it (a complete listing answers for a while
 * for the names it did not hold; a name looked up is known) would change
 * what the test sees. Removed with what it holds at the end. */
struct MountRoot {
    MountRoot()
    {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qbmount_XXXXXX";
        if (!mkdtemp(&tmpl[0]))
            abort();
        path_ = tmpl;
    }
    ~MountRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    MountRoot(const MountRoot &) = delete;
    MountRoot &operator=(const MountRoot &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

#endif
