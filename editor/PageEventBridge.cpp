#include "KivaraEditor.h"
#include "Parameters.h"
#include "SystemBrowser.h"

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

// The page sends numbers. A number written as text needs far fewer characters than this (a
// double's shortest text has at most 24); longer text holds no value and is refused unread.
constexpr std::size_t maximumValueTextLength = 64;

bool isShortEnoughForANumber (const juce::String& text)
{
    return juce::CharacterFunctions::lengthUpTo (text.getCharPointer(), maximumValueTextLength + 1) <= maximumValueTextLength;
}

/** Whether the framework can read the text as a number without overflowing: it gathers an
    exponent's digits in a 32-bit integer, which more than nine digits overflow. One pass: every
    "e" or "E", an optional sign, then the run of digits that follows. */
bool hasReadableExponent (const juce::String& text)
{
    enum { elsewhere, afterE, afterSign } place = elsewhere;
    int digits = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (place != elsewhere && juce::CharacterFunctions::isDigit (c))
        {
            if (++digits > 9)
                return false;

            continue;
        }

        if (c == 'e' || c == 'E')
            place = afterE;
        else if (place == afterE && digits == 0 && (c == '+' || c == '-'))
            place = afterSign;
        else
            place = elsewhere;

        digits = 0;
    }

    return true;
}

/** The page's value in the parameter's own units, or nothing for a value that is not a number at all. */
std::optional<float> readValue (const juce::var& value, const juce::NormalisableRange<float>& range)
{
    if (value.isString())
    {
        const auto text = value.toString();

        if (! isShortEnoughForANumber (text) || ! hasReadableExponent (text))
            return std::nullopt;
    }

    const auto v = static_cast<double> (value);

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
