// Split and conversion modules: block sizes from the parameter record, copies to both outputs.
#include <gtest/gtest.h>

#include <cstring>

#include "extensions/DRM/duzaz/util/SplitModules.h"

namespace {

// The modules are templates over the parameter type, so this small record can replace the real one
// as long as the member names they use are the same.
struct FakeParams {
    struct {
        int symbolLength = 320;
    } CellMappingTable;
    int iAudSampleRate = 48000;
    int iNumSDCBitsPerSFrame = 0;
    std::vector<int> streams = {0, 0, 0, 0};
    int GetAudSampleRate() const { return iAudSampleRate; }
    int GetStreamLength(int i) const { return streams[i]; }
};

template <class M, class T>
int split_block_size(M &m, FakeParams &p) {
    CCyclicBuffer<T> in, o1, o2;
    // The input stays empty, as only the block size matters; its 131072 elements exceed the
    // largest block asked for here, 38400.
    in.Init(1 << 17);
    // The flag makes the next ProcessData set the module up from p, so iInBlockSize is valid only
    // after that call.
    m.SetInitFlag();
    m.ProcessData(p, in, o1, o2);
    return m.iInBlockSize;
}

TEST(ExtensionsDrmSplit, BlockSizesFromTheParameters) {
    FakeParams p;
    p.iNumSDCBitsPerSFrame = 861;
    p.streams = {100, 0, 7, 0};
    CSplitT<FakeParams> s;
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((split_block_size<decltype(s), float>(s, p)), 320);
    CSplitFACT<FakeParams> fac;
    EXPECT_EQ((split_block_size<decltype(fac), unsigned char>(fac, p)), 72);
    CSplitSDCT<FakeParams> sdc;
    EXPECT_EQ((split_block_size<decltype(sdc), unsigned char>(sdc, p)), 861);
    // Stream lengths are in bytes and blocks in bits: 100 gives 800, 7 gives 56, and an unused
    // stream gives 0.
    const int want_msc[] = {800, 0, 56, 0};
    for (int k = 0; k < 4; k++) {
        CSplitMSCT<FakeParams> msc;
        msc.SetStream(k);
        EXPECT_EQ((split_block_size<decltype(msc), unsigned char>(msc, p)), want_msc[k]) << k;
    }
    // A block is 400 ms of stereo, so rate * 4 / 5 samples: 44100 gives 17640 pairs, or 35280.
    const struct {
        int rate, want;
    } audio[] = {{44100, 35280}, {48000, 38400}, {24000, 19200}, {12000, 9600}, {11025, 8820}};
    for (const auto &a : audio) {
        p.iAudSampleRate = a.rate;
        CSplitAudioT<FakeParams> sa;
        EXPECT_EQ((split_block_size<decltype(sa), short>(sa, p)), a.want) << a.rate;
    }
}

TEST(ExtensionsDrmSplit, CopiesToBothOutputsAndEmptyStreamsRunEmpty) {
    FakeParams p;
    p.CellMappingTable.symbolLength = 4;
    CSplitT<FakeParams> s;
    CSingleBuffer<float> in, o1, o2;
    in.Init(4);
    const float x[] = {1.5f, -0.0f, 3e38f, -7};
    for (int i = 0; i < 4; i++) (*in.GetWriteBuffer())[i] = x[i];
    in.Put(4);
    s.SetInitFlag();
    ASSERT_TRUE(s.ProcessData(p, in, o1, o2));
    CVectorEx<float> *a = o1.Get(4), *b = o2.Get(4);
    for (int i = 0; i < 4; i++) {
        // The bytes are compared because -0.0f equals 0.0f as a number, and a lost sign would go
        // unnoticed.
        EXPECT_EQ(memcmp(&(*a)[i], &x[i], 4), 0);
        EXPECT_EQ(memcmp(&(*b)[i], &x[i], 4), 0);
    }
    CSplitMSCT<FakeParams> msc;
    CCyclicBuffer<unsigned char> mi, m1, m2;
    mi.Init(8);
    msc.SetInitFlag();
    // All stream lengths are 0 here, so a block needs no input. The first call also does the
    // set-up, the second is an ordinary one, and both must succeed without output.
    EXPECT_TRUE(msc.ProcessData(p, mi, m1, m2));
    EXPECT_TRUE(msc.ProcessData(p, mi, m1, m2));
    EXPECT_EQ(m1.GetFillLevel(), 0);
}

TEST(ExtensionsDrmSplit, ConvertAudioTruncatesToStereo) {
    FakeParams p;
    p.CellMappingTable.symbolLength = 7;
    CConvertAudioT<FakeParams> c;
    CSingleBuffer<float> in;
    CCyclicBuffer<short> out;
    in.Init(7);
    const float x[] = {-3.7f, 3.7f, 0.0f, 32767.9f, -32768.5f, 1e9f, -1e9f};
    // Fractions are cut toward zero, so -3.7 gives -3 where rounding down would give -4. Values
    // beyond the range of a short stop at its ends instead of wrapping.
    const short want[] = {-3, 3, 0, 32767, -32768, 32767, -32768};
    for (int i = 0; i < 7; i++) (*in.GetWriteBuffer())[i] = x[i];
    in.Put(7);
    c.SetInitFlag();
    ASSERT_TRUE(c.ProcessData(p, in, out));
    // The capacity follows the audio rate, 48000 * 4 / 5, and not the 7 samples of this block.
    EXPECT_EQ(out.GetBufferSize(), 38400);
    ASSERT_EQ(out.GetFillLevel(), 14);
    CVectorEx<short> *o = out.Get(14);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ((*o)[2 * i], want[i]) << x[i];
        EXPECT_EQ((*o)[2 * i + 1], want[i]) << x[i];
    }
}

}  // namespace
