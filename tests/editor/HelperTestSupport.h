#pragma once

#include "ChannelWebViewBackend.h"
#include "ChildProcess.h"
#include "EditorTestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace kivara::test
{

/** The fake view helper under the name that picks its behaviour (see FakeWebViewMain.cpp):
    serve, report, parent, deaf, hang, crash, garbage, nocheck, stuck or one of its floods; the
    build links each name to it. */
inline std::string fakeHelper (const std::string& mode)
{
    return std::string (KIVARA_FAKE_WEBVIEW_DIR) + "/" + mode;
}

/** How many entries a folder of /proc/self lists: descriptors ("fd") or threads ("task"). */
inline int countOwn (const char* what)
{
    int count = 0;
    const auto path = std::string ("/proc/self/") + what;

    if (auto* folder = ::opendir (path.c_str()))
    {
        while (const auto* entry = ::readdir (folder))
            count += entry->d_name[0] != '.' ? 1 : 0;

        ::closedir (folder);
    }

    return what == std::string ("fd") ? count - 1 : count; // the folder's own descriptor
}

/** Whether a process of ours still exists, zombies included. */
inline bool processExists (pid_t pid)
{
    return ::kill (pid, 0) == 0;
}

/** Runs posted messages until the condition holds or the time is up; whether it holds. */
template <typename Condition>
bool deliverUntil (Condition condition, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        deliverPostedMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return true;
}

/** Waits until the process's reaper has reaped every process it was given, then joins its thread,
    which has nothing left to do: threads and descriptors can be counted from here. Whether all
    were reaped within the time. */
inline bool reapingDone (int timeoutMs = 30000)
{
    const bool reaped = deliverUntil ([] { return ChildReaper::instance().pending() == 0; }, timeoutMs);
    ChildReaper::instance().finish();
    return reaped;
}

/** While it lives, new web views talk to the fake helper of this mode; remembers their processes. */
class FakeHelpers
{
public:
    explicit FakeHelpers (const std::string& mode)
        : program (fakeHelper (mode)),
          scope (makeChannelBackendFactory ({ [this] { return canStartHelper (program); },
                                              [this]() -> std::unique_ptr<WebViewChannel>
                                              {
                                                  auto helper = HelperProcess::start (program);
                                                  if (helper != nullptr)
                                                      started.push_back (helper->getProcessId());
                                                  return helper;
                                              } }))
    {
    }

    std::string program;
    std::vector<pid_t> started;

private:
    WebView::ScopedBackendFactory scope;
};

} // namespace kivara::test
