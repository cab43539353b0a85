/* The drive program's settings command (see qbfs_config.h). */
#include "client/win32/qbfs/qbfs_config.h"

int main(int argc, char **argv)
{
    return qbfsconfig__main(argc, argv, 0, stdout, stderr);
}
