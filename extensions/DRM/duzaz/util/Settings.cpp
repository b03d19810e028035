/*
 * Keeps the settings of a DRM child as text in Sections and converts them to numbers, booleans and
 * window geometry when they are read. LoadAll fills the store from the INI file first and the
 * command line second, so that options can override file entries. ParseCommandLine walks the
 * arguments with the Take helpers, which check an option's argument and end the process on a bad
 * one, and files the results under the Receiver, Transmitter or command section. SaveAll writes
 * the store back through WriteTo, which leaves the command section out.
 */
#include "extensions/DRM/duzaz/util/Settings.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "extensions/DRM/duzaz/util/FileTyper.h"
#include "support/log.h"

// Has no closing null pointer, so readers depend on drm_child_argc: adding or removing an entry
// means changing that count too. The first entry stands for the program name, which
// ParseCommandLine skips except in its messages.
const char *const drm_child_argv[] = {"drm", "--sigsrate", "24000", "-c",  "8",  "-f",
                                      "drm.dat", "-O", "norva", "--reverb", "1"};

std::string CIniFile::GetValue(const std::string &strSection, const std::string &strKey,
                               const std::string &strDefault) const {
    auto s = Sections.find(strSection);
    if (s == Sections.end()) return strDefault;
    auto k = s->second.find(strKey);
    // A key that exists with an empty value yields the empty string, not the default. Looking up
    // with find also keeps a read from creating sections or keys.
    return k == s->second.end() ? strDefault : k->second;
}

void CIniFile::SetValue(const std::string &strSection, const std::string &strKey, const std::string &strValue) {
    // Creates the section and key when absent. Since keys compare without case, setting "Reverb"
    // after "reverb" replaces the value but keeps the first spelling.
    Sections[strSection][strKey] = strValue;
}

void CIniFile::PutValue(const std::string &strSection, const std::string &strKey, const std::string &strValue) {
    if (strKey.empty() && strValue.empty()) return;
    SetValue(strSection, strKey, strValue);
}

// Decides by the first character of a line what it holds. Entries are set over what the store
// already has, and those ahead of the first header go into the section with the empty name.
bool CIniFile::LoadFile(const std::string &strFileName) {
    std::ifstream is(strFileName);
    if (!is.is_open()) return false;
    std::string strSection;
    while (is.good()) {
        const int c = is.peek();
        if (c == std::char_traits<char>::eof()) break;
        if (c == '[') {
            is.get();
            std::getline(is, strSection, ']');
            // Drops the rest of the header line, including the '\r' of a CRLF ending, so the next
            // peek sees the start of a new line.
            is.ignore(80, '\n');
        } else if (c == '\r') {
            is.get();
        } else if (c == '\n') {
            // The newline is itself the delimiter, so just this one character is taken and a blank
            // line does not swallow the entry after it.
            is.ignore(10, '\n');
        } else {
            std::string strKey, strValue;
            // Splits at the first '=' and leaves later ones in the value: "a=b=c" gives key "a"
            // and value "b=c".
            std::getline(is, strKey, '=');
            std::getline(is, strValue, '\n');
            // Has to come before back(), which is undefined on an empty string.
            if (strValue.empty()) continue;
            if (strValue.back() == '\r') strValue.pop_back();
            PutValue(strSection, strKey, strValue);
        }
    }
    return true;
}

void CIniFile::SaveFile(const std::string &strFileName) const {
    // Opening truncates the file, so its old content is gone before WriteTo runs; entries survive
    // a save only if they are in the store.
    std::ofstream os(strFileName, std::ios::out | std::ios::trunc);
    if (os.good()) WriteTo(os);
}

void CIniFile::WriteTo(std::ostream &os) const {
    bool bFirst = true;
    for (const auto &[strName, section] : Sections) {
        // Only what the command line set; never written.
        if (strName == "command") continue;
        // The empty name sorts before all others, so its keys go out at the top without a header,
        // where LoadFile reads them back into the same section. bFirst stays true through them,
        // which means no blank line precedes the first header.
        if (!strName.empty()) {
            if (!bFirst) os << std::endl;
            os << "[" << strName << "]" << std::endl;
            bFirst = false;
        }
        for (const auto &[strKey, strValue] : section) os << strKey << "=" << strValue << std::endl;
    }
}

std::string CSettings::ReadString(const std::string &section, const std::string &key, const std::string &def) const {
    return GetValue(section, key, def);
}

