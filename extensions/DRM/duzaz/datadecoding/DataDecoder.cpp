/*
 * Turns the packets of a data stream into objects for the application decoders. InitInternal
 * derives the packet layout and finds the EPG service; Decode then checks every packet's CRC,
 * appends the good ones to the unit of their packet ID, and passes complete units to Dispatch,
 * which picks the decoder by application type. Units and continuity indices outlive a call, so a
 * unit may span frames, which must come in order. EPG objects are queued and written to disk at
 * the end of Decode.
 */
#include "extensions/DRM/duzaz/datadecoding/DataDecoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "extensions/DRM/duzaz/datadecoding/EPGName.h"
#include "extensions/DRM/duzaz/util/CRC.h"

CDataDecoder::CDataDecoder() {
    // The objects keep this pointer for their callback, so the decoder must stay at its address.
    for (auto &m : MOTObject) m.SetOutput("", "", OnObject, this);
}

void CDataDecoder::OnObject(const std::string &name, void *arg) {
    auto *d = static_cast<CDataDecoder *>(arg);
    if (d->pMessage) d->pMessage(3, "drm_slideshow_cb", name.c_str());
}

void CDataDecoder::SetOutput(const std::string &folder, int ch, MessageHook hook) {
    strFolder = folder, iChannel = ch, pMessage = hook;
    const std::string prefix = "drm.ch" + std::to_string(ch) + "_";
    for (auto &m : MOTObject) m.SetOutput(folder, prefix, OnObject, this);
}

// The signalled numbers and the enum differ for some types: 2 is a slide show here but
// AT_JOURNALINE in the enum. From 4 to 8 they agree, so 7 comes back as AT_EPG.
int CDataDecoder::GetAppType(const CDataServiceParam &p) {
    if (p.eAppDomain != 1) return AT_NOT_SUP;
    const int u = p.iUserAppIdent;
    if (u == 0x44A) return AT_JOURNALINE;
    if (u == 1 || (u >= 10 && u <= 13)) return AT_EXPERIMENTAL;
    if (u == 2) return AT_MOTSLIDESHOW;
    if (u == 3) return AT_MOTBROADCASTWEBSITE;
    if (u >= 4 && u <= 8) return u;
    return AT_NOT_SUP;
}

void CDataDecoder::InitInternal(CParameter &P) {
    bSkip = false;
    const int svc = std::clamp(P.GetCurSelDataService(), 0, 3);
    const CDataServiceParam d = P.GetDataParam(svc);
    iServPacketID = d.iPacketID & 3;
    eAppType[iServPacketID] = AT_NOT_SUP;
    const int bits = P.iNumDataDecoderBits;
    const int L = d.iPacketLen;
    // A packet is one header byte, L data bytes and two CRC bytes. Without packet mode, or when
    // not even one packet fits the frame, decoding is switched off.
    if (d.iStreamID == STREAM_ID_NONE || d.ePacketModInd != 1 || L + 3 <= 0 || L + 3 > bits / 8) {
        bSkip = true;
    } else {
        iTotalPacketSize = L + 3;
        iMaxPacketDataSize = 8 * L;
        // With L = 45 and a frame of 3840 bits, packets take 48 bytes and the frame holds 10.
        iNumDataPackets = (bits / 8) / iTotalPacketSize;
        if (d.eAppDomain == 1) {
            const int t = GetAppType(d);
            eAppType[iServPacketID] = t;
            // Pages already collected survive a new initialisation as long as the service stays
            // the same.
            if (t == AT_JOURNALINE && P.Service[size_t(svc)].iServiceID != iOldJournalineServiceID) {
                Journaline.Reset();
                iOldJournalineServiceID = P.Service[size_t(svc)].iServiceID;
            }
        }
        veciCRCOk.assign(size_t(iNumDataPackets), 0);
        for (auto &u : DataUnit) u.Reset();
        for (int &c : iContInd) c = 0;
    }
    iInBlockSize = bits;
    // EPG is looked for in all four services, not just the selected one. If several match, the
    // last one's packet ID is used.
    iEPGService = iEPGPacketID = -1;
    for (int i = 0; i < 4; i++) {
        const CDataServiceParam &e = P.Service[size_t(i)].DataParam;
        if (e.eAppDomain == 1 && e.iUserAppIdent == 7 && P.Service[size_t(i)].iServiceID != SERV_ID_NONE) {
            iEPGService = i;
            iEPGPacketID = e.iPacketID & 3;
            eAppType[iEPGPacketID] = AT_EPG;
        }
    }
    for (int i = 0; i < 4; i++) MOTObject[i].bQueueObjects = i == iEPGPacketID;
}

