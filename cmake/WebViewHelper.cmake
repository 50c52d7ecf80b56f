# The editor's channel (framing shared by the plug-in, the view helper and the test tools; no
# JUCE) and the view helper, kivara-webview: the only program of ours that links GTK 3 and
# WebKitGTK. The plug-in starts it and embeds its window; it is copied into the bundle.
add_library(kivara_channel STATIC
    editor/webview-helper/Channel.cpp
    editor/webview-helper/Channel.h)
target_include_directories(kivara_channel PUBLIC ${CMAKE_SOURCE_DIR}/editor/webview-helper)
set_target_properties(kivara_channel PROPERTIES POSITION_INDEPENDENT_CODE ON)

# How a process that shows the page lives and ends: the helper's, and the tests' stand-in's.
add_library(kivara_view_process STATIC
    editor/webview-helper/ViewProcess.cpp
    editor/webview-helper/ViewProcess.h)
target_include_directories(kivara_view_process PUBLIC ${CMAKE_SOURCE_DIR}/editor/webview-helper)
find_package(Threads REQUIRED)
target_link_libraries(kivara_view_process PUBLIC Threads::Threads)

# The page's end of the helper's transport, compiled into the helper as text.
set(glue_source ${CMAKE_SOURCE_DIR}/editor/webview-helper/glue.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${glue_source})
file(READ ${glue_source} glue_script)
configure_file(${CMAKE_SOURCE_DIR}/cmake/GlueScript.h.in ${CMAKE_BINARY_DIR}/webview-helper/GlueScript.h @ONLY)

find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBVIEW_HELPER_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.0 x11)

add_executable(kivara-webview editor/webview-helper/HelperMain.cpp)
target_include_directories(kivara-webview PRIVATE ${CMAKE_BINARY_DIR}/webview-helper)
target_link_libraries(kivara-webview PRIVATE kivara_channel kivara_view_process PkgConfig::WEBVIEW_HELPER_DEPS)
