#pragma once
// Sample-rate correction of the DRM input: resamples each OFDM symbol by the ratio that
// cancels the synchronisation's sample-rate offset estimate, so later modules see the
// nominal rate. Bypassed (plain copy) for a distribution input.
#include "extensions/DRM/duzaz/Parameter.h"
#include "support/dsp/resample.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CInputResample : public CReceiverModul<float, float> {
  public:
    void SetBypass(bool b) { bBypass = b; }
    bool GetBypass() const { return bBypass; }

    CResample ResampleObj;
    bool bBypass = false;

  protected:
    void InitInternal(CParameter &Parameters) override;
    void ProcessBlock(CParameter &Parameters) override;
};
