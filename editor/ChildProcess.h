#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace kivara
{

/** How the editor starts a program: with posix_spawn, never a fork of the host. The program gets
    its standard input and output on /dev/null, default signal handling and an empty signal mask
    (whatever the host did with its signals stays in the host), and the host's environment without
    any of the dynamic loader's variables (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT and every other
    LD_...), which would load the host's libraries into it or change how it links. */
class ChildSpawn
{
public:
    ChildSpawn();
    ~ChildSpawn();

    /** The descriptor `from` becomes `to` in the program. */
    ChildSpawn& withDescriptor (int from, int to);
    /** Its standard error on /dev/null too. */
    ChildSpawn& withoutErrorOutput();
    /** None of the host's descriptors from `lowest` up, whether close-on-exec or not; closed at
        exec, so the program never holds them, not even while its libraries start. */
    ChildSpawn& withoutDescriptorsFrom (int lowest);
    /** In a session of its own, away from the host's terminal and process group. */
    ChildSpawn& inNewSession();

    /** Starts the program with these arguments (the first is its name); its id, or -1. */
    pid_t start (const char* program, std::initializer_list<const char*> arguments);

    ChildSpawn (const ChildSpawn&) = delete;
    ChildSpawn& operator= (const ChildSpawn&) = delete;

private:
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    short flags;
};

/** Waits at most timeoutMs for a child to end and reaps it: its wait status, or nothing while it
    still runs. A status of 0 is also given when someone else reaped it first (a host that reaps
    every child, or ignores SIGCHLD). Never polls while a pidfd can be had. The wait also ends,
    with nothing, as soon as `stop` (a descriptor, or -1 for none) becomes readable. */
std::optional<int> reapChild (pid_t pid, int timeoutMs, int stop = -1);

/** As reapChild, but leaves the child to be reaped: its wait status once it has ended (0 when
    someone else reaped it), so that what is made of it can be known before the child is gone. */
std::optional<int> waitForChild (pid_t pid, int timeoutMs, int stop = -1);

/** Kills a child that did not end and waits until it is reaped: its wait status (0 when someone
    else reaped it). */
int killAndReapChild (pid_t pid);

/** Ends children and reaps them on a thread of its own, so that whoever lets a child go never
    waits for it. The thread runs only while a child is left to reap; the process-wide reaper
    finishes its work (see finish) when the module that holds it is unloaded. */
class ChildReaper
{
public:
    /** How a child is asked to end: it is given graceMs to end by itself, then SIGTERM and
        terminateGraceMs more (none: straight on), then SIGKILL. */
    struct Ending
    {
        int graceMs = 0;
        int terminateGraceMs = 0;
    };

    ChildReaper() = default;
    /** Finishes (see finish). */
    ~ChildReaper();

    /** The process-wide reaper. */
    static ChildReaper& instance();

    /** Takes the child over: ends it as `ending` says and reaps it, then calls `onReaped` with its
        wait status on the reaper's thread. Never blocks. Until the call has returned, the child
        counts as pending. */
    void endAndReap (pid_t pid, Ending ending, std::function<void (int status)> onReaped = {});

    /** Asks every child still in its grace to end now (SIGTERM, or SIGKILL where it has no
        terminating grace) and waits until all are reaped and the thread has ended. */
    void finish();

    /** Children taken over and not yet reaped, or whose onReaped has not yet returned. */
    int pending();

    ChildReaper (const ChildReaper&) = delete;
    ChildReaper& operator= (const ChildReaper&) = delete;

private:
    struct Child;

    void run();
    void wake();

    std::mutex mutex;
    std::condition_variable idle;
    std::list<Child> children;
    std::thread thread;
    bool running = false;
    bool finishing = false;
    int wakeDescriptor = -1; // while the thread runs
};

} // namespace kivara
