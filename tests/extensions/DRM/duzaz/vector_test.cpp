// Containers of the DRM receiver: bit fields across element boundaries, Init, copies,
// delay lines, running sums, matrices.
#include <gtest/gtest.h>

#include <random>

#include "extensions/DRM/duzaz/util/Vector.h"

namespace {

TEST(ExtensionsDrmVector, BitFieldsRoundTripAcrossBoundaries) {
    std::mt19937 rng(43);
    for (int trial = 0; trial < 200; trial++) {
        std::vector<std::pair<unsigned, int>> fields;
        int total = 0;
        // Fields are added until they reach 400 bits, so the total lies between 400 and 431 and
        // the fields start at irregular offsets.
        while (total < 400) {
            const int n = 1 + int(rng() % 32);
            // A width of 32 is handled apart because shifting a 32-bit value by 32 is undefined in
            // C++.
            const unsigned v = n == 32 ? unsigned(rng()) : unsigned(rng()) & ((1u << n) - 1);
            fields.push_back({v, n});
            total += n;
        }
        CVector<unsigned char> bits(total);
        bits.ResetBitPosition();
        for (auto [v, n] : fields) bits.WriteBits(v, n);
        ASSERT_EQ(bits.GetBitPosition(), total);
        // Independent packing: every element is one bit of the fields, MSB first.
        int k = 0;
        for (auto [v, n] : fields)
            for (int i = n - 1; i >= 0; i--, k++) ASSERT_EQ(bits[k], (v >> i) & 1u) << trial;
        bits.ResetBitPosition();
        for (auto [v, n] : fields) ASSERT_EQ(bits.ReadBits(n), v);
        // The vector is exactly as long as the fields, so this read starts at the end and must
        // give 0.
        EXPECT_EQ(bits.ReadBits(1), 0u);
    }
}

TEST(ExtensionsDrmVector, ReadingPastTheEndGivesZeroAndKeepsTheCursor) {
    CVector<unsigned char> bits(72);
    for (int i = 0; i < 72; i++) bits[i] = (i % 3 == 0) | 0xFE;  // only the lowest bit counts
    bits.ResetBitPosition();
    // These reads use 68 of the 72 elements and leave four.
    bits.ReadBits(32), bits.ReadBits(32), bits.ReadBits(4);
    ASSERT_EQ(bits.GetBitPosition(), 68);
    // Eight bits are asked for with four left. The whole read is refused, with no partial value,
    // and the cursor stays put so that the shorter read below still succeeds.
    EXPECT_EQ(bits.ReadBits(8), 0u);
    EXPECT_EQ(bits.GetBitPosition(), 68);
    // Elements 68..71: 68 % 3 = 2, 69 % 3 = 0 -> 0,1,0,0.
    EXPECT_EQ(bits.ReadBits(4), 0b0100u);

    const struct {
        std::vector<unsigned char> in;
        unsigned want;
    } cases[] = {{{1, 0, 0, 0, 0, 0, 0, 1}, 129}, {{1, 0, 1}, 5}, {{0}, 0}, {{1}, 1}};
    // Each read takes the whole vector, so ending exactly at the last element is allowed. The
    // first element is the highest bit: 1,0,0,0,0,0,0,1 gives 128 + 1 = 129.
    for (const auto &c : cases) {
        CVector<unsigned char> v(int(c.in.size()));
        for (size_t i = 0; i < c.in.size(); i++) v[int(i)] = c.in[i];
        v.ResetBitPosition();
        EXPECT_EQ(v.ReadBits(int(c.in.size())), c.want);
    }
    CVector<unsigned char> w(3);
    w.ResetBitPosition();
    w.WriteBits(5, 3);
    EXPECT_EQ(w.GetBitPosition(), 3);
    EXPECT_EQ((std::vector<unsigned char>(w.begin(), w.end())), (std::vector<unsigned char>{1, 0, 1}));
}

TEST(ExtensionsDrmVector, InitZeroesAndKeepsTheCursorCopiesAreIndependent) {
    CVector<float> v(5, 2.5f);
    // Init with an unchanged size must still clear the old 2.5 values.
    v.Init(5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(v[i], 0.0f);
    CVector<unsigned char> b(16);
    b.ResetBitPosition();
    b.WriteBits(0xAB, 8);
    // Init leaves the cursor at 8, so the next read covers elements 8 to 15. Code that wants to
    // start from the front has to call ResetBitPosition itself.
    b.Init(16);
    EXPECT_EQ(b.GetBitPosition(), 8);
    EXPECT_EQ(b.ReadBits(8), 0u);

    CVector<int> a(4, 7);
    CVector<int> c(a);
    // Writing to each side in turn shows that neither vector sees the other's change.
    c[0] = 1;
    a[1] = 2;
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(c[1], 7);
    CVector<int> d;
    // Assignment to an empty vector has to take over the size as well as the values.
    d = a;
    d[3] = 9;
    EXPECT_EQ(a[3], 7);

    // Each element gets its own copy of a matrix-library vector.
    CRealVector proto(3);
    CVector<CRealVector> vv(2, proto);
    vv[0][1] = 4;
    EXPECT_EQ(vv[1][1], 0.0f);
    EXPECT_EQ(proto[1], 0.0f);
}

TEST(ExtensionsDrmVector, ShiftRegisterAndMovingAverage) {
    // With length 1 there is nothing to shift, and the new value simply replaces the old one.
    CShiftRegister<int> one(1);
    one.AddEnd(3);
    one.AddEnd(4);
    EXPECT_EQ(one[0], 4);
    CShiftRegister<int> r(3);
    for (int x : {1, 2, 3, 4}) r.AddEnd(x);
    EXPECT_EQ((std::vector<int>(r.begin(), r.end())), (std::vector<int>{2, 3, 4}));

    CMovingAv<float> m;
    // The fourth value pushes out the first, so the sum is 2 + 3 + 4 = 9. Four additions in a
    // window of three leave the slot at 4 mod 3 = 1.
    m.Init(3);
    for (float x : {1.0f, 2.0f, 3.0f, 4.0f}) m.Add(x);
    EXPECT_EQ(m.tSum, 9.0f);
    EXPECT_EQ(m.GetSlot(), 1);
    m.Init(3);
    EXPECT_EQ(m.tSum, 0.0f);

    CMovingAv<CRealVector> mv;
    // Init sets only the window length, so the sum has no elements until the first Add brings a
    // vector of two. After three additions a has dropped out, leaving 2 + 4 = 6 and 20 + 40 = 60.
    mv.Init(2);
    EXPECT_EQ(mv.tSum.Size(), 0);
    CRealVector a(2), b(2), c(2);
    a[0] = 1, a[1] = 10, b[0] = 2, b[1] = 20, c[0] = 4, c[1] = 40;
    mv.Add(a), mv.Add(b), mv.Add(c);
    EXPECT_EQ(mv.tSum[0], 6.0f);
    EXPECT_EQ(mv.tSum[1], 60.0f);
}

TEST(ExtensionsDrmVector, MatrixRowsAreVectorsOfTheirColumns) {
    CMatrix<int> empty;
    EXPECT_EQ(empty.NumRows(), 0);
    CMatrix<std::complex<float>> m(3, 4);
    // The last element is used, so a mix-up of rows and columns would fall outside the matrix.
    m[2][3] = {1, 2};
    CMatrix<std::complex<float>> c(m);
    c[2][3] = 0;
    EXPECT_EQ(m[2][3], std::complex<float>(1, 2));
    // The new shape has fewer rows but more columns. Element [1][4] did not exist in the 3 by 4
    // matrix, so reading zero there shows that the rows were resized and cleared.
    m.Init(2, 5);
    EXPECT_EQ(m.NumRows(), 2);
    EXPECT_EQ(m[1].Size(), 5);
    EXPECT_EQ(m[1][4], std::complex<float>(0, 0));
    // Zero dimensions are valid and bring the matrix back to no rows, as when default constructed.
    m.Init(0, 0);
    EXPECT_EQ(m.NumRows(), 0);
}

}  // namespace
