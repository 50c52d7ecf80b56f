#include "SystemBrowser.h"

#include "ChildProcess.h"

#include <atomic>

namespace kivara
{

namespace
{

// Set from the start of an opener's shell until the reaper has reaped it.
std::atomic<bool> openerUnderWay { false };

} // namespace

bool openInSystemBrowser (const std::string& address)
{
    // A burst of requests (a page that asks again and again) starts one opener, not hundreds.
    if (openerUnderWay.exchange (true))
        return false;

    // "$1" is the address: the shell never reads it as script.
    static constexpr const char* script = "xdg-open \"$1\" || x-www-browser \"$1\" || firefox \"$1\"";

    ChildSpawn spawn;
    spawn.withoutErrorOutput().withoutDescriptorsFrom (3).inNewSession();

    const auto shell = spawn.start ("/bin/sh", { "sh", "-c", script, "kivara-open", address.c_str() });

    if (shell < 0)
    {
        openerUnderWay = false;
        return false;
    }

    ChildReaper::instance().endAndReap (shell, { openerGraceMs, 0 }, [] (int) { openerUnderWay = false; });
    return true;
}

} // namespace kivara
