#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
        and lets go of what it held, without waiting for it. Any thread; the destructor does the
        same if it was not called. */
    virtual void close() = 0;
};

/** How long the view helper is given to end once its channel is closed: closeGraceMs to end by
    itself, then terminateGraceMs after SIGTERM, before it is killed. */
struct HelperEnding
{
    /** It ends its WebKit processes and itself some 20 to 100 ms after its channel's end. */
    int closeGraceMs = 500;
    /** On SIGTERM it ends what it started as well, which SIGKILL would leave behind; that takes
        it at most 2 s (endChildrenTimeoutMs in ViewProcess.h). */
    int terminateGraceMs = 2000;
};

/** The view helper in a process of its own, started with posix_spawn (never a fork of the host)
    with one end of a socketpair as its descriptor 3 and no other descriptor of the host's beyond
    its standard streams, its standard input and output on /dev/null, default signal handling and
    an empty signal mask, and the host's environment without the dynamic loader's variables. The
    editor's end of the channel is close-on-exec.

    The helper dies with the thread that started it, so start it from the message thread. */
class HelperProcess final : public WebViewChannel
{
public:
    enum class Mode
    {
        show, // shows the page until its channel ends
        check // only says, by its exit status, whether it starts on this display
    };

    using Ending = HelperEnding;

    /** Starts `program <our pid>`, or `program --check <our pid>`; nothing when it cannot be started. */
    static std::unique_ptr<HelperProcess> start (const std::string& program, Mode mode = Mode::show, Ending ending = {});

    /** Closes, if that has not been done. */
    ~HelperProcess() override;

    int getDescriptor() const noexcept override { return channel; }

    /** Closes the channel and hands the helper to the process's ChildReaper, which ends it as
        `ending` says and reaps it on a thread of its own; returns at once. */
    void close() override;

    pid_t getProcessId() const noexcept { return pid; }

    /** Waits at most timeoutMs for the helper to have ended and been reaped (here, or by the
        reaper once it is closed): its wait status, or nothing while it still runs. A status of 0
        is also given when someone else reaped it first. Before the close the wait also ends, with
        nothing, when `stop` (a descriptor, -1 for none) becomes readable. */
    std::optional<int> waitForExit (int timeoutMs, int stop = -1);

    /** Kills a helper that has not ended and reaps it here. */
    void kill();

private:
    struct Outcome;

    HelperProcess (pid_t processId, int channelEnd, Ending howToEnd);

    void closeChannel();

    const pid_t pid;
    int channel;
    const Ending ending;
    const std::shared_ptr<Outcome> outcome; // filled in here, or by the reaper
    bool handedOver = false;
};

/** Whether the helper starts on this machine and display: runs it in its checking mode and
    waits at most timeoutMs for it to succeed. False when it is missing, cannot be executed, its
    libraries (GTK, WebKitGTK) do not load, or GTK cannot open the display. Blocks: never on the
    message thread (see HelperCheck). */
bool canStartHelper (const std::string& program, int timeoutMs = 5000);

/** The same check made once, on a thread of its own, and its answer kept: whoever asks never
    waits for it. */
class HelperCheck
{
public:
    enum class Answer
    {
        unknown,     // not started, or still running
        starts,
        doesNotStart // it failed, or gave no answer within timeoutMs (it is then killed)
    };

    explicit HelperCheck (std::string program, int timeoutMs = 10000);

    /** Kills a check still running, reaps it and joins its thread: nothing of it is left. */
    ~HelperCheck();

    /** Starts the check, the first time only; returns at once. Any thread. */
    void start();

    Answer answer() const noexcept { return result.load(); }

    HelperCheck (const HelperCheck&) = delete;
    HelperCheck& operator= (const HelperCheck&) = delete;

private:
    void run();

    const std::string program;
    const int timeoutMs;
    std::atomic<Answer> result { Answer::unknown };

    std::mutex mutex;
    std::thread thread;
    int stop = -1; // written to end a running check early; the thread closes it as it ends
    bool started = false;
};

/** The process's check of a helper program: one per program, made at the first call and
    finished (see ~HelperCheck) when the module that holds this code is unloaded. */
HelperCheck& helperCheckFor (const std::string& program);

/** The helper shipped beside the module that holds this code (KIVARA.so in the bundle), as
    resolved when the module was loaded: a host that changes its working directory later, after
    loading the module by a relative path, still finds it. */
std::string findBundledHelper();

} // namespace kivara
