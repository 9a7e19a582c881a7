// Following a recording while it is written: reads past the end wait for
// the bytes, the length grows, the file ends once it stops growing for the
// timeout, and a flush or a stop never waits for it. Whole graphs check
// that a recording appended to while it plays delivers exactly what the
// finished file delivers.
//
// Timing: nothing here asserts how fast anything happens. The stall
// timeouts are long next to the writer's pauses, so only a machine that
// stalls a thread for seconds could end a follow early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/graph.h"
#include "io/sink.h"
#include "io/source.h"
#include "splitter/splitter.h"
#include "tests/common/scratch.h"

namespace {

using Bytes = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;

constexpr DWORD kStallMs = 1500;

Bytes FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string Fixture(const char *name) { return std::string(URVO_DATA_DIR) + "/" + name; }

// A file the test writes in pieces, as a recorder would.
class GrowingFile {
 public:
  explicit GrowingFile(const std::string &name) : path_((urvo::test::ScratchDir() / name).string()) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << path_;
  }
  ~GrowingFile() {
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  void Append(const BYTE *p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      ASSERT_GT(w, 0);
      p += w;
      n -= size_t(w);
    }
  }
  void Append(const Bytes &b, size_t from, size_t to) { Append(b.data() + from, to - from); }
  // Appends b[from, end) on a thread of its own in pieces of `piece` bytes
  // with a pause after each; the pieces fall anywhere in the groups.
  void AppendLater(const Bytes &b, size_t from, size_t piece, int pauseMs) {
    writer_ = std::thread([this, &b, from, piece, pauseMs] {
      for (size_t at = from; at < b.size(); at += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        Append(b, at, std::min(b.size(), at + piece));
      }
      done_ = true;
    });
  }
  void WaitWriter() {
    if (writer_.joinable()) writer_.join();
  }
  bool WriterDone() const { return done_; }
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread writer_;
  std::atomic<bool> done_{false};
};

struct Source {
  explicit Source(DWORD followMs) {
    HRESULT hr = S_OK;
    CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hr);
    source = static_cast<CUrvoSourceFilter *>(obj);
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filter));
    if (followMs) {
      EXPECT_EQ(source->SetFollow(followMs), S_OK);
    }
  }
  HRESULT Load(const std::string &path) {
    std::string reason;
    HRESULT hr = source->LoadFile(path, &reason);
    if (SUCCEEDED(hr)) {
      CComPtr<IPin> pin;
      EXPECT_EQ(filter->FindPin(L"Output", &pin), S_OK);
      pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader));
      pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
    }
    lastReason = reason;
    return hr;
  }
  CComPtr<IBaseFilter> filter;
  CUrvoSourceFilter *source = nullptr;
  CComPtr<IAsyncReader> reader;
  CComPtr<IMediaSeeking> seeking;
  std::string lastReason;
};

CComPtr<IMemAllocator> Allocator(IAsyncReader *reader) {
  ALLOCATOR_PROPERTIES props{2, 16384, 1, 0};
  CComPtr<IMemAllocator> alloc;
  EXPECT_EQ(reader->RequestAllocator(nullptr, &props, &alloc), S_OK);
  EXPECT_EQ(alloc->Commit(), S_OK);
  return alloc;
}

CComPtr<IMediaSample> Request(IAsyncReader *reader, IMemAllocator *alloc, LONGLONG from, LONGLONG to,
                              HRESULT expected = S_OK) {
  CComPtr<IMediaSample> s;
  EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME a = from * UNITS, b = to * UNITS;
  s->SetTime(&a, &b);
  const HRESULT hr = reader->Request(s, 0);
  EXPECT_EQ(hr, expected);
  // A request takes the caller's reference along; WaitForNext hands it back.
  if (SUCCEEDED(hr)) s.Detach();
  return s;
}

