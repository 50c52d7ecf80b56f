#pragma once

struct _XDisplay; // Xlib's Display, without Xlib's macros in every file that includes this

namespace kivara
{

/** X requests on windows that may vanish at any moment (another process's, or our own inside a
    window the host may destroy), with their errors caught. Many hosts' X error handlers end the
    process (GTK 2's, and Xlib's default one); an error of ours must never reach them.

    While a trap lives, its own handler is installed: it counts the errors of the trap's display
    and hands those of every other display to the handler that was there before. end() sends what
    was asked, waits until the server has answered every request (so that all their errors have
    arrived), and puts the previous handler back; the destructor does the same if end() was not
    called. Traps do not nest; use them on the message thread. */
class XErrorTrap
{
public:
    explicit XErrorTrap (_XDisplay* display);
    ~XErrorTrap();

    /** Waits for the answers to every request made so far, restores the previous handler, and
        says whether every request since the trap began succeeded. */
    bool end();

    XErrorTrap (const XErrorTrap&) = delete;
    XErrorTrap& operator= (const XErrorTrap&) = delete;

private:
    _XDisplay* display;
    bool ended = false, succeeded = true;
};

} // namespace kivara
