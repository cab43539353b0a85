/* The application's side of the bridge for the script's tests: records
 * each call as a line ("page N", "prefs N", "ready"), on the main thread. */
#ifndef TESTS_WIN2_RECORDINGAPP_H
#define TESTS_WIN2_RECORDINGAPP_H

#include <string>
#include <vector>

#include "win2/qbbrowserscript.h"

struct RecordingApp final : IQBBrowserApp {
    std::vector<std::string> calls;
    void showPage(int page) override { calls.push_back("page " + std::to_string(page)); }
    void showPreferences(int show) override { calls.push_back("prefs " + std::to_string(show)); }
    void uiIsReady() override { calls.push_back("ready"); }
};

#endif
