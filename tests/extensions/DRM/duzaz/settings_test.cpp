// Settings store, command line, file typer and log printers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "extensions/DRM/duzaz/util/FileTyper.h"
#include "extensions/DRM/duzaz/util/LogPrinter.h"
#include "extensions/DRM/duzaz/util/Settings.h"
#include "tests/test_util.h"

namespace {

// Checks how settings get into the store and out again, and two helpers next to it. Text reaches a
// CSettings from an ini file, from typed writers or from a command line, and is read back by
// section and key; the typed readers convert only at that moment. Most of the tests are tables of
// input and expected text, with files written to temp directories by write_file. Code that works
// in the current directory, such as LoadAll and the file log printer, is run between two chdir
// calls.
std::string write_file(const std::string &name, const std::string &content) {
    const std::string path = testutil::make_temp_dir("drm_settings") + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Goes through a real file because LoadFile takes a path. EXPECT is used since ASSERT can't be
// used in a function that returns a value.
CSettings load(const std::string &content) {
    CSettings s;
    EXPECT_TRUE(s.LoadFile(write_file("Duzaz.ini", content)));
    return s;
}

TEST(ExtensionsDrmSettings, ParsingQuirks) {
    const struct {
        // A want of <default> means that the key must not be in the store at all. The key column
        // is taken literally, including the trailing blank and the embedded line feed of two of
        // the rows.
        const char *name, *file, *section, *key, *want;
    } cases[] = {
        {"case-insensitive", "[receiver]\nSAMPLERATEAUD=24000\n", "Receiver", "samplerateaud", "24000"},
        {"empty value stores nothing", "[Receiver]\nmode=\n", "Receiver", "mode", "<default>"},
        {"CR LF", "[Receiver]\r\nmode=AM\r\n", "Receiver", "mode", "AM"},
        {"CR alone skipped", "[Receiver]\n\r\nmode=AM\n", "Receiver", "mode", "AM"},
        {"blanks belong to the key", "[Receiver]\nsamplerateaud = 48000\n", "Receiver", "samplerateaud ", " 48000"},
        {"line without = swallows the next", "[Receiver]\nnonsense\ninchansel=3\n", "Receiver", "nonsense\ninchansel",
         "3"},
        {"nothing under the swallowed key", "[Receiver]\nnonsense\ninchansel=3\n", "Receiver", "inchansel",
         "<default>"},
        {"last line without LF", "[GPS]\nhost=localhost", "GPS", "host", "localhost"},
        {"later line wins", "[a]\nk=1\n[A]\nK=2\n", "a", "k", "2"},
        {"key before any section", "k=v\n[x]\n", "", "k", "v"},
        {"value keeps its =", "[a]\nk=x=y\n", "a", "k", "x=y"},
    };
    for (const auto &c : cases) EXPECT_EQ(load(c.file).ReadString(c.section, c.key, "<default>"), c.want) << c.name;
    CSettings none;
    // An entry set beforehand shows that a failed load does not clear the store.
    none.SetValue("x", "y", "kept");
    EXPECT_FALSE(none.LoadFile(testutil::run_tmp_dir() + "/no-such.ini"));
    EXPECT_EQ(none.ReadString("x", "y"), "kept");
}

// A child's own section stands over the shared one; the other children's are left alone.
TEST(ExtensionsDrmSettings, OneSectionOverAnother) {
    CSettings s = load("[command]\nrsiout=A:9998\nmode=receive\n[command.1]\nRSIOUT=B:9997\nrsiin=9998\n[command.2]\nrsiin=7\n");
    // Copies the entries of the first section over those of the second. RSIOUT replaces rsiout
    // although the case differs, rsiin is added, mode stays because command.1 has none, and the 7
    // of command.2 is not picked up.
    s.MergeSection("command.1", "command");
    EXPECT_EQ(s.ReadString("command", "rsiout", ""), "B:9997");
    EXPECT_EQ(s.ReadString("command", "rsiin", ""), "9998");
    EXPECT_EQ(s.ReadString("command", "mode", ""), "receive");
    s.MergeSection("command.3", "command");  // no such section: nothing changes
    EXPECT_EQ(s.ReadString("command", "rsiin", ""), "9998");
}

TEST(ExtensionsDrmSettings, TypedReadersAndWriters) {
    CSettings s;
    const struct {
        const char *value;
        int i;
        // The leading number counts and the rest is ignored, so 1e3 is 1 as an integer but 1000 as
        // a float. Text without a number gives 0, not the default, which is only for a missing
        // key. Integers out of range stop at the limits of int.
        float f;
    } nums[] = {{"12abc", 12, 12}, {"3.9", 3, 3.9f},   {"-7", -7, -7},        {"  42", 42, 42},
                {"abc", 0, 0},     {"1e3", 1, 1000}, {"99999999999", 2147483647, 1e11f}, {"-99999999999", -2147483647 - 1, -1e11f}};
    for (const auto &n : nums) {
        s.SetValue("R", "k", n.value);
        EXPECT_EQ(s.ReadInt("R", "k", 5), n.i) << n.value;
        EXPECT_FLOAT_EQ(s.ReadFloat("R", "k", 5), n.f) << n.value;
    }
    EXPECT_EQ(s.ReadInt("R", "missing", 5), 5);
    const struct {
        const char *value;
        bool want;
    } bools[] = {{"1", true}, {"true", false}, {"yes", false}, {"2", false}, {" 1", false}};
    for (const auto &b : bools) {
        s.SetValue("R", "b", b.value);
        // The default passed is true, so a false can only come from the stored value; nothing but
        // exactly 1 counts as true.
        EXPECT_EQ(s.ReadBool("R", "b", true), b.want) << b.value;
    }
    EXPECT_TRUE(s.ReadBool("R", "nob", true));
    const struct {
        float v;
        // Seven decimals, left-aligned and padded to 11 characters: 1.5000000 has 9 and gets two
        // blanks. Longer text is not cut, as 12000.0000000 with 13 shows. The blanks are part of
        // the stored value.
        const char *text;
    } floats[] = {{1.5f, "1.5000000  "}, {-0.25f, "-0.2500000 "}, {12000.0f, "12000.0000000"}, {2.0f, "2.0000000  "}};
    for (const auto &f : floats) {
        s.WriteFloat("R", "f", f.v);
        EXPECT_EQ(s.ReadString("R", "f"), f.text);
    }
    s.WriteFloat("R", "f", 5000.0f);
    // Reading stops at the decimal point, so a value written as a float can still be read as an
    // integer.
    EXPECT_EQ(s.ReadInt("R", "f", 0), 5000);
    s.WriteInt("R", "i", -1);
    EXPECT_EQ(s.ReadString("R", "i"), "-1");
    s.PutValue("R", "", "");
    EXPECT_EQ(s.ReadString("R", "", "<none>"), "<none>");
    // PutValue with an empty value left nothing behind, while SetValue stores even an empty one; a
    // reader then gets the empty text instead of its default.
    s.SetValue("R", "", "");
    EXPECT_EQ(s.ReadString("R", "", "<none>"), "");
    WindowGeometry g{1, 2, 3, 4};
    s.WriteGeometry("W", g);
    const WindowGeometry r = s.ReadGeometry("W");
    EXPECT_EQ(r.iXPos, 1); EXPECT_EQ(r.iYPos, 2); EXPECT_EQ(r.iHSize, 3); EXPECT_EQ(r.iWSize, 4);
}

TEST(ExtensionsDrmSettings, WritingFormat) {
    CSettings s;
    s.WriteString("command", "mode", "receive");
    s.WriteString("Receiver", "b", "2");
    // Written before a on purpose: the output is in key order, not in the order of the calls.
    s.WriteString("Receiver", "a", "1");
    s.WriteString("AM Demodulation", "agc", "");
    s.SetValue("AM Demodulation", "agc", "");
    s.WriteString("Command", "x", "y");  // another section: only "command" is left out
    std::ostringstream o;
    s.WriteTo(o);
    // "command" and "Command" are one section (case-insensitive), written under its first name.
    EXPECT_EQ(o.str(), "[AM Demodulation]\nagc=\n\n[Receiver]\na=1\nb=2\n");
    CSettings t;
    // Here Command is the first name the section gets, and under that spelling it is written out.
    // Entries of the unnamed section come before it without a header or a blank line, so that
    // loading puts them back outside any section.
    t.WriteString("Command", "x", "y");
    t.WriteString("", "top", "1");
    std::ostringstream o2;
    t.WriteTo(o2);
    EXPECT_EQ(o2.str(), "top=1\n[Command]\nx=y\n");
    const std::string path = write_file("out.ini", "");
    s.SaveFile(path);
    std::ifstream f(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), o.str());
    s.SaveFile(testutil::run_tmp_dir() + "/no/such/dir/x.ini");  // silently not written
}

// Puts a program name in front, as argv[0] is not an option. The vector is taken by value, so the
// table row it came from stays unchanged.
void parse(CSettings &s, std::vector<const char *> args) {
    args.insert(args.begin(), "drm");
    s.ParseCommandLine(int(args.size()), args.data());
}

TEST(ExtensionsDrmCommandLine, OptionsLandInTheStore) {
    // A bare file name is sorted by its first bytes: AF goes to rsiin, RIFF to fileio.
    const std::string af = write_file("file.iq", "AFxx");
    const std::string riff = write_file("rec.wav", "RIFFxxxx");
    const struct {
        // Rows worth knowing: -t decides the section even when it comes after -R; --samplerate
        // cuts 48000.9 to 48000 and sets both the audio and the signal rate; a repeated --rsiout
        // is appended with the profile valid at that point, A until --rsioutprofile changes it.
        // --help does not stop the parsing, so a later -r still counts.
        std::vector<const char *> args;
        const char *section, *key, *want;
    } cases[] = {
        {{}, "command", "mode", "receive"},
        {{"--samplerate", "48000.9"}, "Receiver", "samplerateaud", "48000"},
        {{"--samplerate", "48000.9"}, "Receiver", "sampleratesig", "48000"},
        {{"-R", "96000", "-t"}, "Transmitter", "sampleratesig", "96000"},
        {{"-t", "-I", "hw"}, "Transmitter", "snddevin", "hw"},
        {{"-t"}, "command", "mode", "transmit"},
        {{"--rsiout", "first", "--rsioutprofile", "B", "--rsiout", "second"}, "command", "rsiout", "A:first B:second"},
        {{"--rciin", "1", "--rciin", "2"}, "command", "rciin", "1 2"},
        {{"--sigupratio", "1.5"}, "Receiver", "sigupratio", "1.5000000  "},
        {{"-s", "-0.23"}, "Receiver", "sampleoff", "-0.2300000 "},
        {{"-E", "3000.5"}, "command", "fracwincent", "3000.5000000"},
        {{"-c", "8"}, "Receiver", "inchansel", "8"},
        {{"--enablepsd", "1"}, "Receiver", "measurepsdalways", "1"},
        {{"-permissive", "1"}, "command", "permissive", "1"},
        {{"--noconsole"}, "command", "no_console", "1"},
        {{"-X", "whatever", "-p", "1"}, "Receiver", "flipspectrum", "1"},
        {{"", "--", "-m", "1"}, "Receiver", "muteaudio", "1"},
        {{"--help", "-r", "7000"}, "Receiver", "frequency", "7000"},
        {{"--help"}, "command", "mode", "1"},
        {{af.c_str()}, "command", "rsiin", af.c_str()},
        {{riff.c_str()}, "command", "fileio", riff.c_str()},
        {{"-f", "capture.dat"}, "command", "fileio", "capture.dat"},
        {{"--mdiin", "x"}, "command", "mode", "receive"},
    };
    for (const auto &c : cases) {
        CSettings s;
        // Some options may print; the text is caught and dropped, as only the store matters here.
        testing::internal::CaptureStderr();
        parse(s, c.args);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.ReadString(c.section, c.key, "<none>"), c.want) << c.key << " from " << (c.args.empty() ? "" : c.args[0]);
    }
    CSettings child;
    child.ParseCommandLine(drm_child_argc, drm_child_argv);
    const struct {
        const char *section, *key, *want;
    } child_rows[] = {{"command", "mode", "receive"}, {"Receiver", "sampleratesig", "24000"},
                      {"Receiver", "inchansel", "8"}, {"command", "fileio", "drm.dat"},
                      {"Receiver", "snddevout", "norva"}, {"Receiver", "reverb", "1"}};
    for (const auto &r : child_rows) EXPECT_EQ(child.ReadString(r.section, r.key, "<none>"), r.want) << r.key;
    std::ostringstream o;
    child.WriteTo(o);
    // The command section is missing although mode and fileio were set just before: it holds for
    // one run and does not get into a saved file.
    EXPECT_EQ(o.str(), "[Receiver]\ninchansel=8\nreverb=1\nsampleratesig=24000\nsnddevout=norva\n");
}

