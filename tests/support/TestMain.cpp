#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Parameter trees and editors need JUCE's message manager to exist for the whole run.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
