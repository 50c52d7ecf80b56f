#include "Channel.h"
#include "ChildProcess.h"
#include "HelperTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <climits>
#include <fstream>
#include <map>
#include <sstream>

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

/** Sets environment variables while it lives, and puts back what was there. */
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment (const std::map<std::string, std::string>& variables)
    {
        for (const auto& [name, value] : variables)
        {
            const char* previous = std::getenv (name.c_str());
            saved.emplace (name, previous != nullptr ? std::optional<std::string> (previous) : std::nullopt);
            ::setenv (name.c_str(), value.c_str(), 1);
        }
    }

    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            if (value.has_value())
                ::setenv (name.c_str(), value->c_str(), 1);
            else
                ::unsetenv (name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved;
};

TEST (HelperProcess, GetsOnlyItsStandardStreamsAndTheChannelAtExec)
{
    // Descriptors the host left inheritable, one of them high up as host sockets often are, and
    // the dynamic loader's variables, which would load the host's libraries into the helper
    // before its own code runs.
    int leaky[2];
    ASSERT_EQ (::pipe (leaky), 0);
    const int high = ::dup2 (leaky[0], 251);
    ASSERT_EQ (high, 251);

    std::unique_ptr<HelperProcess> helper;
    {
        const ScopedEnvironment loader ({ { "LD_AUDIT", "/nonexistent/kivara-audit.so" },
                                          { "LD_PRELOAD", "/nonexistent/kivara-preload.so" },
                                          { "LD_LIBRARY_PATH", "/nonexistent" },
                                          { "LD_BIND_NOW", "1" } });
        helper = HelperProcess::start (fakeHelper ("report"));
    }
    ASSERT_NE (helper, nullptr);

    // The editor's end is close-on-exec.
    EXPECT_NE (::fcntl (helper->getDescriptor(), F_GETFD) & FD_CLOEXEC, 0);

    const auto events = readEvents (helper->getDescriptor(), 2);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0]["eventId"].toString(), "descriptors");
    EXPECT_EQ (juce::JSON::toString (events[0]["payload"], true), "[0, 1, 2, 3]");
    EXPECT_EQ (events[1]["eventId"].toString(), "loader");
    EXPECT_EQ (juce::JSON::toString (events[1]["payload"], true), "[]");

    for (const auto fd : { leaky[0], leaky[1], high })
        ::close (fd);
}

TEST (HelperProcess, EndsAndIsReapedWhenTheEditorCloses)
{
    auto helper = HelperProcess::start (fakeHelper ("serve"));
    ASSERT_NE (helper, nullptr);
    const auto pid = helper->getProcessId();
    ASSERT_TRUE (processExists (pid));

    helper->close();
    const auto status = helper->waitForExit (30000);
    ASSERT_TRUE (status.has_value());
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << *status;
    EXPECT_FALSE (processExists (pid)); // no zombie either
}

