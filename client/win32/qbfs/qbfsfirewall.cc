/*
 * Adds firewall exceptions for the running executable and for the qbsync program in the same
 * folder, each in the current, domain and standard profiles. Every attempt goes through
 * qbfsfirewall__initialize, which always yields the class-not-registered result, so each exception
 * only prints two failure lines and the option still ends with 0.
 */
#include "client/win32/qbfs/qbfsfirewall.h"

#include <string.h>
#include <unistd.h>

#include <string>

long qbfsfirewall__initialize(FILE *out, int profileType, QBFSFirewallProfile **profile)
{
    if (profile)
        *profile = nullptr;
    /* The firewall manager is absent: creating it is where a machine
     * without it fails. */
    long hr = QBFS_FW_CLASS_NOT_REGISTERED;
    fprintf(out, "CoCreateInstance failed: 0x%08lx\n", (unsigned long)hr);
    return hr;
}

int qbfsfirewall__addException(FILE *out, int profileType, const char *path, const char *name)
{
    QBFSFirewallProfile *profile = nullptr;
    long hr = qbfsfirewall__initialize(out, profileType, &profile);
    // The result counts as a failure by its top bit, whether long holds 0x80040154 as a negative
    // value or, with 64 bits, as a positive one.
    if (hr < 0 || (unsigned long)hr >= 0x80000000ul)
        fprintf(out, "WindowsFirewallInitialize failed: 0x%08lx\n", (unsigned long)hr);
    return 0;
}

int qbfsfirewall__fix(FILE *out)
{
    char self[4096];
    // readlink does not terminate the buffer, hence the size minus one and the explicit
    // terminator; a failed or empty read adds nothing.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 0;
    self[n] = 0;
    static const int kProfiles[] = {QBFS_FW_PROFILE_CURRENT, QBFS_FW_PROFILE_DOMAIN,
                                    QBFS_FW_PROFILE_STANDARD};
    for (int p : kProfiles)
        qbfsfirewall__addException(out, p, self, "Quillbox");
    const char *slash = strrchr(self, '/');
    if (!slash)
        return 0;
    std::string sync = std::string(self, (size_t)(slash - self) + 1) + "qbsync";
    for (int p : kProfiles)
        qbfsfirewall__addException(out, p, sync.c_str(), "Quillbox qbsync");
    return 0;
}
