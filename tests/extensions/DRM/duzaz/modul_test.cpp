// Block buffers and the module protocol as tables of cases.
#include <gtest/gtest.h>

#include "extensions/DRM/duzaz/util/Modul.h"

namespace {

// Each row runs its operations on a new buffer and checks the fill level after every step. A ring
// holding exactly its size must read as full, not empty: after put 10 of 10 the level is 10. An
// overrun drops a whole ring's worth, so size 4 with 3 + 3 put leaves 2.
TEST(ExtensionsDrmBuffer, CyclicRingCases) {
    struct Op {
        char kind;  // P put, G get, C clear, I init
        // An element count for P and G, the new buffer size for I, and ignored for C.
        int n;
        int fill_after;
    };
    const struct {
        const char *name;
        int size;
        std::vector<Op> ops;
    } cases[] = {
        {"full then empty", 10, {{'P', 10, 10}, {'G', 10, 0}}},
        {"zero moves nothing", 10, {{'P', 10, 10}, {'P', 0, 10}, {'G', 0, 10}, {'G', 4, 6}, {'G', 0, 6}}},
        {"put 3 get 2", 8, {{'P', 3, 3}, {'G', 2, 1}}},
        {"wrap", 10, {{'P', 8, 8}, {'G', 8, 0}, {'P', 4, 4}, {'G', 3, 1}}},
        {"overrun overwrites", 4, {{'P', 3, 3}, {'P', 3, 2}}},
        {"same size keeps", 6, {{'P', 5, 5}, {'I', 6, 5}}},
        {"other size empties", 6, {{'P', 5, 5}, {'I', 7, 0}}},
        {"clear", 6, {{'P', 5, 5}, {'C', 0, 0}, {'P', 6, 6}}},
    };
    for (const auto &c : cases) {
        CCyclicBuffer<int> b;
        b.Init(c.size);
        int next = 0;
        for (const Op &op : c.ops) {
            if (op.kind == 'P') {
                // The write vector is indexed from 0 wherever the ring stands. Elements count
                // towards the fill level once Put commits them, so the order is fetch, write, Put.
                CVectorEx<int> *w = b.GetWriteBuffer();
                for (int i = 0; i < op.n; i++) (*w)[i] = next++;
                b.Put(op.n);
            } else if (op.kind == 'G') {
                b.Get(op.n);
            } else if (op.kind == 'C') {
                b.Clear();
            } else {
                b.Init(op.n);
            }
            EXPECT_EQ(b.GetFillLevel(), op.fill_after) << c.name << " after " << op.kind << op.n;
        }
    }
}

// Putting and getting 8 first moves both ring positions to 8 with nothing stored, so the next
// block of 4 has to split across the end of the 10 places.
TEST(ExtensionsDrmBuffer, CyclicWrapCarriesTheElementsInOrder) {
    CCyclicBuffer<int> b;
    b.Init(10);
    // The -1 values are leftovers that would show up in the comparison below if the wrap delivered
    // old places.
    for (int i = 0; i < 8; i++) (*b.GetWriteBuffer())[i] = -1;
    b.Put(8);
    b.Get(8);
    CVectorEx<int> *w = b.GetWriteBuffer();
    for (int i = 0; i < 4; i++) (*w)[i] = 100 + i;
    b.Put(4);  // ring positions 8, 9, 0, 1
    CVectorEx<int> *r = b.Get(4);
    for (int i = 0; i < 4; i++) EXPECT_EQ((*r)[i], 100 + i);
    EXPECT_EQ(b.GetFillLevel(), 0);
}

TEST(ExtensionsDrmBuffer, RequestFlagAndSingleBuffer) {
    CCyclicBuffer<float> c;
    c.Init(4);
    c.SetRequestFlag(true);
    // Clear on the cyclic buffer also withdraws a pending request; the single buffer below keeps
    // its flag through the same call.
    c.Clear();
    EXPECT_FALSE(c.GetRequestFlag());

    CSingleBuffer<float> s;
    s.Init(4);
    s.SetRequestFlag(true);
    (*s.GetWriteBuffer())[0] = 3;
    s.Put(4);
    EXPECT_EQ(s.GetFillLevel(), 4);
    // Init with the size already set must not lose the block. Init(5) at the end of this test
    // changes the size and therefore discards what was put.
    s.Init(4);
    EXPECT_EQ(s.GetFillLevel(), 4);
    EXPECT_EQ((*s.Get(4))[0], 3.0f);
    EXPECT_EQ(s.GetFillLevel(), 0);
    s.Put(2);
    s.Clear();
    EXPECT_EQ(s.GetFillLevel(), 0);
    EXPECT_TRUE(s.GetRequestFlag());
    s.Put(2);
    s.Init(5);
    EXPECT_EQ(s.GetFillLevel(), 0);
}

// Passed by reference through the module, so it carries the wanted sizes in and the call counts
// back out to the test.
struct TestParams {
    // A maximum of 0 leaves the buffer to be sized by the block size; a larger maximum sizes the
    // buffer while the smaller block size is what gets committed.
    int in = 4, out = 4, max_out = 0;
    int out2 = 0, max_out2 = 0;
    bool reset = false;
    int fail_inits = 0;  // initialisations still to fail
    int inits = 0, blocks = 0;
};

// Doubles its input; sizes from the parameters.
class CDoubler : public CReceiverModul<int, int, TestParams> {
  protected:
    // Attempts are counted before the throw, so failed ones show in inits too. A failing attempt
    // leaves before any size is assigned.
    void InitInternal(TestParams &p) override {
        p.inits++;
        if (p.fail_inits > 0) {
            p.fail_inits--;
            throw CGenErr("not yet");
        }
        iInBlockSize = p.in;
        iOutBlockSize = p.out;
        iMaxOutBlockSize = p.max_out;
        iOutBlockSize2 = p.out2;
        iMaxOutBlockSize2 = p.max_out2;
    }
    void ProcessBlock(TestParams &p) override {
        p.blocks++;
        // Bounded by both sizes because the cases use unequal ones. With an input block of 0 the
        // loop never touches the input vector, which sources rely on.
        for (int i = 0; i < iInBlockSize && i < iOutBlockSize; i++) (*pOutputVector)[i] = 2 * (*pInputVector)[i];
        // The same class also runs with a single output, so the second vector has to be tested
        // before it is written.
        if (pOutputVector2)
            for (int i = 0; i < iOutBlockSize2; i++) (*pOutputVector2)[i] = -(*pInputVector)[i];
        // Set on each block, after the output was written: a true flag makes the module leave that
        // output empty although the block was processed.
        bResetOutput = p.reset;
        bResetOutput2 = p.reset;
    }
};

// Writes start, start + 1 and so on, then commits them. Taking the base class lets it serve cyclic
// and single buffers; n must fit the buffer.
void fill(CBuffer<int> &b, int n, int start = 1) {
    CVectorEx<int> *w = b.GetWriteBuffer();
    for (int i = 0; i < n; i++) (*w)[i] = start + i;
    b.Put(n);
}

// For "enough input", 6 elements are fed and a block of 4 is taken, so 2 stay, 4 come out and the
// output buffer grows from 3 to 4. The shortage row still ends with size 4, because initialisation
// comes before the input check.
TEST(ExtensionsDrmModul, OneOutputProtocolCases) {
    const struct {
        const char *name;
        TestParams p;
        int fed;
        bool want;
        int in_fill, out_fill, out_size;
    } cases[] = {
        {"enough input", {}, 6, true, 2, 4, 4},
        {"shortage is false, nothing consumed", {}, 3, false, 3, 0, 4},
        {"input block 0 empties the input", {.in = 0}, 5, false, 0, 0, 4},
        {"reset flag leaves the output empty", {.reset = true}, 4, true, 0, 0, 4},
        {"maximum sizes the buffer", {.max_out = 9}, 4, true, 0, 4, 9},
        {"both sizes 0 keep the buffer's size", {.in = 4, .out = 0}, 4, true, 0, 0, 3},
    };
    for (const auto &c : cases) {
        // A copy, since the table is const and the module counts into the record.
        TestParams p = c.p;
        CDoubler m;
        CCyclicBuffer<int> in, out;
        in.Init(8);
        // Size 3 matches just the last row's expectation, so in the other rows out_size proves
        // that the module resized the buffer.
        out.Init(3);
        fill(in, c.fed);
        m.SetInitFlag();
        EXPECT_EQ(m.ProcessData(p, in, out), c.want) << c.name;
        EXPECT_FALSE(m.GetInitFlag()) << c.name;
        EXPECT_EQ(p.inits, 1) << c.name;
        EXPECT_EQ(in.GetFillLevel(), c.in_fill) << c.name;
        EXPECT_EQ(out.GetFillLevel(), c.out_fill) << c.name;
        EXPECT_EQ(out.GetBufferSize(), c.out_size) << c.name;
        // The module lowers the flag again after acting on it, even in the row whose ProcessBlock
        // raised it.
        EXPECT_FALSE(m.bResetOutput) << c.name;
    }
}

TEST(ExtensionsDrmModul, ReinitialisesBeforeTheInputCheckAndCopiesTheSymbolRecord) {
    TestParams p;
    CDoubler m;
    CSingleBuffer<int> in, out;
    in.Init(8);
    fill(in, 4, 10);
    // The record sits on the vector itself, beside the elements, so it can be filled in after Put.
    // Its fields are symbol index, changed flag and timing correction, in that order.
    in.GetWriteBuffer()->GetExData() = {7, true, -3};
    m.SetInitFlag();
    ASSERT_TRUE(m.ProcessData(p, in, out));
    CVectorEx<int> *o = out.Get(4);
    // The inputs are 10 to 13, so the last output is 2 * 13.
    EXPECT_EQ((*o)[3], 26);
    EXPECT_EQ(o->GetExData().iSymbolIndex, 7);
    EXPECT_TRUE(o->GetExData().bSymbolIndexChanged);
    EXPECT_EQ(o->GetExData().iTimingCorrection, -3);
    // Without a request no new initialisation.
    fill(in, 4);
    ASSERT_TRUE(m.ProcessData(p, in, out));
    EXPECT_EQ(p.inits, 1);
    // Now needing 6: the check uses the new size.
    p.in = 6;
    // Changing p.in alone has no effect until an initialisation reads it. With the old size of 4
    // the next call would have succeeded on the 4 elements fed.
    m.SetInitFlag();
    fill(in, 4);
    EXPECT_FALSE(m.ProcessData(p, in, out));
    EXPECT_EQ(p.inits, 2);
    EXPECT_EQ(in.GetFillLevel(), 4);
}

TEST(ExtensionsDrmModul, InitialisationErrorPropagatesAndIsRetried) {
    TestParams p;
    p.fail_inits = 2;
    CDoubler m;
    CCyclicBuffer<int> in, out;
    in.Init(8);
    fill(in, 4);
    m.SetInitFlag();
    for (int i = 0; i < 2; i++) {
        EXPECT_THROW(m.ProcessData(p, in, out), CGenErr);
        // The flag survives the exception, which is what makes the next call try again; the input
        // is untouched meanwhile. Two failures and the later success give 3 attempts.
        EXPECT_TRUE(m.GetInitFlag());
        EXPECT_EQ(in.GetFillLevel(), 4);
    }
    try {
        // Setup reaches the same InitInternal directly, and its error must arrive with the text
        // intact.
        TestParams q{.fail_inits = 1};
        CDoubler n;
        n.Setup(q);
        FAIL() << "no error";
    } catch (const CGenErr &e) {
        EXPECT_EQ(e.strError, "not yet");
    }
    EXPECT_TRUE(m.ProcessData(p, in, out));
    EXPECT_EQ(p.inits, 3);
    EXPECT_FALSE(m.GetInitFlag());
}

TEST(ExtensionsDrmModul, TwoOutputsSinksAndSources) {
    // Two outputs with input size 0: processes on every call and leaves the input alone.
    TestParams p{.in = 0, .out = 0, .out2 = 0};
    CDoubler m;
    CCyclicBuffer<int> in, o1, o2;
    in.Init(8), o1.Init(2), o2.Init(2);
    fill(in, 3);
    m.SetInitFlag();
    EXPECT_TRUE(m.ProcessData(p, in, o1, o2));
    EXPECT_TRUE(m.ProcessData(p, in, o1, o2));
    EXPECT_EQ(in.GetFillLevel(), 3);
    EXPECT_EQ(p.blocks, 2);

    // Two outputs: each committed with its own size; no symbol record copied.
    TestParams q{.in = 2, .out = 2, .out2 = 3, .max_out2 = 5};
    CDoubler t;
    CSingleBuffer<int> i2, a, b;
    i2.Init(4);
    fill(i2, 2, 5);
    i2.GetWriteBuffer()->GetExData() = {9, false, 0};
    a.Init(2);
    // Given after sizing the buffer to the 2 elements the module will ask for, so that
    // initialisation does not change it. Index 1 must still be there afterwards, not the 9 from
    // the input.
    a.GetWriteBuffer()->GetExData() = {1, false, 0};
    t.SetInitFlag();
    ASSERT_TRUE(t.ProcessData(q, i2, a, b));
    EXPECT_EQ(a.GetFillLevel(), 2);
    EXPECT_EQ(b.GetFillLevel(), 3);
    EXPECT_EQ(b.GetBufferSize(), 5);
    // The input is 5, 6, and the second output holds negated values.
    EXPECT_EQ((*b.Get(3))[1], -6);
    EXPECT_EQ(a.Get(2)->GetExData().iSymbolIndex, 1);

    // Sink: block 0 with input is processed with an empty block; without input it clears.
    TestParams s{.in = 0};
    CDoubler sink;
    CCyclicBuffer<int> si;
    si.Init(4);
    sink.SetInitFlag();
    // An empty input gives false even though the block size is 0, and ProcessBlock is not reached:
    // blocks is 1 after the next call.
    EXPECT_FALSE(sink.WriteData(s, si));
    fill(si, 2);
    EXPECT_TRUE(sink.WriteData(s, si));
    EXPECT_EQ(s.blocks, 1);
    TestParams s4{.in = 4};
    CDoubler sink4;
    sink4.SetInitFlag();
    EXPECT_FALSE(sink4.WriteData(s4, si));
    EXPECT_EQ(si.GetFillLevel(), 2);

    // Source: every call produces a block.
    TestParams src{.in = 0, .out = 3};
    CDoubler source;
    CCyclicBuffer<int> so;
    source.SetInitFlag();
    source.ReadData(src, so);
    source.ReadData(src, so);
    EXPECT_EQ(so.GetBufferSize(), 3);
    // Two blocks of 3 in a ring of 3 leave 6 - 3 = 3, a full buffer.
    EXPECT_EQ(so.GetFillLevel(), 3);  // the second block overran the first
}

TEST(ExtensionsDrmModul, VectorOfOutputs) {
    class CFan : public CReceiverModul<int, int, TestParams> {
      protected:
        void InitInternal(TestParams &) override {
            iInBlockSize = 2;
            // The size vectors already have one entry per output buffer when InitInternal runs, so
            // the three outputs get block sizes 1, 2 and 3.
            for (size_t i = 0; i < veciOutBlockSize.size(); i++) veciOutBlockSize[i] = int(i) + 1;
        }
        void ProcessBlock(TestParams &) override {
            for (size_t k = 0; k < vecOutputVectors.size(); k++)
                for (int i = 0; i < veciOutBlockSize[k]; i++) (*vecOutputVectors[k])[i] = int(k);
            // Resets the middle output alone; its neighbours must keep their 1 and 3 elements.
            vecbResetOutput[1] = true;
        }
    };
    TestParams p;
    CFan f;
    CCyclicBuffer<int> in;
    in.Init(4);
    fill(in, 2);
    std::vector<CSingleBuffer<int>> outs(3);
    f.SetInitFlag();
    ASSERT_TRUE(f.ProcessData(p, in, outs));
    EXPECT_EQ(outs[0].GetFillLevel(), 1);
    EXPECT_EQ(outs[1].GetFillLevel(), 0);
    EXPECT_EQ(outs[2].GetFillLevel(), 3);
    EXPECT_EQ(outs[2].GetBufferSize(), 3);
    EXPECT_FALSE(f.vecbResetOutput[1]);
}

// Control runs backwards here: a request on the output starts the work, and a short input passes
// the request upstream. Of the three calls one processes a block: the first has no request, the
// second no input.
TEST(ExtensionsDrmModul, TransmitterPullsThroughRequestFlags) {
    class CCopy : public CTransmitterModul<int, int, TestParams> {
      protected:
        void InitInternal(TestParams &) override { iInBlockSize = iOutBlockSize = 2; }
        void ProcessBlock(TestParams &p) override {
            p.blocks++;
            for (int i = 0; i < 2; i++) (*pOutputVector)[i] = (*pInputVector)[i];
        }
    };
    TestParams p;
    CCopy m;
    CCyclicBuffer<int> in, out;
    in.Init(4);
    m.Setup(p, out);
    EXPECT_TRUE(m.ProcessData(p, in, out));  // nobody asked
    out.SetRequestFlag(true);
    EXPECT_FALSE(m.ProcessData(p, in, out));
    EXPECT_TRUE(in.GetRequestFlag());
    fill(in, 2);
    // The request set before the failed call is still pending, so no new one is needed; success
    // then clears it.
    EXPECT_TRUE(m.ProcessData(p, in, out));
    EXPECT_FALSE(out.GetRequestFlag());
    EXPECT_EQ(out.GetFillLevel(), 2);
    EXPECT_EQ(p.blocks, 1);
}

TEST(ExtensionsDrmModul, SimulationModuleCarriesItsSecondPath) {
    class CSim : public CSimulationModul<int, int, float, TestParams> {
      protected:
        void InitInternal(TestParams &) override {
            iInBlockSize = iOutBlockSize = 2;
            iInBlockSize2 = iOutBlockSize2 = 1;
        }
        void ProcessBlock(TestParams &p) override {
            p.blocks++;
            for (int i = 0; i < 2; i++) (*pOutputVector)[i] = (*pInputVector)[i] + 1;
            if (pOutputVector2) (*pOutputVector2)[0] = 0.5f;
        }
    };
    TestParams p;
    CSim m;
    CCyclicBuffer<int> in, out;
    CCyclicBuffer<float> sim;
    in.Init(4);
    m.Setup(p, out, sim);
    EXPECT_EQ(sim.GetBufferSize(), 1);
    m.PassData(p, in, out);
    EXPECT_TRUE(in.GetRequestFlag());
    fill(in, 2, 10);
    // Inputs 10 and 11 leave as 11 and 12, and one value goes to the simulation buffer, which the
    // next call takes as its second input.
    EXPECT_TRUE(m.ProcessWithSimOutput(p, in, out, sim));
    EXPECT_EQ(out.GetFillLevel(), 2);
    EXPECT_EQ(sim.GetFillLevel(), 1);
    EXPECT_EQ((*out.Get(2))[1], 12);
    fill(in, 2);
    EXPECT_TRUE(m.ProcessWithSimInput(p, in, sim, out));
    fill(in, 2);
    EXPECT_FALSE(m.ProcessWithSimInput(p, in, sim, out));  // the simulation input is empty now
    EXPECT_EQ(in.GetFillLevel(), 2);
    // Commits one element without writing it, as the level alone decides whether the call may run.
    // The two inputs kept by the refused call are used now.
    sim.Put(1);
    EXPECT_TRUE(m.ProcessWithSimInput(p, in, sim, out));
    EXPECT_EQ(p.blocks, 3);
}

}  // namespace
