// The module as a VST3 host meets it before JUCE's hosting classes are involved: the exported
// entry points and the plug-in factory with its class information, read through the SDK's own
// interfaces.

#include "HostTestHelpers.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <cstring>

using namespace kivara::test;
using namespace Steinberg;

namespace
{
using GetFactoryFunction = IPluginFactory* (PLUGIN_API*) ();
using ModuleEntryFunction = bool (*) (void*);
using ModuleExitFunction = bool (*) ();

// Big-endian on Linux, as the SDK stores class IDs outside Windows.
const std::uint8_t componentId[16] { 0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB, 'T', 'v', 'l', 'm', 'K', 'v', 'r', 'a' };
// The controller's class ID, kept in the same byte order as componentId; the class info tests
// expect it at index 1, and CreatesItsTwoClassesAndNothingElse creates it through
// IEditController_iid.
const std::uint8_t controllerId[16] { 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD, 'T', 'v', 'l', 'm', 'K', 'v', 'r', 'a' };

// Reads the SDK's zero-terminated char16 units as JUCE's UTF-16 units, so the wide fields of
// PClassInfoW and the program name can be compared with plain literals.
juce::String utf16 (const char16* text)
{
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
}

// Formats a class ID the way the SDK prints a FUID, then upper-cases it, so the comparison with
// the expected hex text does not depend on the letter case toString writes.
juce::String textForm (const TUID id)
{
    // 32 hex digits and the terminator fit in 40 chars; the buffer starts zeroed, so its tail
    // stays terminated.
    char8 text[40] {};
    FUID::fromTUID (id).toString (text);
    return juce::String (text).toUpperCase();
}

/** Opens the module as a host does on Linux: load, ModuleEntry, GetPluginFactory; undone in reverse. */
class ModuleFactory : public testing::Test
{
protected:
    // A failing ASSERT leaves SetUp at once, with factory still null or entered still false;
    // TearDown tests both and undoes only the steps that were reached.
    void SetUp() override
    {
        ASSERT_TRUE (module.open (moduleFile().getFullPathName())) << moduleFile().getFullPathName();

        auto entry = reinterpret_cast<ModuleEntryFunction> (module.getFunction ("ModuleEntry"));
        auto getFactory = reinterpret_cast<GetFactoryFunction> (module.getFunction ("GetPluginFactory"));
        ASSERT_NE (entry, nullptr);
        ASSERT_NE (getFactory, nullptr);
        // entered is set only once ModuleEntry has returned true, so TearDown calls ModuleExit
        // exactly when ModuleEntry succeeded.
        ASSERT_TRUE (entry (module.getNativeHandle()));
        entered = true;

        // The factory comes with a reference of its own, which TearDown hands back with release()
        // before ModuleExit runs.
        factory = getFactory();
        ASSERT_NE (factory, nullptr);
    }

    // Undoes SetUp in reverse: the factory reference goes first, then ModuleExit; the library
    // itself closes when the fixture's DynamicLibrary is destroyed.
    void TearDown() override
    {
        if (factory != nullptr)
            factory->release();

        if (entered)
        {
            EXPECT_TRUE (reinterpret_cast<ModuleExitFunction> (module.getFunction ("ModuleExit"))());
        }
    }

    // Asks the factory for a later interface version. On kResultOk the pointer carries a reference
    // the caller must release; any other result gives nullptr.
    template <typename Interface>
    Interface* query (const TUID iid)
    {
        void* result = nullptr;
        return factory->queryInterface (iid, &result) == kResultOk ? static_cast<Interface*> (result) : nullptr;
    }

    juce::DynamicLibrary module;
    bool entered = false;
    IPluginFactory* factory = nullptr;
};
} // namespace

// Opens the library on its own, without calling ModuleEntry, because only the exported symbols are
// looked up here.
TEST (ModuleExports, LinuxEntryPointsAndNoWindowsOnes)
{
    juce::DynamicLibrary module;
    ASSERT_TRUE (module.open (moduleFile().getFullPathName()));

    for (auto* name : { "ModuleEntry", "ModuleExit", "GetPluginFactory" })
        EXPECT_NE (module.getFunction (name), nullptr) << name;

    // Nothing of ours beyond them: neither the Windows entry points nor the engine's own symbols.
    for (auto* name : { "InitDll", "ExitDll", "_Z18createPluginFilterv", "_ZN6kivara13windCellTableE",
                        "_ZN6kivara13bellModeTableE" })
        EXPECT_EQ (module.getFunction (name), nullptr) << name;
}

