#pragma once

#include "ChimeModel.h"
#include "SpaceModel.h"
#include "WindModel.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace kivara
{

/** The plug-in as the host sees it: parameters, saved state, buses, and the engine it drives. */
class KivaraProcessor : public juce::AudioProcessor
{
public:
    KivaraProcessor();
    ~KivaraProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** Target linear gain of layer 0..4 (capsule, air, leaves, wires, furin): 0 while its switch is off. */
    double layerTargetGain (int layer) const;

    /** How many of a block's samples may be written: no more than the block size the processor
        was prepared for, nor than the one the framework recorded for the host (the size of the
        buffer the VST3 wrapper hands over). A host that sends more than it declared gets the
        first samples rendered and the rest left as they are. */
    int writableSamples (int numSamples) const noexcept;

    juce::AudioProcessorValueTreeState apvts;

    std::atomic<float>* onParam = nullptr;
    std::atomic<float>* speedParam = nullptr;
    std::atomic<float>* gustsParam = nullptr;
    std::atomic<float>* directionParam = nullptr;
    std::atomic<float>* listenerParam = nullptr;
    std::atomic<float>* outputParam = nullptr;
    std::atomic<float>* spaceParam = nullptr;
    std::atomic<float>* layerOnParams[5] {};
    std::atomic<float>* layerLevelParams[5] {};

    WindModel windModel;
    ChimeModel chimeModel;
    SpaceModel spaceModel;

    double sampleRate = 48000.0;
    double furinGain = 1.0;
    double outputGain = 1.0;
    double limiterEnvelope = 0.0;
    double limiterRelease = 0.0;
    double gainSmoothing = 0.0;
    int preparedBlockSize = -1; // the last prepareToPlay's block size; -1 until then

    std::atomic<float> displayGust { 0.0f };
    std::atomic<float> displayTwist { 0.0f };
    std::atomic<float> displayPeak { 0.0f };
    std::atomic<float> displayAngles[5] {};
    std::atomic<int> displayKnocks { 0 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KivaraProcessor)
};

} // namespace kivara