void CDataDecoder::ProcessBlock(CParameter &P) {
    if (pInputVector) Decode(P, *pInputVector);
}

void CDataDecoder::Decode(CParameter &P, const CVector<unsigned char> &v) {
    if (bSkip || iTotalPacketSize <= 0) return;
    const int svc = std::clamp(P.GetCurSelDataService(), 0, 3);
    const int bytes = iTotalPacketSize;
    // A raw pointer: a polymorphic vector's element access costs a type check per bit in the
    // sanitizer builds.
    const int nv = v.Size();
    const unsigned char *pv = nv > 0 ? &v[0] : nullptr;
    // Bits past the end of a short frame read as 0 instead of running over the buffer.
    auto bit = [&](int i) -> unsigned { return i >= 0 && i < nv ? pv[i] & 1u : 0u; };
    auto bits = [&](int at, int n) {
        unsigned x = 0;
        for (int i = 0; i < n; i++) x = (x << 1) | bit(at + i);
        return x;
    };
    for (int p = 0; p < iNumDataPackets; p++) {
        const int at = p * bytes * 8;
        CCRC crc;
        crc.Reset(16);
        for (int i = 0; i < bytes - 2; i++) crc.AddByte(uint8_t(bits(at + 8 * i, 8)));
        const bool ok = crc.CheckCRC(bits(at + 8 * (bytes - 2), 16));
        veciCRCOk[size_t(p)] = ok;
        P.DataComponentStatus[size_t(svc)].SetStatus(ok ? RX_OK : CRC_ERROR);
    }
    for (int p = 0; p < iNumDataPackets; p++) {
        // A bad packet is skipped whole, since even its packet ID cannot be relied on. The loss
        // shows up as a gap in the continuity index of a later packet.
        if (!veciCRCOk[size_t(p)]) continue;
        int at = p * bytes * 8;
        const bool first = bits(at, 1), last = bits(at + 1, 1);
        const int id = int(bits(at + 2, 2));
        const bool padded = bits(at + 4, 1);
        const int ci = int(bits(at + 5, 3));
        at += 8;
        CDataUnit &u = DataUnit[id];
        // After index 2 the next must be 3; a 4 marks the unit in progress as damaged. A first
        // packet sets bOK again just below, so a gap before it does no harm to the new unit.
        if (ci != (iContInd[id] + 1) % 8) u.bOK = false;
        iContInd[id] = ci;
        if (first) {
            u.vecbiData.clear();
            u.bOK = true;
            u.bReady = last;
        } else if (last) {
            u.bReady = u.bOK;
        }
        int useful = iMaxPacketDataSize;
        if (padded) {
            // A padded packet starts its data with a count of useful bytes. That byte takes room
            // itself, so with L = 45 at most 44 can follow, and a larger count spoils the unit.
            useful = 8 * int(bits(at, 8));
            at += 8;
            if (useful > iMaxPacketDataSize - 8) {
                u.bOK = u.bReady = false;
                continue;
            }
            // A lone packet without useful bytes is filler, such as the encoder sends when idle,
            // and must not be dispatched as a unit.
            if (first && last && useful == 0) u.bReady = false;
        }
        // A unit is bounded like a MOT object: one that grows past it is dropped.
        if (u.vecbiData.size() + size_t(useful) > 8 * CReassembler::MAX_BYTES) {
            // Reset also clears bOK, so the remaining packets of the dropped unit cannot complete
            // it; the next first packet starts afresh.
            u.Reset();
            continue;
        }
        for (int i = 0; i < useful; i++) u.vecbiData.push_back(uint8_t(bit(at + i)));
        if (u.bReady) Dispatch(P, id);
    }
    if (iEPGService >= 0) WriteEPGFile(P);
}

