/*
 * Writes packets to recording files and reads them back one at a time. On the writing side the
 * setters only leave flags, and the next SendPacket acts on them by closing, opening or writing,
 * so files change only between packets. On the reading side SetOrigin picks a format from the
 * first byte, and each poll waits for the pacer, cuts one packet by the lengths in its headers and
 * hands it to the sink. A null pFile means no open file on both sides, and read errors lead to
 * that state.
 */
#include "extensions/DRM/duzaz/mdi/PacketIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

void CPacketSinkFile::CloseFile() {
    if (pFile) fclose(pFile);
    pFile = nullptr;
}

// Nothing is opened here: bChanged makes the next SendPacket close the old file, and open this one
// if recording is wanted.
bool CPacketSinkFile::SetDestination(const std::string &str) {
    strFileName = str;
    bChanged = true;
    return true;
}

void CPacketSinkFile::Open() {
    // A recording never writes through a link planted at its name.
    const int fd = ::open(strFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    pFile = fdopen(fd, "wb");
    // The descriptor belongs to the stream only once fdopen succeeds; on failure it must be closed
    // here or it leaks.
    if (!pFile) ::close(fd);
    ulWritten = 0;
}

void CPacketSinkFile::Write(const void *p, size_t n) {
    if (!pFile) return;
    // Checked before writing, so the file ends on a whole packet. With a limit of 100 and 90 bytes
    // written, a 12-byte packet would make 102, so the file closes at 90. A limit of 0 means none.
    if (ulLimit && ulWritten + n > ulLimit) {
        std::cout << "recording " << strFileName << " reached its limit of " << ulLimit << " bytes" << std::endl;
        Close();
        pFile = nullptr;
        bRecordingWanted = false;
        return;
    }
    if (fwrite(p, 1, n, pFile) != n) {
        Close();
        pFile = nullptr;
        bRecordingWanted = false;
        return;
    }
    ulWritten += n;
}

void CPacketSinkFile::SendPacket(const std::vector<uint8_t> &vecbydata, uint32_t, uint16_t) {
    if (bChanged) {
        Close();
        // Close is virtual and an override may do nothing, as in the pcap sink, so the pointer is
        // cleared here as well.
        pFile = nullptr;
        bChanged = false;
        if (!bRecordingWanted) return;
    } else {
        if (!bRecordingWanted) {
            Close();
            pFile = nullptr;
            return;
        }
        if (pFile) {
            WritePacket(vecbydata);
            return;
        }
    }
    Open();
    if (pFile)
        WritePacket(vecbydata);
    else
        bRecordingWanted = false;
}

void CPacketSinkRawFile::WritePacket(const std::vector<uint8_t> &v) {
    Write(v.data(), v.size());
    // Write may just have closed the file, hence the check. Flushing after each packet leaves
    // little to lose if the process dies.
    if (pFile) fflush(pFile);
}

static void PutTagHeader(uint8_t *h, const char *name, uint64_t bits) {
    for (int i = 0; i < 4; i++) h[i] = static_cast<uint8_t>(name[i]);
    for (int i = 0; i < 4; i++) h[4 + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
}

// Lengths are in bits and exclude the tag's own 8-byte header. A 100-byte packet gives "afpf" 800
// and the enclosing "fio_" (100 + 8) * 8 = 864. Header and packet go out in one Write, so the size
// limit cannot part them.
void CPacketSinkFileFraming::WritePacket(const std::vector<uint8_t> &v) {
    uint8_t h[16];
    PutTagHeader(h, "fio_", (uint64_t(v.size()) + 8) * 8);
    PutTagHeader(h + 8, "afpf", uint64_t(v.size()) * 8);
    std::vector<uint8_t> rec(h, h + 16);
    rec.insert(rec.end(), v.begin(), v.end());
    Write(rec.data(), rec.size());
    if (pFile) fflush(pFile);
}

CPacketSourceFile::CPacketSourceFile() : Pacer(400000000ULL) {}

CPacketSourceFile::~CPacketSourceFile() { CloseFile(); }

void CPacketSourceFile::CloseFile() {
    if (pFile) fclose(pFile);
    pFile = nullptr;
}

bool CPacketSourceFile::SetOrigin(const std::string &origin) {
    std::string name = origin;
    const size_t hash = name.rfind('#');
    // A suffix from the last '#' on is not part of the file name.
    if (hash != std::string::npos) name.erase(hash);
    CloseFile();
    iFileKind = 0;
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".pcap") == 0) return false;
    pFile = fopen(name.c_str(), "rb");
    if (!pFile) return false;
    const int c = fgetc(pFile);
    rewind(pFile);
    if (c == 'A') iFileKind = 2;
    else if (c == 'P') iFileKind = 3;
    else if (c == 'f') iFileKind = 1;
    return true;
}

