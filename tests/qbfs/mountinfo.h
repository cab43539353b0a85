/* Small helpers shared by the drive's test fixtures: whether a folder is a
 * mount point of this process's mount namespace, and a file's whole
 * contents. */
#ifndef TESTS_QBFS_MOUNTINFO_H
#define TESTS_QBFS_MOUNTINFO_H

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

#endif
