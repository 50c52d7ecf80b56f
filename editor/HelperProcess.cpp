#include "HelperProcess.h"

#include "Channel.h"
#include "ChildProcess.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace kivara
{

//==============================================================================
std::unique_ptr<HelperProcess> HelperProcess::start (const std::string& program, bool checkOnly)
{
    if (program.empty() || ::access (program.c_str(), X_OK) != 0)
        return nullptr;

    int ends[2];

    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;

    // The helper's end must not already sit where it is to go: there the copy would stay close-on-exec.
    int helperEnd = ends[1];

    if (helperEnd <= channel::viewDescriptor)
    {
        helperEnd = ::fcntl (ends[1], F_DUPFD_CLOEXEC, channel::viewDescriptor + 1);
        ::close (ends[1]);

        if (helperEnd < 0)
        {
            ::close (ends[0]);
            return nullptr;
        }
    }

    const auto parent = std::to_string (::getpid());
    ChildSpawn spawn;
    spawn.withDescriptor (helperEnd, channel::viewDescriptor);

    const auto pid = checkOnly ? spawn.start (program.c_str(), { program.c_str(), "--check", parent.c_str() })
                               : spawn.start (program.c_str(), { program.c_str(), parent.c_str() });

    ::close (helperEnd);

    if (pid < 0)
    {
        ::close (ends[0]);
        return nullptr;
    }

    return std::unique_ptr<HelperProcess> (new HelperProcess (pid, ends[0]));
}

HelperProcess::~HelperProcess()
{
    close();
}

void HelperProcess::closeChannel()
{
    if (channel < 0)
        return;

    ::shutdown (channel, SHUT_RDWR);
    ::close (channel);
    channel = -1;
}

void HelperProcess::close()
{
    // The helper ends at the end of its channel; one that does not is asked, then killed.
    closeChannel();

    if (waitForExit (closeGraceMs).has_value())
        return;

    ::kill (pid, SIGTERM);

    if (waitForExit (terminateGraceMs).has_value())
        return;

    exitStatus = killAndReapChild (pid);
}

std::optional<int> HelperProcess::waitForExit (int timeoutMs)
{
    if (! exitStatus.has_value())
        exitStatus = reapChild (pid, timeoutMs);

    return exitStatus;
}

//==============================================================================
bool canStartHelper (const std::string& program, int timeoutMs)
{
    auto helper = HelperProcess::start (program, true);

    if (helper == nullptr)
        return false;

    const auto status = helper->waitForExit (timeoutMs);
    return status.has_value() && WIFEXITED (*status) && WEXITSTATUS (*status) == 0;
}

std::string findBundledHelper()
{
    Dl_info info {};

    if (::dladdr (reinterpret_cast<const void*> (&findBundledHelper), &info) == 0 || info.dli_fname == nullptr)
        return {};

    std::string module (info.dli_fname);
    const auto slash = module.rfind ('/');

    if (slash == std::string::npos)
        return {};

    return module.substr (0, slash + 1) + "kivara-webview";
}

} // namespace kivara