TEST (HelperProcess, ClosingNeverWaitsForTheHelperToEnd)
{
    ASSERT_TRUE (reapingDone());
    const auto fdsBefore = countOwn ("fd");
    const auto threadsBefore = countOwn ("task");

    // It hears neither its channel's end nor SIGTERM: only SIGKILL, after a grace longer than any
    // test, ends it. A close that waited for it would have returned only once it was killed.
    auto helper = HelperProcess::start (fakeHelper ("hang"), HelperProcess::Mode::show, { 3600 * 1000, 100 });
    ASSERT_NE (helper, nullptr);
    const auto pid = helper->getProcessId();

    helper->close();
    EXPECT_TRUE (processExists (pid));
    EXPECT_FALSE (helper->waitForExit (0).has_value());
    helper.reset();

    // As when the module is unloaded: the grace is cut short, the helper asked, killed, reaped.
    ChildReaper::instance().finish();
    EXPECT_FALSE (processExists (pid));
    EXPECT_EQ (countOwn ("fd"), fdsBefore);
    EXPECT_EQ (countOwn ("task"), threadsBefore);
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
    auto helper = HelperProcess::start (fakeHelper (GetParam().mode), HelperProcess::Mode::show, { 100, 100 });
    ASSERT_NE (helper, nullptr);
    const auto pid = helper->getProcessId();

    helper->close();
    const auto status = helper->waitForExit (30000);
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
                         helper->close();
                         ended = helper->waitForExit (30000).has_value();
                     } },
        EndingCase { "ItDoesNotHearTheChannelEnd", "deaf",
                     [] (const std::string& program, std::vector<pid_t>& started, bool& ended)
                     {
                         // However long it takes to end what it started, it is not killed first:
                         // that time is not what is tested here.
                         auto helper = HelperProcess::start (program, HelperProcess::Mode::show, { 100, 3600 * 1000 });
                         ASSERT_NE (helper, nullptr);
                         started = startedBy (helper->getDescriptor());
                         helper->close();

                         // Asked to end before it is killed: the one way it can still end what it started.
                         const auto status = helper->waitForExit (60000);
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

/** Processes whose parent is this process and whose name is `name`: a fake helper's mode. */
std::vector<pid_t> childrenNamed (const std::string& name)
{
    std::vector<pid_t> found;

    if (auto* folder = ::opendir ("/proc"))
    {
        while (const auto* entry = ::readdir (folder))
        {
            std::ifstream stat (std::string ("/proc/") + entry->d_name + "/stat");
            std::string text;

            if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || ! std::getline (stat, text))
                continue;

            // "pid (name) state ppid ..."
            const auto open = text.find ('('), close = text.rfind (')');
            std::istringstream rest (text.substr (close + 1));
            std::string state;
            long parent = 0;
            rest >> state >> parent;

            if (parent == ::getpid() && text.compare (open + 1, close - open - 1, name) == 0)
                found.push_back ((pid_t) std::atoi (entry->d_name));
        }

        ::closedir (folder);
    }

    return found;
}

TEST (HelperCheckInTheBackground, NeverWaitsForItsAnswer)
{
    ASSERT_TRUE (reapingDone());
    const auto fdsBefore = countOwn ("fd");
    const auto threadsBefore = countOwn ("task");

    {
        // A check that never answers (as one blocked on a hung session bus), given all the time
        // of the test: asking for its answer gives "not known yet" while it runs.
        kivara::HelperCheck check (fakeHelper ("stuck"), 3600 * 1000);
        check.start();
        EXPECT_EQ (check.answer(), kivara::HelperCheck::Answer::unknown);
        ASSERT_TRUE (deliverUntil ([] { return childrenNamed ("stuck").size() == 1; }));
        check.start(); // once only
        EXPECT_EQ (check.answer(), kivara::HelperCheck::Answer::unknown);
        EXPECT_EQ (childrenNamed ("stuck").size(), 1u);
    }

    // Gone with the check: its process killed and reaped, its thread joined.
    EXPECT_TRUE (childrenNamed ("stuck").empty());
    EXPECT_EQ (countOwn ("fd"), fdsBefore);
    EXPECT_EQ (countOwn ("task"), threadsBefore);
}

struct AnswerCase
{
    std::string label;
    std::function<std::string()> program;
    int timeoutMs;
    kivara::HelperCheck::Answer answer;
};

void PrintTo (const AnswerCase& c, std::ostream* os) { *os << c.label; }

class HelperCheckInTheBackgroundAnswers : public testing::TestWithParam<AnswerCase>
{
};

TEST_P (HelperCheckInTheBackgroundAnswers, BeforeTheCheckIsGone)
{
    ASSERT_TRUE (reapingDone());
    const auto threadsBefore = countOwn ("task");
    const auto program = GetParam().program();
    const auto name = program.substr (program.rfind ('/') + 1);

    kivara::HelperCheck check (program, GetParam().timeoutMs);
    check.start();

    // Whoever sees the check gone finds its answer: a host test waits for exactly that.
    ASSERT_TRUE (deliverUntil ([&] { return check.answer() != kivara::HelperCheck::Answer::unknown && childrenNamed (name).empty(); }));
    EXPECT_EQ (check.answer(), GetParam().answer);
    EXPECT_TRUE (deliverUntil ([&] { return countOwn ("task") == threadsBefore; })); // its thread has ended
}

INSTANTIATE_TEST_SUITE_P (
    Cases, HelperCheckInTheBackgroundAnswers,
    testing::Values (AnswerCase { "Starts", [] { return fakeHelper ("serve"); }, 600000, kivara::HelperCheck::Answer::starts },
                     AnswerCase { "FailsItsCheck", [] { return fakeHelper ("nocheck"); }, 600000, kivara::HelperCheck::Answer::doesNotStart },
                     AnswerCase { "Missing", [] { return std::string ("/nonexistent/kivara-webview"); }, 600000,
                                  kivara::HelperCheck::Answer::doesNotStart },
                     AnswerCase { "GivesNoAnswerInTime", [] { return fakeHelper ("stuck"); }, 50, kivara::HelperCheck::Answer::doesNotStart }),
    [] (const testing::TestParamInfo<AnswerCase>& info) { return info.param.label; });

TEST (HelperChannelSource, IsAvailableUnlessTheChecksAnswerIsNo)
{
    // Until the check has answered, a window may open: the helper then finds out for itself.
    const auto starts = makeHelperChannelSource (fakeHelper ("serve"));
    EXPECT_TRUE (starts.isAvailable());
    ASSERT_TRUE (deliverUntil ([&] { return helperCheckFor (fakeHelper ("serve")).answer() != kivara::HelperCheck::Answer::unknown; }));
    EXPECT_TRUE (starts.isAvailable());

    const auto fails = makeHelperChannelSource (fakeHelper ("nocheck"));
    EXPECT_TRUE (deliverUntil ([&] { return ! fails.isAvailable(); }));
    EXPECT_EQ (helperCheckFor (fakeHelper ("nocheck")).answer(), kivara::HelperCheck::Answer::doesNotStart);
}

TEST (HelperChannelSource, TheProcessorStartsTheCheckOfTheBundledHelper)
{
    // Nobody asks for the answer here: only the processor can have started the check.
    KivaraProcessor processor;
    EXPECT_TRUE (deliverUntil ([] { return helperCheckFor (findBundledHelper()).answer() != kivara::HelperCheck::Answer::unknown; }));
}

TEST (HelperLocation, IsBesideTheModuleThatHoldsTheEditor)
{
    // Linked into this test program, the code finds the helper beside the program.
    const auto found = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (findBundledHelper()));
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    EXPECT_EQ (found, self.getSiblingFile ("kivara-webview"));
}