// Formatted extraction: the leading number, 0 without one, the nearest limit beyond the range.
template <class T>
static T ReadNumber(const CIniFile &ini, const std::string &section, const std::string &key, T def) {
    const std::string s = ini.GetValue(section, key, "");
    // An empty value counts as missing and gives the default, whereas text without a number gives
    // 0. Reading stops at the first character that does not fit: "2.7" read as int gives 2, and
    // the padding spaces from WriteFloat do no harm.
    if (s.empty()) return def;
    std::istringstream iss(s);
    T v = 0;
    iss >> v;
    return v;
}

int CSettings::ReadInt(const std::string &section, const std::string &key, int def) const {
    return ReadNumber(*this, section, key, def);
}

float CSettings::ReadFloat(const std::string &section, const std::string &key, float def) const {
    return ReadNumber(*this, section, key, def);
}

bool CSettings::ReadBool(const std::string &section, const std::string &key, bool def) const {
    // The default goes through the same text form as stored values. Just the exact text "1" is
    // true, so "true", "2" and an empty value all read as false.
    return GetValue(section, key, def ? "1" : "0") == "1";
}

// Uses the same four keys as WriteGeometry, so a renamed key must change in both. A coordinate or
// size that was not stored comes back as 0.
WindowGeometry CSettings::ReadGeometry(const std::string &section) const {
    WindowGeometry g;
    g.iXPos = ReadInt(section, "x", 0);
    g.iYPos = ReadInt(section, "y", 0);
    g.iWSize = ReadInt(section, "width", 0);
    g.iHSize = ReadInt(section, "height", 0);
    return g;
}

void CSettings::WriteString(const std::string &section, const std::string &key, const std::string &value) {
    PutValue(section, key, value);
}

void CSettings::WriteInt(const std::string &section, const std::string &key, int value) {
    PutValue(section, key, std::to_string(value));
}

void CSettings::WriteFloat(const std::string &section, const std::string &key, float value) {
    std::ostringstream oss;
    // The width is a minimum, not a limit: 0.5 becomes "0.5000000" plus two spaces, while a number
    // longer than 11 characters is kept whole.
    oss << std::fixed << std::setprecision(7) << std::left << std::setw(11) << value;
    PutValue(section, key, oss.str());
}

void CSettings::WriteBool(const std::string &section, const std::string &key, bool value) {
    SetValue(section, key, value ? "1" : "0");
}

void CSettings::WriteGeometry(const std::string &section, const WindowGeometry &g) {
    WriteInt(section, "x", g.iXPos);
    WriteInt(section, "y", g.iYPos);
    WriteInt(section, "width", g.iWSize);
    WriteInt(section, "height", g.iHSize);
}

void CIniFile::MergeSection(const std::string &from, const std::string &into) {
    const auto it = Sections.find(from);
    if (it == Sections.end()) return;
    // Walks a copy, so SetValue can change the map during the loop even when both names mean the
    // same section.
    const INISection keys = it->second;
    for (const auto &[k, v] : keys) SetValue(into, k, v);
}

void CSettings::LoadAll(int argc, const char *const *argv) {
    // A file that cannot be opened is no error here: the result is ignored and the command line is
    // applied to whatever the store holds.
    LoadFile(DEFAULT_INI_FILE_NAME);
    ParseCommandLine(argc, argv);
}

void CSettings::SetInputFile(const std::string &strName) {
    const FileType t = GetFileType(strName);
    // The two keys are independent: setting one does not clear the other, and a later name of the
    // same kind replaces the earlier one.
    PutValue("command", t == FILE_UNKNOWN || t == FILE_AUDIO ? "fileio" : "rsiin", strName);
}

bool CSettings::MatchOption(const char *const *argv, int i, const char *strShort, const char *strLong) {
    // A null form is skipped, which lets an option have just one spelling. The whole argument must
    // match, so "--reverb=1" is not taken for "--reverb" and ends up as an unknown option.
    return (strShort && strcmp(argv[i], strShort) == 0) || (strLong && strcmp(argv[i], strLong) == 0);
}

// On a match, i is left on the argument, so the caller's loop increment moves to the next option.
// The argument is taken as it stands, even with a leading '-'. Without a match, i and strArg are
// untouched.
bool CSettings::TakeStringOption(int argc, const char *const *argv, int &i, const char *strShort,
                                 const char *strLong, std::string &strArg) {
    if (!MatchOption(argv, i, strShort, strLong)) return false;
    if (++i >= argc) {
        std::cerr << argv[0] << ": " << "'" << (strLong ? strLong : strShort) << "' needs a string argument" << std::endl;
        norva_exit(1);
    }
    strArg = argv[i];
    return true;
}

