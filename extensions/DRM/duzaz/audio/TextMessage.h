#pragma once
// DRM text messages: up to 8 segments of up to 16 bytes, each after a marker of four 0xFF
// bytes and closed by a CRC-16, carried four bytes per audio super frame.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/util/CRC.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CTextMessageDecoder {
  public:
    void Init(std::string *pTarget);
    // One super frame's 32 text bits.
    void Decode(CVector<unsigned char> &bits);

  private:
    void ProcessSegment();
    void ClearSegments();

    CVector<unsigned char> segmentBits;
    int collected = 0;
    std::string *target = nullptr;
    int toggle = 0;
    int segmentCount = 0;
    struct Slot {
        unsigned char body[16] = {};
        int length = 0;
        bool received = false;
    } segments[9];
    CCRC crc;
};

// The sending side: a list of messages sent in turn, each cut into segments, four bytes a
// super frame.
class CTextMessageEncoder {
  public:
    void SetMessage(const std::string &s);
    void ClearAll();
    // The next four bytes.
    void Encode(unsigned char out[4]);
    bool Empty() const { return messages.empty(); }

  private:
    void Cut();
    std::vector<std::string> messages;
    size_t current = 0;
    int toggle = 0;
    std::vector<unsigned char> bytes;  // the current message's segments, markers included
    size_t pos = 0;
};
