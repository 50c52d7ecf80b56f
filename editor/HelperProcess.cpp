#include "HelperProcess.h"

#include "Channel.h"
#include "ChildProcess.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

namespace kivara
{

/** How the helper ended, once it is reaped. */
struct HelperProcess::Outcome
{
    std::mutex mutex;
    std::condition_variable reaped;
    std::optional<int> status;

    void set (int s)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            status = s;
        }

        reaped.notify_all();
    }
};

//==============================================================================
HelperProcess::HelperProcess (pid_t processId, int channelEnd, Ending howToEnd)
    : pid (processId), channel (channelEnd), ending (howToEnd), outcome (std::make_shared<Outcome>())
{
}

std::unique_ptr<HelperProcess> HelperProcess::start (const std::string& program, Mode mode, Ending ending)
{
    if (program.empty() || ::access (program.c_str(), X_OK) != 0)
        return nullptr;

    int ends[2];

    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;

    // The helper's end must not already sit where it is to go: there the copy would stay close-on-exec.
    int helperEnd = ends[1];

    if (helperEnd <= channel::viewDescriptor)
    {
        helperEnd = ::fcntl (ends[1], F_DUPFD_CLOEXEC, channel::viewDescriptor + 1);
        ::close (ends[1]);

        if (helperEnd < 0)
        {
            ::close (ends[0]);
            return nullptr;
        }
    }

    const auto parent = std::to_string (::getpid());
    ChildSpawn spawn;
    spawn.withDescriptor (helperEnd, channel::viewDescriptor).withoutDescriptorsFrom (channel::viewDescriptor + 1);

    const auto pid = mode == Mode::check ? spawn.start (program.c_str(), { program.c_str(), "--check", parent.c_str() })
                                         : spawn.start (program.c_str(), { program.c_str(), parent.c_str() });

    ::close (helperEnd);

    if (pid < 0)
    {
        ::close (ends[0]);
        return nullptr;
    }

    return std::unique_ptr<HelperProcess> (new HelperProcess (pid, ends[0], ending));
}

HelperProcess::~HelperProcess()
{
    close();
}

void HelperProcess::closeChannel()
{
    if (channel < 0)
        return;

    ::shutdown (channel, SHUT_RDWR);
    ::close (channel);
    channel = -1;
}

void HelperProcess::close()
{
    // The helper ends at the end of its channel; the reaper asks, then kills, one that does not.
    closeChannel();

    if (handedOver || outcome->status.has_value())
        return;

    handedOver = true;
    ChildReaper::instance().endAndReap (pid, { ending.closeGraceMs, ending.terminateGraceMs },
                                        [outcome = outcome] (int status) { outcome->set (status); });
}

std::optional<int> HelperProcess::waitForExit (int timeoutMs, int stop)
{
    if (handedOver)
    {
        std::unique_lock<std::mutex> lock (outcome->mutex);
        outcome->reaped.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return outcome->status.has_value(); });
        return outcome->status;
    }

    if (! outcome->status.has_value())
        if (const auto status = reapChild (pid, timeoutMs, stop))
            outcome->set (*status);

    return outcome->status;
}

void HelperProcess::kill()
{
    if (! handedOver && ! outcome->status.has_value())
        outcome->set (killAndReapChild (pid));
}

//==============================================================================
namespace
{

bool succeeded (int status)
{
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

} // namespace

bool canStartHelper (const std::string& program, int timeoutMs)
{
    auto helper = HelperProcess::start (program, HelperProcess::Mode::check);

    if (helper == nullptr)
        return false;

    const auto status = helper->waitForExit (timeoutMs);
    helper->kill();
    return status.has_value() && succeeded (*status);
}

//==============================================================================
HelperCheck::HelperCheck (std::string programToCheck, int timeout)
    : program (std::move (programToCheck)), timeoutMs (timeout)
{
}

HelperCheck::~HelperCheck()
{
    std::thread running;

    {
        const std::lock_guard<std::mutex> lock (mutex);

        if (stop >= 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (stop, &one, sizeof (one));
        }

        running = std::move (thread);
    }

    if (running.joinable())
        running.join();
}

void HelperCheck::start()
{
    const std::lock_guard<std::mutex> lock (mutex);

    if (std::exchange (started, true))
        return;

    stop = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

    if (stop < 0)
    {
        result = Answer::doesNotStart;
        return;
    }

    try
    {
        // The check starts from this thread and dies with it: the thread waits for its end.
        thread = std::thread ([this] { run(); });
    }
    catch (const std::system_error&)
    {
        ::close (std::exchange (stop, -1));
        result = Answer::doesNotStart;
    }
}

void HelperCheck::run()
{
    if (auto helper = HelperProcess::start (program, HelperProcess::Mode::check))
    {
        // Answered before the check is reaped: whoever sees it gone finds the answer. One that
        // gives none in time, or while the module goes, is killed.
        const auto status = waitForChild (helper->getProcessId(), timeoutMs, stop);
        result = status.has_value() && succeeded (*status) ? Answer::starts : Answer::doesNotStart;
        helper->kill();
    }
    else
    {
        result = Answer::doesNotStart;
    }

    const std::lock_guard<std::mutex> lock (mutex);
    ::close (std::exchange (stop, -1));
}

HelperCheck& helperCheckFor (const std::string& program)
{
    // Destroyed when the module is unloaded: every check still running is ended and joined then.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<HelperCheck>> checks;

    const std::lock_guard<std::mutex> lock (mutex);
    auto& check = checks[program];

    if (check == nullptr)
        check = std::make_unique<HelperCheck> (program);

    return *check;
}

//==============================================================================
namespace
{

/** The helper's path beside the file that holds this code: the module, or the program it is linked into. */
std::string findHelperBesideThisCode()
{
    Dl_info info {};
    link_map* map = nullptr;

    if (::dladdr1 (reinterpret_cast<const void*> (&findHelperBesideThisCode), &info, reinterpret_cast<void**> (&map),
                   RTLD_DL_LINKMAP)
        == 0)
        return {};

    // A module's name is the path it was loaded by; the main program has none there.
    const char* file = map != nullptr && map->l_name != nullptr && map->l_name[0] != 0 ? map->l_name : "/proc/self/exe";
    char* resolved = ::realpath (file, nullptr);

    if (resolved == nullptr)
        return {};

    std::string module (resolved);
    std::free (resolved);

    return module.substr (0, module.rfind ('/') + 1) + "kivara-webview";
}

// Resolved as the module is loaded, while the path it was loaded by still names it.
const std::string bundledHelper = findHelperBesideThisCode();

} // namespace

std::string findBundledHelper()
{
    return bundledHelper;
}

} // namespace kivara
