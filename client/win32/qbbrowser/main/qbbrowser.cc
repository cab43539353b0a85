/* The Backup application's entry point. */
#include "client/win32/qbbrowser/qbbrowser_app.h"

int main(int argc, char **argv)
{
    return qbbrowser__main(argc, argv);
}