TEST(Follow, AReadPastTheEndWaitsForTheBytesAndTheLengthGrows) {
  const Bytes file = FileBytes(Fixture("h264_704x576.urvo"));
  GrowingFile growing("grows.urvo");
  growing.Append(file, 0, 40 + 1000);
  Source s(kStallMs);
  ASSERT_EQ(s.Load(growing.Path()), S_OK) << s.lastReason;

  LONGLONG total = 0, available = 0;
  EXPECT_EQ(s.reader->Length(&total, &available), VFW_S_ESTIMATED);
  EXPECT_EQ(total, FOLLOW_LENGTH_BOUND);
  EXPECT_EQ(available, 1000);
  LONGLONG duration = 0;
  ASSERT_EQ(s.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 1000 * UNITS);

  auto alloc = Allocator(s.reader);
  Request(s.reader, alloc, 0, 5000);
  IMediaSample *got = nullptr;
  EXPECT_EQ(s.reader->WaitForNext(50, &got, nullptr), VFW_E_TIMEOUT) << "a read past the end came back";
  EXPECT_EQ(got, nullptr);

  growing.Append(file, 40 + 1000, 40 + 6000);
  ASSERT_EQ(s.reader->WaitForNext(INFINITE, &got, nullptr), S_OK);
  ASSERT_EQ(got->GetActualDataLength(), 5000);
  BYTE *p = nullptr;
  got->GetPointer(&p);
  EXPECT_TRUE(std::equal(p, p + 5000, file.begin() + 40));
  got->Release();

  EXPECT_EQ(s.reader->Length(&total, &available), VFW_S_ESTIMATED);
  EXPECT_EQ(available, 6000) << "the available length does not grow";
  ASSERT_EQ(s.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 6000 * UNITS);
  alloc->Decommit();
}

TEST(Follow, AFileThatStopsGrowingEndsWithAShortReadThenEndOfFile) {
  const Bytes file = FileBytes(Fixture("mpeg4_176x144.urvo"));
  GrowingFile growing("stops.urvo");
  growing.Append(file, 0, 40 + 3000);
  Source s(300);
  ASSERT_EQ(s.Load(growing.Path()), S_OK) << s.lastReason;
  auto alloc = Allocator(s.reader);

  Request(s.reader, alloc, 2000, 2000 + 16384);
  IMediaSample *got = nullptr;
  ASSERT_EQ(s.reader->WaitForNext(INFINITE, &got, nullptr), S_FALSE);
  EXPECT_EQ(got->GetActualDataLength(), 1000) << "not what the file held when it stopped";
  got->Release();
  EXPECT_FALSE(s.source->IsFollowing()) << "still following after the stall";

  LONGLONG total = 0, available = 0;
  EXPECT_EQ(s.reader->Length(&total, &available), S_OK);
  EXPECT_EQ(total, 3000);
  EXPECT_EQ(available, 3000);
  Request(s.reader, alloc, 3000, 3100, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
  // Bytes written after the end are not read: the recording was over.
  growing.Append(file, 40 + 3000, 40 + 4000);
  EXPECT_EQ(s.reader->Length(&total, &available), S_OK);
  EXPECT_EQ(total, 3000);
  alloc->Decommit();
}

TEST(Follow, AFlushReleasesAWaitingReadWithoutEndingTheFile) {
  const Bytes file = FileBytes(Fixture("mpeg4_176x144.urvo"));
  GrowingFile growing("flushed.urvo");
  growing.Append(file, 0, 40 + 3000);
  Source s(60000);  // a stall would take a minute: only the flush can answer
  ASSERT_EQ(s.Load(growing.Path()), S_OK) << s.lastReason;
  auto alloc = Allocator(s.reader);

  // A read waiting for bytes 3000..4000; the flush may come before it
  // waits or while it waits: either way it returns what there is at once.
  Bytes buf(4000);
  HRESULT hrRead = E_FAIL;
  std::thread reader([&] { hrRead = s.reader->SyncRead(0, 4000, buf.data()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * CFollowTarget::kPollMs));
  const auto before = Clock::now();
  ASSERT_EQ(s.reader->BeginFlush(), S_OK);
  reader.join();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30)) << "the flush waited for the file";
  EXPECT_EQ(hrRead, S_FALSE);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 3000, file.begin() + 40));
  ASSERT_EQ(s.reader->EndFlush(), S_OK);

  EXPECT_TRUE(s.source->IsFollowing()) << "a flush ended the recording";
  LONGLONG total = 0, available = 0;
  EXPECT_EQ(s.reader->Length(&total, &available), VFW_S_ESTIMATED);
  // Reads wait again after the flush.
  Request(s.reader, alloc, 3000, 4000);
  IMediaSample *got = nullptr;
  EXPECT_EQ(s.reader->WaitForNext(50, &got, nullptr), VFW_E_TIMEOUT);
  growing.Append(file, 40 + 3000, 40 + 4000);
  ASSERT_EQ(s.reader->WaitForNext(INFINITE, &got, nullptr), S_OK);
  EXPECT_EQ(got->GetActualDataLength(), 1000);
  got->Release();
  alloc->Decommit();
}

