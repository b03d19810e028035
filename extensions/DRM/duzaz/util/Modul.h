/*
 * Drives signal-processing modules block by block between buffers. Setup clears sizes, lets
 * InitInternal set them and then sizes the output buffers. A processing call checks the input
 * level, points the vector members at the buffers, runs ProcessBlock and books the output.
 * Receiver modules run when enough input has come in; transmitter modules run when their output
 * has been requested and pass a shortage upstream as a request of their own. Simulation modules
 * add a second stream of another element type. The vector pointers are set anew for each block, so
 * ProcessBlock must not keep them.
 */
#pragma once
// Module templates and their processing protocol: a module declares its block sizes in
// InitInternal and handles one block in ProcessBlock; the protocol does deferred
// initialisation, the input check, hands out the vectors and commits the outputs.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/util/Buffer.h"

class CParameter;

// The exception of module initialisation.
class CGenErr {
  public:
    explicit CGenErr(std::string strNE) : strError(std::move(strNE)) {}
    std::string strError;
};

template <class TInput, class TOutput, class TParam = CParameter>
class CModul {
  public:
    virtual ~CModul() = default;

    // For modules without an output buffer. The input size is zeroed first, so a module that does
    // not set it is left with 0 and not with an old value.
    virtual void Setup(TParam &Parameters) {
        iInBlockSize = 0;
        Init(Parameters);
    }
    virtual void Setup(TParam &Parameters, CBuffer<TOutput> &OutputBuffer) {
        ClearOut1();
        Init(Parameters);
        // Only after Init are the sizes known, so the buffer is sized last.
        SizeBuffer(OutputBuffer, iMaxOutBlockSize, iOutBlockSize);
    }

  protected:
    virtual void InitInternal(TParam &Parameters) = 0;
    virtual void ProcessBlock(TParam &Parameters) = 0;

    void Init(TParam &Parameters) { InitInternal(Parameters); }
    void ClearOut1() {
        iMaxOutBlockSize = 0;
        iInBlockSize = 0;
        iOutBlockSize = 0;
    }
    // The maximum if given, else the actual size; both 0 keeps the buffer's size.
    template <class T>
    static void SizeBuffer(CBuffer<T> &b, int iMax, int iActual) {
        // A module with a varying output declares a maximum: with 100 and an actual 60 the buffer
        // gets 100.
        if (iMax != 0) b.Init(iMax);
        else if (iActual != 0) b.Init(iActual);
    }

  public:
    CVectorEx<TInput> *pInputVector = nullptr;
    CVectorEx<TOutput> *pOutputVector = nullptr;
    // Capacity for modules whose block size varies; iOutBlockSize may change inside ProcessBlock,
    // as it is read for the commit only afterwards.
    int iMaxOutBlockSize = 0;
    int iInBlockSize = 0;
    int iOutBlockSize = 0;
};

// Data-driven module: a call handles at most one block, and one that takes input returns false
// while that is too short. With several outputs, each has its own size and reset flag.
template <class TInput, class TOutput, class TParam = CParameter>
class CReceiverModul : public CModul<TInput, TOutput, TParam> {
    using Base = CModul<TInput, TOutput, TParam>;

  public:
    using OutVec = std::vector<CSingleBuffer<TOutput>>;
    using Base::Setup;

    void Setup(TParam &P, CBuffer<TOutput> &Out) override {
        bResetOutput = false;
        Base::Setup(P, Out);
    }

    // Initialisation waits for the next processing call, where the output buffers are at hand. The
    // flag falls only after Setup returns, so an exception from InitInternal leaves it set and the
    // next call tries again.
    void SetInitFlag() { bInitPending = true; }
    bool GetInitFlag() const { return bInitPending; }

    virtual void Setup(TParam &P, CBuffer<TOutput> &Out1, CBuffer<TOutput> &Out2) {
        ClearOut2();
        this->Init(P);
        SizeOut12(Out1, Out2);
    }
    virtual void Setup(TParam &P, CBuffer<TOutput> &Out1, CBuffer<TOutput> &Out2, CBuffer<TOutput> &Out3) {
        ClearOut3();
        this->Init(P);
        SizeOut12(Out1, Out2);
        Base::SizeBuffer(Out3, iMaxOutBlockSize3, iOutBlockSize3);
    }
    virtual void Setup(TParam &P, CBuffer<TOutput> &Out1, CBuffer<TOutput> &Out2, OutVec &vecOut) {
        ClearOut3();
        // Sizes the per-output arrays before Init, so InitInternal can index them by output
        // number.
        ClearVec(vecOut.size());
        this->Init(P);
        SizeOut12(Out1, Out2);
        SizeVec(vecOut);
    }
    virtual void Setup(TParam &P, OutVec &vecOut) {
        ClearVec(vecOut.size());
        // This form does not go through ClearOut1, so the input size is zeroed here.
        this->iInBlockSize = 0;
        this->Init(P);
        SizeVec(vecOut);
    }

