// A small module built from the editor's helper code alone, for tests that must load and unload
// that code as a host loads and unloads the plug-in: where it looks for the helper, and what of
// it is left once it is unloaded. Only these functions are exported.

#include "ChildProcess.h"
#include "HelperProcess.h"

#define KIVARA_TEST_EXPORT extern "C" __attribute__ ((visibility ("default")))

/** The helper beside this module, as the module found it when it was loaded. */
KIVARA_TEST_EXPORT const char* kivaraTestBundledHelper()
{
    static const std::string helper = kivara::findBundledHelper();
    return helper.c_str();
}

/** Starts the process's check of the program, as a processor does. */
KIVARA_TEST_EXPORT void kivaraTestStartCheck (const char* program)
{
    kivara::helperCheckFor (program).start();
}

/** Starts the program as the editor starts the helper, and lets it go as the editor does when it
    closes, with these graces; its process id, or -1. */
KIVARA_TEST_EXPORT int kivaraTestStartAndClose (const char* program, int closeGraceMs, int terminateGraceMs)
{
    auto helper = kivara::HelperProcess::start (program, kivara::HelperProcess::Mode::show, { closeGraceMs, terminateGraceMs });
    return helper != nullptr ? (int) helper->getProcessId() : -1;
}
