/* The headers nearly every test program includes, compiled once per build
 * and put in front of each test case's source. They are most of what a
 * test case's compile parses; only headers that define nothing a test
 * could have to define differently belong here. */
#ifndef TESTS_TESTPCH_H
#define TESTS_TESTPCH_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#endif