    // A source has no input to check: each call runs ProcessBlock once.
    virtual void ReadData(TParam &P, CBuffer<TOutput> &Out) {
        if (bInitPending) {
            Setup(P, Out);
            bInitPending = false;
        }
        this->pOutputVector = Out.GetWriteBuffer();
        this->ProcessBlock(P);
        Commit(Out, bResetOutput, this->iOutBlockSize);
    }

    virtual bool ProcessData(TParam &P, CBuffer<TInput> &In, CBuffer<TOutput> &Out) {
        if (bInitPending) {
            Setup(P, Out);
            bInitPending = false;
        }
        // An input size of 0 means the module takes nothing at present; the input is emptied so
        // that it does not pile up.
        if (this->iInBlockSize == 0) {
            In.Clear();
            return false;
        }
        if (In.GetFillLevel() < this->iInBlockSize) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        this->pOutputVector = Out.GetWriteBuffer();
        // The side data goes along with the block, assigned before ProcessBlock so that the module
        // can still change it. The forms with several outputs leave this to the module.
        this->pOutputVector->GetExData() = this->pInputVector->GetExData();
        this->ProcessBlock(P);
        Commit(Out, bResetOutput, this->iOutBlockSize);
        return true;
    }

    virtual bool ProcessData(TParam &P, CBuffer<TInput> &In, CBuffer<TOutput> &Out1, CBuffer<TOutput> &Out2) {
        if (bInitPending) {
            Setup(P, Out1, Out2);
            bInitPending = false;
        }
        // No stop for an input size of 0 here: the test passes with an empty input and
        // ProcessBlock runs after Get(0).
        if (In.GetFillLevel() < this->iInBlockSize) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        this->pOutputVector = Out1.GetWriteBuffer();
        pOutputVector2 = Out2.GetWriteBuffer();
        this->ProcessBlock(P);
        Commit(Out1, bResetOutput, this->iOutBlockSize);
        Commit(Out2, bResetOutput2, iOutBlockSize2);
        return true;
    }

    virtual bool ProcessData(TParam &P, CBuffer<TInput> &In, CBuffer<TOutput> &Out1, CBuffer<TOutput> &Out2,
                             CBuffer<TOutput> &Out3) {
        if (bInitPending) {
            Setup(P, Out1, Out2, Out3);
            bInitPending = false;
        }
        if (In.GetFillLevel() < this->iInBlockSize) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        this->pOutputVector = Out1.GetWriteBuffer();
        pOutputVector2 = Out2.GetWriteBuffer();
        pOutputVector3 = Out3.GetWriteBuffer();
        this->ProcessBlock(P);
        Commit(Out1, bResetOutput, this->iOutBlockSize);
        Commit(Out2, bResetOutput2, iOutBlockSize2);
        Commit(Out3, bResetOutput3, iOutBlockSize3);
        return true;
    }

    virtual bool ProcessData(TParam &P, CBuffer<TInput> &In, CBuffer<TOutput> &Out1, CBuffer<TOutput> &Out2,
                             OutVec &vecOut) {
        if (bInitPending) {
            Setup(P, Out1, Out2, vecOut);
            bInitPending = false;
        }
        if (In.GetFillLevel() < this->iInBlockSize) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        this->pOutputVector = Out1.GetWriteBuffer();
        pOutputVector2 = Out2.GetWriteBuffer();
        TakeVec(vecOut);
        this->ProcessBlock(P);
        Commit(Out1, bResetOutput, this->iOutBlockSize);
        Commit(Out2, bResetOutput2, iOutBlockSize2);
        CommitVec(vecOut);
        return true;
    }

    virtual bool ProcessData(TParam &P, CBuffer<TInput> &In, OutVec &vecOut) {
        if (bInitPending) {
            Setup(P, vecOut);
            bInitPending = false;
        }
        if (In.GetFillLevel() < this->iInBlockSize) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        TakeVec(vecOut);
        this->ProcessBlock(P);
        CommitVec(vecOut);
        return true;
    }

    // For a sink: the block goes to ProcessBlock and no output is booked.
    virtual bool WriteData(TParam &P, CBuffer<TInput> &In) {
        if (bInitPending) {
            Setup(P);
            bInitPending = false;
        }
        const int iFill = In.GetFillLevel();
        if (iFill == 0 && this->iInBlockSize == 0) {
            In.Clear();
            return false;
        }
        if (iFill < this->iInBlockSize) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        this->ProcessBlock(P);
        return true;
    }

