#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

namespace kivara
{

/** The page's place in the editor while a channel back end shows it: the view's own X window,
    embedded once the page has loaded, or a short note when the view failed or went away.

    The view's window belongs to another process and can vanish between any two X requests, and
    in many hosts a single X error ends the host. So the framework never learns of that window:
    the framework's XEmbed component holds a window of ours, made on an X connection of our own,
    and that window embeds the view's as GTK's GtkSocket would. Every request on the view's
    window is trapped (XErrorTrap) and waited for; when the window is destroyed, or a request on
    it fails, it is forgotten without another request and the note shows. Keyboard focus stays on
    our window, which hands key events on to the view's (XEmbed's focus messages tell the view
    when it has the focus), so no request of the framework's ever names the view's window. */
class EmbeddedPageView final : public juce::Component,
                               private juce::AsyncUpdater
{
public:
    EmbeddedPageView();
    ~EmbeddedPageView() override;

    /** Embeds the view's window; a window of 0 (a view without one) embeds nothing. A window that
        is gone, or is not an XEmbed client waiting to be embedded, is left alone and the note shows. */
    void embed (unsigned long window);
    /** Takes the view's window out and says that the page cannot be shown. */
    void showFailure();
    /** Takes the view's window out before its process ends. */
    void release();

    bool hasFailed() const noexcept { return failed; }
    bool isEmbedded() const noexcept { return socket != nullptr; }

    void paint (juce::Graphics& g) override;
    void resized() override;

    static constexpr const char* failureText = "The page cannot be shown here. Close the window and open it again.";

private:
    class Socket;

    /** Handles what our X connection has received; shows the note once the view's window is gone. */
    void handleAsyncUpdate() override;

    std::unique_ptr<Socket> socket;
    bool failed = false;
};

} // namespace kivara
