#pragma once
// The codec interface of the audio source decoder and encoder, a process-wide registry of
// one instance per codec, the codec that decodes nothing and the AAC codec over libfdk-aac.
#include <cstdio>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/standin/Standins.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CParameter;

class CAudioCodec {
  public:
    enum { DECODE_OK = 0, DECODE_FAILED = 3 };
    virtual ~CAudioCodec();

    virtual std::string DecGetVersion() = 0;
    virtual bool CanDecode(int eCoding) = 0;
    virtual bool DecOpen(const CAudioParam &p, int &iOutputRate) = 0;
    virtual int Decode(const std::vector<unsigned char> &frame, unsigned char crc, CVector<float> &left,
                       CVector<float> &right) = 0;
    virtual void DecClose() = 0;
    virtual void DecUpdate(const CAudioParam &) {}
    virtual void DecPrepare(const CAudioParam &, int) {}
    virtual std::string EncGetVersion() = 0;
    virtual bool CanEncode(int eCoding) = 0;
    virtual bool EncOpen(const CAudioParam &p, int &iInputSamples, int &iMaxOutputBytes) = 0;
    virtual int Encode(const std::vector<short> &in, std::vector<unsigned char> &out) = 0;
    virtual void EncClose() = 0;
    virtual void EncSetBitrate(int) {}
    virtual void EncUpdate() {}

    void OpenRawFrameFile(const CParameter &P);
    void CloseRawFrameFile();
    void WriteRawFrame(const std::vector<unsigned char> &frame, unsigned char crc);
    virtual std::string RawFrameFileName(const CParameter &) { return ""; }

    static void InitRegistry();
    static void ReleaseRegistry();
    static CAudioCodec *GetDecoder(int eCoding, bool bNoFallback = false);
    static CAudioCodec *GetEncoder(int eCoding, bool bNoFallback = false);
    // Tests put a codec of their own in the registry's place for a coding.
    static std::vector<CAudioCodec *> &Registry();

    FILE *rawFrameFile = nullptr;
};

class NullCodec : public CAudioCodec {
  public:
    std::string DecGetVersion() override { return ""; }
    bool CanDecode(int) override { return false; }
    bool DecOpen(const CAudioParam &p, int &iOutputRate) override;
    int Decode(const std::vector<unsigned char> &, unsigned char, CVector<float> &, CVector<float> &) override {
        return DECODE_FAILED;
    }
    void DecClose() override {}
    std::string EncGetVersion() override { return ""; }
    bool CanEncode(int) override { return false; }
    bool EncOpen(const CAudioParam &, int &iInputSamples, int &iMaxOutputBytes) override {
        iInputSamples = iMaxOutputBytes = 1;
        return false;
    }
    int Encode(const std::vector<short> &, std::vector<unsigned char> &) override { return 0; }
    void EncClose() override {}
};

class FdkAacCodec : public CAudioCodec {
  public:
    ~FdkAacCodec() override;
    std::string DecGetVersion() override;
    bool CanDecode(int eCoding) override;
    bool DecOpen(const CAudioParam &p, int &iOutputRate) override;
    int Decode(const std::vector<unsigned char> &frame, unsigned char crc, CVector<float> &left,
               CVector<float> &right) override;
    void DecClose() override;
    std::string EncGetVersion() override { return "1.0"; }
    bool CanEncode(int eCoding) override;
    bool EncOpen(const CAudioParam &p, int &iInputSamples, int &iMaxOutputBytes) override;
    // The library's encoder makes no DRM frames: nothing is encoded.
    int Encode(const std::vector<short> &, std::vector<unsigned char> &) override { return 0; }
    void EncClose() override;
    void EncSetBitrate(int iBitRate) override;
    std::string RawFrameFileName(const CParameter &P) override;

    // The configuration bytes handed to the library by the last DecOpen (what the SDC said).
    std::vector<unsigned char> lastConfig;
    // What the open stream is, for the status: "AAC", "+SBR", "+PS", channels.
    int iAot = 0, iChannels = 0, iFlags = 0, iCoreRate = 0, iOutRate = 0;

    static constexpr int PCM_SAMPLES = 13840;

  private:
    void *decoder = nullptr;
    void *encoder = nullptr;
    bool isXHEAAC = false;
    short pcmBuffer[PCM_SAMPLES] = {};
};