  protected:
    // Clears flags along with sizes, so a reset raised before the initialisation does not empty
    // the output after it.
    void ClearOut2() {
        bResetOutput = false;
        this->ClearOut1();
        bResetOutput2 = false;
        iMaxOutBlockSize2 = 0;
        iOutBlockSize2 = 0;
    }
    void ClearOut3() {
        ClearOut2();
        bResetOutput3 = false;
        iMaxOutBlockSize3 = 0;
        iOutBlockSize3 = 0;
    }
    void ClearVec(size_t n) {
        veciMaxOutBlockSize.assign(n, 0);
        veciOutBlockSize.assign(n, 0);
        vecbResetOutput.assign(n, false);
    }
    void SizeOut12(CBuffer<TOutput> &Out1, CBuffer<TOutput> &Out2) {
        Base::SizeBuffer(Out1, this->iMaxOutBlockSize, this->iOutBlockSize);
        Base::SizeBuffer(Out2, iMaxOutBlockSize2, iOutBlockSize2);
    }
    void SizeVec(OutVec &vecOut) {
        for (size_t i = 0; i < vecOut.size() && i < veciOutBlockSize.size(); i++)
            Base::SizeBuffer(vecOut[i], veciMaxOutBlockSize[i], veciOutBlockSize[i]);
    }
    void TakeVec(OutVec &vecOut) {
        vecOutputVectors.resize(vecOut.size());
        for (size_t i = 0; i < vecOut.size(); i++) vecOutputVectors[i] = vecOut[i].GetWriteBuffer();
    }
    // Outputs beyond those of the last initialisation are left alone, not indexed past the end.
    void CommitVec(OutVec &vecOut) {
        for (size_t i = 0; i < vecOut.size() && i < vecbResetOutput.size(); i++) {
            // A vector of bool has no real bool to bind a reference to, so the flag is copied out
            // and back.
            bool bReset = vecbResetOutput[i];
            Commit(vecOut[i], bReset, veciOutBlockSize[i]);
            vecbResetOutput[i] = bReset;
        }
    }
    // ProcessBlock raises the reset flag to withhold its block. The output is then cleared,
    // earlier unread elements included, and the flag drops, so it holds for one block only.
    static void Commit(CBuffer<TOutput> &Out, bool &bReset, int iSize) {
        if (bReset) {
            bReset = false;
            Out.Clear();
        } else {
            Out.Put(iSize);
        }
    }

  public:
    CVectorEx<TOutput> *pOutputVector2 = nullptr;
    CVectorEx<TOutput> *pOutputVector3 = nullptr;
    std::vector<CVectorEx<TOutput> *> vecOutputVectors;
    int iMaxOutBlockSize2 = 0;
    int iMaxOutBlockSize3 = 0;
    std::vector<int> veciMaxOutBlockSize;
    int iOutBlockSize2 = 0;
    int iOutBlockSize3 = 0;
    std::vector<int> veciOutBlockSize;
    bool bInitPending = false;
    bool bResetOutput = false;
    bool bResetOutput2 = false;
    bool bResetOutput3 = false;
    std::vector<bool> vecbResetOutput;
};

// Demand-driven module: all calls but WriteData wait for a request on the output. Initialisation
// is not deferred here, so Setup has to be called before the first block.
template <class TInput, class TOutput, class TParam = CParameter>
class CTransmitterModul : public CModul<TInput, TOutput, TParam> {
    using Base = CModul<TInput, TOutput, TParam>;

  public:
    void Setup(TParam &P) override {
        // Inputs 2 and 3 are optional; a size of 0 lets them pass the level check.
        iInBlockSize2 = iInBlockSize3 = 0;
        Base::Setup(P);
    }
    void Setup(TParam &P, CBuffer<TOutput> &Out) override {
        iInBlockSize2 = iInBlockSize3 = 0;
        Base::Setup(P, Out);
    }

