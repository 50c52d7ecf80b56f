#include "HelperProcess.h"

#include "Channel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace kivara
{

namespace
{

/** The host's environment for the helper, without what would load the host's libraries into it. */
std::vector<char*> helperEnvironment()
{
    std::vector<char*> result;

    for (auto** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        if (std::strncmp (*variable, "LD_PRELOAD=", 11) != 0 && std::strncmp (*variable, "LD_LIBRARY_PATH=", 16) != 0)
            result.push_back (*variable);

    result.push_back (nullptr);
    return result;
}

class SpawnSettings
{
public:
    SpawnSettings (int channelEnd)
    {
        ::posix_spawn_file_actions_init (&actions);
        ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2 (&actions, channelEnd, channel::viewDescriptor);

        // Whatever the host did with its signals stays in the host.
        ::posix_spawnattr_init (&attributes);
        sigset_t none, all;
        sigemptyset (&none);
        sigfillset (&all);
        ::posix_spawnattr_setsigmask (&attributes, &none);
        ::posix_spawnattr_setsigdefault (&attributes, &all);
        ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    ~SpawnSettings()
    {
        ::posix_spawnattr_destroy (&attributes);
        ::posix_spawn_file_actions_destroy (&actions);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

/** Blocks until the process has ended or the time is up; never reaps. */
void sleepUntilEnded (pid_t pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    const auto msLeft = [&deadline]
    {
        return (int) std::max<long long> (0, std::chrono::duration_cast<std::chrono::milliseconds> (
                                                  deadline - std::chrono::steady_clock::now()).count());
    };

#ifdef SYS_pidfd_open
    const int pidfd = (int) ::syscall (SYS_pidfd_open, pid, 0);

    if (pidfd >= 0)
    {
        pollfd p { pidfd, POLLIN, 0 };

        while (::poll (&p, 1, msLeft()) < 0 && errno == EINTR)
        {
        }

        ::close (pidfd);
        return;
    }
#endif

    // Kernels before 5.3: look again every few milliseconds, only while closing.
    siginfo_t info {};

    while (msLeft() > 0)
    {
        info.si_pid = 0;

        if (::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

} // namespace

//==============================================================================
std::unique_ptr<HelperProcess> HelperProcess::start (const std::string& program, bool checkOnly)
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
    std::vector<char*> arguments { const_cast<char*> (program.c_str()) };

    if (checkOnly)
        arguments.push_back (const_cast<char*> ("--check"));

    arguments.push_back (const_cast<char*> (parent.c_str()));
    arguments.push_back (nullptr);

    auto environment = helperEnvironment();
    pid_t pid = -1;
    int result;

    {
        const SpawnSettings settings (helperEnd);
        result = ::posix_spawn (&pid, program.c_str(), &settings.actions, &settings.attributes,
                                arguments.data(), environment.data());
    }

    ::close (helperEnd);

    if (result != 0)
    {
        ::close (ends[0]);
        return nullptr;
    }

    return std::unique_ptr<HelperProcess> (new HelperProcess (pid, ends[0]));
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
    // The helper ends at the end of its channel; one that hangs is killed.
    closeChannel();

    if (waitForExit (closeGraceMs).has_value())
        return;

    ::kill (pid, SIGKILL);

    int status = 0;
    pid_t reaped;

    while ((reaped = ::waitpid (pid, &status, 0)) < 0 && errno == EINTR)
    {
    }

    exitStatus = reaped == pid ? status : 0;
}

std::optional<int> HelperProcess::waitForExit (int timeoutMs)
{
    if (exitStatus.has_value())
        return exitStatus;

    sleepUntilEnded (pid, timeoutMs);

    int status = 0;
    pid_t reaped;

    while ((reaped = ::waitpid (pid, &status, WNOHANG)) < 0 && errno == EINTR)
    {
    }

    if (reaped == pid)
        exitStatus = status;
    else if (reaped < 0 && errno == ECHILD)
        exitStatus = 0; // a host that reaps every child, or ignores SIGCHLD, got there first

    return exitStatus;
}

//==============================================================================
bool canStartHelper (const std::string& program, int timeoutMs)
{
    auto helper = HelperProcess::start (program, true);

    if (helper == nullptr)
        return false;

    const auto status = helper->waitForExit (timeoutMs);
    return status.has_value() && WIFEXITED (*status) && WEXITSTATUS (*status) == 0;
}

std::string findBundledHelper()
{
    Dl_info info {};

    if (::dladdr (reinterpret_cast<const void*> (&findBundledHelper), &info) == 0 || info.dli_fname == nullptr)
        return {};

    std::string module (info.dli_fname);
    const auto slash = module.rfind ('/');

    if (slash == std::string::npos)
        return {};

    return module.substr (0, slash + 1) + "kivara-webview";
}

} // namespace kivara
