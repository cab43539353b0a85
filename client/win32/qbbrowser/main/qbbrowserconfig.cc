/* The backup application's settings command. */
#include <stdio.h>

#include "client/win32/qbbrowser/qbbrowser_config.h"

int main(int argc, char **argv)
{
    return qbbrowserconfig__main(argc, argv, 0, stdout, stderr);
}
