#pragma once
// Code tables of broadcast schedules: languages, countries, target areas, transmitter sites.
// Exact, case-sensitive look-ups; the empty text when not found.
#include <map>
#include <string>

class CStationCodeTables {
  public:
    struct CPair {
        const char *code, *name;
    };
    struct CSite {
        const char *country, *site, *op, *text;
    };

    CStationCodeTables();
    std::string LanguageName(const std::string &strCode) const;
    std::string CountryName(const std::string &strCode) const;
    std::string TargetAreaName(const std::string &strCode) const;
    std::string SiteText(const std::string &strCountry, const std::string &strSite) const;

    size_t NumLanguages() const { return mapLanguages.size(); }
    size_t NumCountries() const { return mapCountries.size(); }

  private:
    std::map<std::string, std::string> mapLanguages, mapCountries, mapTargets, mapSites;
};
