#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace kivara
{

/** The editor's end of a channel to whatever shows its page. */
class WebViewChannel
{
public:
    virtual ~WebViewChannel() = default;

    /** The editor's end of the socket; the object owns it. */
    virtual int getDescriptor() const noexcept = 0;

    /** Called once the other side has gone quiet for good (end of file, broken framing): ends it
        and lets go of what it held. Any thread; the destructor does the same if it was not called. */
    virtual void close() = 0;
};

/** The view helper in a process of its own, started with posix_spawn (never a fork of the host)
    with one end of a socketpair as its descriptor 3, its standard input and output on /dev/null,
    default signal handling and an empty signal mask, and the host's environment without
    LD_PRELOAD and LD_LIBRARY_PATH. The editor's end of the channel is close-on-exec.

    The helper dies with the thread that started it, so start it from the message thread. */
class HelperProcess final : public WebViewChannel
{
public:
    /** Starts `program <our pid>`, or `program --check <our pid>`; nothing when it cannot be started. */
    static std::unique_ptr<HelperProcess> start (const std::string& program, bool checkOnly = false);

    /** Closes the channel and gives the helper closeGraceMs to end; then asks it with SIGTERM
        and gives it terminateGraceMs more; then kills it. It is always reaped. */
    ~HelperProcess() override;

    int getDescriptor() const noexcept override { return channel; }
    void close() override;

    pid_t getProcessId() const noexcept { return pid; }

    /** Waits at most timeoutMs for the helper to end and reaps it: its wait status, or nothing
        while it still runs. A status of 0 is also given when someone else reaped it first. */
    std::optional<int> waitForExit (int timeoutMs);

    /** The helper ends its WebKit processes and itself some 20 to 100 ms after its channel's end. */
    static constexpr int closeGraceMs = 500;
    /** On SIGTERM it ends what it started as well, which SIGKILL would leave behind. */
    static constexpr int terminateGraceMs = 250;

private:
    HelperProcess (pid_t processId, int channelEnd) : pid (processId), channel (channelEnd) {}

    void closeChannel();

    const pid_t pid;
    int channel;
    std::optional<int> exitStatus;
};

/** Whether the helper starts on this machine and display: runs it in its checking mode and
    waits at most timeoutMs for it to succeed. False when it is missing, cannot be executed, its
    libraries (GTK, WebKitGTK) do not load, or GTK cannot open the display. */
bool canStartHelper (const std::string& program, int timeoutMs = 5000);

/** The helper shipped beside the module that holds this code (KIVARA.so in the bundle). */
std::string findBundledHelper();

} // namespace kivara
