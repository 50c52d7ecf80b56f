#include "ChildProcess.h"
#include "HelperTestSupport.h"
#include "SystemBrowser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace kivara::test
{
namespace
{

// fork() runs the handlers registered with pthread_atfork; posix_spawn runs none.
std::atomic<int> forksOfThisProcess { 0 };

const bool forksCounted = []
{
    return ::pthread_atfork ([] { ++forksOfThisProcess; }, nullptr, nullptr) == 0;
}();

/** What a stand-in opener saw of itself: its arguments, its session and its open descriptors. */
struct OpenerRecord
{
    std::vector<std::string> arguments;
    pid_t session = -1;
    std::vector<int> descriptors;
};

std::vector<std::string> linesOf (const juce::File& file)
{
    std::vector<std::string> lines;
    std::istringstream text (file.loadFileAsString().toStdString());

    for (std::string line; std::getline (text, line);)
        lines.push_back (line);

    return lines;
}

/** While it lives, PATH names only a folder of stand-ins for the openers the site link may run.
    Each one counts its runs, waits at the gate if there is one, writes what it saw to files of its
    own, then a mark that it is done, and exits with the given status. They use only the shell's
    own commands: nothing else is on PATH. */
class StandInOpeners
{
public:
    explicit StandInOpeners (const std::vector<std::pair<const char*, int>>& openers, bool gated = false)
        : folder (juce::File::createTempFile ("openers")),
          previousPath (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "")
    {
        folder.createDirectory();
        const auto gatePath = folder.getChildFile ("gate").getFullPathName();

        // The gate is a FIFO held open here: a stand-in's read of it waits until release().
        if (gated && ::mkfifo (gatePath.toRawUTF8(), 0600) == 0)
            gate = ::open (gatePath.toRawUTF8(), O_RDWR | O_CLOEXEC);

        for (const auto& [name, status] : openers)
        {
            const auto base = folder.getChildFile (name).getFullPathName();
            const auto script = folder.getChildFile (name);
            script.replaceWithText ("#!/bin/sh\n"
                                    "echo run >> '" + base + ".runs'\n"
                                    + (gated ? "read -r line < '" + gatePath + "'\n" : juce::String())
                                    + "printf '%s\\n' \"$@\" > '" + base + ".arguments'\n"
                                    "read -r stat < /proc/$$/stat; printf '%s\\n' \"$stat\" > '" + base + ".stat'\n"
                                    "for fd in /proc/$$/fd/*; do printf '%s\\n' \"${fd##*/}\"; done > '" + base + ".descriptors'\n"
                                    ": > '" + base + ".done'\n"
                                    "exit " + juce::String (status) + "\n",
                                    false, false, "\n");
            script.setExecutePermission (true);
        }

        ::setenv ("PATH", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~StandInOpeners()
    {
        if (gate >= 0)
            ::close (gate); // a stand-in still at the gate reads its end and goes on

        ::setenv ("PATH", previousPath.c_str(), 1);
        folder.deleteRecursively();
    }

    /** Lets every stand-in waiting at the gate, and any that comes to it later, go on. */
    void release()
    {
        const std::string lines (256, '\n');
        [[maybe_unused]] const auto written = ::write (gate, lines.data(), lines.size());
    }

    /** How many times the opener has been run so far. */
    int runsOf (const char* name) const
    {
        return (int) linesOf (folder.getChildFile (juce::String (name) + ".runs")).size();
    }

    /** What the opener saw, once it is done; nothing when it was not run within the time. */
    std::optional<OpenerRecord> recordOf (const char* name, int timeoutMs = 10000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! folder.getChildFile (juce::String (name) + ".done").exists())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        OpenerRecord record;
        record.arguments = linesOf (folder.getChildFile (juce::String (name) + ".arguments"));

        // "pid (name) state ppid pgrp session ..."
        const auto stat = folder.getChildFile (juce::String (name) + ".stat").loadFileAsString().toStdString();
        std::istringstream fields (stat.substr (stat.rfind (')') + 1));
        std::string state;
        long parent = 0, group = 0, session = -1;
        fields >> state >> parent >> group >> session;
        record.session = (pid_t) session;

        for (const auto& line : linesOf (folder.getChildFile (juce::String (name) + ".descriptors")))
            record.descriptors.push_back (std::atoi (line.c_str()));

        return record;
    }

    const juce::File folder;

private:
    const std::string previousPath;
    int gate = -1;
};

/** Whether this process has no child at all, not even one that has ended and waits to be reaped. */
bool hasNoChild()
{
    siginfo_t info {};
    return ::waitid (P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

struct SiteCase
{
    std::string label;
    std::vector<std::pair<const char*, int>> openers; // stand-ins on PATH, and their exit status
    /** Opens the address the case means; the address the opener must get. */
    std::function<std::string (const juce::File& folder)> open;
    const char* expectedOpener;
};

void PrintTo (const SiteCase& c, std::ostream* os) { *os << c.label; }

class SiteLink : public testing::TestWithParam<SiteCase>
{
};

TEST_P (SiteLink, OpensWithoutForkingTheHostOrLeavingItAChild)
{
    ASSERT_TRUE (forksCounted);
    StandInOpeners standIns (GetParam().openers);

    // A descriptor the host left inheritable must not reach the browser.
    int hostPipe[2];
    ASSERT_EQ (::pipe (hostPipe), 0);

    const auto forksBefore = forksOfThisProcess.load();
    const auto address = GetParam().open (standIns.folder);

    // The shell that ran the opener is reaped off this thread, and nothing else is ours.
    EXPECT_TRUE (deliverUntil ([] { return ChildReaper::instance().pending() == 0; }));
    EXPECT_TRUE (hasNoChild());
    EXPECT_EQ (forksOfThisProcess.load(), forksBefore);

    const auto record = standIns.recordOf (GetParam().expectedOpener);
    ASSERT_TRUE (record.has_value()) << GetParam().expectedOpener << " was not run";
    EXPECT_EQ (record->arguments, std::vector<std::string> { address });
    EXPECT_NE (record->session, ::getsid (0)); // away from the host's terminal and process group

    for (const auto fd : hostPipe)
        EXPECT_EQ (std::count (record->descriptors.begin(), record->descriptors.end(), fd), 0) << fd;

    // Nothing in the address ran as a command.
    EXPECT_FALSE (standIns.folder.getChildFile ("injected").exists());

    ::close (hostPipe[0]);
    ::close (hostPipe[1]);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, SiteLink,
    testing::Values (
        SiteCase { "TheListenerOpensTheMakersSite", { { "xdg-open", 0 }, { "x-www-browser", 0 } },
                   [] (const juce::File&)
                   {
                       onOpenSite (juce::var());
                       return std::string ("https://tovelamika.com");
                   },
                   "xdg-open" },
        SiteCase { "WithoutXdgOpenTheDefaultBrowser", { { "x-www-browser", 0 } },
                   [] (const juce::File&)
                   {
                       const std::string address = "https://tovelamika.com";
                       EXPECT_TRUE (openInSystemBrowser (address));
                       return address;
                   },
                   "x-www-browser" },
        SiteCase { "WhenXdgOpenFailsTheDefaultBrowser", { { "xdg-open", 4 }, { "x-www-browser", 0 } },
                   [] (const juce::File&)
                   {
                       const std::string address = "https://tovelamika.com";
                       EXPECT_TRUE (openInSystemBrowser (address));
                       return address;
                   },
                   "x-www-browser" },
        SiteCase { "AnAddressIsNeverReadAsScript", { { "xdg-open", 0 } },
                   [] (const juce::File& folder)
                   {
                       const auto injected = folder.getChildFile ("injected").getFullPathName().toStdString();
                       const auto address = "https://tovelamika.com/?a=$(:>" + injected + ")&b=`:>" + injected
                                            + "`;:>" + injected + " \"'\\ |x";
                       EXPECT_TRUE (openInSystemBrowser (address));
                       return address;
                   },
                   "xdg-open" }),
    [] (const testing::TestParamInfo<SiteCase>& info) { return info.param.label; });

TEST (SiteLinkOpener, OneAtATimeAndNeverWaitedFor)
{
    // The opener waits at the gate until the test lets it go, as a browser kept in the
    // foreground would: the request that started it has returned long before.
    StandInOpeners standIns ({ { "xdg-open", 0 } }, true);
    const std::string address = "https://tovelamika.com";

    EXPECT_TRUE (openInSystemBrowser (address));

    // A burst while it is under way (a page that asks again and again) starts nothing more.
    for (int request = 0; request < 256; ++request)
        EXPECT_FALSE (openInSystemBrowser (address)) << request;

    ASSERT_TRUE (deliverUntil ([&standIns] { return standIns.runsOf ("xdg-open") == 1; }));
    standIns.release();
    ASSERT_TRUE (standIns.recordOf ("xdg-open").has_value());
    EXPECT_TRUE (deliverUntil ([] { return ChildReaper::instance().pending() == 0; }));
    EXPECT_TRUE (hasNoChild());
    EXPECT_EQ (standIns.runsOf ("xdg-open"), 1);

    // Once its shell has ended and been reaped, the next request opens again.
    EXPECT_TRUE (openInSystemBrowser (address));
    EXPECT_TRUE (deliverUntil ([&standIns] { return standIns.runsOf ("xdg-open") == 2; }));
    EXPECT_TRUE (deliverUntil ([] { return ChildReaper::instance().pending() == 0; }));
    EXPECT_TRUE (hasNoChild());
}

} // namespace
} // namespace kivara::test
