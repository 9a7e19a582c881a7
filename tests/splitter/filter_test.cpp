// The filter object and its pins: pin creation, fixed output buffers,
// seeking through an output pin, quality messages, state resets, and a
// read error that must still end the stream downstream.
#include <gtest/gtest.h>

#include "framework/debug.h"
#include "tests/splitter/chain.h"

namespace splittest {
namespace {

// Exercises the splitter through its pins and interfaces, with each test building its own filters
// so that no state carries over. Most use a Chain: load a recording, connect, act on a pin, and
// where data must flow, run and look at what the sinks or the debug output hold. CPeekSplitter and
// CFailingTarget bring about conditions an ordinary run does not offer: demultiplexer state set by
// hand, and a read that fails part way through the stream.
TEST(SplitterFilter, PinsAreMadeOnceAndOnlyThree) {
  Chain chain;
  EXPECT_EQ(chain.splitter->GetPinCount(), 3);
  EXPECT_EQ(chain.splitter->GetPin(3), nullptr);
  EXPECT_EQ(chain.splitter->GetPin(-1), nullptr);
  EXPECT_EQ(chain.splitter->GetPin(1), chain.splitter->GetPin(1));
  const wchar_t *names[] = {L"Split In", L"Video Out", L"Audio Out"};
  for (int i = 0; i < 3; ++i) {
    PIN_INFO info{};
    ASSERT_EQ(chain.splitter->GetPin(i)->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), names[i]);
    EXPECT_EQ(info.dir, i == 0 ? PINDIR_INPUT : PINDIR_OUTPUT);
    // QueryPinInfo returns the filter with a reference added, which the caller has to give back.
    if (info.pFilter) info.pFilter->Release();
  }
  EXPECT_EQ(chain.splitter->GetSetupData(), nullptr);
  // Nothing pushes into the input pin.
  EXPECT_EQ(chain.splitter->GetPin(0)->EndOfStream(), E_UNEXPECTED);
}

TEST(SplitterFilter, DownstreamAskingForMoreStillGetsFourBuffersOf512000) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("h264_704x576.urvo")));
  // Asks for 8 buffers of 1048576 bytes, aligned to 16, with no prefix. It has to be set before
  // connecting, because the allocator is settled during the connection; none of the four values
  // may show up in the result.
  chain.video->m_requirements = {8, 1 << 20, 16, 0};
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_NE(chain.VideoPin()->m_pAllocator, nullptr);
  ASSERT_EQ(chain.VideoPin()->m_pAllocator->GetProperties(&props), S_OK);
  EXPECT_EQ(props.cBuffers, 4);
  EXPECT_EQ(props.cbBuffer, 512000);
  EXPECT_EQ(props.cbAlign, 4);
  EXPECT_EQ(props.cbPrefix, 240);
}

TEST(SplitterFilter, InputRefusesASecondConnectionAndAnUpstreamWithoutReader) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
  ASSERT_EQ(chain.ConnectInput(), S_OK);
  EXPECT_EQ(chain.Input()->m_Reader.Connect(chain.source->Pin(), nullptr), VFW_E_ALREADY_CONNECTED);
  // A sink's pin offers no reader.
  CSplitterPullPin &reader = chain.Input()->m_Reader;
  // Drops the connection made by ConnectInput, so that the next Connect gets past the
  // already-connected refusal and fails on the missing reader interface instead.
  reader.Disconnect();
  EXPECT_EQ(reader.Connect(static_cast<IPin *>(chain.video->Pin()), nullptr), E_NOINTERFACE);
  EXPECT_EQ(reader.StartThread(), E_UNEXPECTED);
}

