#include "EmbeddedPageView.h"

namespace kivara
{

EmbeddedPageView::EmbeddedPageView()
{
    setOpaque (false); // the editor's background shows until the page is there
}

EmbeddedPageView::~EmbeddedPageView() = default;

void EmbeddedPageView::embed (unsigned long window)
{
    if (window == 0 || failed || embedded != nullptr)
        return;

    embedded = std::make_unique<juce::XEmbedComponent> (window, true, false);
    addAndMakeVisible (*embedded);
    resized();
}

void EmbeddedPageView::showFailure()
{
    failed = true;
    release();
    repaint();
}

void EmbeddedPageView::release()
{
    embedded.reset();
}

void EmbeddedPageView::paint (juce::Graphics& g)
{
    if (! failed)
        return;

    g.setColour (juce::Colour (0xff8fb3c8));
    g.setFont (15.0f);
    g.drawFittedText (failureText, getLocalBounds().reduced (32), juce::Justification::centred, 3);
}

void EmbeddedPageView::resized()
{
    if (embedded != nullptr)
        embedded->setBounds (getLocalBounds());
}

} // namespace kivara
