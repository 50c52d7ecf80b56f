#pragma once

// The view process's own lifetime: how a process that shows the editor's page (the view helper,
// and the tests' stand-in for it) ties its life to the editor's and ends without leaving anything
// it started behind. POSIX only; the plug-in never compiles it.

#include <sys/types.h>

namespace kivara::viewprocess
{

/** Dies with the parent, and takes everything it started along: ends the view process (see
    endViewProcess) on SIGTERM, SIGHUP or SIGINT, asks for SIGTERM when the thread that started us
    ends, then checks the parent is still the one that started us (it may have died before the
    request). Also makes this process the reaper of its descendants' orphans, so that a process
    started by one of ours is still ours to end when its own parent is gone. */
bool tieLifetimeToParent (pid_t parent);

/** Ends the view process (endViewProcess with status 0) as soon as the editor's end of the
    channel on `fd` is closed, whatever the process's main thread is busy with: a thread of its
    own waits for that and for nothing else. */
void endWhenChannelCloses (int fd);

/** Kills every child of this process and reaps it, again until this process has no child left
    (orphans of its descendants come back to it as they die) or timeoutMs has passed. Safe in a
    signal handler. */
void endChildProcesses (int timeoutMs);

/** How long a view process takes at most to end what it started; ending takes a few milliseconds. */
constexpr int endChildrenTimeoutMs = 2000;

/** Ends what this process started (endChildProcesses), then the process itself with `status`:
    nothing it started is left to find out later, as an orphan that nobody may ever reap. Any
    thread; once one has begun the ending, others calling it wait for it to end the process. */
[[noreturn]] void endViewProcess (int status);

/** Closes every descriptor from `lowest` up, so nothing the host left open lives on here. */
void closeDescriptorsFrom (int lowest);

} // namespace kivara::viewprocess