bool CPacketSourceFile::ReadExact(void *p, size_t n) {
    if (!pFile) return false;
    if (fread(p, 1, n, pFile) == n) return true;
    CloseFile();  // end of input, or a packet cut short
    return false;
}

bool CPacketSourceFile::readTagHeader(std::string &name, uint32_t &len) {
    uint8_t h[8];
    if (!ReadExact(h, 8)) return false;
    name.assign(reinterpret_cast<char *>(h), 4);
    // The field counts bits, most significant byte first; callers get bytes, so 864 becomes 108.
    len = ((uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7]) / 8;
    return true;
}

size_t CPacketSourceFile::readRawAF(std::vector<uint8_t> &v) {
    uint8_t h[6];
    if (!ReadExact(h, 6)) return 0;
    const uint32_t len = (uint32_t(h[2]) << 24) | (uint32_t(h[3]) << 16) | (uint32_t(h[4]) << 8) | h[5];
    // The length comes from the file, so it is bounded before the resize. The 12 bytes are the
    // 10-byte AF header and the 2-byte CRC: a payload of 100 makes a packet of 112, of which 6 are
    // already read.
    if (h[0] != 'A' || h[1] != 'F' || len > MAX_PACKET - 12) {
        CloseFile();
        return 0;
    }
    v.assign(h, h + 6);
    v.resize(size_t(len) + 12);
    if (!ReadExact(v.data() + 6, size_t(len) + 6)) {
        v.clear();
        return 0;
    }
    return v.size();
}

void CPacketSourceFile::readRawPFT(std::vector<uint8_t> &v) {
    // A fragment's end comes from its header, never from "PF" bytes inside its payload.
    uint8_t h[12];
    if (!ReadExact(h, 12)) return;
    if (h[0] != 'P' || h[1] != 'F') {
        CloseFile();
        return;
    }
    const unsigned fl = (unsigned(h[10]) << 8) | h[11];
    // Bit 15 adds 2 bytes of FEC fields, bit 14 adds 4 of addresses, and the header CRC takes 2.
    // For 0xC064 that is 2 + 4 + 2 + 100 = 108 bytes after the first 12.
    const size_t rest = ((fl & 0x8000) ? 2 : 0) + ((fl & 0x4000) ? 4 : 0) + 2 + (fl & 0x3FFF);
    v.assign(h, h + 12);
    v.resize(12 + rest);
    if (!ReadExact(v.data() + 12, rest)) v.clear();
}

void CPacketSourceFile::readFF(std::vector<uint8_t> &v) {
    std::string name;
    uint32_t R = 0;
    if (!readTagHeader(name, R)) return;
    if (name != "fio_") {
        CloseFile();
        return;
    }
    // R is what remains of the record in bytes. At least 8 must remain for another tag header,
    // which also keeps R - 8 below from wrapping. If a record holds several "afpf" items, the last
    // one read is returned.
    while (R >= 8 && pFile) {
        uint32_t L = 0;
        if (!readTagHeader(name, L)) return;
        if (L > R - 8) {  // an item longer than its record: the framing is broken
            std::cout << "weird length in FF " << L << std::endl;
            CloseFile();
            return;
        }
        R -= L + 8;
        if (name == "time") {
            if (L != 8) {
                std::cout << "weird length in FF " << L << " expected 8" << std::endl;
                CloseFile();
                return;
            }
            uint8_t t[8];
            if (!ReadExact(t, 8)) return;
        } else if (name == "afpf") {
            const long at = ftell(pFile);
            std::vector<uint8_t> pkt;
            if (readRawAF(pkt) != L) {
                std::cout << "CPacketSourceFile::readFF why not" << std::endl;
                // The item's length and the AF header disagree. If the file is still open, reading
                // resumes at the item's end as the framing gives it, and the packet is dropped.
                if (!pFile || fseek(pFile, at + long(L), SEEK_SET) != 0) {
                    CloseFile();
                    return;
                }
            } else {
                v.swap(pkt);
            }
        } else {
            std::cout << "unkown tag packet in FF " << name << std::endl;
            if (fseek(pFile, long(L), SEEK_CUR) != 0) {
                CloseFile();
                return;
            }
        }
    }
}

bool CPacketSourceFile::ReadPacket(std::vector<uint8_t> &v) {
    v.clear();
    if (!pFile) return false;
    switch (iFileKind) {
        case 2: readRawAF(v); break;
        case 3: readRawPFT(v); break;
        case 1: readFF(v); break;
        default: break;
    }
    return !v.empty();
}

void CPacketSourceFile::poll() {
    Pacer.Wait();
    std::vector<uint8_t> v;
    v.reserve(MAX_PACKET);
    ReadPacket(v);
    // The sink is called even when nothing was read, and then gets an empty vector.
    if (pPacketSink) pPacketSink->SendPacket(v, 0, 0);
}
