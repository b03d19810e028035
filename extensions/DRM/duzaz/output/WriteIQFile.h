#pragma once
// Records the received signal as complex baseband: the real input is split into I and Q by
// a band-pass pair at a quarter of the sample rate, shifted down to 0 Hz and written as
// 16-bit I/Q pairs, one file per switch-on and per tuned frequency.
#include <cstdio>
#include <ctime>
#include <string>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/amdemod/AMDemodBlocks.h"
#include "extensions/DRM/duzaz/matlib/MatlibStdToolbox.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CWriteIQFile : public CReceiverModul<float, float> {
  public:
    ~CWriteIQFile() override { CloseFile(); }
    void StartRecording(CParameter &) { bRecord = bChanged = true; }
    void StopRecording() {
        bRecord = false;
        bChanged = true;
    }
    void OnFrequencyChange(int) {}
    // The name a file opened now would get.
    static std::string FileName(const CParameter &P, time_t t);

    bool bRecord = false, bChanged = false;
    int iFrequency = 0;
    std::string strFileName;  // of the open file
    // Tests set the clock the name is made from.
    time_t (*pNow)(time_t *) = time;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void CloseFile();
    void OpenFile(CParameter &P);
    FILE *pFile = nullptr;
    CRealVector vecrIn, vecrStateI, vecrStateQ;
    CComplexVector veccBlock, veccRespI, veccRespQ;
    CFftPlanCache Plans;
    CComplexMixer Mixer;
};