TEST_F (ModuleFactory, FactoryInfoNamesTheMakerWithUnicodeFlag)
{
    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);

    EXPECT_STREQ (info.vendor, "Tovelamika");
    EXPECT_STREQ (info.url, "https://tovelamika.com");
    EXPECT_STREQ (info.email, "contact@tovelamika.com");
    // flags must equal 16 exactly and also equal kUnicode, so no other flag bit may be set.
    EXPECT_EQ (info.flags, 16);
    EXPECT_EQ (info.flags, PFactoryInfo::kUnicode);
}

TEST_F (ModuleFactory, TwoClassesAudioModuleThenControllerWithTheirIdentifiers)
{
    // Exactly two classes, so the loop below reads indices 0 and 1 only, and a third class fails
    // here before any of them is checked.
    ASSERT_EQ (factory->countClasses(), 2);

    struct Expected
    {
        const std::uint8_t* id;
        const char* category;
        const char* text;
    };

    // Indexed by class index: the audio module must come first and the controller second. The text
    // column holds the same IDs as textForm prints them, so the byte order is checked against the
    // SDK's own formatting.
    const Expected expected[2] {
        { componentId, "Audio Module Class", "ABCDEF019182FAEB54766C6D4B767261" },
        { controllerId, "Component Controller Class", "ABCDEF011234ABCD54766C6D4B767261" },
    };

    for (int32 i = 0; i < 2; ++i)
    {
        // Tags any failure inside the loop with the class index.
        SCOPED_TRACE (i);
        PClassInfo info {};
        ASSERT_EQ (factory->getClassInfo (i, &info), kResultOk);

        // The raw bytes and the text form are both compared, so a byte-order mismatch fails on
        // both lines.
        EXPECT_EQ (std::memcmp (info.cid, expected[i].id, 16), 0);
        EXPECT_EQ (textForm (info.cid), expected[i].text);
        EXPECT_STREQ (info.category, expected[i].category);
        EXPECT_STREQ (info.name, "KIVARA");
        // kManyInstances lets a host create any number of instances of each class.
        EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);
        EXPECT_EQ (info.cardinality, 0x7FFFFFFF);
    }
}

TEST_F (ModuleFactory, ClassInfoTwoAndUnicodeCarryTheIdentity)
{
    // Both later factory interfaces must be present; each returned pointer holds a reference that
    // is released at the end of the test.
    auto* factory2 = query<IPluginFactory2> (IPluginFactory2_iid);
    auto* factory3 = query<IPluginFactory3> (IPluginFactory3_iid);
    ASSERT_NE (factory2, nullptr);
    ASSERT_NE (factory3, nullptr);

    for (int32 i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (i);
        PClassInfo2 info {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info), kResultOk);

        EXPECT_EQ (std::memcmp (info.cid, i == 0 ? componentId : controllerId, 16), 0);
        EXPECT_STREQ (info.name, "KIVARA");
        EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);
        EXPECT_EQ (info.classFlags, 2u);
        EXPECT_STREQ (info.subCategories, "Instrument|Generator");
        EXPECT_STREQ (info.vendor, "Tovelamika");
        EXPECT_STREQ (info.version, "0.1.0");
        EXPECT_STREQ (info.sdkVersion, "VST 3.8.0");

        // The Unicode info repeats the same identity. name, vendor, version and sdkVersion are
        // UTF-16 and go through utf16, while category and subCategories stay narrow strings and
        // are compared with EXPECT_STREQ.
        PClassInfoW wide {};
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &wide), kResultOk);

        EXPECT_EQ (std::memcmp (wide.cid, info.cid, 16), 0);
        EXPECT_STREQ (wide.category, info.category);
        EXPECT_EQ (utf16 (wide.name), "KIVARA");
        EXPECT_EQ (wide.cardinality, PClassInfo::kManyInstances);
        EXPECT_EQ (wide.classFlags, 2u);
        EXPECT_STREQ (wide.subCategories, "Instrument|Generator");
        EXPECT_EQ (utf16 (wide.vendor), "Tovelamika");
        EXPECT_EQ (utf16 (wide.version), "0.1.0");
        EXPECT_EQ (utf16 (wide.sdkVersion), "VST 3.8.0");
    }

    factory3->release();
    factory2->release();
}

