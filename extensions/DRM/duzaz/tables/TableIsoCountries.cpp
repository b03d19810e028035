/*
 * Holds the country table and answers both the country and the language look-ups by one shared
 * linear search. A caller's code goes from the public function, together with the matching table
 * and its row count, into the template, which returns a copy of the first matching name. Including
 * the header matters beyond the types: constants at namespace scope are private to their source
 * file by default, and the extern declarations there are what make the table and its size visible
 * to other files.
 */
#include "extensions/DRM/duzaz/tables/TableIso.h"

// ISO 3166-1, short English names.
const CIsoCountry TableCountries[] = {
    {"ad", "Andorra"}, {"ae", "United Arab Emirates"}, {"af", "Afghanistan"}, {"ag", "Antigua and Barbuda"},
    {"ai", "Anguilla"}, {"al", "Albania"}, {"am", "Armenia"}, {"ao", "Angola"}, {"aq", "Antarctica"},
    {"ar", "Argentina"}, {"as", "American Samoa"}, {"at", "Austria"}, {"au", "Australia"}, {"aw", "Aruba"},
    {"ax", "Åland Islands"}, {"az", "Azerbaijan"}, {"ba", "Bosnia and Herzegovina"}, {"bb", "Barbados"},
    {"bd", "Bangladesh"}, {"be", "Belgium"}, {"bf", "Burkina Faso"}, {"bg", "Bulgaria"}, {"bh", "Bahrain"},
    {"bi", "Burundi"}, {"bj", "Benin"}, {"bl", "Saint Barthélemy"}, {"bm", "Bermuda"}, {"bn", "Brunei Darussalam"},
    {"bo", "Bolivia, Plurinational State of"}, {"bq", "Bonaire, Sint Eustatius and Saba"}, {"br", "Brazil"},
    {"bs", "Bahamas"}, {"bt", "Bhutan"}, {"bv", "Bouvet Island"}, {"bw", "Botswana"}, {"by", "Belarus"},
    {"bz", "Belize"}, {"ca", "Canada"}, {"cc", "Cocos (Keeling) Islands"},
    {"cd", "Congo, The Democratic Republic of the"}, {"cf", "Central African Republic"}, {"cg", "Congo"},
    {"ch", "Switzerland"}, {"ci", "Côte d'Ivoire"}, {"ck", "Cook Islands"}, {"cl", "Chile"}, {"cm", "Cameroon"},
    {"cn", "China"}, {"co", "Colombia"}, {"cr", "Costa Rica"}, {"cu", "Cuba"}, {"cv", "Cabo Verde"},
    {"cw", "Curaçao"}, {"cx", "Christmas Island"}, {"cy", "Cyprus"}, {"cz", "Czechia"}, {"de", "Germany"},
    {"dj", "Djibouti"}, {"dk", "Denmark"}, {"dm", "Dominica"}, {"do", "Dominican Republic"}, {"dz", "Algeria"},
    {"ec", "Ecuador"}, {"ee", "Estonia"}, {"eg", "Egypt"}, {"eh", "Western Sahara"}, {"er", "Eritrea"},
    {"es", "Spain"}, {"et", "Ethiopia"}, {"fi", "Finland"}, {"fj", "Fiji"}, {"fk", "Falkland Islands (Malvinas)"},
    {"fm", "Micronesia, Federated States of"}, {"fo", "Faroe Islands"}, {"fr", "France"}, {"ga", "Gabon"},
    {"gb", "United Kingdom"}, {"gd", "Grenada"}, {"ge", "Georgia"}, {"gf", "French Guiana"}, {"gg", "Guernsey"},
    {"gh", "Ghana"}, {"gi", "Gibraltar"}, {"gl", "Greenland"}, {"gm", "Gambia"}, {"gn", "Guinea"},
    {"gp", "Guadeloupe"}, {"gq", "Equatorial Guinea"}, {"gr", "Greece"},
    {"gs", "South Georgia and the South Sandwich Islands"}, {"gt", "Guatemala"}, {"gu", "Guam"},
    {"gw", "Guinea-Bissau"}, {"gy", "Guyana"}, {"hk", "Hong Kong"}, {"hm", "Heard Island and McDonald Islands"},
    {"hn", "Honduras"}, {"hr", "Croatia"}, {"ht", "Haiti"}, {"hu", "Hungary"}, {"id", "Indonesia"},
    {"ie", "Ireland"}, {"il", "Israel"}, {"im", "Isle of Man"}, {"in", "India"},
    {"io", "British Indian Ocean Territory"}, {"iq", "Iraq"}, {"ir", "Iran, Islamic Republic of"},
    {"is", "Iceland"}, {"it", "Italy"}, {"je", "Jersey"}, {"jm", "Jamaica"}, {"jo", "Jordan"}, {"jp", "Japan"},
    {"ke", "Kenya"}, {"kg", "Kyrgyzstan"}, {"kh", "Cambodia"}, {"ki", "Kiribati"}, {"km", "Comoros"},
    {"kn", "Saint Kitts and Nevis"}, {"kp", "Korea, Democratic People's Republic of"}, {"kr", "Korea, Republic of"},
    {"kw", "Kuwait"}, {"ky", "Cayman Islands"}, {"kz", "Kazakhstan"}, {"la", "Lao People's Democratic Republic"},
    {"lb", "Lebanon"}, {"lc", "Saint Lucia"}, {"li", "Liechtenstein"}, {"lk", "Sri Lanka"}, {"lr", "Liberia"},
    {"ls", "Lesotho"}, {"lt", "Lithuania"}, {"lu", "Luxembourg"}, {"lv", "Latvia"}, {"ly", "Libya"},
    {"ma", "Morocco"}, {"mc", "Monaco"}, {"md", "Moldova, Republic of"}, {"me", "Montenegro"},
    {"mf", "Saint Martin (French part)"}, {"mg", "Madagascar"}, {"mh", "Marshall Islands"},
    {"mk", "North Macedonia"}, {"ml", "Mali"}, {"mm", "Myanmar"}, {"mn", "Mongolia"}, {"mo", "Macao"},
    {"mp", "Northern Mariana Islands"}, {"mq", "Martinique"}, {"mr", "Mauritania"}, {"ms", "Montserrat"},
    {"mt", "Malta"}, {"mu", "Mauritius"}, {"mv", "Maldives"}, {"mw", "Malawi"}, {"mx", "Mexico"},
    {"my", "Malaysia"}, {"mz", "Mozambique"}, {"na", "Namibia"}, {"nc", "New Caledonia"}, {"ne", "Niger"},
    {"nf", "Norfolk Island"}, {"ng", "Nigeria"}, {"ni", "Nicaragua"}, {"nl", "Netherlands"}, {"no", "Norway"},
    {"np", "Nepal"}, {"nr", "Nauru"}, {"nu", "Niue"}, {"nz", "New Zealand"}, {"om", "Oman"}, {"pa", "Panama"},
    {"pe", "Peru"}, {"pf", "French Polynesia"}, {"pg", "Papua New Guinea"}, {"ph", "Philippines"},
    {"pk", "Pakistan"}, {"pl", "Poland"}, {"pm", "Saint Pierre and Miquelon"}, {"pn", "Pitcairn"},
    {"pr", "Puerto Rico"}, {"ps", "Palestine, State of"}, {"pt", "Portugal"}, {"pw", "Palau"}, {"py", "Paraguay"},
    {"qa", "Qatar"}, {"re", "Réunion"}, {"ro", "Romania"}, {"rs", "Serbia"}, {"ru", "Russian Federation"},
    {"rw", "Rwanda"}, {"sa", "Saudi Arabia"}, {"sb", "Solomon Islands"}, {"sc", "Seychelles"}, {"sd", "Sudan"},
    {"se", "Sweden"}, {"sg", "Singapore"}, {"sh", "Saint Helena, Ascension and Tristan da Cunha"},
    {"si", "Slovenia"}, {"sj", "Svalbard and Jan Mayen"}, {"sk", "Slovakia"}, {"sl", "Sierra Leone"},
    {"sm", "San Marino"}, {"sn", "Senegal"}, {"so", "Somalia"}, {"sr", "Suriname"}, {"ss", "South Sudan"},
    {"st", "Sao Tome and Principe"}, {"sv", "El Salvador"}, {"sx", "Sint Maarten (Dutch part)"},
    {"sy", "Syrian Arab Republic"}, {"sz", "Eswatini"}, {"tc", "Turks and Caicos Islands"}, {"td", "Chad"},
    {"tf", "French Southern Territories"}, {"tg", "Togo"}, {"th", "Thailand"}, {"tj", "Tajikistan"},
    {"tk", "Tokelau"}, {"tl", "Timor-Leste"}, {"tm", "Turkmenistan"}, {"tn", "Tunisia"}, {"to", "Tonga"},
    {"tr", "Türkiye"}, {"tt", "Trinidad and Tobago"}, {"tv", "Tuvalu"}, {"tw", "Taiwan, Province of China"},
    {"tz", "Tanzania, United Republic of"}, {"ua", "Ukraine"}, {"ug", "Uganda"},
    {"um", "United States Minor Outlying Islands"}, {"us", "United States"}, {"uy", "Uruguay"},
    {"uz", "Uzbekistan"}, {"va", "Holy See (Vatican City State)"}, {"vc", "Saint Vincent and the Grenadines"},
    {"ve", "Venezuela, Bolivarian Republic of"}, {"vg", "Virgin Islands, British"}, {"vi", "Virgin Islands, U.S."},
    {"vn", "Viet Nam"}, {"vu", "Vanuatu"}, {"wf", "Wallis and Futuna"}, {"ws", "Samoa"}, {"ye", "Yemen"},
    {"yt", "Mayotte"}, {"za", "South Africa"}, {"zm", "Zambia"}, {"zw", "Zimbabwe"},
};
// Derived from the array, so adding or removing a row needs no second edit. A row is 3 + 45 = 48
// bytes, so three rows would give 144 / 48 = 3. The division has to stand here, where the length
// of the array is known: the header declares it without a bound, and sizeof cannot be applied to
// that. The name field includes the closing zero, leaving 44 bytes of UTF-8 text, which the
// longest names here fill completely.
const int TableCountriesSize = int(sizeof TableCountries / sizeof TableCountries[0]);

namespace {
// A template because the two row types are unrelated and differ in the size of their code field;
// it needs only members named code and name. The tables have no end marker, so n must not exceed
// the real number of rows. The result is a string of its own, not a pointer into the table.
template <class R>
std::string Lookup(const R *table, int n, const std::string &strCode) {
    // An empty request is answered before the scan, so it cannot match a row whatever the table
    // holds.
    if (strCode.empty()) return "";
    // Compares the entire text, so "us" is found while "US" and "usa" are not. For "ae" the first
    // row, "ad", fails and the second gives "United Arab Emirates". The scan does not rely on the
    // rows being sorted, and the first of two equal codes would win.
    for (int i = 0; i < n; i++)
        if (strCode == table[i].code) return table[i].name;
    return "";
}
}  // namespace

// Takes the two-letter code as it stands, without folding case or trimming spaces, so callers
// holding "DE" must lower it to "de" first.
std::string LookupCountryName(const std::string &strCode) {
    return Lookup(TableCountries, TableCountriesSize, strCode);
}

// The same search over three-letter codes; a two-letter code such as "de" is not converted and can
// only match a row with exactly that text.
std::string LookupLanguageName(const std::string &strCode) {
    return Lookup(TableLanguages, TableLanguagesSize, strCode);
}
