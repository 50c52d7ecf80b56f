#include "SystemBrowser.h"

#include "ChildProcess.h"

namespace kivara
{

bool openInSystemBrowser (const std::string& address)
{
    // "$1" is the address: the shell never reads it as script. The opener runs on in the
    // background (a browser may keep it waiting until it closes) while the shell ends.
    static constexpr const char* script = "xdg-open \"$1\" || x-www-browser \"$1\" || firefox \"$1\" &";

    ChildSpawn spawn;
    spawn.withoutErrorOutput().withoutDescriptorsFrom (3).inNewSession();

    const auto shell = spawn.start ("/bin/sh", { "sh", "-c", script, "kivara-open", address.c_str() });

    if (shell < 0)
        return false;

    if (! reapChild (shell, shellGraceMs).has_value())
        killAndReapChild (shell);

    return true;
}

} // namespace kivara