TEST_F (ModuleFactory, CreatesItsTwoClassesAndNothingElse)
{
    // Each known ID must produce an instance of the interface that was asked for, holding one
    // reference, which is released at once.
    void* component = nullptr;
    ASSERT_EQ (factory->createInstance (reinterpret_cast<FIDString> (componentId), Vst::IComponent_iid, &component), kResultOk);
    ASSERT_NE (component, nullptr);
    static_cast<Vst::IComponent*> (component)->release();

    void* controller = nullptr;
    ASSERT_EQ (factory->createInstance (reinterpret_cast<FIDString> (controllerId), Vst::IEditController_iid, &controller),
               kResultOk);
    ASSERT_NE (controller, nullptr);
    static_cast<Vst::IEditController*> (controller)->release();

    // Same tail bytes as the real IDs, but a different head: the factory must refuse it.
    const std::uint8_t unknownId[16] { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'T', 'v', 'l', 'm', 'K', 'v', 'r', 'a' };
    void* nothing = nullptr;
    // A refused request must also leave the out pointer null.
    EXPECT_NE (factory->createInstance (reinterpret_cast<FIDString> (unknownId), Vst::IComponent_iid, &nothing), kResultOk);
    EXPECT_EQ (nothing, nullptr);
}

// Hosts list the programs in their preset menus: the one program has a name, not a blank entry.
TEST_F (ModuleFactory, TheOneProgramHasAName)
{
    // IUnitInfo is queried from the component itself, which is where the program list that hosts
    // read is expected to live.
    void* created = nullptr;
    ASSERT_EQ (factory->createInstance (reinterpret_cast<FIDString> (componentId), Vst::IComponent_iid, &created), kResultOk);
    auto* component = static_cast<Vst::IComponent*> (created);
    ASSERT_NE (component, nullptr);

    void* units = nullptr;
    // The unit info comes with its own reference, released together with the component at the end
    // of the test.
    ASSERT_EQ (component->queryInterface (Vst::IUnitInfo_iid, &units), kResultOk);
    auto* unitInfo = static_cast<Vst::IUnitInfo*> (units);

    ASSERT_EQ (unitInfo->getProgramListCount(), 1);
    Vst::ProgramListInfo list {};
    ASSERT_EQ (unitInfo->getProgramListInfo (0, list), kResultOk);
    EXPECT_EQ (list.programCount, 1);

    Vst::String128 name {};
    // The program is addressed by the list's own id and program index 0; the name fills a fixed
    // 128-unit buffer.
    ASSERT_EQ (unitInfo->getProgramName (list.id, 0, name), kResultOk);
    EXPECT_EQ (utf16 (name), "Default");

    unitInfo->release();
    component->release();
}

TEST_F (ModuleFactory, ASecondCallGivesTheSameAnswers)
{
    // A second GetPluginFactory call on the module that is already entered must return a working
    // factory that reports identical answers.
    auto getFactory = reinterpret_cast<GetFactoryFunction> (module.getFunction ("GetPluginFactory"));
    auto* second = getFactory();
    ASSERT_NE (second, nullptr);

    PFactoryInfo first {}, again {};
    ASSERT_EQ (factory->getFactoryInfo (&first), kResultOk);
    ASSERT_EQ (second->getFactoryInfo (&again), kResultOk);
    // Whole structs are compared byte for byte, so the unused tail of every string field must
    // match too; the {} initialisation zeroes both structs before the calls.
    EXPECT_EQ (std::memcmp (&first, &again, sizeof (PFactoryInfo)), 0);
    EXPECT_EQ (second->countClasses(), 2);

    for (int32 i = 0; i < 2; ++i)
    {
        PClassInfo a {}, b {};
        ASSERT_EQ (factory->getClassInfo (i, &a), kResultOk);
        ASSERT_EQ (second->getClassInfo (i, &b), kResultOk);
        EXPECT_EQ (std::memcmp (&a, &b, sizeof (PClassInfo)), 0);
    }

    // Only the second reference is released here; the fixture's factory is released in TearDown.
    second->release();
}