    virtual void ReadData(TParam &P, CBuffer<TOutput> &Out) {
        if (!Out.GetRequestFlag()) return;
        this->pOutputVector = Out.GetWriteBuffer();
        this->ProcessBlock(P);
        Out.Put(this->iOutBlockSize);
        // The request is met by one block and withdrawn, so a further call does nothing until the
        // reader asks again.
        Out.SetRequestFlag(false);
    }
    virtual bool ProcessData(TParam &P, CBuffer<TInput> &In, CBuffer<TOutput> &Out) {
        // True means that nothing is missing, either because no block is wanted or because one was
        // delivered; false means that the input has been asked for more.
        if (!Out.GetRequestFlag()) return true;
        if (In.GetFillLevel() < this->iInBlockSize) {
            In.SetRequestFlag(true);
            return false;
        }
        this->pInputVector = In.Get(this->iInBlockSize);
        this->pOutputVector = Out.GetWriteBuffer();
        this->pOutputVector->GetExData() = this->pInputVector->GetExData();
        this->ProcessBlock(P);
        Out.Put(this->iOutBlockSize);
        Out.SetRequestFlag(false);
        return true;
    }
    virtual void ProcessData(TParam &P, CBuffer<TInput> &In1, CBuffer<TInput> &In2, CBuffer<TInput> &In3,
                             CBuffer<TOutput> &Out) {
        if (!Out.GetRequestFlag()) return;
        CBuffer<TInput> *ins[3] = {&In1, &In2, &In3};
        const int sizes[3] = {this->iInBlockSize, iInBlockSize2, iInBlockSize3};
        // All three are checked before any is read, so a shortage on one loses nothing from the
        // others. Only the first short input is asked per call: with 2 and 3 both empty, 2 is
        // asked now and 3 once 2 has enough.
        for (int i = 0; i < 3; i++)
            if (ins[i]->GetFillLevel() < sizes[i]) {
                ins[i]->SetRequestFlag(true);
                return;
            }
        this->pInputVector = In1.Get(sizes[0]);
        pInputVector2 = In2.Get(sizes[1]);
        pInputVector3 = In3.Get(sizes[2]);
        this->pOutputVector = Out.GetWriteBuffer();
        this->ProcessBlock(P);
        Out.Put(this->iOutBlockSize);
        Out.SetRequestFlag(false);
    }
    // The end of the chain has no output request to wait for; its own shortage starts the demand
    // that travels upstream.
    virtual bool WriteData(TParam &P, CBuffer<TInput> &In) {
        if (In.GetFillLevel() < this->iInBlockSize) {
            In.SetRequestFlag(true);
            return false;
        }
        this->pInputVector = In.Get(this->iInBlockSize);
        this->ProcessBlock(P);
        return true;
    }

    CVectorEx<TInput> *pInputVector2 = nullptr;
    CVectorEx<TInput> *pInputVector3 = nullptr;
    int iInBlockSize2 = 0;
    int iInBlockSize3 = 0;
};

// The second stream has its own element type, so it needs its own pointers and sizes beside those
// of CModul.
template <class TInput, class TOutput, class TSimData, class TParam = CParameter>
class CSimulationModul : public CModul<TInput, TOutput, TParam> {
    using Base = CModul<TInput, TOutput, TParam>;

  public:
    using Base::Setup;
    virtual void Setup(TParam &P, CBuffer<TOutput> &Out, CBuffer<TSimData> &OutSim) {
        this->ClearOut1();
        iMaxOutBlockSize2 = iOutBlockSize2 = 0;
        this->Init(P);
        Base::SizeBuffer(Out, this->iMaxOutBlockSize, this->iOutBlockSize);
        Base::SizeBuffer(OutSim, iMaxOutBlockSize2, iOutBlockSize2);
    }
    // Asks for input when short, like a transmitter module, but runs without looking for a request
    // on the output.
    virtual void PassData(TParam &P, CBuffer<TInput> &In, CBuffer<TOutput> &Out) {
        if (In.GetFillLevel() < this->iInBlockSize) {
            In.SetRequestFlag(true);
            return;
        }
        this->pInputVector = In.Get(this->iInBlockSize);
        this->pOutputVector = Out.GetWriteBuffer();
        this->ProcessBlock(P);
        Out.Put(this->iOutBlockSize);
    }
    virtual bool ProcessWithSimInput(TParam &P, CBuffer<TInput> &In, CBuffer<TSimData> &InSim,
                                     CBuffer<TOutput> &Out) {
        // Both levels are checked before either buffer is read, so the two streams stay in step.
        if (In.GetFillLevel() < this->iInBlockSize || InSim.GetFillLevel() < iInBlockSize2) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        pInputVector2 = InSim.Get(iInBlockSize2);
        this->pOutputVector = Out.GetWriteBuffer();
        this->pOutputVector->GetExData() = this->pInputVector->GetExData();
        this->ProcessBlock(P);
        Out.Put(this->iOutBlockSize);
        return true;
    }
    virtual bool ProcessWithSimOutput(TParam &P, CBuffer<TInput> &In, CBuffer<TOutput> &Out,
                                      CBuffer<TSimData> &OutSim) {
        if (In.GetFillLevel() < this->iInBlockSize) return false;
        this->pInputVector = In.Get(this->iInBlockSize);
        this->pOutputVector = Out.GetWriteBuffer();
        pOutputVector2 = OutSim.GetWriteBuffer();
        this->ProcessBlock(P);
        Out.Put(this->iOutBlockSize);
        OutSim.Put(iOutBlockSize2);
        return true;
    }

    CVectorEx<TSimData> *pOutputVector2 = nullptr;
    CVectorEx<TSimData> *pInputVector2 = nullptr;
    int iMaxOutBlockSize2 = 0;
    int iOutBlockSize2 = 0;
    // Setup leaves this alone, so InitInternal has to set it for ProcessWithSimInput.
    int iInBlockSize2 = 0;
};
