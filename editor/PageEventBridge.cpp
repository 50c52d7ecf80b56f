#include "KivaraEditor.h"
#include "Parameters.h"
#include "SystemBrowser.h"
#include "VarToDouble.h"

#include <cmath>

namespace kivara
{

namespace
{

// The page's order: output before space, then each layer's switch and level.
const char* const stateParameterIds[17] { "on", "speed", "gusts", "direction", "listener", "furin", "output", "space",
                                          "capsule", "capsuleLevel", "air", "airLevel", "leaves", "leavesLevel",
                                          "wires", "wiresLevel", "furinLevel" };

const char* const siteAddress = "https://tovelamika.com";

/** The page's value in the parameter's own units, or nothing for a value that is not a number at all. */
std::optional<float> readValue (const juce::var& value, const juce::NormalisableRange<float>& range)
{
    // A number given as text reads as the framework reads it, however long the text.
    const auto v = varToDouble (value);

    if (std::isnan (v))
        return std::nullopt;

    // Far outside the range every value snaps to the same end; this keeps the narrowing and
    // the choices' rounding to whole indices defined for huge and infinite values.
    const auto span = (double) range.end - (double) range.start;
    return (float) juce::jlimit ((double) range.start - span, (double) range.end + span, v);
}

} // namespace

void KivaraEditor::handleSetEvent (const juce::var& payload)
{
    const auto id = payload["id"].toString();
    auto* parameter = processorRef.apvts.getParameter (id);

    if (parameter == nullptr)
        return;

    const auto& range = parameter->getNormalisableRange();
    const auto value = readValue (payload["value"], range);

    if (! value.has_value())
        return;

    const auto normalised = range.convertTo0to1 (range.snapToLegalValue (*value));

    if (heldGestures.contains (id))
    {
        parameter->setValueNotifyingHost (normalised);
        return;
    }

    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (normalised);
    parameter->endChangeGesture();
}

void KivaraEditor::handleGestureEvent (const juce::var& payload)
{
    const auto id = payload["id"].toString();
    auto* parameter = processorRef.apvts.getParameter (id);

    if (parameter == nullptr)
        return;

    const auto held = heldGestures.contains (id);

    if (static_cast<bool> (payload["on"]))
    {
        if (! held)
        {
            heldGestures.add (id);
            parameter->beginChangeGesture();
        }
    }
    else if (held)
    {
        heldGestures.removeString (id);
        parameter->endChangeGesture();
    }
}

void onOpenSite (juce::var)
{
    // Not the framework's launchInDefaultBrowser: that forks the host and never reaps the child.
    openInSystemBrowser (siteAddress);
}

juce::var KivaraEditor::makeStateMessage() const
{
    auto* state = new juce::DynamicObject();
    const juce::var message (state);
    auto* params = new juce::DynamicObject();
    const juce::var paramsVar (params);

    for (const auto* id : stateParameterIds)
        params->setProperty (id, (double) processorRef.apvts.getRawParameterValue (id)->load());

    state->setProperty ("params", paramsVar);
    state->setProperty ("gust", (double) processorRef.displayGust.load());

    juce::Array<juce::var> angles, lengths;

    for (int i = 0; i < 5; ++i)
    {
        angles.add ((double) processorRef.displayAngles[i].load());
        lengths.add (chimeLinkLengths[i]);
    }

    state->setProperty ("angles", angles);
    state->setProperty ("lengths", lengths);
    state->setProperty ("twist", (double) processorRef.displayTwist.load());
    state->setProperty ("knocks", (int) processorRef.displayKnocks.load());
    state->setProperty ("peak", (double) processorRef.displayPeak.load());
    return message;
}

void KivaraEditor::timerCallback()
{
    static const juce::Identifier stateEvent ("kv_state");
    webView.emitEventIfBrowserIsVisible (stateEvent, makeStateMessage());
}

} // namespace kivara