TEST(SplitterFilter, OutputSeekingForwardsScalesAndSeeksTheReader) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
  // Without the pass-through every method fails.
  LONGLONG value = 0;
  EXPECT_EQ(chain.VideoPin()->GetDuration(&value), E_FAIL);
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  IMediaSeeking *pSeeking = nullptr;
  ASSERT_EQ(chain.VideoPin()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pSeeking)), S_OK);
  CSeekingPassThru *pPassThru = chain.VideoPin()->PassThru();
  ASSERT_NE(pPassThru, nullptr);
  // A second query must reuse the pass-through made earlier, not replace it, as the first
  // interface pointer is still in use.
  IMediaSeeking *pAgain = nullptr;
  ASSERT_EQ(chain.VideoPin()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pAgain)), S_OK);
  EXPECT_EQ(chain.VideoPin()->PassThru(), pPassThru);
  pAgain->Release();

  const LONGLONG length = chain.source->Log()->TotalLength();
  LONGLONG duration = 0, stop = 0;
  ASSERT_EQ(pSeeking->GetDuration(&duration), S_OK);
  // Positions count 10000000 units for each byte, so a stream of 1000 bytes has a duration of
  // 10000000000.
  EXPECT_EQ(duration, length * UNITS);
  ASSERT_EQ(pSeeking->GetStopPosition(&stop), S_OK);
  EXPECT_EQ(stop, duration);

  ASSERT_EQ(chain.RunAll(), S_OK);
  ASSERT_TRUE(chain.WaitForEnd());
  LONGLONG current = 0;
  ASSERT_EQ(pSeeking->GetCurrentPosition(&current), S_OK);
  // The division comes first and drops the remainder, so the position moves in steps of 16 bytes:
  // an end at byte 100 gives 6 * 160000000 = 960000000, not 1000000000.
  EXPECT_EQ(current, chain.source->Log()->LastEnd() / 16 * 160000000);

  double rate = 0;
  EXPECT_EQ(pSeeking->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 1.0);
  EXPECT_EQ(pSeeking->SetRate(2.5), S_OK);
  EXPECT_EQ(pSeeking->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 2.5);
  EXPECT_EQ(chain.VideoPin()->CurrentStopTime(), duration);

  // A position of 101 of 200 on the audio pin moves the one reader.
  IMediaSeeking *pAudioSeeking = nullptr;
  ASSERT_EQ(chain.AudioPin()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pAudioSeeking)), S_OK);
  LONGLONG position = duration / 200 * 101;
  CDebugCapture capture;
  EXPECT_EQ(pAudioSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_TRUE(capture.Contains("SetPositions\n"));
  // The position asked for is 50.5 percent, but the expected byte is worked out from 50, so the
  // fraction of a percent must be dropped. The result is then rounded down to a multiple of 4: a
  // length of 1000010 gives 500005, then 500004.
  LONGLONG bytes = length * 50 / 100;
  bytes -= bytes % 4;
  EXPECT_EQ(chain.Input()->m_Reader.StartPosition(), bytes * UNITS);
  // The chain is still running after its first end of stream, so the seek sets the reader going
  // again and the sink must see a second end.
  ASSERT_TRUE(chain.video->WaitForEndOfStream(2));
  pAudioSeeking->Release();
  pSeeking->Release();
}

TEST(SplitterFilter, QualityMessagesChangeNothing) {
  Chain chain;
  for (QualityMessageType type : {Famine, Flood}) {
    Quality q{type, 1, 1000000, 0};
    EXPECT_EQ(chain.VideoPin()->Notify(nullptr, q), S_OK);
  }
  // Nothing has been connected or run, so both values start at 0 and an adjustment made by Notify
  // would show here.
  EXPECT_EQ(chain.splitter->GetDemuxState().rtVideo, 0);
  EXPECT_EQ(chain.Input()->m_Reader.StartPosition(), 0);
}

// The splitter with its demultiplexer state in reach, to set it up.
class CPeekSplitter : public CUrvoSplitter {
 public:
  explicit CPeekSplitter(HRESULT *phr) : CUrvoSplitter(nullptr, phr) {}
  using CUrvoDemux::m_bCheatAudio;
  using CUrvoDemux::m_nBufferFill;
  using CUrvoDemux::m_rtAudio;
  using CUrvoDemux::m_rtVideo;
};