TEST(Follow, LoadWaitsForTheHeaderWithinTheTimeoutAndRefusesMisuse) {
  const Bytes file = FileBytes(Fixture("mpeg4_176x144.urvo"));
  {
    GrowingFile growing("header-later.urvo");
    growing.Append(file, 0, 10);
    growing.AppendLater(file, 10, file.size(), 100);  // the rest after 100 ms
    Source s(kStallMs);
    EXPECT_EQ(s.Load(growing.Path()), S_OK) << s.lastReason;
    growing.WaitWriter();
  }
  {
    GrowingFile growing("header-never.urvo");
    growing.Append(file, 0, 10);
    Source s(200);
    EXPECT_EQ(s.Load(growing.Path()), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
    EXPECT_NE(s.lastReason.find("shorter than the 40-byte stream header (10 bytes)"), std::string::npos)
        << s.lastReason;
  }
  {
    Source s(0);
    ASSERT_EQ(s.Load(Fixture("mpeg4_176x144.urvo")), S_OK);
    EXPECT_EQ(s.source->SetFollow(1000), E_UNEXPECTED) << "follow switched on after the file was open";
    LONGLONG total = 0, available = 0;
    EXPECT_EQ(s.reader->Length(&total, &available), S_OK);
    EXPECT_EQ(total, LONGLONG(file.size()) - 40);
  }
  {
    Source s(1000);
    std::string reason;
    EXPECT_EQ(s.source->LoadLive(Fixture("mpeg4_176x144.urvo"), nullptr, &reason), E_INVALIDARG);
    EXPECT_NE(reason.find("cannot follow"), std::string::npos) << reason;
  }
}

// ---- whole graphs: source, splitter, two sinks

struct Seen {
  Bytes data;
  HRESULT hrTime;
  REFERENCE_TIME start, stop;
  bool operator==(const Seen &) const = default;
};

class Collector {
 public:
  Collector() {
    HRESULT hr = S_OK;
    sink = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
    sink->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filter));
    sink->SetSampleCallback([this](const SINK_SAMPLE &s) {
      std::lock_guard lock(lock_);
      seen_.push_back({Bytes(s.pData, s.pData + s.lActual), s.hrTime, s.tStart, s.tStop});
      return S_OK;
    });
  }
  std::vector<Seen> Samples() {
    std::lock_guard lock(lock_);
    return seen_;
  }
  CSinkFilter *sink;
  CComPtr<IBaseFilter> filter;

 private:
  std::mutex lock_;
  std::vector<Seen> seen_;
};

struct Played {
  std::vector<Seen> video, audio;
};

