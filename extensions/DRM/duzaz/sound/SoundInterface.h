#pragma once
// Sound devices of the DRM receiver: the signal input reads interleaved 16-bit I/Q pairs
// from one, the audio output writes interleaved stereo to the other.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/util/Vector.h"

class CSoundInInterface {
  public:
    virtual ~CSoundInInterface() = default;
    virtual void ListDevices(std::vector<std::string> &, std::vector<std::string> &) {}
    virtual std::string GetDeviceName() const { return strDevice; }
    virtual void SetDeviceName(const std::string &s) { strDevice = s; }
    virtual int GetSampleRate() const = 0;
    // True when the device changed its set-up.
    virtual bool Init(int iSampleRate, int iBufferSize, bool bBlocking) = 0;
    // True on failure.
    virtual bool Read(CVector<short> &data) = 0;
    virtual void Close() = 0;
    virtual std::string GetVersion() const = 0;

  protected:
    std::string strDevice;
};

class CSoundOutInterface {
  public:
    virtual ~CSoundOutInterface() = default;
    virtual void ListDevices(std::vector<std::string> &, std::vector<std::string> &) {}
    virtual std::string GetDeviceName() const { return strDevice; }
    virtual void SetDeviceName(const std::string &s) { strDevice = s; }
    virtual bool Init(int iSampleRate, int iBufferSize, bool bBlocking) = 0;
    virtual bool Write(CVector<short> &data) = 0;
    virtual void Close() = 0;
    virtual std::string GetVersion() const = 0;

  protected:
    std::string strDevice;
};

// No input: every read succeeds and delivers nothing new.
class CSoundInNull : public CSoundInInterface {
  public:
    void ListDevices(std::vector<std::string> &names, std::vector<std::string> &) override {
        names.push_back("(File or Network)");
    }
    int GetSampleRate() const override { return 0; }
    bool Init(int, int, bool) override { return true; }
    bool Read(CVector<short> &) override { return false; }
    void Close() override {}
    std::string GetVersion() const override { return "no audio interface"; }
};

class CSoundOutNull : public CSoundOutInterface {
  public:
    void ListDevices(std::vector<std::string> &names, std::vector<std::string> &) override { names.push_back("(None)"); }
    bool Init(int, int, bool) override { return true; }
    bool Write(CVector<short> &) override { return false; }
    void Close() override {}
    std::string GetVersion() const override { return "no audio interface"; }
};

// Period pacing on the real-time clock: sleeps only when more than 20 ms ahead.
class CPacer {
  public:
    explicit CPacer(unsigned long long period_ns);
    void Wait();
    unsigned long long TimeToGo() const;
    unsigned long long timekeeper;
    unsigned long long interval;
};
