#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

namespace kivara
{

/** The page's place in the editor while a channel back end shows it: the view's own X window,
    embedded once the page has loaded, or a short note when the view failed or went away. */
class EmbeddedPageView final : public juce::Component
{
public:
    EmbeddedPageView();
    ~EmbeddedPageView() override;

    /** Embeds the view's window; a window of 0 (a view without one) embeds nothing. */
    void embed (unsigned long window);
    /** Takes the view's window out and says that the page cannot be shown. */
    void showFailure();
    /** Takes the view's window out before its process ends. */
    void release();

    bool hasFailed() const noexcept { return failed; }
    bool isEmbedded() const noexcept { return embedded != nullptr; }

    void paint (juce::Graphics& g) override;
    void resized() override;

    static constexpr const char* failureText = "The page cannot be shown here. Close the window and open it again.";

private:
    std::unique_ptr<juce::Component> embedded;
    bool failed = false;
};

} // namespace kivara
