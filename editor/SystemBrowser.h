#pragma once

#include <string>

namespace kivara
{

/** Opens an address in the system's browser without forking the host and without leaving it a
    child: a shell started with posix_spawn, in a session of its own and with none of the host's
    descriptors, starts the opener in the background (xdg-open, else x-www-browser, else firefox)
    and ends at once; it is reaped before this returns, and the opener, its orphan, is never the
    host's child. The address reaches the opener as an argument, never as part of a command.
    False when nothing could be started. Message thread; blocks only while the shell starts the
    opener (killed and reaped after shellGraceMs should it not end). */
bool openInSystemBrowser (const std::string& address);

constexpr int shellGraceMs = 2000;

} // namespace kivara