void CDataDecoder::Dispatch(CParameter &P, int id) {
    CDataUnit &u = DataUnit[id];
    CVector<unsigned char> unit(int(u.vecbiData.size()));
    for (size_t i = 0; i < u.vecbiData.size(); i++) unit[int(i)] = u.vecbiData[i];
    int type = eAppType[id];
    // The type may not have been known at initialisation, so it is looked up again, but just for
    // the selected service's own packet ID.
    if (type == AT_NOT_SUP) {
        const int svc = std::clamp(P.GetCurSelDataService(), 0, 3);
        const CDataServiceParam d = P.GetDataParam(svc);
        if (id == iServPacketID && d.eAppDomain == 1) type = eAppType[id] = GetAppType(d);
    }
    switch (type) {
        case AT_MOTSLIDESHOW:
            if (pMessage) pMessage(1, "drm_slideshow_status", "1");
            MOTObject[id].AddDataUnit(unit);
            break;
        case AT_MOTBROADCASTWEBSITE: MOTObject[id].AddDataUnit(unit); break;
        case AT_JOURNALINE: Journaline.AddDataUnit(unit); break;
        case AT_EXPERIMENTAL: Experiment.AddDataUnit(unit); break;
        case AT_EPG:
            if (iEPGPacketID == -1) {
                if (!bEPGWarned) std::cerr << "data unit received but EPG packetId not set" << std::endl;
                bEPGWarned = true;
                // The type can say EPG although the scan over the services found none. This packet
                // ID is then adopted, and its objects are queued from here on.
                iEPGPacketID = id;
                MOTObject[id].bQueueObjects = true;
            }
            MOTObject[iEPGPacketID].AddDataUnit(unit);
            break;
        default: break;
    }
    // Units of unsupported types are discarded here too.
    u.Reset();
}

void CDataDecoder::GetJournalineNews(int iObjID, CNews &News) {
    if (!bSkip && eAppType[iServPacketID] == AT_JOURNALINE) Journaline.GetNews(iObjID, News);
}

bool CDataDecoder::GetMOTObject(CMOTObject &obj, int eType) {
    // On false, obj is left untouched. The type must match so that a caller does not take objects
    // meant for another application.
    if (bSkip || eAppType[iServPacketID] != eType || !MOTObject[iServPacketID].NewObjectAvailable()) return false;
    MOTObject[iServPacketID].GetNextObject(obj);
    return true;
}

bool CDataDecoder::GetMOTDirectory(CMOTDirectory &dir, int eType) {
    if (bSkip || eAppType[iServPacketID] != eType) return false;
    dir = MOTObject[iServPacketID].GetDirectory();
    return true;
}

void CDataDecoder::WriteEPGFile(CParameter &P) {
    // One object is taken per call, so a backlog is written over several frames.
    if (bSkip || iEPGPacketID < 0 || !MOTObject[iEPGPacketID].NewObjectAvailable()) return;
    CMOTObject o;
    MOTObject[iEPGPacketID].GetNextObject(o);
    std::string name;
    if (o.iContentType == 7) {
        const bool advanced = std::find(o.vecProfileSubset.begin(), o.vecProfileSubset.end(), 2) != o.vecProfileSubset.end();
        uint32_t scope = uint32_t(o.iScopeId);
        // Without a scope ID of its own, the object is named after the EPG service's ID.
        if (scope == 0 && iEPGService >= 0) scope = P.Service[size_t(iEPGService)].iServiceID;
        CEPGDate date;
        date.year = uint16_t(o.ScopeStart.iYear), date.month = uint8_t(o.ScopeStart.iMonth), date.day = uint8_t(o.ScopeStart.iDay);
        name = EPG_file_name(date, scope, o.iContentSubType, advanced);
    } else {
        name = o.strName;
    }
    name = SafeObjectName(name);
    // The object has already left the queue, so one without a usable name or folder is dropped,
    // not retried.
    if (name.empty() || strFolder.empty()) return;
    const std::string path = strFolder + "/drm.ch" + std::to_string(iChannel) + "_" + name;
    std::cout << "DRM write EPG file <" << path << ">" << std::endl;
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, so no file elsewhere gets
    // overwritten. An older file of the same name is replaced.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < o.vecbBody.size();) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t w = ::write(fd, o.vecbBody.data() + done, o.vecbBody.size() - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    ::close(fd);
}
