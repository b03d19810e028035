// Text tables: DRM code names, ISO names against Debian's iso-codes, schedule code tables.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "extensions/DRM/duzaz/tables/TableDrm.h"
#include "extensions/DRM/duzaz/tables/TableIso.h"
#include "extensions/DRM/duzaz/tables/TableStations.h"
#include "tests/test_util.h"

namespace {

// code -> accepted names
std::map<std::string, std::vector<std::string>> iso_names(const std::string &standard) {
    // Starting at -1 makes the check below fail if the run never stores an exit code.
    int rc = -1;
    const std::string text = testutil::run(
        "/usr/bin/python3 " + testutil::source_dir() + "/tests/extensions/DRM/duzaz/py/iso_names.py " + standard, &rc);
    EXPECT_EQ(rc, 0);
    std::map<std::string, std::vector<std::string>> m;
    std::istringstream is(text);
    for (std::string line; std::getline(is, line);) {
        std::istringstream f(line);
        std::string code, name;
        // Each line is a code and then its names, split by tabs. A code without names gets no
        // entry, and names from repeated codes collect under one key.
        std::getline(f, code, '\t');
        while (std::getline(f, name, '\t')) m[code].push_back(name);
    }
    return m;
}

// Equal, or a cut name ("...") that begins the full one.
bool names_match(const std::string &ours, const std::vector<std::string> &theirs) {
    for (const std::string &t : theirs) {
        if (ours == t) return true;
        // Only the part before the dots is compared, so "Abcd..." accepts any name that begins
        // with "Abcd". The length test keeps a bare "..." from matching everything.
        if (ours.size() > 3 && ours.compare(ours.size() - 3, 3, "...") == 0 && t.compare(0, ours.size() - 3, ours, 0, ours.size() - 3) == 0)
            return true;
    }
    return false;
}

TEST(ExtensionsDrmTables, IsoNamesEqualIsoCodes) {
    // The two tables have different row types, so each comes with a function that turns row i into
    // a pair of strings, and one loop can check both.
    const struct {
        const char *standard;
        int size;
        std::string (*lookup)(const std::string &);
        std::function<std::pair<std::string, std::string>(int)> row;
    } tables[] = {
        {"3166-1", TableCountriesSize, LookupCountryName,
         [](int i) { return std::make_pair(std::string(TableCountries[i].code), std::string(TableCountries[i].name)); }},
        {"639-2", TableLanguagesSize, LookupLanguageName,
         [](int i) { return std::make_pair(std::string(TableLanguages[i].code), std::string(TableLanguages[i].name)); }},
    };
    for (const auto &t : tables) {
        const auto iso = iso_names(t.standard);
        // An almost empty reference would let the overlap check below pass with nothing compared,
        // since its bound would be zero or negative.
        ASSERT_GT(iso.size(), 200u) << t.standard;
        int overlap = 0;
        for (int i = 0; i < t.size; i++) {
            const auto [code, name] = t.row(i);
            // Lookup by code must lead back to the same row's name, so a code listed twice with
            // different names fails here.
            EXPECT_EQ(t.lookup(code), name) << code;
            auto it = iso.find(code);
            // A code that only our table has is no error. The opposite gap is bounded after the
            // loop, where at most three reference codes may be absent.
            if (it == iso.end()) continue;
            overlap++;
            EXPECT_TRUE(names_match(name, it->second)) << t.standard << " " << code << ": " << name << " / " << it->second[0];
        }
        // Nearly every code is in both.
        EXPECT_GE(overlap, int(iso.size()) - 3) << t.standard;
    }
    // Lookups are case-sensitive, and an unknown or empty code gives an empty string. German is
    // found under both of its ISO 639-2 codes, "ger" and "deu".
    const struct {
        std::string (*lookup)(const std::string &);
        const char *code, *want;
    } cases[] = {{LookupCountryName, "de", "Germany"},  {LookupCountryName, "DE", ""},
                 {LookupCountryName, "", ""},          {LookupCountryName, "re", "Réunion"},
                 {LookupLanguageName, "zxx", "No linguistic content; Not applicable"},
                 {LookupLanguageName, "ger", "German"}, {LookupLanguageName, "deu", "German"},
                 {LookupLanguageName, "GER", ""},      {LookupLanguageName, "", ""}};
    for (const auto &c : cases) EXPECT_EQ(c.lookup(c.code), c.want) << c.code;
    // This pins one name that really is cut, the case names_match allows for. A result shorter
    // than three characters would wrap the start position and make substr throw.
    EXPECT_EQ(LookupLanguageName("chu").substr(LookupLanguageName("chu").size() - 3), "...");
}

TEST(ExtensionsDrmTables, DrmCodeNames) {
    EXPECT_EQ(LanguageNames[0], "No language specified");
    EXPECT_EQ(LanguageNames[15], "Other language");
    EXPECT_EQ(ProgrammeTypeNames[30], "Not used");
    EXPECT_EQ(ProgrammeTypeNames[31], "Not used");
    EXPECT_EQ(ProgrammeTypeNames[18], "Children's programmes");
    // Index 0 is an empty placeholder, so zone numbers index the table directly from 1 to 85.
    EXPECT_EQ(CirafZoneNames[0], "");
    EXPECT_EQ(CirafZoneNames[1], "Alaska");
    EXPECT_EQ(CirafZoneNames[85], "southeast Indian Ocean");
    for (int i = 1; i < 86; i++) EXPECT_FALSE(CirafZoneNames[i].empty()) << i;
}

TEST(ExtensionsDrmTables, StationCodeTables) {
    const CStationCodeTables t;
    // The exact counts catch a row lost or added by an edit that the sample lookups below would
    // miss.
    EXPECT_EQ(t.NumLanguages(), 453u);
    EXPECT_EQ(t.NumCountries(), 285u);
    const struct {
        // A pointer to the member function lets the three kinds of lookup share one list of cases.
        // The call below needs its parentheses, because a call binds tighter than .* does.
        std::string (CStationCodeTables::*fn)(const std::string &) const;
        const char *code, *want;
    } cases[] = {
        {&CStationCodeTables::TargetAreaName, "NEu", "North Europe"},
        {&CStationCodeTables::TargetAreaName, "Af", "Africa"},
        {&CStationCodeTables::TargetAreaName, "CAf", "Central Africa"},
        {&CStationCodeTables::TargetAreaName, "WNA", "Western North America"},
        {&CStationCodeTables::TargetAreaName, "XX", ""},
        {&CStationCodeTables::LanguageName, "-TS", "Time Signal Station"},
        {&CStationCodeTables::LanguageName, "A", "Arabic"},
        {&CStationCodeTables::LanguageName, "ZH", "Zhuang"},
        {&CStationCodeTables::LanguageName, "zh", ""},
        {&CStationCodeTables::CountryName, "ABW", "Aruba"},
        {&CStationCodeTables::CountryName, "ZWE", "Zimbabwe"},
        {&CStationCodeTables::CountryName, "abw", ""},
    };
    for (const auto &c : cases) EXPECT_EQ((t.*c.fn)(c.code), c.want) << c.code;
    // The second argument selects a site within the country, and the empty string is a key like
    // the others. "YEM" has an entry for "s" but none for "", and the lookup does not fall back to
    // the one it has.
    EXPECT_EQ(t.SiteText("AFS", ""), "Meyerton 26S35-28E08");
    EXPECT_EQ(t.SiteText("YEM", "s"), "Sanaa 15N22-44E11");
    EXPECT_EQ(t.SiteText("YEM", ""), "");
}

}  // namespace
