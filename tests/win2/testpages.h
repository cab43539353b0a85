/* The window tests' own pages (tests/win2/pages: the bridge test page and
 * its script), built into the tests only (tests/CMakeLists.txt embeds them
 * as win2/embedpages.cmake does the program's). A test's UI server serves
 * them beside the program's pages once given them (UIServer::addPages). */
#ifndef TESTS_WIN2_TESTPAGES_H
#define TESTS_WIN2_TESTPAGES_H

#include "win2/uipages.h"

extern const UIPage testpages__table[];
extern const int testpages__count;

#endif