TEST(SplitterFilter, StopRearmsTheCheatAudioButAFlushDoesNot) {
  HRESULT hr = S_OK;
  auto *splitter = new CPeekSplitter(&hr);
  ASSERT_EQ(hr, S_OK);
  // Made directly rather than through Chain, which creates a plain CUrvoSplitter; this reference
  // is the one released at the end.
  splitter->AddRef();
  // Each field gets a value other than its reset value, so a reset that did not happen cannot pass
  // unnoticed.
  splitter->m_bCheatAudio = FALSE;
  splitter->m_rtVideo = 123;
  splitter->m_rtAudio = 456;
  splitter->m_nBufferFill = 7;
  ASSERT_EQ(splitter->EndFlush(), S_OK);
  DemuxState st = splitter->GetDemuxState();
  EXPECT_EQ(st.bCheatAudio, FALSE);
  EXPECT_EQ(st.rtVideo, 0);
  EXPECT_EQ(st.rtAudio, 0);
  EXPECT_EQ(st.nBufferFill, 0);
  // The flush cleared these, so they are set again for Stop. The cheat flag is still FALSE from
  // above, which means a TRUE afterwards can only come from Stop.
  splitter->m_rtVideo = 123;
  splitter->m_nBufferFill = 7;
  ASSERT_EQ(splitter->Stop(), S_OK);
  st = splitter->GetDemuxState();
  EXPECT_EQ(st.bCheatAudio, TRUE);
  EXPECT_EQ(st.rtVideo, 0);
  EXPECT_EQ(st.nBufferFill, 0);
  EXPECT_EQ(st.bFirstBuffer, TRUE);
  splitter->Release();
}

// A target that fails once reading gets past its first buffer.
class CFailingTarget : public CAsyncIo::CReadTarget {
 public:
  // Keeps a plain pointer and does not own the inner target, which must outlive this one.
  explicit CFailingTarget(CAsyncIo::CReadTarget *pInner) : m_pInner(pInner) {}
  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override {
    // Only the start of the read decides: one at 0 goes through whole, one at 16384 fails.
    if (llPos >= 16384) {
      *pcbRead = 0;
      return E_FAIL;
    }
    return m_pInner->ReadAt(llPos, cb, p, pcbRead);
  }
  // The full length is still reported, so the reader goes on to ask for the bytes that fail
  // instead of ending normally after the first buffer.
  LONGLONG TotalLength() const override { return m_pInner->TotalLength(); }

 private:
  CAsyncIo::CReadTarget *m_pInner;
};

TEST(SplitterFilter, ReadErrorEndsTheStreamDownstream) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
  // Wraps the target the source already has, so LoadFile must come first, and the swap is made
  // before anything connects.
  CFailingTarget failing(chain.source->Log());
  chain.source->UseTarget(&failing);
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  CDebugCapture capture;
  ASSERT_EQ(chain.RunAll(), S_OK);
  // Both sinks must get their end of stream although the read failed; a graph would otherwise wait
  // for it without end.
  ASSERT_TRUE(chain.WaitForEnd());
  // The failing target is declared after the chain and so destroyed before it; stopping here ends
  // the reads while the target still exists.
  chain.StopAll();
  EXPECT_TRUE(capture.Contains("CSplitterInputPin::ReportError"));
  EXPECT_FALSE(capture.Contains("Thread normal stopped ."));
  EXPECT_FALSE(chain.video->Samples().empty()) << "the first buffer's groups were good";
}

// The pins of a failed start are made inactive again: no thread is left.
TEST(SplitterFilter, FailedPauseLeavesNoReaderThread) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  // Borrowed without a reference of its own: the pin's reference is only set aside, and has to be
  // put back before the chain is torn down.
  IMemAllocator *pKept = chain.VideoPin()->m_pAllocator;
  chain.VideoPin()->m_pAllocator = nullptr;  // its Active now fails
  EXPECT_TRUE(FAILED(chain.splitter->Pause()));
  // The input pin's reader must not keep running when an output pin fails to become active.
  EXPECT_FALSE(chain.Input()->m_Reader.ThreadExists());
  chain.VideoPin()->m_pAllocator = pKept;
}

}  // namespace
}  // namespace splittest