// Works on i like TakeStringOption, and a missing argument fails the same way as a malformed one.
bool CSettings::TakeNumberOption(int argc, const char *const *argv, int &i, const char *strShort,
                                 const char *strLong, float rMin, float rMax, float &rArg) {
    if (!MatchOption(argv, i, strShort, strLong)) return false;
    bool bOk = false;
    if (++i < argc) {
        const char *s = argv[i];
        char *end = nullptr;
        const float r = float(strtod(s, &end));
        // An empty argument is no number.
        bOk = *s != '\0' && end == s + strlen(s) && !(r < rMin) && !(r > rMax);
        rArg = r;
    }
    if (!bOk) {
        std::cerr << argv[0] << ": " << "'" << (strLong ? strLong : strShort) << "' needs a numeric argument between "
                  << rMin << " and " << rMax << std::endl;
        norva_exit(1);
    }
    return true;
}

void CSettings::ParseCommandLine(int argc, const char *const *argv) {
    std::string strMode = "Receiver";
    bool bTransmit = false;
    // The mode has to be known before the main loop, because strMode picks the section for sample
    // rates and sound devices. This way "-R 48000 -t" and "-t -R 48000" both store under
    // Transmitter.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "--transmitter") == 0) bTransmit = true;
    PutValue("command", "mode", bTransmit ? "transmit" : "receive");
    if (bTransmit) strMode = "Transmitter";

    std::string strOutProfile = "A";
    std::string s;
    float r = 0;
    // The lambdas hold i by reference and move it onto an option's argument, while a keeps
    // pointing at the option itself. Each handled option must end in continue; otherwise the tests
    // further down would run on its argument.
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Integers are the value truncated toward zero.
        auto num = [&](const char *sh, const char *lo, float mn, float mx) {
            return TakeNumberOption(argc, argv, i, sh, lo, mn, mx, r);
        };
        auto str = [&](const char *sh, const char *lo) { return TakeStringOption(argc, argv, i, sh, lo, s); };
        // Builds a space-separated list for options that may be repeated, while a plain PutValue
        // keeps just the last one.
        auto append = [&](const char *key, const std::string &entry) {
            const std::string old = GetValue("command", key, "");
            PutValue("command", key, old.empty() ? entry : old + " " + entry);
        };

        if (str("-X", nullptr)) continue;
        // Must stay ahead of the test for names without '-', which would otherwise take an empty
        // argument as an input file.
        if (a[0] == '\0' || strcmp(a, "--") == 0) continue;
        if (MatchOption(argv, i, "-t", "--transmitter")) continue;
        if (MatchOption(argv, i, nullptr, "--noconsole")) {
            WriteInt("command", "no_console", 1);
            continue;
        }
        // Sets both rates, so a later --audsrate or --sigsrate can still change one of them.
        // Values within 1e9 either way fit an int.
        if (num("-R", "--samplerate", -1e9f, 1e9f)) {
            WriteInt(strMode, "samplerateaud", int(r));
            WriteInt(strMode, "sampleratesig", int(r));
            continue;
        }
        if (num(nullptr, "--audsrate", -1e9f, 1e9f)) {
            WriteInt(strMode, "samplerateaud", int(r));
            continue;
        }
        if (num(nullptr, "--sigsrate", -1e9f, 1e9f)) {
            WriteInt(strMode, "sampleratesig", int(r));
            continue;
        }
        if (str("-I", "--snddevin")) {
            PutValue(strMode, "snddevin", s);
            continue;
        }
        if (str("-O", "--snddevout")) {
            PutValue(strMode, "snddevout", s);
            continue;
        }
        // Goes to Receiver even in transmit mode, unlike the rates and devices above, which follow
        // strMode.
        if (num("-U", "--sigupratio", 1, 2)) {
            WriteFloat("Receiver", "sigupratio", r);
            continue;
        }
        struct IntRow {
            const char *sh, *lo;
            float mn, mx;
            const char *section, *key;
        };
        static const IntRow intRows[] = {
            {"-p", "--flipspectrum", 0, 1, "Receiver", "flipspectrum"},
            {"-m", "--muteaudio", 0, 1, "Receiver", "muteaudio"},
            {"-b", "--reverb", 0, 1, "Receiver", "reverb"},
            {"-F", "--filter", 0, 1, "Receiver", "filter"},
            {"-D", "--modmetric", 0, 1, "Receiver", "modmetric"},
        };
        bool bDone = false;
        // After a hit, i already points at the argument, so bDone keeps the remaining rows from
        // comparing their names with it. The flag is still false when the later tables use it,
        // because a hit here ends in continue.
        for (const IntRow &row : intRows)
            if (!bDone && num(row.sh, row.lo, row.mn, row.mx)) WriteInt(row.section, row.key, int(r)), bDone = true;
        if (bDone) continue;
        if (str("-f", "--fileio")) {
            SetInputFile(s);
            continue;
        }
        if (str("-w", "--writewav")) {
            PutValue("command", "writewav", s);
            continue;
        }
        if (num("-i", "--mlciter", 0, 4)) {
            WriteInt("Receiver", "mlciter", int(r));
            continue;
        }
        if (num("-s", "--sampleoff", -200, 200)) {
            WriteFloat("Receiver", "sampleoff", r);
            continue;
        }
        // Kept under command, as is the window centre, so both apply to this run and are not
        // saved, while the sample rate offset above is saved with Receiver.
        if (num("-S", "--fracwinsize", -1, 1e6f)) {
            WriteFloat("command", "fracwinsize", r);
            continue;
        }
        if (num("-E", "--fracwincent", -1, 1e6f)) {
            WriteFloat("command", "fracwincent", r);
            continue;
        }
        static const IntRow intRows2[] = {
            {"-c", "--inchansel", 0, 9, "Receiver", "inchansel"},
            {"-u", "--outchansel", 0, 4, "Receiver", "outchansel"},
            {"-r", "--frequency", 0, 30000, "Receiver", "frequency"},
            {nullptr, "--enablepsd", 0, 1, "Receiver", "measurepsdalways"},
        };
        for (const IntRow &row : intRows2)
            if (!bDone && num(row.sh, row.lo, row.mn, row.mx)) WriteInt(row.section, row.key, int(r)), bDone = true;
        if (bDone) continue;
        // Still takes its argument, as does --mdiin, so that the address is not mistaken for an
        // input file. Nothing is stored.
        if (str(nullptr, "--mdiout")) {
            std::cerr << "content server mode not implemented yet, perhaps you wanted rsiout" << std::endl;
            continue;
        }
        if (str(nullptr, "--mdiin")) {
            std::cerr << "modulator mode not implemented yet, perhaps you wanted rsiin" << std::endl;
            continue;
        }
        if (str(nullptr, "--rsioutprofile")) {
            strOutProfile = s;
            continue;
        }
        if (str(nullptr, "--rsiout")) {
            // The profile in force at this point is put in front of the address, so
            // --rsioutprofile affects just the outputs after it. For example, "--rsiout 5000
            // --rsioutprofile D --rsiout 5001" stores "A:5000 D:5001".
            append("rsiout", strOutProfile + ":" + s);
            continue;
        }
        struct StrRow {
            const char *lo, *key;
        };
        static const StrRow strRows[] = {{"--rsiin", "rsiin"}, {"--rciout", "rciout"}};
        // Stores the text under rsiin without looking at a file type. SetInputFile can write the
        // same key, and the later of the two wins.
        for (const StrRow &row : strRows)
            if (!bDone && str(nullptr, row.lo)) PutValue("command", row.key, s), bDone = true;
        if (bDone) continue;
        if (str(nullptr, "--rciin")) {
            append("rciin", s);
            continue;
        }
        if (num("-permissive", "--permissive", 0, 1)) {
            WriteInt("command", "permissive", int(r));
            continue;
        }
        static const StrRow strRows2[] = {{"--rsirecordprofile", "rsirecordprofile"},
                                          {"--rsirecordtype", "rsirecordtype"}};
        for (const StrRow &row : strRows2)
            if (!bDone && str(nullptr, row.lo)) PutValue("command", row.key, s), bDone = true;
        if (bDone) continue;
        if (num(nullptr, "--recordiq", 0, 1)) {
            WriteInt("command", "recordiq", int(r));
            continue;
        }
        if (str(nullptr, "--test")) {
            PutValue("command", "test", s);
            continue;
        }
        if (MatchOption(argv, i, "--help", "-h") || MatchOption(argv, i, "-?", nullptr)) {
            WriteBool("command", "mode", true);
            continue;
        }
        // By now option arguments have been consumed, so a word without a leading '-' is an input
        // file, handled just as with -f.
        if (a[0] != '-') {
            SetInputFile(a);
            continue;
        }
        std::cerr << argv[0] << ": " << "Unknown option '" << a << "' -- use '--help' for help" << std::endl;
        norva_exit(1);
    }
}

