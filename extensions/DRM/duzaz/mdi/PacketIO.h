#pragma once
// Where AF packets and PFT fragments go and come from: sinks and sources, their file forms
// (raw packets, file framing, and a pcap sink that writes nothing), and the paced replay of
// a recording.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/sound/SoundInterface.h"

class CPacketSink {
  public:
    virtual ~CPacketSink() = default;
    virtual void SendPacket(const std::vector<uint8_t> &vecbydata, uint32_t addr = 0, uint16_t port = 0) = 0;
    virtual bool SetDestination(const std::string &str) = 0;
    virtual bool GetDestination(std::string &str) = 0;
};

class CPacketSource {
  public:
    virtual ~CPacketSource() = default;
    virtual void SetPacketSink(CPacketSink *pSink) = 0;
    virtual void ResetPacketSink() = 0;
    virtual bool SetOrigin(const std::string &str) = 0;
    virtual bool GetOrigin(std::string &str) = 0;
    virtual void poll() = 0;
};

class CPacketSinkFile : public CPacketSink {
  public:
    ~CPacketSinkFile() override { CloseFile(); }
    void SendPacket(const std::vector<uint8_t> &vecbydata, uint32_t addr = 0, uint16_t port = 0) override;
    bool SetDestination(const std::string &str) override;
    bool GetDestination(std::string &str) override {
        str = strFileName;
        return true;
    }
    void StartRecording() { bRecordingWanted = bChanged = true; }
    void StopRecording() {
        bRecordingWanted = false;
        bChanged = true;
    }
    // Largest recording: writing stops (and the file is closed) at this many bytes.
    void SetLimit(uint64_t bytes) { ulLimit = bytes; }
    bool Recording() const { return pFile != nullptr; }

  protected:
    virtual void Open();
    virtual void Close() { CloseFile(); }
    virtual void WritePacket(const std::vector<uint8_t> &vecbydata) = 0;
    void Write(const void *p, size_t n);
    void CloseFile();

    FILE *pFile = nullptr;
    bool bRecordingWanted = false;
    bool bChanged = false;
    std::string strFileName;
    uint64_t ulWritten = 0, ulLimit = 0;
};

class CPacketSinkRawFile : public CPacketSinkFile {
  protected:
    void WritePacket(const std::vector<uint8_t> &vecbydata) override;
};

class CPacketSinkFileFraming : public CPacketSinkFile {
  protected:
    void WritePacket(const std::vector<uint8_t> &vecbydata) override;
};

class CPacketSinkPcapFile : public CPacketSinkFile {
  protected:
    void Open() override {}
    void Close() override {}
    void WritePacket(const std::vector<uint8_t> &) override {}
};

class CPacketSourceFile : public CPacketSource {
  public:
    static constexpr size_t MAX_PACKET = 4096;

    CPacketSourceFile();
    ~CPacketSourceFile() override;
    void SetPacketSink(CPacketSink *p) override { pPacketSink = p; }
    void ResetPacketSink() override { pPacketSink = nullptr; }
    bool SetOrigin(const std::string &str) override;
    bool GetOrigin(std::string &) override { return false; }
    void poll() override;
    // One packet without the pacer's wait (poll waits first); false at the end of input.
    bool ReadPacket(std::vector<uint8_t> &vecbydata);
    bool AtEnd() const { return pFile == nullptr; }
    // Packets this far apart (0: as fast as they are read).
    void SetPace(unsigned long long ns) {
        Pacer.interval = ns;
        Pacer.timekeeper = 0;
    }
    int FileKind() const { return iFileKind; }

  private:
    bool readTagHeader(std::string &name, uint32_t &len);
    size_t readRawAF(std::vector<uint8_t> &vecbydata);
    void readRawPFT(std::vector<uint8_t> &vecbydata);
    void readFF(std::vector<uint8_t> &vecbydata);
    bool ReadExact(void *p, size_t n);
    void CloseFile();

    CPacketSink *pPacketSink = nullptr;
    CPacer Pacer;
    FILE *pFile = nullptr;
    int iFileKind = 0;
};