TEST(ExtensionsDrmCommandLine, TheCommandLineOverridesTheFile) {
    const std::string dir = testutil::make_temp_dir("drm_loadall");
    std::ofstream(dir + "/Duzaz.ini") << "[Receiver]\ninchansel=2\nsampleratesig=48000\nmlciter=3\n";
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // LoadAll looks for Duzaz.ini in the current directory. The old directory is restored before
    // the checks, so later tests start from where they expect to be.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    CSettings s;
    s.LoadAll(drm_child_argc, drm_child_argv);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(s.ReadInt("Receiver", "inchansel", 0), 8);
    EXPECT_EQ(s.ReadInt("Receiver", "sampleratesig", 0), 24000);
    EXPECT_EQ(s.ReadInt("Receiver", "mlciter", 0), 3);
    // Without a file the command line alone.
    CSettings t;
    t.LoadAll(drm_child_argc, drm_child_argv);
    EXPECT_EQ(t.ReadInt("Receiver", "inchansel", 0), 8);
}

TEST(ExtensionsDrmCommandLine, BadOptionsEndTheProcessWithTheirMessage) {
    const struct {
        std::vector<const char *> args;
        // A regular expression, hence the escaped plus signs. A short option is reported under its
        // long name, an unknown one as it was typed.
        const char *message;
    } cases[] = {
        {{"--samplerate", "48k"}, "drm: '--samplerate' needs a numeric argument between -1e\\+09 and 1e\\+09\n"},
        {{"--sigupratio", "3"}, "drm: '--sigupratio' needs a numeric argument between 1 and 2\n"},
        {{"--frequency", "30001"}, "drm: '--frequency' needs a numeric argument between 0 and 30000\n"},
        {{"-s"}, "drm: '--sampleoff' needs a numeric argument between -200 and 200\n"},
        {{"-i", ""}, "drm: '--mlciter' needs a numeric argument between 0 and 4\n"},
        {{"--fileio"}, "drm: '--fileio' needs a string argument\n"},
        {{"-x"}, "drm: Unknown option '-x' -- use '--help' for help\n"},
        {{"--nope", "-c", "1"}, "drm: Unknown option '--nope' -- use '--help' for help\n"},
    };
    for (const auto &c : cases) {
        // The parser ends the process, so each row runs in a child process whose exit code and
        // stderr are checked. Unlike ReadInt, the parser does not accept trailing text: 48k is an
        // error.
        EXPECT_EXIT(
            {
                CSettings s;
                parse(s, c.args);
            },
            testing::ExitedWithCode(1), std::string("^") + c.message + "$")
            << c.args[0];
    }
}

