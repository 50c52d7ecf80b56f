#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kivara
{

namespace
{

using Clock = std::chrono::steady_clock;

std::vector<char*> environmentWithoutLoaderVariables()
{
    std::vector<char*> result;

    for (auto** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        if (std::strncmp (*variable, "LD_", 3) != 0)
            result.push_back (*variable);

    result.push_back (nullptr);
    return result;
}

/** A descriptor that becomes readable when the process ends, or -1 on kernels before 5.3. */
int openProcessDescriptor (pid_t pid)
{
#ifdef SYS_pidfd_open
    return (int) ::syscall (SYS_pidfd_open, pid, 0); // close-on-exec, as every pidfd is
#else
    return -1;
#endif
}

/** Where a pidfd cannot be had, a child is looked at again this often, only while waiting. */
constexpr int lookAgainMs = 5;

/** Whole milliseconds left, rounded up so that a wait never ends before the deadline. */
int msUntil (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds> (deadline - Clock::now()).count();
    return (int) std::clamp<long long> ((left + 999) / 1000, 0, 1 << 30);
}

/** Whether the descriptor is readable now or becomes so within timeoutMs. */
bool readableWithin (int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    int ready;

    while ((ready = ::poll (&p, 1, timeoutMs)) < 0 && errno == EINTR)
    {
    }

    return ready > 0;
}

bool hasEnded (pid_t pid)
{
    siginfo_t info {};
    return ::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

/** Blocks until the process has ended, the time is up or `stop` is readable; never reaps. */
void sleepUntilEnded (pid_t pid, int timeoutMs, int stop)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    if (const int pidfd = openProcessDescriptor (pid); pidfd >= 0)
    {
        pollfd fds[2] { { pidfd, POLLIN, 0 }, { stop, POLLIN, 0 } };

        while (::poll (fds, stop >= 0 ? 2 : 1, msUntil (deadline)) < 0 && errno == EINTR)
        {
        }

        ::close (pidfd);
        return;
    }

    while (Clock::now() < deadline && ! hasEnded (pid))
    {
        if (stop < 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (lookAgainMs));
        else if (readableWithin (stop, lookAgainMs))
            return;
    }
}

/** Reaps the child if it has ended: its wait status (0 when someone else reaped it), or nothing. */
std::optional<int> reapIfEnded (pid_t pid)
{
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

    auto environment = environmentWithoutLoaderVariables();
    ::posix_spawnattr_setflags (&attributes, flags);

    pid_t pid = -1;
    return ::posix_spawn (&pid, program, &actions, &attributes, argv.data(), environment.data()) == 0 ? pid : -1;
}

//==============================================================================
std::optional<int> reapChild (pid_t pid, int timeoutMs, int stop)
{
    sleepUntilEnded (pid, timeoutMs, stop);
    return reapIfEnded (pid);
}

std::optional<int> waitForChild (pid_t pid, int timeoutMs, int stop)
{
    sleepUntilEnded (pid, timeoutMs, stop);

    siginfo_t info {};
    int result;

    while ((result = ::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR)
    {
    }

    if (result < 0)
        return errno == ECHILD ? std::optional<int> (0) : std::nullopt;

    if (info.si_pid != pid)
        return std::nullopt;

    // The status waitpid would give.
    if (info.si_code == CLD_EXITED)
        return (info.si_status & 0xff) << 8;

    return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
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

//==============================================================================
struct ChildReaper::Child
{
    enum class Stage
    {
        grace,       // left to end by itself
        terminating, // asked with SIGTERM
        killed       // sent SIGKILL: only reaping is left
    };

    pid_t pid;
    int descriptor; // its pidfd, or -1
    Ending ending;
    Stage stage;
    Clock::time_point deadline; // of the stage
    std::function<void (int)> onReaped;
};

namespace
{

/** Signals the child through its pidfd where it has one: that never reaches another process that
    took its id after someone else reaped it. */
void signalChild (pid_t pid, int descriptor, int signal)
{
#ifdef SYS_pidfd_send_signal
    if (descriptor >= 0)
    {
        ::syscall (SYS_pidfd_send_signal, descriptor, signal, nullptr, 0);
        return;
    }
#endif
    ::kill (pid, signal);
}

} // namespace

ChildReaper::~ChildReaper()
{
    finish();
}

ChildReaper& ChildReaper::instance()
{
    // Destroyed when the module is unloaded (or the process exits): no thread of ours runs on.
    static ChildReaper reaper;
    return reaper;
}

void ChildReaper::endAndReap (pid_t pid, Ending ending, std::function<void (int)> onReaped)
{
    const auto now = Clock::now();
    Child child { pid, openProcessDescriptor (pid), ending, Child::Stage::grace,
                  now + std::chrono::milliseconds (std::max (0, ending.graceMs)), std::move (onReaped) };
    std::thread ended;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        children.push_back (std::move (child));

        if (running)
        {
            wake();
            return;
        }

        // The last thread has left its loop and holds nothing more: it is joined below.
        ended = std::move (thread);
        wakeDescriptor = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        try
        {
            thread = std::thread ([this] { run(); });
            running = true;
        }
        catch (const std::system_error&)
        {
            // No thread can be had: end this one here and now, as a last resort.
            auto& last = children.back();
            killAndReapChild (last.pid);
            if (last.descriptor >= 0)
                ::close (last.descriptor);
            children.pop_back();

            if (wakeDescriptor >= 0)
                ::close (std::exchange (wakeDescriptor, -1));
        }
    }

    if (ended.joinable())
        ended.join();
}

void ChildReaper::finish()
{
    std::thread ended;

    {
        std::unique_lock<std::mutex> lock (mutex);

        if (running)
        {
            finishing = true;
            wake();
            idle.wait (lock, [this] { return ! running; });
            finishing = false;
        }

        ended = std::move (thread);
    }

    if (ended.joinable())
        ended.join();
}

int ChildReaper::pending()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return (int) children.size();
}

void ChildReaper::wake()
{
    const std::uint64_t one = 1;

    if (wakeDescriptor >= 0)
        [[maybe_unused]] const auto written = ::write (wakeDescriptor, &one, sizeof (one));
}

void ChildReaper::run()
{
    std::unique_lock<std::mutex> lock (mutex);

    for (;;)
    {
        const auto now = Clock::now();
        std::vector<std::pair<std::list<Child>::iterator, int>> reaped;

        for (auto child = children.begin(); child != children.end(); ++child)
        {
            if (const auto status = reapIfEnded (child->pid))
            {
                reaped.emplace_back (child, *status);
                continue;
            }

            if (finishing && child->stage == Child::Stage::grace)
                child->deadline = now;

            if (child->stage != Child::Stage::killed && now >= child->deadline)
            {
                if (child->stage == Child::Stage::grace && child->ending.terminateGraceMs > 0)
                {
                    signalChild (child->pid, child->descriptor, SIGTERM);
                    child->stage = Child::Stage::terminating;
                    child->deadline = now + std::chrono::milliseconds (child->ending.terminateGraceMs);
                }
                else
                {
                    signalChild (child->pid, child->descriptor, SIGKILL);
                    child->stage = Child::Stage::killed;
                }
            }
        }

        if (! reaped.empty())
        {
            // A child counts as pending until its callback has run. Only this thread erases.
            lock.unlock();

            for (auto& [child, status] : reaped)
                if (child->onReaped != nullptr)
                    child->onReaped (status);

            lock.lock();

            for (auto& [child, status] : reaped)
            {
                if (child->descriptor >= 0)
                    ::close (child->descriptor);

                children.erase (child);
            }

            continue;
        }

        if (children.empty())
        {
            if (wakeDescriptor >= 0)
                ::close (std::exchange (wakeDescriptor, -1));

            running = false;
            idle.notify_all();
            return;
        }

        // Sleep until a child ends, a stage's time is up, or another child is handed over.
        std::vector<pollfd> descriptors;
        int timeoutMs = -1;
        const auto shorten = [&timeoutMs] (int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min (timeoutMs, ms); };

        if (wakeDescriptor >= 0)
            descriptors.push_back ({ wakeDescriptor, POLLIN, 0 });
        else
            shorten (lookAgainMs);

        for (const auto& child : children)
        {
            if (child.descriptor >= 0)
                descriptors.push_back ({ child.descriptor, POLLIN, 0 });
            else
                shorten (lookAgainMs);

            if (child.stage != Child::Stage::killed)
                shorten (msUntil (child.deadline));
        }

        const int wake = wakeDescriptor;
        lock.unlock();

        if (::poll (descriptors.data(), (nfds_t) descriptors.size(), timeoutMs) > 0 && wake >= 0
            && (descriptors[0].revents & POLLIN) != 0)
        {
            std::uint64_t count;
            [[maybe_unused]] const auto got = ::read (wake, &count, sizeof (count));
        }

        lock.lock();
    }
}

} // namespace kivara
