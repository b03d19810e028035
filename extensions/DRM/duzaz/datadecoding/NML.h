#pragma once
// Journaline news objects (NML) into title and items for display: inflation of compressed
// bodies, escape codes as plain text or HTML, and error pages for malformed objects.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NMLEscapeCodeHandler {
  public:
    virtual std::string Convert(const uint8_t *p, size_t n) const = 0;
    virtual ~NMLEscapeCodeHandler() = default;
};
class RemoveNMLEscapeSequences : public NMLEscapeCodeHandler {
  public:
    std::string Convert(const uint8_t *p, size_t n) const override;
};
// Broadcast text becomes HTML: markup characters in it are escaped, never passed through.
class NMLEscapeSequences2HTML : public NMLEscapeCodeHandler {
  public:
    std::string Convert(const uint8_t *p, size_t n) const override;
};

class StringSplitter {
  public:
    virtual std::vector<std::string> Split(const std::string &s) const = 0;
    virtual ~StringSplitter() = default;
    virtual bool SetSeparator(char c) = 0;
};
class Splitter : public StringSplitter {
  public:
    std::vector<std::string> Split(const std::string &s) const override;
    bool SetSeparator(char c) override;

  private:
    char cSep = '\n';
};

struct NMLItem {
    std::string text;
    uint16_t link_id = 0;
    bool link_available = false;
    bool operator==(const NMLItem &o) const { return text == o.text && link_id == o.link_id; }
};

class NML {
  public:
    enum { MENU = 1, PLAIN = 2, TITLE = 3, LIST = 4 };
    static constexpr size_t MAX_ITEMS = 256;
    static constexpr size_t MAX_OBJECT = 4092;

    bool valid = false;
    uint16_t object_id = 0x0815;
    int object_type = TITLE;
    bool static_flag = false;
    int revision_index = 0;
    std::vector<uint8_t> extended_header;
    std::string title = "uninit. NML";
    std::vector<NMLItem> items;

    void SetErrorDump(uint16_t id, const std::vector<uint8_t> &raw, const std::string &text);
    std::string Dump() const;
    bool operator==(const NML &o) const;
};

// One object as the news service decoder keeps it.
struct RawNewsObject {
    uint16_t nml_len = 0;
    uint16_t extended_header_len = 0;
    std::vector<uint8_t> nml;
};

std::unique_ptr<NML> CreateNML(const RawNewsObject &raw, const NMLEscapeCodeHandler &handler);
std::unique_ptr<NML> CreateError(uint16_t id, const std::string &text);
std::unique_ptr<NML> CreateErrorDump(uint16_t id, const RawNewsObject &raw, const std::string &text);
// The text from pos to the next NML code, data sections left out; false for a section that
// runs past the end.
bool ignoreDataSections(const uint8_t *&pos, size_t &remaining, std::string &out);
std::string HexDump(const uint8_t *p, size_t n, int width);
