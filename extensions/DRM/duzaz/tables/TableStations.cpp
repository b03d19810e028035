/*
 * Translates the short codes of broadcast schedules into readable names for languages, countries,
 * target areas and transmitter sites. The constant tables are the source; the constructor copies
 * them into maps, adding combined target areas on the way, and the look-ups then only read those
 * maps. Languages and countries need separate maps because their codes overlap: "E" is English in
 * one and Spain in the other, "S" is Spanish or Sweden. Each table ends in a null row, which the
 * filling loops depend on, so new rows belong before it.
 */
#include "extensions/DRM/duzaz/tables/TableStations.h"

namespace {

// Broadcast-schedule language codes.
const CStationCodeTables::CPair kLanguages[] = {
    {"-TS", "Time Signal Station"}, {"A", "Arabic"}, {"AB", "Abkhaz"}, {"AC", "Aceh"}, {"ACH", "Achang"},
    {"AD", "Adygea"}, {"ADI", "Adi"}, {"AF", "Afrikaans"}, {"AFA", "Afar"}, {"AFG", "Pashto and Dari"},
    {"AH", "Amharic"}, {"AK", "Akha"}, {"AL", "Albanian"}, {"ALG", "Algerian"}, {"AM", "Amoy"},
    {"Ang", "Angami"}, {"AR", "Armenian"}, {"ARO", "Aromanian"}, {"ARU", "Arunachal"}, {"ASS", "Assamese"},
    {"ASY", "Assyrian"}, {"ATS", "Atsi"}, {"Aud", "Audio"}, {"AV", "Avar"}, {"AW", "Awadhi"}, {"AY", "Aymara"},
    {"AZ", "Azeri"}, {"B", "Brazilian"}, {"BAD", "Badaga"}, {"BAG", "Bagri"}, {"BAJ", "Bajau"}, {"BAK", "Baku"},
    {"BAL", "Balinese"}, {"BAN", "Banjar"}, {"BAO", "Baoulé"}, {"BAR", "Bari"}, {"BAS", "Bashkir"},
    {"BAY", "Bayash"}, {"BB", "Braj Bhasa"}, {"BC", "Baluchi"}, {"BE", "Bengali"}, {"BEM", "Bemba"},
    {"BH", "Bhili"}, {"BHN", "Bahnar"}, {"BI", "Bilen"}, {"BID", "Bidayuh"}, {"BIS", "Bisaya"},
    {"BJ", "Bhojpuri"}, {"BK", "Balkarian"}, {"BLK", "Balkan Romani"}, {"BLT", "Balti"}, {"BM", "Bambara"},
    {"BNA", "Bonda"}, {"BNG", "Bangala"}, {"BNJ", "Banjari"}, {"BOR", "Borana"}, {"BOS", "Bosnian"},
    {"BR", "Burmese"}, {"BRA", "Brahui"}, {"BRI", "Brij"}, {"Bru", "Bru"}, {"BSL", "Bislama"},
    {"BT", "Black Tai"}, {"BTK", "Batak"}, {"BU", "Bulgarian"}, {"BUG", "Bugis"}, {"BUK", "Bukharian"},
    {"BUN", "Bundeli"}, {"BUR", "Buryat"}, {"BY", "Byelorussian"}, {"C", "Chinese"}, {"CA", "Cantonese"},
    {"CC", "Chaochow"}, {"CD", "Chowdary"}, {"CEB", "Cebuano"}, {"CH", "Chin"}, {"C-A", "Chin-Asho"},
    {"C-D", "Chin-Daai"}, {"CHE", "Chechen"}, {"CHG", "Chhattisgarhi"}, {"CHI", "Chitrali"},
    {"C-K", "Chin-Khumi"}, {"C-O", "Chin-Thado"}, {"CHR", "Chrau"}, {"CHT", "Chatrali"}, {"CHU", "Chuvash"},
    {"C-T", "Chin-Tidim"}, {"C-Z", "Chin-Zomi"}, {"CI", "Circassian"}, {"CKM", "Chakma"}, {"CKW", "Chokwe"},
    {"COF", "Cofan"}, {"COK", "Chokri"}, {"CR", "Creole"}, {"CRU", "Chru"}, {"CT", "Catalan"},
    {"CV", "Chuvash"}, {"CW", "Chewa"}, {"CZ", "Czech"}, {"D", "German"}, {"D-P", "Lower German"},
    {"DA", "Danish"}, {"DAO", "Dao"}, {"DD", "Dhodiya"}, {"DEG", "Degar"}, {"DH", "Dhivehi"}, {"DI", "Dinka"},
    {"DIA", "Dial Arabic"}, {"DN", "Damara-Nama"}, {"DO", "Dogri"}, {"DR", "Dari"}, {"DU", "Dusun"},
    {"DUN", "Dungan"}, {"DY", "Dyula"}, {"DZ", "Dzongkha"}, {"E", "English"}, {"EC", "Eastern Cham"},
    {"EDI", "English, French, German, Italian"}, {"E-C", "Eastern Cham"}, {"EGY", "Egyptian Arabic"},
    {"E-L", "English-Lao bilingual"}, {"EO", "Esperanto"}, {"ES", "Estonian"}, {"Ewe", "Ewe"}, {"F", "French"},
    {"FA", "Faroese"}, {"FI", "Finnish"}, {"FJ", "Fijian"}, {"FON", "Fon"}, {"FP", "Filipino"}, {"FS", "Farsi"},
    {"FT", "Fiote"}, {"FU", "Fulani"}, {"FUJ", "FutaJalon"}, {"GA", "Garhwali"}, {"GD", "Greenlandic"},
    {"GE", "Georgian"}, {"GJ", "Gujari"}, {"GL", "Galicic"}, {"GM", "Gamit"}, {"GO", "Gorontalo"},
    {"GON", "Gondi"}, {"GR", "Greek"}, {"GU", "Gujarati"}, {"GUA", "Guaraní"}, {"GUR", "Gurage"},
    {"HA", "Haussa"}, {"HAD", "Hadiya"}, {"HB", "Hebrew"}, {"HD", "Hindko"}, {"HI", "Hindi"}, {"HK", "Hakka"},
    {"HM", "Hmong"}, {"HMA", "Hmar"}, {"HMB", "Hmong-Blue"}, {"HMW", "Hmong-White"}, {"HN", "Hani"},
    {"HO", "Ho"}, {"HR", "Croatian"}, {"Hre", "Hre"}, {"HU", "Hungarian"}, {"HUA", "Huarani"},
    {"HZ", "Hazaragi"}, {"I", "Italian"}, {"IB", "Iban"}, {"Ibo", "Ibo"}, {"IG", "Igbo"}, {"ILC", "Ilocano"},
    {"ILG", "Ilonggo"}, {"IN", "Indonesian"}, {"INU", "Inuktikut"}, {"IRQ", "Iraqi Arabic"},
    {"IS", "Icelandic"}, {"J", "Japanese"}, {"Jeh", "Jeh"}, {"JG", "Jingpho"}, {"JL", "Joula"},
    {"JOR", "Jordanian Arabic"}, {"JR", "Jarai"}, {"JU", "Juba Arabic"}, {"JV", "Javanese"}, {"K", "Korean"},
    {"KA", "Karen"}, {"K-P", "Karen-Pao"}, {"K-S", "Karen-Sgaw"}, {"K-W", "Karen-Pwo"}, {"KAD", "Kadazan"},
    {"KAL", "Kalenjin"}, {"KAB", "Kabardian"}, {"KAM", "Kambaata"}, {"KAN", "Kannada"}, {"KAO", "Kaonde"},
    {"KAR", "Karelian"}, {"KAT", "Katu"}, {"KAY", "Kayan"}, {"KB", "Kabyle"}, {"KBO", "Kok Borok"},
    {"KC", "Kachin"}, {"KG", "Kyrgyz"}, {"KH", "Khmer"}, {"KHA", "Kham"}, {"KHM", "Khmu"}, {"KIM", "Kimwani"},
    {"KiR", "KiRundi"}, {"KK", "KiKongo"}, {"KMB", "Kimbundu"}, {"KNK", "KinyaRwanda-KiRundi"},
    {"KNU", "Kanuri"}, {"KO", "Kosraean"}, {"KOH", "Koho"}, {"KOM", "Komering"}, {"KON", "Konkani"},
    {"KOY", "Koya"}, {"KPK", "Karakalpak"}, {"KRB", "Karbi"}, {"KRI", "Krio"}, {"KRW", "KinyaRwanda"},
    {"KS", "Kashmiri"}, {"KU", "Kurdish"}, {"KuA", "Kurdish-Sorani"}, {"KuF", "Kurdish-Kurmanji"},
    {"KUI", "Kui"}, {"KUL", "Kulina"}, {"K/k", "Kirundi/Kinyarwanda"}, {"K/s", "Kurdish-Sorani"},
    {"KUK", "Kuki"}, {"KUM", "Kumyk"}, {"KUN", "Kunama"}, {"KUR", "Kurukh"}, {"KUT", "Kutchi"},
    {"KWA", "Kwanyama"}, {"KYK", "Kayan"}, {"KZ", "Kazakh"}, {"L", "Latin"}, {"LA", "Ladakhi"}, {"LAH", "Lahu"},
    {"LAM", "Lampung"}, {"LAO", "Lao"}, {"LaS", "Ladino"}, {"LB", "Lun Bawang"}, {"LBO", "Limboo"},
    {"LEP", "Lepcha"}, {"LHO", "Lhotshampa"}, {"LIM", "Limba"}, {"LIN", "Lingala"}, {"LIS", "Lisu"},
    {"LND", "Lunda"}, {"LO", "Lomwe"}, {"LOZ", "Lozi"}, {"LT", "Lithuanian"}, {"LTO", "Oriental Liturgy"},
    {"LU", "Lunda"}, {"LUC", "Luchazi"}, {"LUN", "Lunyaneka"}, {"LUR", "Luri"}, {"LUV", "Luvale"},
    {"LV", "Latvian"}, {"M", "Mandarin"}, {"MA", "Maltese"}, {"MAD", "Madurese"}, {"MAG", "Maghi"},
    {"MAI", "Maithili"}, {"MAK", "Makonde"}, {"MAL", "Malayalam"}, {"MAM", "Mamay"}, {"MAN", "Mangyan"},
    {"MAO", "Maori"}, {"MAR", "Marathi"}, {"MAS", "Maasai"}, {"MC", "Macedonian"}, {"MCH", "Mavchi"},
    {"MEI", "Meithei"}, {"MEN", "Mende"}, {"MEW", "Mewari"}, {"MIE", "Mien"}, {"MKB", "Minangkabau"},
    {"MKS", "Makassar"}, {"MKU", "Makua"}, {"ML", "Malay"}, {"MLK", "Malinke"}, {"MNO", "Mnong"},
    {"MO", "Mongolian"}, {"MOc", "Mon"}, {"Mon", "Mon"}, {"MOO", "Moore"}, {"MOR", "Moro"}, {"MR", "Maronite"},
    {"MRC", "Moroccan Arabic"}, {"MRI", "Mari"}, {"MRU", "Maru"}, {"MSY", "Malagasy"}, {"MUG", "Mugo"},
    {"MUN", "Mundari"}, {"MUO", "Muong"}, {"MUR", "Murut"}, {"MW", "Marwari"}, {"MZ", "Mizo"}, {"NAG", "Naga"},
    {"NDA", "Ndau"}, {"NDE", "Ndebele"}, {"NE", "Nepali"}, {"NG", "Nagpuri"}, {"NGA", "Ngangela"},
    {"NI", "Ni-Vanuatu"}, {"NIC", "Nicobari"}, {"NIU", "Niuean"}, {"NL", "Dutch"}, {"NO", "Norwegian"},
    {"NP", "Nupe"}, {"NU", "Nuer"}, {"NUN", "Nung"}, {"NW", "Newari"}, {"NY", "Nyanja"}, {"OG", "Ogan"},
    {"OH", "Otjiherero"}, {"OO", "Oromo"}, {"OR", "Oriya"}, {"OS", "Ossetic"}, {"OW", "Oriya-Western"},
    {"P", "Portuguese"}, {"PAL", "Palaung"}, {"PED", "Pedi"}, {"PF", "Pashto-Farsi"}, {"PJ", "Punjabi"},
    {"PO", "Polish"}, {"POT", "Pothwari"}, {"PS", "Pashto"}, {"PU", "Pulaar"}, {"Q", "Quechua"},
    {"QQ", "Qashqai"}, {"R", "Russian"}, {"RAD", "Rade"}, {"REN", "Rengao"}, {"RH", "Rahanweyn"},
    {"RO", "Romanian"}, {"ROG", "Roglai"}, {"ROM", "Romani"}, {"Ros", "Rosary session"}, {"RWG", "Rawang"},
    {"S", "Spanish"}, {"SAD", "Sadari"}, {"SAH", "Saho"}, {"SAM", "Samayiki"}, {"SAN", "Sango"},
    {"SAS", "Sasak"}, {"SC", "Serbo-Croat"}, {"SCA", "Scandinavian"}, {"SD", "Sindhi"}, {"SED", "Sedang"},
    {"SEF", "Sefardi"}, {"SEN", "Sena"}, {"SGA", "Shangaan"}, {"SGK", "Sgaw Karen"}, {"SGM", "Sara Gambai"},
    {"SGO", "Songo"}, {"SHA", "Shan"}, {"SHk", "Shan-Khamti"}, {"SHC", "Sharchogpa"}, {"SHE", "Sheena"},
    {"SHO", "Shona"}, {"SHP", "Sherpa"}, {"SHU", "Shuwa Arabic"}, {"SI", "Sinhalese"}, {"SID", "Sidamo"},
    {"SIK", "Sikkimese"}, {"SIR", "Siraiki"}, {"SK", "Slovak"}, {"SLM", "Solomon Islands Pidgin"},
    {"SM", "Samoan"}, {"SNK", "Sanskrit"}, {"SNT", "Santhali"}, {"SO", "Somali"}, {"SON", "Songhai"},
    {"SOT", "SeSotho"}, {"SOU", "Sourashtra"}, {"SR", "Serbian"}, {"SRA", "Soura"}, {"STI", "Stieng"},
    {"SUD", "Sudanese Arabic"}, {"SUN", "Sunda"}, {"SUS", "Sous"}, {"SV", "Slovenian"}, {"SWA", "Swahili"},
    {"SWE", "Swedish"}, {"SWT", "Swati"}, {"SWZ", "SiSwati"}, {"SYL", "Sylheti"}, {"T", "Thai"},
    {"TAG", "Tagalog"}, {"TAH", "Tachelhit"}, {"TAM", "Tamil"}, {"TB", "Tibetan"}, {"TEL", "Telugu"},
    {"TEM", "Temme"}, {"TFT", "Tarifit"}, {"TGR", "Tigre"}, {"THA", "Tharu"}, {"TIG", "Tigrinya"},
    {"TJ", "Tajik"}, {"TK", "Turkmen"}, {"TL", "Tai-Lu"}, {"TM", "Tamazight"}, {"TMJ", "Tamajeq"},
    {"TN", "Tai-Nua"}, {"TNG", "Tonga"}, {"TO", "Tongan"}, {"TOK", "Tokelau"}, {"TOR", "Torajanese"},
    {"TP", "Tok Pisin"}, {"TS", "Tswana"}, {"TSA", "Tsangla"}, {"TSH", "Tshwa"}, {"TT", "Tatar"},
    {"TTB", "Tatar-Bashkir"}, {"TU", "Turkish"}, {"TUL", "Tulu"}, {"TUM", "Tumbuka"},
    {"TUN", "Tunisian Arabic"}, {"TUR", "Turkana"}, {"TV", "Tuva"}, {"TW", "Taiwanese"}, {"Twi", "Twi"},
    {"TZ", "Tamazight"}, {"UD", "Udmurt"}, {"UI", "Uighur"}, {"UK", "Ukrainian"}, {"UM", "Umbundu"},
    {"UR", "Urdu"}, {"UZ", "Uzbek"}, {"V", "Vasco"}, {"Ves", "Vespers"}, {"Vn", "Vernacular"},
    {"VN", "Vietnamese"}, {"VV", "Vasavi"}, {"VX", "Vlax Romani"}, {"W", "Wolof"}, {"Wa", "Wa"},
    {"WE", "Wenzhou"}, {"WT", "White Tai"}, {"WU", "Wu"}, {"XH", "Xhosa"}, {"YAO", "Yao"}, {"Yi", "Yi"},
    {"YI", "Yiddish"}, {"YK", "Yakutian"}, {"YO", "Yoruba"}, {"YOL", "Yolngu"}, {"YZ", "Yezidi program"},
    {"Z", "Zulu"}, {"ZA", "Zarma"}, {"ZD", "Zande"}, {"ZG", "Zaghawa"}, {"ZH", "Zhuang"}, {nullptr, nullptr},
};

// Three-letter country codes of broadcast schedules.
const CStationCodeTables::CPair kCountries[] = {
    {"ABW", "Aruba"}, {"ADM", "Andaman and Nicobar Islands"}, {"AFG", "Afghanistan"}, {"AFS", "South Africa"},
    {"AGL", "Angola"}, {"AIA", "Anguilla"}, {"ALB", "Albania"}, {"ALG", "Algeria"}, {"ALS", "Alaska"},
    {"AMS", "Saint Paul and Amsterdam Islands"}, {"AND", "Andorra"}, {"ANO", "Annobón Island"},
    {"ARG", "Argentina"}, {"ARM", "Armenia"}, {"ARS", "Saudi Arabia"}, {"ASC", "Ascension Island"},
    {"ATA", "Antarctica"}, {"ATG", "Antigua and Barbuda"}, {"ATN", "Netherlands Leeward Antilles"},
    {"ATW", "Netherlands Windward Antilles"}, {"AUS", "Australia"}, {"AUT", "Austria"}, {"AVE", "Aves Island"},
    {"AZE", "Azerbaijan"}, {"AZR", "Azores"}, {"B", "Brazil"}, {"BAH", "Bahamas"}, {"BAL", "Balleny Islands"},
    {"BAN", "Banaba"}, {"BDI", "Burundi"}, {"BEL", "Belgium"}, {"BEN", "Benin"}, {"BER", "Bermuda"},
    {"BFA", "Burkina Faso"}, {"BGD", "Bangladesh"}, {"BHR", "Bahrain"}, {"BIH", "Bosnia and Herzegovina"},
    {"BIO", "Chagos Islands"}, {"BLR", "Belarus"}, {"BLZ", "Belize"}, {"BOL", "Bolivia"}, {"BOT", "Botswana"},
    {"BOV", "Bouvet Island"}, {"BRB", "Barbados"}, {"BRM", "Myanmar"}, {"BRU", "Brunei Darussalam"},
    {"BTN", "Bhutan"}, {"BUL", "Bulgaria"}, {"CAB", "Cabinda"}, {"CAF", "Central African Republic"},
    {"CAN", "Canada"}, {"CBG", "Cambodia"}, {"CEU", "Ceuta"}, {"CGO", "Republic of Congo"}, {"CHL", "Chile"},
    {"CHN", "China"}, {"CHR", "Christmas Island"}, {"CKH", "Cook Islands"}, {"CKN", "North Cook Islands"},
    {"CLM", "Colombia"}, {"CLN", "Sri Lanka"}, {"CLP", "Clipperton Island"}, {"CME", "Cameroon"},
    {"CNR", "Canary Islands"}, {"COM", "Comoros"}, {"CPV", "Cape Verde"}, {"CRO", "Crozet Archipelago"},
    {"CTI", "Côte d'Ivoire"}, {"CTR", "Costa Rica"}, {"CUB", "Cuba"}, {"CVA", "Vatican State"},
    {"CYM", "Cayman Islands"}, {"CYP", "Cyprus"}, {"CZE", "Czech Republic"}, {"D", "Germany"},
    {"DAI", "Mount Athos"}, {"DES", "Desecheo Island"}, {"DJI", "Djibouti"}, {"DMA", "Dominica"},
    {"DNK", "Denmark"}, {"DOM", "Dominican Republic"}, {"DRC", "Democratic Republic of Congo"}, {"E", "Spain"},
    {"EGY", "Egypt"}, {"EQA", "Ecuador"}, {"ERI", "Eritrea"}, {"EST", "Estonia"}, {"ETH", "Ethiopia"},
    {"EUR", "Iles Europa and Bassas da India"}, {"F", "France"}, {"FAR", "Faroe Islands"}, {"FIN", "Finland"},
    {"FJI", "Fiji"}, {"FLK", "Falkland Islands"}, {"FSM", "Federated States of Micronesia"},
    {"G", "United Kingdom"}, {"GAB", "Gabon"}, {"GDL", "Guadeloupe"}, {"GEO", "Georgia"}, {"GHA", "Ghana"},
    {"GIB", "Gibraltar"}, {"GMB", "Gambia"}, {"GNB", "Guinea-Bissau"}, {"GNE", "Equatorial Guinea"},
    {"GPG", "Galápagos Islands"}, {"GRC", "Greece"}, {"GRD", "Grenada"}, {"GRL", "Greenland"},
    {"GTB", "Guantanamo Bay"}, {"GTM", "Guatemala"}, {"GUF", "French Guiana"}, {"GUI", "Guinea"},
    {"GUM", "Guam"}, {"GUY", "Guyana"}, {"HKG", "Hong Kong"}, {"HMD", "Heard and McDonald Islands"},
    {"HND", "Honduras"}, {"HNG", "Hungary"}, {"HOL", "Netherlands"}, {"HRV", "Croatia"}, {"HTI", "Haiti"},
    {"HWA", "Hawaii"}, {"HWL", "Howland and Baker Islands"}, {"I", "Italy"}, {"ICO", "Cocos (Keeling) Islands"},
    {"IND", "India"}, {"INS", "Indonesia"}, {"IRL", "Ireland"}, {"IRN", "Iran"}, {"IRQ", "Iraq"},
    {"ISL", "Iceland"}, {"ISR", "Israel"}, {"IWA", "Ogasawara"}, {"J", "Japan"}, {"JAF", "Jarvis Island"},
    {"JDN", "Juan de Nova"}, {"JMC", "Jamaica"}, {"JMY", "Jan Mayen"}, {"JON", "Johnston Atoll"},
    {"JOR", "Jordan"}, {"JUF", "Juan Fernández Islands"}, {"KAL", "Kaliningrad"}, {"KAZ", "Kazakhstan"},
    {"KEN", "Kenya"}, {"KER", "Kerguelen"}, {"KGZ", "Kyrgyzstan"}, {"KIR", "Kiribati"}, {"KOR", "Korea, South"},
    {"KRE", "Korea, North"}, {"KWT", "Kuwait"}, {"LAO", "Laos"}, {"LBN", "Lebanon"}, {"LBR", "Liberia"},
    {"LBY", "Libya"}, {"LCA", "Saint Lucia"}, {"LIE", "Liechtenstein"}, {"LSO", "Lesotho"},
    {"LTU", "Lithuania"}, {"LUX", "Luxembourg"}, {"LVA", "Latvia"}, {"MAC", "Macao"}, {"MAU", "Mauritius"},
    {"MCO", "Monaco"}, {"MDA", "Moldova"}, {"MDG", "Madagascar"}, {"MDR", "Madeira"}, {"MEL", "Melilla"},
    {"MEX", "Mexico"}, {"MKD", "North Macedonia"}, {"MLA", "Malaysia"}, {"MLD", "Maldives"}, {"MLI", "Mali"},
    {"MLT", "Malta"}, {"MNE", "Montenegro"}, {"MNG", "Mongolia"}, {"MOZ", "Mozambique"},
    {"MRA", "Northern Mariana Islands"}, {"MRC", "Morocco"}, {"MRL", "Marshall Islands"},
    {"MRN", "Marion and Prince Edward Islands"}, {"MRQ", "Martinique"}, {"MRT", "Mauritania"},
    {"MSR", "Montserrat"}, {"MTN", "Mountain Islands"}, {"MWI", "Malawi"}, {"MYT", "Mayotte"},
    {"NCG", "Nicaragua"}, {"NCL", "New Caledonia"}, {"NFK", "Norfolk Island"}, {"NGR", "Niger"},
    {"NIG", "Nigeria"}, {"NIU", "Niue"}, {"NMB", "Namibia"}, {"NOR", "Norway"}, {"NPL", "Nepal"},
    {"NRU", "Nauru"}, {"NZL", "New Zealand"}, {"OCE", "French Polynesia"}, {"OMA", "Oman"}, {"PAK", "Pakistan"},
    {"PAL", "Palau"}, {"PAQ", "Easter Island"}, {"PHL", "Philippines"}, {"PHX", "Phoenix Islands"},
    {"PLM", "Palmyra Island"}, {"PNG", "Papua New Guinea"}, {"PNR", "Panama"}, {"POL", "Poland"},
    {"POR", "Portugal"}, {"PRG", "Paraguay"}, {"PRU", "Peru"}, {"PRV", "Okino-Tori-Shima"},
    {"PTC", "Pitcairn Islands"}, {"PTR", "Puerto Rico"}, {"QAT", "Qatar"}, {"REU", "La Réunion"},
    {"ROU", "Romania"}, {"RRW", "Rwanda"}, {"RUS", "Russia"}, {"S", "Sweden"},
    {"SAP", "San Andres and Providencia"}, {"SCN", "Saint Kitts and Nevis"}, {"SCO", "Scotland"},
    {"SDN", "Sudan"}, {"SEN", "Senegal"}, {"SEY", "Seychelles"}, {"SGA", "South Georgia Islands"},
    {"SHN", "Saint Helena"}, {"SLM", "Solomon Islands"}, {"SLV", "El Salvador"}, {"SMA", "American Samoa"},
    {"SMO", "Samoa"}, {"SMR", "San Marino"}, {"SNG", "Singapore"}, {"SOK", "South Orkney Islands"},
    {"SOM", "Somalia"}, {"SPM", "Saint Pierre and Miquelon"}, {"SPO", "Saint Peter and Saint Paul Rocks"},
    {"SPR", "Spratly Islands"}, {"SRB", "Serbia"}, {"SRL", "Sierra Leone"}, {"SSI", "South Sandwich Islands"},
    {"STB", "Saint Barthélemy"}, {"STP", "São Tomé and Príncipe"}, {"SUI", "Switzerland"}, {"SUR", "Suriname"},
    {"SVB", "Svalbard"}, {"SVK", "Slovakia"}, {"SVN", "Slovenia"}, {"SWZ", "Eswatini"}, {"SYR", "Syria"},
    {"TCD", "Chad"}, {"TCI", "Turks and Caicos Islands"}, {"TGO", "Togo"}, {"THA", "Thailand"},
    {"TJK", "Tajikistan"}, {"TKL", "Tokelau"}, {"TKM", "Turkmenistan"}, {"TON", "Tonga"},
    {"TRC", "Tristan da Cunha"}, {"TRD", "Trinidad and Tobago"}, {"TRI", "Trindade and Martim Vaz Islands"},
    {"TUA", "Tuamotu Archipelago"}, {"TUN", "Tunisia"}, {"TUR", "Turkey"}, {"TUV", "Tuvalu"}, {"TWN", "Taiwan"},
    {"TZA", "Tanzania"}, {"UAE", "United Arab Emirates"}, {"UGA", "Uganda"}, {"UKR", "Ukraine"},
    {"URG", "Uruguay"}, {"USA", "United States of America"}, {"UZB", "Uzbekistan"},
    {"VCT", "Saint Vincent and the Grenadines"}, {"VEN", "Venezuela"}, {"VIR", "American Virgin Islands"},
    {"VRG", "British Virgin Islands"}, {"VTN", "Vietnam"}, {"VUT", "Vanuatu"}, {"WAK", "Wake Island"},
    {"WAL", "Wallis and Futuna"}, {"YEM", "Yemen"}, {"ZMB", "Zambia"}, {"ZWE", "Zimbabwe"}, {nullptr, nullptr},
};

// The basic areas, entered into the map as they stand and also combined with each prefix below.
// Compounds such as "SEA" are written out because the constructor puts just one prefix in front of
// a row, and "LAm" because "L" is not a prefix. Before adding a row, check what its prefixed forms
// produce: a new "NA" would also generate "ENA" and replace "Eastern North America" with "East
// North America".
const CStationCodeTables::CPair kTargets[] = {
    {"Af", "Africa"}, {"Am", "America"}, {"As", "Asia"}, {"Car", "Caribbean"}, {"Cau", "Caucasus"},
    {"CIS", "Commonwealth of Independent States"}, {"CNA", "Central North America"},
    {"ENA", "Eastern North America"}, {"Eu", "Europe"}, {"FE", "Far East"}, {"LAm", "Latin America"},
    {"ME", "Middle East"}, {"NAO", "North Atlantic Ocean"}, {"Oc", "Oceania"}, {"SAO", "South Atlantic Ocean"},
    {"SEA", "South East Asia"}, {"SEE", "South East Europe"}, {"Sib", "Siberia"}, {"WNA", "Western North America"},
    {nullptr, nullptr},
};

// Prefixes that make a part of an area: "C" + "Af" is "Central Africa".
const CStationCodeTables::CPair kPrefixes[] = {
    {"C", "Central "}, {"N", "North "}, {"S", "South "}, {"E", "East "}, {"W", "West "}, {nullptr, nullptr},
};

// A few well-known sites: country, site letter, operator, location with coordinates.
const CStationCodeTables::CSite kSites[] = {
    {"AFS", "", "", "Meyerton 26S35-28E08"},
    {"ASC", "", "", "Ascension Island 07S54-14W23"},
    {"AUS", "s", "", "Shepparton 36S20-145E25"},
    {"AUT", "", "", "Moosbrunn 48N00-16E28"},
    {"D", "n", "", "Nauen 52N38-12E54"},
    {"D", "w", "", "Wertachtal 48N05-10E42"},
    {"F", "", "", "Issoudun 46N57-01E59"},
    {"G", "w", "", "Woofferton 52N19-02W43"},
    {"SNG", "", "", "Kranji 01N25-103E44"},
    {"YEM", "s", "", "Sanaa 15N22-44E11"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Copies one code table into a map, walking the rows until the one whose code is null. No length
// is passed, so a table without that last row would be read beyond its end. Existing entries in
// the map are kept unless a row has the same code, which lets the constructor add further entries
// to the same map afterwards.
static void Fill(std::map<std::string, std::string> &m, const CStationCodeTables::CPair *p) {
    // Assignment through the index operator means that a code listed twice keeps the later name,
    // whereas an insert would keep the earlier one. Keys are stored exactly as written, so "VN"
    // for Vietnamese and "Vn" for Vernacular remain two entries. A table holding nothing but the
    // null row adds nothing.
    for (; p->code; p++) m[p->code] = p->name;
}

// Builds all four maps before any look-up can run. Languages and countries are plain copies;
// target areas are a copy plus generated combinations, and sites get a key made of two parts. Each
// construction walks all the tables again and allocates map nodes and strings, so one object kept
// for many look-ups costs far less than a new one for each.
CStationCodeTables::CStationCodeTables() {
    // Several codes may lead to the same name, as "EC" and "E-C" both do for Eastern Cham, so the
    // map cannot be turned round to find a code from a name.
    Fill(mapLanguages, kLanguages);
    Fill(mapCountries, kCountries);
    // The plain areas go in first. The loops below write to the same map, so a generated code
    // equal to one of these would replace its name; with the present rows none coincides.
    Fill(mapTargets, kTargets);
    // Pairs each area with each prefix. For "Am" this adds "CAm", "NAm", "SAm", "EAm" and "WAm",
    // with names from "Central America" to "West America"; the space between the words comes from
    // the prefix text itself. The 19 areas and 5 prefixes give 95 combinations, so the map ends
    // with 114 entries. Some, like "SSEA" for "South South East Asia", are unlikely in a schedule
    // but do no harm to the others. Both loops stop at the null rows of their tables.
    for (const CPair *t = kTargets; t->code; t++)
        for (const CPair *p = kPrefixes; p->code; p++)
            mapTargets[std::string(p->code) + t->code] = std::string(p->name) + t->name;
    // The key is country, separator, site letter. Country codes have one to three letters, so
    // joining the parts directly would be ambiguous: "D" with a site "ES" and "DES" without one
    // would both become "DES". The control character 1F does not occur in the codes and keeps them
    // apart. It stays a literal of its own because a hexadecimal escape takes in all hex digits
    // that follow. SiteText has to build its key in exactly this way.
    for (const CSite *s = kSites; s->country; s++) mapSites[std::string(s->country) + "\x1f" + s->site] = s->text;
}

// Shared by the four look-ups. A missing code gives an empty string rather than an error, so
// callers can test the result with empty() and show the raw code instead. The name is returned as
// a copy, which stays valid independently of the map.
static std::string Find(const std::map<std::string, std::string> &m, const std::string &k) {
    // Uses find because the index operator does not work on a const map, and on a changeable one
    // it would insert an empty entry for each unknown code.
    auto i = m.find(k);
    // The end test has to come before the access to second, as the end iterator refers to no
    // entry.
    return i == m.end() ? std::string() : i->second;
}

// The code must match in case and punctuation: "YI" is Yiddish but "Yi" is the language Yi, and
// "C-K" is not found as "CK". Converting the input to capitals beforehand would therefore lose
// entries or pick the wrong one.
std::string CStationCodeTables::LanguageName(const std::string &strCode) const { return Find(mapLanguages, strCode); }
// Expects the schedule's own country codes, which often differ from the ISO ones: Germany is "D"
// and not "de" or "DEU", Bulgaria is "BUL". The two-letter ISO table is of no use for these.
std::string CStationCodeTables::CountryName(const std::string &strCode) const { return Find(mapCountries, strCode); }
// Finds the basic areas and the forms with one prefix alike, since the constructor has stored
// both. "NAf" gives "North Africa" directly, with no splitting of the code here. Two prefixes in a
// row are not resolved: "SEAs" has no entry, although "SEA" and "EAs" have.
std::string CStationCodeTables::TargetAreaName(const std::string &strCode) const { return Find(mapTargets, strCode); }
// Needs the country and the site letter together, because one country may have several sites: "D"
// with "n" gives Nauen and "D" with "w" gives Wertachtal. There is no falling back to another site
// of the country, so "D" with "x" yields an empty string. The letter's case counts too.
std::string CStationCodeTables::SiteText(const std::string &strCountry, const std::string &strSite) const {
    // Repeats the constructor's key layout; changing the separator or the order of the parts in
    // one place alone would make every site look-up fail without any error. For "AUS" and "s" the
    // key is "AUS", the control character, then "s", which leads to the Shepparton text.
    return Find(mapSites, strCountry + "\x1f" + strSite);
}
