#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<char*> environmentWithoutHostLibraries()
{
    std::vector<char*> result;

    for (auto** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        if (std::strncmp (*variable, "LD_PRELOAD=", 11) != 0 && std::strncmp (*variable, "LD_LIBRARY_PATH=", 16) != 0)
            result.push_back (*variable);

    result.push_back (nullptr);
    return result;
}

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

    // Kernels before 5.3: look again every few milliseconds, only while waiting.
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
ChildSpawn::ChildSpawn()
{
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);

    ::posix_spawnattr_init (&attributes);
    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);
    ::posix_spawnattr_setsigmask (&attributes, &none);
    ::posix_spawnattr_setsigdefault (&attributes, &all);
    flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

ChildSpawn::~ChildSpawn()
{
    ::posix_spawnattr_destroy (&attributes);
    ::posix_spawn_file_actions_destroy (&actions);
}

ChildSpawn& ChildSpawn::withDescriptor (int from, int to)
{
    ::posix_spawn_file_actions_adddup2 (&actions, from, to);
    return *this;
}

ChildSpawn& ChildSpawn::withoutErrorOutput()
{
    ::posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    return *this;
}

ChildSpawn& ChildSpawn::withoutDescriptorsFrom (int lowest)
{
    ::posix_spawn_file_actions_addclosefrom_np (&actions, lowest);
    return *this;
}

ChildSpawn& ChildSpawn::inNewSession()
{
    flags |= POSIX_SPAWN_SETSID;
    return *this;
}

pid_t ChildSpawn::start (const char* program, std::initializer_list<const char*> arguments)
{
    std::vector<char*> argv;

    for (const auto* argument : arguments)
        argv.push_back (const_cast<char*> (argument));

    argv.push_back (nullptr);

    auto environment = environmentWithoutHostLibraries();
    ::posix_spawnattr_setflags (&attributes, flags);

    pid_t pid = -1;
    return ::posix_spawn (&pid, program, &actions, &attributes, argv.data(), environment.data()) == 0 ? pid : -1;
}

//==============================================================================
std::optional<int> reapChild (pid_t pid, int timeoutMs)
{
    sleepUntilEnded (pid, timeoutMs);

    int status = 0;
    pid_t reaped;

    while ((reaped = ::waitpid (pid, &status, WNOHANG)) < 0 && errno == EINTR)
    {
    }

    if (reaped == pid)
        return status;

    if (reaped < 0 && errno == ECHILD)
        return 0;

    return std::nullopt;
}

int killAndReapChild (pid_t pid)
{
    ::kill (pid, SIGKILL);

    int status = 0;
    pid_t reaped;

    while ((reaped = ::waitpid (pid, &status, 0)) < 0 && errno == EINTR)
    {
    }

    return reaped == pid ? status : 0;
}

} // namespace kivara