// Plays a recording through source, splitter and two sinks to the end.
// `whilePlaying` runs once the graph runs.
Played Play(const std::string &path, DWORD followMs, const std::function<void()> &whilePlaying = {}) {
  Played played;
  HRESULT hr = S_OK;
  CComPtr<IGraphControl> graph;
  CUnknown *g = CFilterGraph::CreateInstance(nullptr, &hr);
  g->NonDelegatingQueryInterface(IID_IGraphControl, reinterpret_cast<void **>(&graph));
  Source s(followMs);
  EXPECT_EQ(s.Load(path), S_OK) << s.lastReason;
  CComPtr<IBaseFilter> splitter;
  CUnknown *sp = CUrvoSplitter::CreateInstance(nullptr, &hr);
  sp->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&splitter));
  Collector video, audio;
  EXPECT_EQ(graph->AddFilter(s.filter, L"source"), S_OK);
  EXPECT_EQ(graph->AddFilter(splitter, L"splitter"), S_OK);
  EXPECT_EQ(graph->AddFilter(video.filter, L"video"), S_OK);
  EXPECT_EQ(graph->AddFilter(audio.filter, L"audio"), S_OK);
  CComPtr<IPin> out, in, vout, aout;
  s.filter->FindPin(L"Output", &out);
  splitter->FindPin(L"Split In", &in);
  EXPECT_EQ(graph->Connect(out, in), S_OK);
  splitter->FindPin(L"Video Out", &vout);
  splitter->FindPin(L"Audio Out", &aout);
  EXPECT_EQ(graph->Connect(vout, video.sink->GetPin(0)), S_OK);
  EXPECT_EQ(graph->Connect(aout, audio.sink->GetPin(0)), S_OK);
  EXPECT_EQ(graph->Run(), S_OK);
  if (whilePlaying) whilePlaying();
  LONG code = 0;
  EXPECT_EQ(graph->WaitForCompletion(120000, &code), S_OK) << "the stream did not end";
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(graph->Stop(), S_OK);
  played.video = video.Samples();
  played.audio = audio.Samples();
  return played;
}

class FollowedPlayback : public ::testing::TestWithParam<const char *> {};

TEST_P(FollowedPlayback, AFileAppendedToWhileItPlaysDeliversEveryGroupWritten) {
  const std::string fixture = Fixture(GetParam());
  const Played whole = Play(fixture, 0);
  ASSERT_FALSE(whole.video.empty());

  const Bytes file = FileBytes(fixture);
  GrowingFile growing(std::string("appended-") + GetParam());
  // The header and a little: the first group is not whole yet.
  growing.Append(file, 0, 40 + 700);
  const Played followed = Play(growing.Path(), kStallMs, [&] { growing.AppendLater(file, 40 + 700, 2999, 15); });
  EXPECT_TRUE(growing.WriterDone()) << "the stream ended before the recording did";

  ASSERT_EQ(followed.video.size(), whole.video.size());
  for (size_t i = 0; i < whole.video.size(); ++i) EXPECT_TRUE(followed.video[i] == whole.video[i]) << "picture " << i;
  ASSERT_EQ(followed.audio.size(), whole.audio.size());
  for (size_t i = 0; i < whole.audio.size(); ++i) {
    // Bytes 4 to 15 of an audio sample are whatever the buffer held.
    const Seen &a = followed.audio[i], &b = whole.audio[i];
    ASSERT_EQ(a.data.size(), b.data.size()) << "audio " << i;
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.begin() + 4, b.data.begin())) << "audio " << i;
    EXPECT_TRUE(std::equal(a.data.begin() + 16, a.data.end(), b.data.begin() + 16)) << "audio " << i;
    EXPECT_EQ(a.start, b.start) << "audio " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FollowedPlayback,
                         ::testing::Values("h264_704x576.urvo", "mpeg4_352x288.urvo", "h264_704x288_field.urvo"),
                         [](const auto &info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// The splitter's reader flushes its source when it stops, so a read
// waiting for the file lets a graph's Stop through at once, and the file
// is still followed (a stop is no end of the recording); a host that ends
// following first stops as soon.
class StopWhileFollowing : public ::testing::TestWithParam<bool> {};

TEST_P(StopWhileFollowing, TheGraphStopsAtOnceWhetherFollowingEndedFirstOrNot) {
  const bool endFirst = GetParam();
  const DWORD stallMs = 120000;
  const Bytes file = FileBytes(Fixture("h264_704x576.urvo"));
  GrowingFile growing(endFirst ? "stopped-ended.urvo" : "stopped.urvo");
  growing.Append(file, 0, file.size() / 2);
  HRESULT hr = S_OK;
  CComPtr<IGraphControl> graph;
  CUnknown *g = CFilterGraph::CreateInstance(nullptr, &hr);
  g->NonDelegatingQueryInterface(IID_IGraphControl, reinterpret_cast<void **>(&graph));
  Source s(stallMs);
  ASSERT_EQ(s.Load(growing.Path()), S_OK);
  CComPtr<IBaseFilter> splitter;
  CUnknown *sp = CUrvoSplitter::CreateInstance(nullptr, &hr);
  sp->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&splitter));
  Collector video;
  ASSERT_EQ(graph->AddFilter(s.filter, L"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(splitter, L"splitter"), S_OK);
  ASSERT_EQ(graph->AddFilter(video.filter, L"video"), S_OK);
  CComPtr<IPin> out, in, vout;
  s.filter->FindPin(L"Output", &out);
  splitter->FindPin(L"Split In", &in);
  ASSERT_EQ(graph->Connect(out, in), S_OK);
  splitter->FindPin(L"Video Out", &vout);
  ASSERT_EQ(graph->Connect(vout, video.sink->GetPin(0)), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  // Pictures of the half that is there; then the reader waits for more.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (video.Samples().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(video.Samples().empty());
  // Long enough for the reader thread to block on the waiting read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (endFirst) {
    LONG code = 0;
    EXPECT_EQ(graph->WaitForCompletion(0, &code), E_ABORT) << "the stream ended while the file may still grow";
    s.source->StopFollowing();
    EXPECT_FALSE(s.source->IsFollowing());
  }
  const auto before = Clock::now();
  EXPECT_EQ(graph->Stop(), S_OK);
  // Far from the stall, which alone would have ended the waiting read.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(60));
  if (!endFirst) {
    EXPECT_TRUE(s.source->IsFollowing()) << "the stop waited for the file to stop growing";
  }
}

INSTANTIATE_TEST_SUITE_P(Follow, StopWhileFollowing, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "EndedFirst" : "StillFollowing"); });