TEST(ExtensionsDrmCommandLine, UsageText) {
    const std::string u = CSettings::UsageText();
    std::vector<std::string> lines;
    std::istringstream is(u);
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    // Three lines of heading, 42 of options (3 to 44), a blank one and the example. The text has
    // no final line feed; the caller has to add it.
    ASSERT_EQ(lines.size(), 47u);
    EXPECT_EQ(lines[0], "Usage: $EXECNAME [option [argument]] | [input file]");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Recognized options:");
    EXPECT_EQ(lines[45], "");
    EXPECT_EQ(lines[46], "Example: $EXECNAME -p --sampleoff -0.23 -i 2");
    EXPECT_NE(u.back(), '\n');
    for (size_t i = 3; i < 45; i++) {
        ASSERT_GT(lines[i].size(), 31u) << i;
        EXPECT_EQ(lines[i].substr(0, 2), "  ") << i;
        // The descriptions start in column 31 with a blank before them, also on continuation
        // lines, which are indented by 31 blanks. An option text that grows into column 30 breaks
        // this.
        EXPECT_NE(lines[i][31], ' ') << lines[i];
        EXPECT_EQ(lines[i][30], ' ') << lines[i];
    }
    EXPECT_EQ(lines[3], "  -t, --transmitter            DRM transmitter mode");
    EXPECT_EQ(lines[20], std::string(31, ' ') + "6: I / Q input positive (0 Hz IF);   7: I / Q input negative (0 Hz IF)");
    EXPECT_NE(u.find("  --mdiin  <s>                 MDI in address"), std::string::npos);
    EXPECT_EQ(lines[44], "  -h, -?, --help               this help text");
}

