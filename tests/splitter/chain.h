// A source, the splitter and two sinks, connected and driven the way a
// graph drives them: sinks change state before the splitter when it
// starts, after it when it stops.
#pragma once

#include <gtest/gtest.h>

#include "splitter/splitter.h"
#include "tests/splitter/harness.h"

namespace splittest {

// Holds a source, a splitter and two sinks as one unit, with a reference on each filter from
// construction to destruction. The splitter's pins are taken by index: 0 is the input, 1 video, 2
// audio. A test loads the source, connects, runs, waits for both sinks to see the end, and stops;
// ExpectSamples then compares what one sink collected in one segment with the expected list.
class Chain {
 public:
  Chain() {
    HRESULT hr = S_OK;
    source = new CTestSource(&hr);
    source->AddRef();
    splitter = static_cast<CUrvoSplitter *>(CUrvoSplitter::CreateInstance(nullptr, &hr));
    splitter->AddRef();
    video = new CTestSink(&hr, MEDIATYPE_Video);
    video->AddRef();
    audio = new CTestSink(&hr, MEDIATYPE_Audio);
    audio->AddRef();
  }
  ~Chain() {
    // Streaming has to end before the pins are disconnected, since a pin refuses to disconnect
    // while its filter is not stopped. A test may already have called this, so it can run twice.
    StopAll();
    // IPin::Disconnect undoes only its own side, so both ends of each connection are told.
    for (CBasePin *p : {splitter->GetPin(0), splitter->GetPin(1), splitter->GetPin(2)}) p->Disconnect();
    source->Pin()->Disconnect();
    video->Pin()->Disconnect();
    audio->Pin()->Disconnect();
    audio->Release();
    video->Release();
    splitter->Release();
    source->Release();
  }
  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;

  HRESULT ConnectInput() { return source->Pin()->Connect(splitter->GetPin(0), nullptr); }
  HRESULT ConnectOutputs(bool bVideo = true, bool bAudio = true) {
    HRESULT hr = S_OK;
    if (bVideo) hr = splitter->GetPin(1)->Connect(video->Pin(), nullptr);
    // Audio is tried only if video connected or was not asked for, so the first failure is the one
    // returned.
    if (SUCCEEDED(hr) && bAudio) hr = splitter->GetPin(2)->Connect(audio->Pin(), nullptr);
    return hr;
  }
  HRESULT ConnectAll(bool bVideo = true, bool bAudio = true) {
    HRESULT hr = ConnectInput();
    return SUCCEEDED(hr) ? ConnectOutputs(bVideo, bAudio) : hr;
  }

  HRESULT RunAll() {
    video->Run(0);
    audio->Run(0);
    return splitter->Run(0);
  }
  void StopAll() {
    splitter->Stop();
    video->Stop();
    audio->Stop();
  }
  CSplitterInputPin *Input() { return static_cast<CSplitterInputPin *>(splitter->GetPin(0)); }
  CSplitterOutputPin *VideoPin() { return static_cast<CSplitterOutputPin *>(splitter->GetPin(1)); }
  CSplitterOutputPin *AudioPin() { return static_cast<CSplitterOutputPin *>(splitter->GetPin(2)); }
  bool WaitForEnd() { return video->WaitForEndOfStream() && audio->WaitForEndOfStream(); }

  CTestSource *source;
  CUrvoSplitter *splitter;
  CTestSink *video;
  CTestSink *audio;
};

// The received samples of one segment against the expected ones. Bytes 4
// to 15 of an audio sample are left as the buffer had them.
inline void ExpectSamples(const std::vector<ExpectedSample> &expected, const std::vector<Received> &received,
                          bool bAudio, int segment, const char *what) {
  std::vector<const Received *> got;
  for (const Received &r : received)
    if (r.segment == segment) got.push_back(&r);
  // A fatal check, because the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    const Received &r = *got[i];
    const ExpectedSample &e = expected[i];
    ASSERT_EQ(r.bytes.size(), e.bytes.size()) << what << " sample " << i;
    if (bAudio) {
      EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.begin() + 4, r.bytes.begin())) << what << " sample " << i;
      EXPECT_TRUE(std::equal(e.bytes.begin() + 16, e.bytes.end(), r.bytes.begin() + 16)) << what << " sample " << i;
    } else {
      EXPECT_TRUE(e.bytes == r.bytes) << what << " sample " << i;
    }
    EXPECT_EQ(r.timed, e.timed) << what << " sample " << i;
    // Start and stop mean something only on timed samples; a mismatch in timing itself is reported
    // just above.
    if (e.timed && r.timed) {
      EXPECT_EQ(r.start, e.start) << what << " sample " << i;
      EXPECT_EQ(r.stop, e.stop) << what << " sample " << i;
    }
  }
}

}  // namespace splittest
