#pragma once
// A DRM transmitter for tests and benchmarks: FAC, SDC and a pseudo-random MSC payload (with,
// when asked, a packet-mode data stream carrying a slide show and Journaline news) through
// the multilevel coder, symbol interleaving, cell mapping and OFDM, out as a real 6 kHz IF
// signal or as I/Q with carrier 0 at 0 Hz, with a start delay, a frequency offset and a
// sample-rate offset, and written to WAV.
#include <complex>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/datadecoding/DataEncoder.h"
#include "extensions/DRM/duzaz/fac/FAC.h"
#include "extensions/DRM/duzaz/mlc/MLC.h"
#include "extensions/DRM/duzaz/ofdm/OFDMTransmit.h"
#include "extensions/DRM/duzaz/ofdm/SymbolInterleaver.h"
#include "extensions/DRM/duzaz/tx/SDCTransmit.h"

struct CDRMTxConfig {
    int iMode = 1;            // 0..3: A..D
    int iOccupancy = 3;       // 0..5
    int iMSCScheme = 1;       // 1 16-QAM, 2 64-QAM SM, 3 HMsym, 4 HMmix
    int iProtection = 0;      // MSC protection level (parts A and B, hierarchical)
    int iLenPartA = 0;        // bytes of stream 0 in part A (0: equal error protection)
    int iSDCScheme = 0;       // 0 4-QAM, 1 16-QAM
    int iInterleaverDepth = 0;  // 0 long (5 frames), 1 short
    int iSampleRate = 48000;  // 24000 or 48000
    bool bIQ = false;         // false: real signal, carrier 0 at 6 kHz; true: I/Q, carrier 0 at 0 Hz
    double rStartDelaySec = 0;
    double rFreqOffsetHz = 0;
    double rSampleRateOffsetPpm = 0;
    uint32_t uSeed = 1;       // MSC payload
    uint32_t uServiceID = 0x5A3C01;
    std::string sLabel = "SONDREL TEST";
    // Data: pictures (path, format) as the audio service's slide show, news as a data service
    // of its own; both in stream 1, packets of iPacketLen + 3 bytes, about iDataBytes a frame.
    std::vector<std::pair<std::string, std::string>> vecSlides;
    CJournalineEncoder::CPage News;
    bool bNews = false;
    bool bSlidePaths = false;  // the pictures' MOT names keep their paths (the remove-path flag off)
    int iDataBytes = 0;  // 0: half the multiplex frame
    int iPacketLen = 60;
    std::string sNewsLabel = "SONDREL NEWS";
};

class CDRMTransmitter {
  public:
    explicit CDRMTransmitter(const CDRMTxConfig &c);
    // One super frame of the modulated complex signal (carrier 0 at 6 kHz + offset), appended.
    void GenerateSuperFrame(std::vector<std::complex<float>> &out);
    // n super frames through delay, sample-rate offset and the output form, in 16-bit units:
    // one channel (real) or I, Q interleaved.
    std::vector<int16_t> Render(int iNumSuperFrames);
    static bool WriteWav(const std::string &path, const std::vector<int16_t> &samples, int iChannels, int iRate);

    CParameter P;
    CDRMTxConfig Cfg;
    // What the last super frame carried: FAC blocks per frame, the SDC block, MSC frames.
    std::vector<CVector<unsigned char>> vecFACSent;
    CVector<unsigned char> vecSDCSent;
    std::vector<CVector<unsigned char>> vecMSCSent;
    // The cells of the last super frame's symbols as mapped (rows of numCarriers).
    std::vector<CVector<std::complex<float>>> vecSymbolsSent;
    float rGain = 1.0f;
    CDataEncoder DataEnc;
    bool bData = false;

  private:
    void NextMuxFrame();

    CFACTransmit FACTx;
    CSDCTransmit SDCTx;
    CFACMLCEncoder FACEnc;
    CSDCMLCEncoder SDCEnc;
    CMSCMLCEncoder MSCEnc;
    CSymbInterleaver SymbInterl;
    COFDMCellMapping CellMap;
    COFDMModulation Modul;
    std::deque<std::complex<float>> MSCFifo;
    uint32_t uPrbs;
};
