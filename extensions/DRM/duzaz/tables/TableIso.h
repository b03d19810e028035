#pragma once
// Country names by ISO 3166-1 alpha-2 code (lower case) and language names by ISO 639-2
// code, English, UTF-8. Exact, case-sensitive look-ups; the empty text when not found.
#include <string>

struct CIsoCountry {
    char code[3];
    char name[45];
};
struct CIsoLanguage {
    char code[4];
    char name[45];
};

extern const CIsoCountry TableCountries[];
extern const int TableCountriesSize;
extern const CIsoLanguage TableLanguages[];
extern const int TableLanguagesSize;

std::string LookupCountryName(const std::string &strCode);
std::string LookupLanguageName(const std::string &strCode);
