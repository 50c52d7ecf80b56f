#include "Channel.h"
#include "HelperTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>

namespace kivara::test
{
namespace
{

/** Reads page messages from a helper's channel as the editor would, for a little while. */
std::vector<juce::var> readEvents (int fd, std::size_t wanted, int timeoutMs = 10000)
{
    channel::FrameReader reader;
    std::vector<juce::var> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (events.size() < wanted && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p { fd, POLLIN, 0 };

        if (::poll (&p, 1, 100) <= 0)
            continue;

        const auto result = channel::readInto (fd, reader);
        channel::Message message;

        while (reader.next (message) == channel::FrameReader::Result::message)
            if (message.kind == channel::Kind::event)
                events.push_back (juce::JSON::parse (juce::String (message.fields[0])));

        if (result == channel::ReadResult::closed)
            break;
    }

    return events;
}

TEST (HelperProcess, GetsTheChannelAsDescriptor3AndNothingElseOfTheHost)
{
    // A descriptor the host left inheritable must not live on in the helper.
    int leaky[2];
    ASSERT_EQ (::pipe (leaky), 0);

    auto helper = HelperProcess::start (fakeHelper ("report"));
    ASSERT_NE (helper, nullptr);

    // The editor's end is close-on-exec.
    EXPECT_NE (::fcntl (helper->getDescriptor(), F_GETFD) & FD_CLOEXEC, 0);

    const auto events = readEvents (helper->getDescriptor(), 1);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0]["eventId"].toString(), "descriptors");
    EXPECT_EQ (juce::JSON::toString (events[0]["payload"], true), "[0, 1, 2, 3]");

    ::close (leaky[0]);
    ::close (leaky[1]);
}

TEST (HelperProcess, EndsAndIsReapedWhenTheEditorCloses)
{
    auto helper = HelperProcess::start (fakeHelper ("serve"));
    ASSERT_NE (helper, nullptr);
    const auto pid = helper->getProcessId();
    ASSERT_TRUE (processExists (pid));

    helper.reset();

    EXPECT_FALSE (processExists (pid)); // no zombie either
}

struct StubbornCase
{
    std::string label;
    std::string mode;
};

void PrintTo (const StubbornCase& c, std::ostream* os) { *os << c.label; }

class HelperThatDoesNotEnd : public testing::TestWithParam<StubbornCase>
{
};

TEST_P (HelperThatDoesNotEnd, IsKilledAndReapedAfterTheGrace)
{
    auto helper = HelperProcess::start (fakeHelper (GetParam().mode));
    ASSERT_NE (helper, nullptr);
    const auto pid = helper->getProcessId();

    helper->close();
    const auto status = helper->waitForExit (0);
    ASSERT_TRUE (status.has_value());
    EXPECT_TRUE (WIFSIGNALED (*status) && WTERMSIG (*status) == SIGKILL);
    EXPECT_FALSE (processExists (pid));
}

INSTANTIATE_TEST_SUITE_P (Cases, HelperThatDoesNotEnd,
                          testing::Values (StubbornCase { "IgnoresTheChannelAndSigterm", "hang" }),
                          [] (const testing::TestParamInfo<StubbornCase>& info) { return info.param.label; });

/** Blocks until the helper's first message, which it sends once it has tied its life to ours. */
bool waitForReady (int fd)
{
    channel::FrameReader reader;
    channel::Message message;

    for (;;)
    {
        pollfd p { fd, POLLIN, 0 };

        if (::poll (&p, 1, 10000) <= 0 || channel::readInto (fd, reader) == channel::ReadResult::closed)
            return false;

        if (reader.next (message) == channel::FrameReader::Result::message)
            return message.kind == channel::Kind::ready;
    }
}

/** Whether the process has ended: gone, or a zombie waiting for whoever reaps orphans. */
bool hasEnded (pid_t pid)
{
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string text;

    if (! std::getline (stat, text))
        return true;

    const auto close = text.rfind (')');
    return close == std::string::npos || text.compare (close, 4, ") Z ") == 0;
}

TEST (HelperProcess, DiesWithTheThreadThatStartedIt)
{
    // Its channel stays open here: only the end of the starting thread can end it.
    std::unique_ptr<HelperProcess> helper;
    bool ready = false;
    std::thread starter ([&]
    {
        helper = HelperProcess::start (fakeHelper ("serve"));
        ready = helper != nullptr && waitForReady (helper->getDescriptor());
    });
    starter.join();
    ASSERT_TRUE (ready);

    // The signal it asked for: it ends what it started, then lets the signal end it.
    const auto status = helper->waitForExit (10000);
    ASSERT_TRUE (status.has_value());
    EXPECT_TRUE (WIFSIGNALED (*status) && WTERMSIG (*status) == SIGTERM);
}

