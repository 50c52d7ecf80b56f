#pragma once

#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>

namespace kivara::test
{

/** The classic locale with a decimal comma and a point between thousands, as a German host
    installs it; built here, so no system locale is needed. */
inline std::locale commaDecimalLocale()
{
    struct CommaDecimal : std::numpunct<char>
    {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };

    return std::locale (std::locale::classic(), new CommaDecimal);
}

/** Installs a global C++ locale for its lifetime and puts the previous one back afterwards. */
class ScopedGlobalLocale
{
public:
    explicit ScopedGlobalLocale (const std::locale& locale) : previous (std::locale::global (locale)) {}
    ~ScopedGlobalLocale() { std::locale::global (previous); }

    ScopedGlobalLocale (const ScopedGlobalLocale&) = delete;
    ScopedGlobalLocale& operator= (const ScopedGlobalLocale&) = delete;

private:
    std::locale previous;
};

/** Each test runs under the comma locale; the previous global locale comes back even when the
    test fails, since the fixture's member is destroyed whatever happens in the body. */
template <typename Base = testing::Test>
class UnderCommaLocale : public Base
{
protected:
    void SetUp() override
    {
        // The locale really changes what a stream writes, so the tests below can see its effect.
        std::ostringstream stream;
        stream << 0.5;
        ASSERT_EQ (stream.str(), "0,5");
    }

    ScopedGlobalLocale comma { commaDecimalLocale() };
};

using CommaLocaleTest = UnderCommaLocale<>;

} // namespace kivara::test
