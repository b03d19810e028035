#pragma once
// What a DRM child tells the browser after its receiver steps: the status JSON once a
// second and at once when a light or label changed, the requested Journaline page when it
// changed, constellation points on request.
#include <cstdint>
#include <string>

#include "extensions/DRM/drm_shmem.h"
#include "extensions/DRM/duzaz/DRMReceiver.h"

class CStatusIO {
  public:
    ~CStatusIO() { Leave(); }
    void Enter(CDRMReceiver *pRx);
    int Update(drm_shmem_t *d);
    void Restart() { Leave(); }
    void Leave();
    static int StatusCode(int eStatus);

    // The texts themselves (tests).
    std::string StatusText(drm_shmem_t *d);
    // The sync lights and the service labels: a change is reported without waiting.
    std::string LightsAndLabels();
    bool JournalineText(drm_shmem_t *d, std::string &out);
    // Empty when a constellation is missing.
    std::string ConstellationBytes();

    // Monotonic milliseconds; false when the clock cannot be read.
    bool (*clock_ms)(int64_t *ms) = nullptr;
    // Each post pauses the child's decoding this long.
    int iPostPauseUs = 30000;

    CDRMReceiver *pReceiver = nullptr;
    int64_t iLastIQ = 0, iLastStatus = 0;
    std::string strLastShown;
    CVector<CComplex> vecFAC, vecSDC, vecMSC;
    char *pTextMessage = nullptr;
    CDataDecoder *pDataDecoder = nullptr;
    int iLastItems = 0, iLastLinks = 0;
};