TEST (HelperProcess, EndsWhenTheHostIsKilled)
{
    // A stand-in host in a process of its own starts the helper, reports its pid, and is killed.
    int report[2];
    ASSERT_EQ (::pipe2 (report, O_CLOEXEC), 0);
    const auto host = ::fork();
    ASSERT_GE (host, 0);

    if (host == 0)
    {
        auto helper = HelperProcess::start (fakeHelper ("serve"));
        const pid_t pid = helper != nullptr && waitForReady (helper->getDescriptor()) ? helper->getProcessId() : -1;
        [[maybe_unused]] const auto written = ::write (report[1], &pid, sizeof (pid));
        helper.release(); // as a killed host would: nothing is closed or reaped

        for (;;)
            ::pause();
    }

    ::close (report[1]);
    pid_t helper = -1;
    [[maybe_unused]] const auto got = ::read (report[0], &helper, sizeof (helper));
    ::close (report[0]);

    ::kill (host, SIGKILL);
    ::waitpid (host, nullptr, 0);
    ASSERT_GT (helper, 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    while (! hasEnded (helper) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    EXPECT_TRUE (hasEnded (helper));
}

//==============================================================================
/** While it lives, this process is the reaper of its descendants' orphans: a killed stand-in
    host's helper, and whatever it leaves, come back here rather than to a reaper that may never
    reap them. At the end, what of `processes` is left is killed, and every child reaped. */
class ScopedReaper
{
public:
    ScopedReaper() { ::prctl (PR_SET_CHILD_SUBREAPER, 1); }

    ~ScopedReaper()
    {
        for (const auto pid : processes)
            ::kill (pid, SIGKILL);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (2);

        while (::waitpid (-1, nullptr, WNOHANG | __WALL) >= 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        ::prctl (PR_SET_CHILD_SUBREAPER, 0);
    }

    std::vector<pid_t> processes;
};

/** The ids a "parent" or "deaf" helper reports for the processes it started. */
std::vector<pid_t> startedBy (int fd)
{
    std::vector<pid_t> started;
    const auto events = readEvents (fd, 1);

    if (events.size() == 1 && events[0]["eventId"].toString() == "started")
        if (const auto* ids = events[0]["payload"].getArray())
            for (const auto& id : *ids)
                started.push_back ((pid_t) (int) id);

    return started;
}

/** Gone for good: not running, and not a zombie waiting for a reaper either. */
bool isGone (pid_t pid)
{
    return ::kill (pid, 0) != 0 && errno == ESRCH;
}

/** The ids of a process's threads. */
std::vector<pid_t> threadsOf (pid_t pid)
{
    std::vector<pid_t> threads;

    if (auto* folder = ::opendir (("/proc/" + std::to_string (pid) + "/task").c_str()))
    {
        while (const auto* entry = ::readdir (folder))
            if (entry->d_name[0] != '.')
                threads.push_back ((pid_t) std::atoi (entry->d_name));

        ::closedir (folder);
    }

    return threads;
}

/** Waits at most timeoutMs for a child of ours to end, and reaps it; whether it did. */
bool reapWithin (pid_t pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (::waitpid (pid, nullptr, WNOHANG) == pid)
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return false;
}

struct EndingCase
{
    std::string label;
    std::string mode;
    /** Starts the helper of this mode and ends it this way: what it started, and whether the
        helper itself has ended. */
    std::function<void (const std::string& program, std::vector<pid_t>& started, bool& ended)> run;
};

void PrintTo (const EndingCase& c, std::ostream* os) { *os << c.label; }

class HelperEnding : public testing::TestWithParam<EndingCase>
{
};

TEST_P (HelperEnding, LeavesNothingItStartedBehind)
{
    ScopedReaper reaper;
    std::vector<pid_t> started;
    bool ended = false;

    GetParam().run (fakeHelper (GetParam().mode), started, ended);
    reaper.processes = started;

    ASSERT_EQ (started.size(), 2u);
    ASSERT_TRUE (ended);

    // Reaped by the helper before it ended: neither running nor an orphan waiting to be reaped.
    for (const auto pid : started)
        EXPECT_TRUE (isGone (pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P (
    Cases, HelperEnding,
    testing::Values (
        EndingCase { "TheEditorCloses", "parent",
                     [] (const std::string& program, std::vector<pid_t>& started, bool& ended)
                     {
                         auto helper = HelperProcess::start (program);
                         ASSERT_NE (helper, nullptr);
                         started = startedBy (helper->getDescriptor());
                         helper.reset();
                         ended = true;
                     } },
        EndingCase { "ItDoesNotHearTheChannelEnd", "deaf",
                     [] (const std::string& program, std::vector<pid_t>& started, bool& ended)
                     {
                         auto helper = HelperProcess::start (program);
                         ASSERT_NE (helper, nullptr);
                         started = startedBy (helper->getDescriptor());
                         helper->close();

                         // Asked to end before it is killed: the one way it can still end what it started.
                         const auto status = helper->waitForExit (0);
                         ASSERT_TRUE (status.has_value());
                         EXPECT_TRUE (WIFSIGNALED (*status) && WTERMSIG (*status) == SIGTERM) << *status;
                         ended = true;
                     } },
        EndingCase { "EndSignalsKeepComingToEveryThread", "parent",
                     [] (const std::string& program, std::vector<pid_t>& started, bool& ended)
                     {
                         // As from a dying host whose threads hand the helper on to one another,
                         // each time with the death signal: a second signal may reach another
                         // thread while the first is handled.
                         auto helper = HelperProcess::start (program);
                         ASSERT_NE (helper, nullptr);
                         started = startedBy (helper->getDescriptor());
                         const auto pid = helper->getProcessId();
                         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

                         while (! helper->waitForExit (0).has_value() && std::chrono::steady_clock::now() < deadline)
                             for (const auto thread : threadsOf (pid))
                                 ::syscall (SYS_tgkill, pid, thread, SIGTERM);

                         const auto status = helper->waitForExit (0);
                         ASSERT_TRUE (status.has_value());
                         EXPECT_TRUE (WIFSIGNALED (*status) && WTERMSIG (*status) == SIGTERM) << *status;
                         ended = true;
                     } },
        EndingCase { "TheThreadThatStartedItEnds", "parent",
                     [] (const std::string& program, std::vector<pid_t>& started, bool& ended)
                     {
                         std::unique_ptr<HelperProcess> helper;
                         std::thread starter ([&]
                         {
                             helper = HelperProcess::start (program);
                             if (helper != nullptr)
                                 started = startedBy (helper->getDescriptor());
                         });
                         starter.join();
                         ASSERT_NE (helper, nullptr);
                         ended = helper->waitForExit (10000).has_value();
                     } },
        EndingCase { "TheHostIsKilled", "parent",
                     [] (const std::string& program, std::vector<pid_t>& started, bool& ended)
                     {
                         // A stand-in host starts the helper, reports its id and what it started, and is killed.
                         int report[2];
                         ASSERT_EQ (::pipe2 (report, O_CLOEXEC), 0);
                         const auto host = ::fork();
                         ASSERT_GE (host, 0);

                         if (host == 0)
                         {
                             auto helper = HelperProcess::start (program);
                             std::vector<pid_t> ids { helper != nullptr ? helper->getProcessId() : -1 };

                             if (helper != nullptr)
                                 for (const auto pid : startedBy (helper->getDescriptor()))
                                     ids.push_back (pid);

                             ids.resize (3, -1);
                             [[maybe_unused]] const auto written = ::write (report[1], ids.data(), ids.size() * sizeof (pid_t));
                             helper.release(); // as a killed host would: nothing is closed or reaped

                             for (;;)
                                 ::pause();
                         }

                         ::close (report[1]);
                         pid_t ids[3] { -1, -1, -1 };
                         [[maybe_unused]] const auto got = ::read (report[0], ids, sizeof (ids));
                         ::close (report[0]);

                         ::kill (host, SIGKILL);
                         ::waitpid (host, nullptr, 0);
                         ASSERT_GT (ids[0], 0);
                         started = { ids[1], ids[2] };

                         // Its orphaned helper is ours to reap now.
                         ended = reapWithin (ids[0], 10000);
                     } }),
    [] (const testing::TestParamInfo<EndingCase>& info) { return info.param.label; });

struct CheckCase
{
    std::string label;
    std::function<std::string()> program;
    bool starts;
};

void PrintTo (const CheckCase& c, std::ostream* os) { *os << c.label; }

class HelperCheck : public testing::TestWithParam<CheckCase>
{
};

TEST_P (HelperCheck, AnswersWhetherTheHelperStartsHere)
{
    const auto fdsBefore = countOwn ("fd");
    EXPECT_EQ (canStartHelper (GetParam().program()), GetParam().starts);
    EXPECT_EQ (countOwn ("fd"), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, HelperCheck,
    testing::Values (CheckCase { "Starts", [] { return fakeHelper ("serve"); }, true },
                     CheckCase { "FailsItsCheck", [] { return fakeHelper ("nocheck"); }, false },
                     CheckCase { "Missing", [] { return std::string ("/nonexistent/kivara-webview"); }, false },
                     CheckCase { "NoPath", [] { return std::string(); }, false },
                     CheckCase { "NotExecutable", [] { return std::string (KIVARA_SOURCE_DIR "/README.md"); }, false },
                     CheckCase { "NotAProgram", [] { return std::string ("/proc/self/cwd"); }, false }),
    [] (const testing::TestParamInfo<CheckCase>& info) { return info.param.label; });

TEST (HelperCheck, TheRealHelperDoesNotStartWithoutADisplay)
{
    const char* previous = std::getenv ("DISPLAY");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv ("DISPLAY", ":kivara-no-such-display", 1);

    EXPECT_FALSE (canStartHelper (KIVARA_WEBVIEW_HELPER));

    if (previous != nullptr)
        ::setenv ("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv ("DISPLAY");
}

TEST (HelperLocation, IsBesideTheModuleThatHoldsTheEditor)
{
    // Linked into this test program, the code finds the helper beside the program.
    const auto found = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (findBundledHelper()));
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    EXPECT_EQ (found, self.getSiblingFile ("kivara-webview"));
}

} // namespace
} // namespace kivara::test
