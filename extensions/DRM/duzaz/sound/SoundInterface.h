#pragma once
// Sound devices of the DRM receiver: the signal input reads interleaved 16-bit I/Q pairs
// from one, the audio output writes interleaved stereo to the other.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/util/Vector.h"

class CSoundInInterface {
  public:
    virtual ~CSoundInInterface() = default;
    virtual void Enumerate(std::vector<std::string> &names, std::vector<std::string> &descriptions) {
        names.clear();
        descriptions.clear();
    }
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
    virtual std::string GetDeviceName() const { return strDevice; }
    virtual void SetDeviceName(const std::string &s) { strDevice = s; }
    virtual bool Init(int iSampleRate, int iBufferSize, bool bBlocking) = 0;
    virtual bool Write(CVector<short> &data) = 0;
    virtual void Close() = 0;
    virtual std::string GetVersion() const = 0;

  protected:
    std::string strDevice;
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
