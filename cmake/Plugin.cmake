# KIVARA is the shared-code target: everything the plug-in compiles, JUCE included, built
# once and linked both by the VST3 bundle (KIVARA_VST3) and by the tests.
juce_add_plugin(KIVARA
    PRODUCT_NAME "KIVARA"
    COMPANY_NAME "Tovelamika"
    COMPANY_WEBSITE "https://tovelamika.com"
    COMPANY_EMAIL "contact@tovelamika.com"
    PLUGIN_MANUFACTURER_CODE Tvlm
    PLUGIN_CODE Kvra
    VERSION 0.1.0
    FORMATS VST3
    IS_SYNTH TRUE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS TRUE
    VST3_CATEGORIES Instrument Generator
    NEEDS_WEB_BROWSER FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE)

target_sources(KIVARA PRIVATE
    processor/KivaraProcessor.cpp
    processor/Parameters.cpp
    processor/NumberText.cpp
    processor/SavedState.cpp
    processor/StateReader.cpp
    engine/EngineDriver.cpp
    editor/KivaraEditor.cpp
    editor/PageResources.cpp
    editor/PageEventBridge.cpp
    editor/PageEventQueue.cpp
    editor/PageMessage.cpp
    editor/VarToDouble.cpp
    editor/WebView.cpp
    editor/ChildProcess.cpp
    editor/HelperProcess.cpp
    editor/ChannelWebViewBackend.cpp
    editor/EmbeddedPageView.cpp
    editor/XErrorTrap.cpp
    editor/SystemBrowser.cpp)

# The page, its skin and the page-side bridge script, compiled in: the editor serves them itself.
set(kivara_page_files
    plugin/ui/index.html
    plugin/ui/skin/tokens.css
    plugin/ui/skin/components.css
    plugin/ui/skin/knob.js
    plugin/ui/skin/canvas.js
    plugin/ui/brand/hanko.png
    editor/bridge.js)
list(TRANSFORM kivara_page_files PREPEND "${CMAKE_SOURCE_DIR}/")
juce_add_binary_data(KivaraPageData SOURCES ${kivara_page_files})
set_target_properties(KivaraPageData PROPERTIES POSITION_INDEPENDENT_CODE ON)
# juceaide's rule depends only on the list of files: rebuild the data when a file's content changes.
add_custom_command(
    OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_KivaraPageData/JuceLibraryCode/BinaryData1.cpp"
    APPEND DEPENDS ${kivara_page_files})

target_include_directories(KIVARA PUBLIC
    ${CMAKE_SOURCE_DIR}/processor
    ${CMAKE_SOURCE_DIR}/editor)

target_compile_definitions(KIVARA PUBLIC
    JUCE_VST3_CAN_REPLACE_VST2=0          # the default would derive class IDs from a VST2 ID
    JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS=0 # MIDI is discarded: export only our parameters and Bypass
    "kVstVersionString=\"VST 3.8.0\""
    JUCE_WEB_BROWSER=0                    # on Linux it would link GTK and WebKit: the view helper shows the page
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0)

target_link_libraries(KIVARA
    PRIVATE
        KivaraPageData
        juce::juce_audio_processors
        juce::juce_gui_extra
    PUBLIC
        kivara_engine
        kivara_channel
        juce::juce_recommended_config_flags)

set_target_properties(KIVARA PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The module exports only the VST3 entry points: not the engine's symbols from its static library,
# nor the C++ library's weak template instances the compiler emits.
target_link_options(KIVARA_VST3 PRIVATE
    -Wl,--exclude-libs,ALL
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
set_property(TARGET KIVARA_VST3 APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)

# The view helper travels inside the bundle, beside KIVARA.so, where the editor looks for it:
# copied when the module is linked, and again by KIVARA_bundle whenever only the helper changed.
add_dependencies(KIVARA_VST3 kivara-webview)
set(kivara_copy_helper
    ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:kivara-webview>" "$<TARGET_FILE_DIR:KIVARA_VST3>/kivara-webview")
add_custom_command(TARGET KIVARA_VST3 POST_BUILD COMMAND ${kivara_copy_helper})
add_custom_target(KIVARA_bundle ALL COMMAND ${kivara_copy_helper} VERBATIM)
add_dependencies(KIVARA_bundle KIVARA_VST3 kivara-webview)

# The built bundle (KIVARA.vst3), for the tools and the host-level tests.
set(KIVARA_VST3_BUNDLE "$<TARGET_FILE_DIR:KIVARA_VST3>/../.." CACHE INTERNAL "")
