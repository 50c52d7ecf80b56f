#include "KivaraProcessor.h"
#include "HelperProcess.h"
#include "KivaraEditor.h"
#include "Parameters.h"

namespace kivara
{

KivaraProcessor::KivaraProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, juce::Identifier ("KIVARA"), createParameterLayout())
{
    onParam = apvts.getRawParameterValue ("on");
    speedParam = apvts.getRawParameterValue ("speed");
    gustsParam = apvts.getRawParameterValue ("gusts");
    directionParam = apvts.getRawParameterValue ("direction");
    listenerParam = apvts.getRawParameterValue ("listener");
    outputParam = apvts.getRawParameterValue ("output");
    spaceParam = apvts.getRawParameterValue ("space");

    for (int i = 0; i < 5; ++i)
    {
        layerOnParams[i] = apvts.getRawParameterValue (layerIds[i]);
        layerLevelParams[i] = apvts.getRawParameterValue (layerLevelIds[i]);
    }

    // Whether the editor can show its page is learnt now, once per process and off the message
    // thread, so that opening the window never waits for the view helper.
    helperCheckFor (findBundledHelper()).start();
}

KivaraProcessor::~KivaraProcessor() = default;

const juce::String KivaraProcessor::getName() const { return "KIVARA"; }
void KivaraProcessor::releaseResources() {}
double KivaraProcessor::getTailLengthSeconds() const { return 3.0; }
bool KivaraProcessor::acceptsMidi() const { return true; }
bool KivaraProcessor::producesMidi() const { return false; }
bool KivaraProcessor::hasEditor() const { return true; }
int KivaraProcessor::getNumPrograms() { return 1; }
int KivaraProcessor::getCurrentProgram() { return 0; }
void KivaraProcessor::setCurrentProgram (int) {}
// Hosts list the one program by this name in their preset menus; an empty name shows a blank entry.
const juce::String KivaraProcessor::getProgramName (int) { return "Default"; }
void KivaraProcessor::changeProgramName (int, const juce::String&) {}

void KivaraProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Silence, as the framework's own bypass gives, but only within the size the host declared.
    const int numSamples = writableSamples (buffer.getNumSamples());

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, numSamples);
}

bool KivaraProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (! layouts.getMainInputChannelSet().isDisabled())
        return false;

    const auto output = layouts.getMainOutputChannelSet();
    return output == juce::AudioChannelSet::stereo() || output == juce::AudioChannelSet::mono();
}

juce::AudioProcessorEditor* KivaraProcessor::createEditor()
{
    if (KivaraEditor::isWebViewAvailable())
        return new KivaraEditor (*this);

    return new juce::GenericAudioProcessorEditor (*this);
}

} // namespace kivara

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new kivara::KivaraProcessor();
}
