/* Writes values into the drive program's settings key before a benchmark
 * starts it, as its tests do: `qbfsprefs NAME=VALUE ...`. The store is the
 * one of the caller's XDG_CONFIG_HOME. Exit status 0, or 1 with a message on
 * standard error. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "client/win32/qbfs/qbfs_settings.h"
#include "platform/registry.h"

int main(int argc, char **argv)
{
    brreg_key_s *key = nullptr;
    int rc = brreg__openKey(&key, QBFS_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE);
    if (rc < 0) {
        fprintf(stderr, "qbfsprefs: cannot open the settings key: %d\n", rc);
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc && status == 0; i++) {
        const char *eq = strchr(argv[i], '=');
        if (!eq || eq == argv[i]) {
            fprintf(stderr, "qbfsprefs: not NAME=VALUE: %s\n", argv[i]);
            status = 1;
            break;
        }
        std::string name(argv[i], eq - argv[i]);
        rc = brreg__setString(key, name.c_str(), eq + 1);
        if (rc < 0) {
            fprintf(stderr, "qbfsprefs: cannot set %s: %d\n", name.c_str(), rc);
            status = 1;
        }
    }
    brreg__closeKey(key);
    return status;
}
