#include "client/win32/qbbrowser/qbbrowser_config.h"

#include <string.h>

#include <string>

#include "client/win32/qbbrowser/qbbrowser_app.h"

namespace {

const char *const kNames[] = {"svcurl", "svcurlsecure", "logseverity", "testlang"};

int usage(FILE *err)
{
    fputs("usage: qbbrowserconfig set NAME VALUE | unset NAME | get NAME\n"
          "NAME: svcurl (the service's API address), svcurlsecure, logseverity, testlang\n",
          err);
    return 2;
}

bool known(const char *name)
{
    for (const char *n : kNames)
        if (strcmp(n, name) == 0)
            return true;
    return false;
}

} // namespace

int qbbrowserconfig__main(int argc, char **argv, FILE *out, FILE *err)
{
    if (argc < 3 || !known(argv[2]))
        return usage(err);
    const char *cmd = argv[1], *name = argv[2];
    bool set = strcmp(cmd, "set") == 0, unset = strcmp(cmd, "unset") == 0,
         get = strcmp(cmd, "get") == 0;
    if ((set && argc != 4) || ((unset || get) && argc != 3) || !(set || unset || get))
        return usage(err);
    brreg_key_s *key = nullptr;
    int rc = brreg__openKey(&key, QBBROWSER_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE);
    if (rc == 0) {
        if (set) {
            rc = brreg__setString(key, name, argv[3]);
        } else if (unset) {
            rc = brreg__deleteValue(key, name);
            if (rc == BRERR_NOENT)
                rc = 0;
        } else {
            int len = brreg__getString(key, name, nullptr, 0, nullptr);
            std::string v(len > 0 ? (size_t)len + 1 : 1, '\0');
            rc = len < 0 ? len : brreg__getString(key, name, &v[0], (int)v.size(), nullptr);
            if (rc >= 0)
                fprintf(out, "%s\n", v.c_str());
        }
    }
    brreg__closeKey(key);
    if (rc < 0) {
        fprintf(err, "qbbrowserconfig: %s %s: %s\n", cmd, name,
                rc == BRERR_NOENT ? "not set" : brstrerror(rc));
        return 1;
    }
    return 0;
}
