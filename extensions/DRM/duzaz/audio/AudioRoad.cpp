/*
 * Turns one decoded MSC frame into PCM: the demultiplexer splits it into four streams, and the
 * selected service's stream goes through the source decoder onto the end of Audio. A key of the
 * parameters seen last time decides whether both modules are flagged for set-up first. Frames must
 * come in order, since the modules keep state between calls.
 */
#include "extensions/DRM/duzaz/audio/AudioRoad.h"

#include <algorithm>

CAudioRoad::CAudioRoad() = default;

// A parameter that affects the set-up must be in this key, or a change to it leaves the modules
// running with the old configuration.
std::vector<int> CAudioRoad::Key(const CParameter &P) const {
    std::vector<int> k = {P.iNumDecodedBitsMSC, P.eMSCCodingScheme, P.iNumBitsHierarchFrameTotal, P.iCurSelAudioService,
                          P.iAudSampleRate, P.eRobustnessMode};
    for (const auto &s : P.Stream) k.push_back(s.iLenPartA), k.push_back(s.iLenPartB);
    for (const auto &s : P.Service) {
        const CAudioParam &a = s.AudioParam;
        k.insert(k.end(), {int(s.iServiceID), s.eAudDataFlag, s.DataParam.iStreamID, a.iStreamID, int(a.eAudioCoding),
                           a.eSBRFlag, a.eAudioSamplRate, a.bTextflag, a.eAudioMode});
        k.insert(k.end(), a.xHE_AAC_config.begin(), a.xHE_AAC_config.end());
    }
    return k;
}

void CAudioRoad::Process(CParameter &P, const CVector<unsigned char> &frame) {
    if (P.iNumDecodedBitsMSC != frame.Size()) P.iNumDecodedBitsMSC = frame.Size();
    if (auto k = Key(P); k != vecKey) {
        vecKey = std::move(k);
        Demux.SetInitFlag();
        Decoder.SetInitFlag();
        AudioBuf.Init(8 * 2 * std::max(1, P.iAudSampleRate));
        AudioBuf.Clear();
    }
    MSCBuf.Init(frame.Size());
    CVectorEx<unsigned char> &w = *MSCBuf.GetWriteBuffer();
    for (int i = 0; i < frame.Size(); i++) w[i] = frame[i];
    MSCBuf.Clear();
    MSCBuf.Put(frame.Size());
    if (!Demux.ProcessData(P, MSCBuf, Streams)) return;
    // Counts demultiplexed frames, including those whose service has no audio stream.
    iFrames++;
    const int id = P.Service[size_t(std::clamp(P.iCurSelAudioService, 0, 3))].AudioParam.iStreamID;
    if (id < 0 || id > 3) return;
    if (!Decoder.ProcessData(P, Streams[size_t(id)], AudioBuf)) return;
    if (const int n = AudioBuf.GetFillLevel(); n > 0) {
        const CVectorEx<short> &v = *AudioBuf.Get(n);
        Audio.insert(Audio.end(), &v[0], &v[0] + n);
    }
}