// A percentage seek while the file grows is a fraction of the bytes there
// now (the duration's), not of the length bound the reader reports: the
// pictures after it come from the second half, and the stream ends once
// following does.
TEST(Follow, APercentageSeekWhileFollowingIsOfTheBytesThereNow) {
  const std::string fixture = Fixture("mpeg4_352x288.urvo");
  const size_t whole = Play(fixture, 0).video.size();
  ASSERT_GT(whole, 20u);
  const Bytes file = FileBytes(fixture);
  GrowingFile growing("sought.urvo");
  growing.Append(file, 0, file.size());
  HRESULT hr = S_OK;
  CComPtr<IGraphControl> graph;
  CUnknown *g = CFilterGraph::CreateInstance(nullptr, &hr);
  g->NonDelegatingQueryInterface(IID_IGraphControl, reinterpret_cast<void **>(&graph));
  Source s(120000);
  ASSERT_EQ(s.Load(growing.Path()), S_OK);
  CComPtr<IBaseFilter> splitter;
  CUnknown *sp = CUrvoSplitter::CreateInstance(nullptr, &hr);
  sp->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&splitter));
  Collector video;
  ASSERT_EQ(graph->AddFilter(s.filter, L"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(splitter, L"splitter"), S_OK);
  ASSERT_EQ(graph->AddFilter(video.filter, L"video"), S_OK);
  CComPtr<IPin> out, in, vout;
  s.filter->FindPin(L"Output", &out);
  splitter->FindPin(L"Split In", &in);
  ASSERT_EQ(graph->Connect(out, in), S_OK);
  splitter->FindPin(L"Video Out", &vout);
  ASSERT_EQ(graph->Connect(vout, video.sink->GetPin(0)), S_OK);
  ASSERT_EQ(graph->Pause(), S_OK);
  CComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, LONGLONG(file.size() - 40) * UNITS) << "the duration is of the bytes there";
  LONGLONG half = duration / 2;
  ASSERT_EQ(seeking->SetPositions(&half, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  // Every picture there is delivered; then the reader waits for more.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  size_t seen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t now = video.Samples().size();
    if ((now > 0 && now == seen) || Clock::now() > deadline) break;
    seen = now;
  }
  s.source->StopFollowing();
  LONG code = 0;
  EXPECT_EQ(graph->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  graph->Stop();
  const size_t after = video.Samples().size();
  EXPECT_GT(after, whole / 4) << "the seek went past the bytes there";
  EXPECT_LT(after, whole * 3 / 4) << "the seek did not move";
}

}  // namespace
