#include "CountryDatabase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace tessivar::service {
namespace {

const std::filesystem::path TestDatabase = TESSIVAR_TEST_COUNTRY_DB;

struct LookupCase
{
    const char* name;
    const char* address;
    std::optional<std::string> country;
};

void PrintTo(const LookupCase& c, std::ostream* out)
{
    *out << c.name;
}

class CountryLookup : public ::testing::TestWithParam<LookupCase>
{
protected:
    static void SetUpTestSuite() { database = new CountryDatabase(TestDatabase); }
    static void TearDownTestSuite()
    {
        delete database;
        database = nullptr;
    }
    static inline CountryDatabase* database = nullptr;
};

TEST_P(CountryLookup, FindsTheTwoLetters)
{
    EXPECT_EQ(database->countryOf(GetParam().address), GetParam().country);
}

const LookupCase LookupCases[] = {
    {"FlatRecord", "127.0.0.2", "DE"},
    {"LowerCaseIsRaised", "127.0.0.3", "FR"},
    {"NestedRecord", "127.0.0.4", "JP"},
    {"RecordWithoutCountry", "127.0.0.5", std::nullopt},
    {"ThreeLetters", "127.0.0.6", std::nullopt},
    {"NotInTheDatabase", "127.0.0.99", std::nullopt},
    {"IPv6", "2001:db8::42", "NL"},
    {"NotAnAddress", "not-an-address", std::nullopt},
    {"Empty", "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, CountryLookup, ::testing::ValuesIn(LookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CountryDatabase, BuildTimeAndFileComeFromTheDatabase)
{
    const CountryDatabase database(TestDatabase);
    EXPECT_EQ(database.buildTime().time_since_epoch(), std::chrono::seconds(1'700'000'000));
    EXPECT_EQ(database.file(), TestDatabase);
}

// A file that cannot be used is refused at once, with its name in the message.
TEST(CountryDatabase, UnusableFilesAreNamed)
{
    const auto dir = std::filesystem::path(::testing::TempDir()) / "country-db-test";
    std::filesystem::create_directories(dir);
    const auto garbage = dir / "garbage.mmdb";
    std::ofstream(garbage) << "this is not a database\n";
    const auto truncated = dir / "truncated.mmdb";
    {
        std::ifstream in(TestDatabase, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Keep the metadata at the end, lose the search tree at the start.
        std::ofstream(truncated, std::ios::binary) << bytes.substr(bytes.size() / 2);
    }
    for (const auto& file : {dir / "missing.mmdb", garbage, truncated, dir}) {
        try {
            CountryDatabase database(file);
            ADD_FAILURE() << "opened " << file;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
}

// `cp` onto the file in use truncates it and then writes it anew; a half-written or empty file
// underneath must not reach the lookups of the database opened before.
TEST(CountryDatabase, LookupsGoOnWhileTheFileIsTruncatedAndRewritten)
{
    const auto dir = std::filesystem::path(::testing::TempDir()) / "country-db-rewritten";
    std::filesystem::create_directories(dir);
    const auto file = dir / "country.mmdb";
    std::filesystem::copy_file(TestDatabase, file,
                               std::filesystem::copy_options::overwrite_existing);
    std::string bytes;
    {
        std::ifstream in(TestDatabase, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const CountryDatabase database(file);
    ASSERT_EQ(database.countryOf("127.0.0.2"), "DE");
    for (const std::size_t kept :
         {std::size_t{0}, bytes.size() / 2, bytes.size(), std::size_t{1}}) {
        std::filesystem::resize_file(file, 0);
        EXPECT_EQ(database.countryOf("127.0.0.2"), "DE") << "truncated, then " << kept << " bytes";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, kept);
        EXPECT_EQ(database.countryOf("127.0.0.4"), "JP") << kept << " bytes";
        EXPECT_EQ(database.countryOf("127.0.0.9"), std::nullopt) << kept << " bytes";
    }
}

} // namespace
} // namespace tessivar::service
