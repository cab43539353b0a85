/* The Drive program's entry point. */
#include "client/win32/qbfs/qbfs_startup.h"

int main(int argc, char **argv)
{
    return qbfs__main(argc, argv);
}