TEST(ExtensionsDrmFileTyper, Table) {
    const std::string dir = testutil::make_temp_dir("drm_typer");
    // Creates the file and returns its path, so a table row can make its own input while the table
    // is being built.
    auto put = [&](const std::string &n, const std::string &c) {
        std::ofstream(dir + "/" + n, std::ios::binary) << c;
        return dir + "/" + n;
    };
    const std::string fifo = dir + "/pipe";
    // Nobody writes to this pipe, so an ordinary open for reading would wait forever; it has to be
    // recognised by its file status.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A lower-case .dat or .data is audio by name alone, as those files don't exist. The
    // upper-case .DAT needs a file whose contents can be read. For rec.raw#1 the part from # on is
    // not in the name on disk; the row before it creates rec.raw.
    const struct {
        std::string name;
        FileType want;
    } cases[] = {
        {"capture.dat", FILE_AUDIO},
        {"x.data", FILE_AUDIO},
        {dir + "/missing.DAT", FILE_UNKNOWN},
        {put("upper.DAT", "RIFF...."), FILE_AUDIO},
        {put("af.bin", "AFzzzzzz"), FILE_AF},
        {put("short", "AF"), FILE_AF},
        {put("pf.bin", "PF\x01\x02"), FILE_PF},
        {put("fio.bin", "fio_...."), FILE_FRAMING},
        {put("rec.raw", "fio_"), FILE_FRAMING},
        {dir + "/rec.raw#1", FILE_FRAMING},
        {put("other", "xyzw"), FILE_UNKNOWN},
        {put("empty", ""), FILE_UNKNOWN},
        {put("one", "A"), FILE_UNKNOWN},
        {fifo, FILE_PIPE},
        {dir + "/missing", FILE_UNKNOWN},
    };
    for (const auto &c : cases) EXPECT_EQ(GetFileType(c.name), c.want) << c.name;
}

TEST(ExtensionsDrmLogPrinter, ChainReachesEveryPrinterOnceCutAt255) {
    const std::string dir = testutil::make_temp_dir("drm_log");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The file printer writes DebugLog.txt to the current directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ReportStatus("before %d", 1);  // only the null printer: goes nowhere
    testing::internal::CaptureStderr();
    InstallPrintfLogPrinter();
    InstallFileLogPrinter();
    InstallFileLogPrinter();  // at most once
    ReportError("bad %s", "thing");
    // The limit applies to the formatted message alone: the prefix and the line feed come on top
    // of the 255 characters.
    ReportWarning("%s", std::string(300, 'w').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(err, "ERROR: bad thing\nWARNING: " + std::string(255, 'w') + "\n");
    std::ifstream f(dir + "/DebugLog.txt");
    // Nothing here closes the log, so each line must have reached the file when the report call
    // returns. A single start line and single messages show that the second install added nothing.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}),
              "Start of logfile\nERROR: bad thing\nWARNING: " + std::string(255, 'w') + "\n");
}

}  // namespace