//==============================================================================
/** The editor's helper code in a module of its own (see helper-module/), loaded as a host loads
    the plug-in; unloaded at the end of the scope. */
class HelperModule
{
public:
    explicit HelperModule (const std::string& path) : handle (::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~HelperModule() { unload(); }

    bool isLoaded() const { return handle != nullptr; }

    void unload()
    {
        if (handle != nullptr)
            ::dlclose (std::exchange (handle, nullptr));
    }

    template <typename Function>
    Function* get (const char* name) const { return reinterpret_cast<Function*> (::dlsym (handle, name)); }

private:
    void* handle;
};

std::string currentDirectory()
{
    char path[PATH_MAX];
    return ::getcwd (path, sizeof (path)) != nullptr ? path : "";
}

TEST (HelperLocation, IsFoundAfterAHostThatLoadedByARelativePathChangesDirectory)
{
    const std::string module (KIVARA_HELPER_MODULE);
    const auto folder = module.substr (0, module.rfind ('/'));
    const auto parent = folder.substr (0, folder.rfind ('/'));
    const auto relative = "./" + module.substr (parent.size() + 1);
    const auto previous = currentDirectory();

    ASSERT_EQ (::chdir (parent.c_str()), 0);
    HelperModule loaded (relative);
    ASSERT_EQ (::chdir ("/"), 0);

    EXPECT_TRUE (loaded.isLoaded()) << ::dlerror();
    auto* bundledHelper = loaded.get<const char*()> ("kivaraTestBundledHelper");
    ASSERT_NE (bundledHelper, nullptr);
    EXPECT_EQ (std::string (bundledHelper()), juce::File (folder).getChildFile ("kivara-webview").getFullPathName().toStdString());

    ASSERT_EQ (::chdir (previous.c_str()), 0);
}

TEST (HelperModuleUnload, LeavesNoThreadDescriptorOrProcessOfIts)
{
    ASSERT_TRUE (reapingDone()); // this program's own reaper is idle: only the module's threads are counted
    const auto fdsBefore = countOwn ("fd");
    const auto threadsBefore = countOwn ("task");

    HelperModule module (KIVARA_HELPER_MODULE);
    ASSERT_TRUE (module.isLoaded()) << ::dlerror();
    auto* startCheck = module.get<void (const char*)> ("kivaraTestStartCheck");
    auto* startAndClose = module.get<int (const char*, int, int)> ("kivaraTestStartAndClose");
    ASSERT_NE (startCheck, nullptr);
    ASSERT_NE (startAndClose, nullptr);

    // A check that is still running, and a helper in its grace (longer than any test) after the
    // editor closed: both on the module's threads when it is unloaded. The helper ends only when
    // killed, 100 ms after it is asked with SIGTERM.
    const auto stuck = fakeHelper ("stuck"), hang = fakeHelper ("hang");
    startCheck (stuck.c_str());
    const auto helper = (pid_t) startAndClose (hang.c_str(), 3600 * 1000, 100);
    ASSERT_GT (helper, 0);
    ASSERT_TRUE (deliverUntil ([] { return childrenNamed ("stuck").size() == 1; }));
    EXPECT_TRUE (processExists (helper));
    EXPECT_GT (countOwn ("task"), threadsBefore);

    module.unload();

    EXPECT_TRUE (childrenNamed ("stuck").empty());
    EXPECT_FALSE (processExists (helper));
    EXPECT_EQ (countOwn ("fd"), fdsBefore);
    EXPECT_EQ (countOwn ("task"), threadsBefore);
}

} // namespace
} // namespace kivara::test