// The table is separate from the tests in ParseCommandLine, so a new option has to be added in
// both places. $EXECNAME is put out literally, leaving any replacement to the caller.
std::string CSettings::UsageText() {
    struct Line {
        const char *opt, *desc;
    };
    // A null option continues the description above.
    static const Line lines[] = {
        {"-t, --transmitter", "DRM transmitter mode"},
        {"-x, --noconsole", "temp disable console mode (if configured)"},
        {"-p <b>, --flipspectrum <b>", "flip input spectrum (0: off; 1: on)"},
        {"-i <n>, --mlciter <n>", "number of MLC iterations (allowed range: 0...4 default: 1)"},
        {"-s <r>, --sampleoff <r>", "sample rate offset initial value [Hz] (allowed range: -200.0...200.0)"},
        {"-m <b>, --muteaudio <b>", "mute audio output (0: off; 1: on)"},
        {"-b <b>, --reverb <b>", "audio reverberation on drop-out (0: off; 1: on)"},
        {"-f <s>, --fileio <s>", "disable sound card, use file <s> instead"},
        {"-w <s>, --writewav <s>", "write output to wave file"},
        {"-S <r>, --fracwinsize <r>", "freq. acqu. search window size [Hz] (-1.0: sample rate / 2 (default))"},
        {"-E <r>, --fracwincent <r>", "freq. acqu. search window center [Hz] (-1.0: sample rate / 4 (default))"},
        {"-F <b>, --filter <b>", "apply bandpass filter (0: off; 1: on)"},
        {"-D <b>, --modmetric <b>", "enable modified metrics (0: off; 1: on)"},
        {"-c <n>, --inchansel <n>", "input channel selection"},
        {nullptr, "0: left channel;                     1: right channel;"},
        {nullptr, "2: mix both channels (default);      3: subtract right from left;"},
        {nullptr, "4: I / Q input positive;             5: I / Q input negative;"},
        {nullptr, "6: I / Q input positive (0 Hz IF);   7: I / Q input negative (0 Hz IF)"},
        {nullptr, "8: I / Q input positive split;       9: I / Q input negative split"},
        {"-u <n>, --outchansel <n>", "output channel selection"},
        {nullptr, "0: L -> L, R -> R (default);   1: L -> L, R muted;   2: L muted, R -> R"},
        {nullptr, "3: mix -> L, R muted;          4: L muted, mix -> R"},
        {"--enablepsd <b>", "if 0 then only measure PSD when RSCI in use otherwise always measure it"},
        {"--mdiout <s>", "MDI out address format [IP#:]IP#:port (for Content Server)"},
        {"--mdiin  <s>", "MDI in address (for modulator) [[IP#:]IP:]port"},
        {"--rsioutprofile <s>", "MDI/RSCI output profile: A|B|C|D|Q|M"},
        {"--rsiout <s>", "MDI/RSCI output address format [IP#:]IP#:port (prefix address with 'p' to enable the simple PFT)"},
        {"--rsiin <s>", "MDI/RSCI input address format [[IP#:]IP#:]port"},
        {"--rciout <s>", "RSCI Control output format IP#:port"},
        {"--rciin <s>", "RSCI Control input address number format [IP#:]port"},
        {"--rsirecordprofile <s>", "RSCI recording profile: A|B|C|D|Q|M"},
        {"--rsirecordtype <s>", "RSCI recording file type: raw|ff|pcap"},
        {"--recordiq <b>", "enable/disable recording an I/Q file"},
        {"--permissive <b>", "enable decoding of bad RSCI frames (0: off; 1: on)"},
        {"-R <n>, --samplerate <n>", "set audio and signal sound card sample rate [Hz]"},
        {"--audsrate <n>", "set audio sound card sample rate [Hz] (allowed range: 8000...192000)"},
        {"--sigsrate <n>", "set signal sound card sample rate [Hz] (allowed values: 24000, 48000, 96000, 192000)"},
        {"-I <s>, --snddevin <s>", "set sound in device"},
        {"-O <s>, --snddevout <s>", "set sound out device"},
        {"-U <n>, --sigupratio <n>", "set signal upscale ratio (allowed values: 1, 2)"},
        {"--test <n>", "if 1 then some test setup will be done"},
        {"-h, -?, --help", "this help text"},
    };
    std::ostringstream o;
    o << "Usage: $EXECNAME [option [argument]] | [input file]\n\nRecognized options:\n";
    for (const Line &l : lines) {
        // The width applies to the option column alone and pads without cutting, so descriptions
        // line up after 2 + 29 = 31 characters as long as an option text has at most 29. A null
        // option must become "", since streaming a null char pointer is undefined.
        o << "  " << std::left << std::setw(29) << (l.opt ? l.opt : "") << l.desc << "\n";
    }
    o << "\nExample: $EXECNAME -p --sampleoff -0.23 -i 2";
    return o.str();
}
