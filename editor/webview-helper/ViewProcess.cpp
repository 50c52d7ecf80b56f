#include "ViewProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kivara::viewprocess
{

namespace
{

long long millisecondsNow() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/** A process id from a folder name of /proc, or -1 for a name that is none. */
pid_t toProcessId (const char* name) noexcept
{
    if (*name == 0)
        return -1;

    long long id = 0;

    for (; *name != 0; ++name)
    {
        if (*name < '0' || *name > '9' || id > 1'000'000'000)
            return -1;

        id = id * 10 + (*name - '0');
    }

    return (pid_t) id;
}

/** The parent of a process, from the fourth field of /proc/<pid>/stat; -1 when it cannot be read.
    Only calls that are safe in a signal handler. */
pid_t parentOf (const char* pid) noexcept
{
    char path[48] = "/proc/";
    std::size_t length = 6;

    for (; *pid != 0 && length < 32; ++pid)
        path[length++] = *pid;

    std::memcpy (path + length, "/stat", 6);

    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return -1;

    char text[512];
    const auto got = ::read (fd, text, sizeof (text));
    ::close (fd);

    // "pid (name) state ppid ...": the name may hold anything, ") " too, so look for the last ')'.
    const char* afterName = nullptr;

    for (ssize_t i = 0; i < got; ++i)
        if (text[i] == ')')
            afterName = text + i + 1;

    if (afterName == nullptr || text + got - afterName < 4)
        return -1;

    pid_t parent = -1;

    for (auto* p = afterName + 3; p < text + got && *p >= '0' && *p <= '9'; ++p)
        parent = (parent < 0 ? 0 : parent * 10) + (*p - '0');

    return parent;
}

/** Sends SIGKILL to every child of this process that /proc lists; safe in a signal handler. */
void killChildren (pid_t self) noexcept
{
    const int folder = ::open ("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (folder < 0)
        return;

    alignas (dirent64) char entries[8192];
    ssize_t got;

    while ((got = ::getdents64 (folder, entries, sizeof (entries))) > 0)
    {
        for (ssize_t at = 0; at < got;)
        {
            const auto* entry = reinterpret_cast<const dirent64*> (entries + at);
            at += entry->d_reclen;

            if (const auto pid = toProcessId (entry->d_name); pid > 0 && parentOf (entry->d_name) == self)
                ::kill (pid, SIGKILL);
        }
    }

    ::close (folder);
}

// Set by whatever starts the ending first. Another end signal may come meanwhile, in another
// thread (the death signal comes again each time a dying host's threads hand us on to one
// another): it must not end the process halfway, with what it started killed but not reaped.
std::atomic<bool> ending { false };
static_assert (std::atomic<bool>::is_always_lock_free, "read and written in signal handlers");

void onEndSignal (int signal)
{
    if (ending.exchange (true))
        return;

    endChildProcesses (endChildrenTimeoutMs);

    // With the default action again, the signal ends the process once the handler returns (it is
    // blocked here until then), and the wait status names it.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset (&byDefault.sa_mask);
    ::sigaction (signal, &byDefault, nullptr);
    ::raise (signal);
}

} // namespace

void endChildProcesses (int timeoutMs)
{
    const auto self = ::getpid();
    const auto deadline = millisecondsNow() + timeoutMs;

    for (;;)
    {
        int status;
        pid_t reaped;

        while ((reaped = ::waitpid (-1, &status, WNOHANG | __WALL)) > 0)
        {
        }

        if (reaped < 0 && errno == ECHILD)
            return;

        if (millisecondsNow() >= deadline)
            return;

        killChildren (self);

        const timespec pause { 0, 2 * 1000 * 1000 };
        ::nanosleep (&pause, nullptr);
    }
}

void endViewProcess (int status)
{
    // End signals, and other threads, from now on leave the ending to this thread.
    if (ending.exchange (true))
        for (;;)
            ::pause();

    endChildProcesses (endChildrenTimeoutMs);
    ::_exit (status);
}

void endWhenChannelCloses (int fd)
{
    std::thread ([fd]
    {
        // Only the end of the editor's side is asked for: the main thread reads what it sends.
        pollfd p { fd, POLLRDHUP, 0 };

        for (;;)
        {
            p.revents = 0;

            if (::poll (&p, 1, -1) < 0 && errno == EINTR)
                continue;

            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
                endViewProcess (0);
        }
    }).detach();
}

bool tieLifetimeToParent (pid_t parent)
{
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigfillset (&action.sa_mask); // nothing interrupts the ending in the thread that runs it

    for (const auto signal : { SIGTERM, SIGHUP, SIGINT })
        if (::sigaction (signal, &action, nullptr) != 0)
            return false;

    if (::prctl (PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl (PR_SET_PDEATHSIG, SIGTERM) != 0)
        return false;

    return ::getppid() == parent;
}

void closeDescriptorsFrom (int lowest)
{
#ifdef SYS_close_range
    if (::syscall (SYS_close_range, (unsigned int) lowest, ~0u, 0u) == 0)
        return;
#endif

    // Kernels before 5.9: close what the process's descriptor folder lists.
    std::vector<int> open;

    if (auto* folder = ::opendir ("/proc/self/fd"))
    {
        const int own = ::dirfd (folder);

        while (const auto* entry = ::readdir (folder))
        {
            char* end = nullptr;
            const auto fd = std::strtol (entry->d_name, &end, 10);

            if (end != entry->d_name && *end == 0 && fd >= lowest && fd != own)
                open.push_back ((int) fd);
        }

        ::closedir (folder);
    }

    for (const auto fd : open)
        ::close (fd);
}

} // namespace kivara::viewprocess
