#pragma once
// Settings of a DRM child: text values by section and key (case-insensitive), loaded from
// an INI-style file and then from the command line.
#include <strings.h>

#include <map>
#include <ostream>
#include <string>

struct StrCaseLess {
    bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

using INISection = std::map<std::string, std::string, StrCaseLess>;

class CIniFile {
  public:
    virtual ~CIniFile() = default;

    std::string GetValue(const std::string &strSection, const std::string &strKey,
                         const std::string &strDefault = "") const;
    void SetValue(const std::string &strSection, const std::string &strKey, const std::string &strValue);
    // Stores nothing when both key and value are empty.
    void PutValue(const std::string &strSection, const std::string &strKey, const std::string &strValue);
    // False when the file cannot be opened (the store is then unchanged).
    bool LoadFile(const std::string &strFileName);
    void SaveFile(const std::string &strFileName) const;
    void WriteTo(std::ostream &os) const;
    // Every key of section `from` set in section `into` (over what it held there).
    void MergeSection(const std::string &from, const std::string &into);

  protected:
    std::map<std::string, INISection, StrCaseLess> Sections;
};

struct WindowGeometry {
    int iXPos = 0, iYPos = 0, iHSize = 0, iWSize = 0;
};

class CSettings : public CIniFile {
  public:
    static constexpr const char *DEFAULT_INI_FILE_NAME = "Duzaz.ini";

    std::string ReadString(const std::string &section, const std::string &key, const std::string &def = "") const;
    int ReadInt(const std::string &section, const std::string &key, int def) const;
    float ReadFloat(const std::string &section, const std::string &key, float def) const;
    bool ReadBool(const std::string &section, const std::string &key, bool def) const;
    WindowGeometry ReadGeometry(const std::string &section) const;
    void WriteString(const std::string &section, const std::string &key, const std::string &value);
    void WriteInt(const std::string &section, const std::string &key, int value);
    // Fixed point, 7 decimals, left-aligned in 11 characters.
    void WriteFloat(const std::string &section, const std::string &key, float value);
    void WriteBool(const std::string &section, const std::string &key, bool value);
    void WriteGeometry(const std::string &section, const WindowGeometry &g);

    void LoadAll(int argc, const char *const *argv);
    void SaveAll() const { SaveFile(DEFAULT_INI_FILE_NAME); }

    // Ends the process with status 1 on a bad option, after its message on stderr.
    void ParseCommandLine(int argc, const char *const *argv);
    static std::string UsageText();
    void SetInputFile(const std::string &strName);

  protected:
    static bool MatchOption(const char *const *argv, int i, const char *strShort, const char *strLong);
    static bool TakeStringOption(int argc, const char *const *argv, int &i, const char *strShort,
                                 const char *strLong, std::string &strArg);
    static bool TakeNumberOption(int argc, const char *const *argv, int &i, const char *strShort,
                                 const char *strLong, float rMin, float rMax, float &rArg);
};

// The argument vector every DRM child runs with.
extern const char *const drm_child_argv[];
constexpr int drm_child_argc = 11;
