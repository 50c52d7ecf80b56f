#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>

namespace kivara
{

/** How the editor starts a program: with posix_spawn, never a fork of the host. The program gets
    its standard input and output on /dev/null, default signal handling and an empty signal mask
    (whatever the host did with its signals stays in the host), and the host's environment without
    LD_PRELOAD and LD_LIBRARY_PATH, which would load the host's libraries into it. */
class ChildSpawn
{
public:
    ChildSpawn();
    ~ChildSpawn();

    /** The descriptor `from` becomes `to` in the program. */
    ChildSpawn& withDescriptor (int from, int to);
    /** Its standard error on /dev/null too. */
    ChildSpawn& withoutErrorOutput();
    /** None of the host's descriptors from `lowest` up, whether close-on-exec or not. */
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
    every child, or ignores SIGCHLD). Never polls while a pidfd can be had. */
std::optional<int> reapChild (pid_t pid, int timeoutMs);

/** Kills a child that did not end and waits until it is reaped: its wait status (0 when someone
    else reaped it). */
int killAndReapChild (pid_t pid);

} // namespace kivara
