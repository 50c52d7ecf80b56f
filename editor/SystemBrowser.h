#pragma once

#include <string>

namespace kivara
{

/** Opens an address in the system's browser without forking the host and without leaving it a
    child: a shell started with posix_spawn, in a session of its own and with none of the host's
    descriptors, runs the opener (xdg-open, else x-www-browser, else firefox) and ends with it; the
    process's ChildReaper reaps the shell on a thread of its own, so this never waits for it. The
    address reaches the opener as an argument, never as part of a command.

    One opener at a time: while one is under way (until its shell ends, or at most
    openerGraceMs, after which the shell is killed and the opener left to itself, never the host's
    child), a request starts nothing and gives false; so does one where nothing could be started. */
bool openInSystemBrowser (const std::string& address);

/** How long an opener counts as under way at most: one that keeps a browser it started in the
    foreground would otherwise hold back the next request until that browser closes. */
constexpr int openerGraceMs = 5000;

} // namespace kivara
