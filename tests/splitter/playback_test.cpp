// The splitter between a pull source and two sinks: whole streams in file
// play and net play, empty streams, stops, seeks and a second run.
#include <gtest/gtest.h>

#include "framework/debug.h"
#include "tests/splitter/chain.h"

namespace splittest {
namespace {

constexpr LONG kAdpcmCheat = 160;

struct PlayCase {
  const char *fixture;
  bool live;
  LONG cheat;  // cheat audio bytes the header's audio format gives
};

class Playback : public ::testing::TestWithParam<PlayCase> {};

// A level between the thresholds: net play needs no correction or pause.
DWORD QuietLevel(LONGLONG, LONGLONG) { return 100000; }

TEST_P(Playback, DeliversEveryGroupWithItsTimes) {
  const PlayCase &c = GetParam();
  const Bytes file = ReadFile(DataPath(c.fixture));
  Chain chain;
  ASSERT_TRUE(c.live ? chain.source->LoadLive(DataPath(c.fixture), QuietLevel)
                     : chain.source->LoadFile(DataPath(c.fixture)));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  CDebugCapture capture;
  ASSERT_EQ(chain.RunAll(), S_OK);
  ASSERT_TRUE(chain.WaitForEnd());
  chain.StopAll();

  EXPECT_EQ(chain.splitter->GetDemuxState().bNetPlay, c.live ? TRUE : FALSE);
  EXPECT_TRUE(capture.Contains(c.live ? "Splitter : now is net play" : "Splitter : now is file play"));
  EXPECT_EQ(capture.Count("Thread normal stopped ."), 1u);
  const std::vector<GroupInfo> groups = GroupsOf(file);
  ASSERT_FALSE(groups.empty());
  ASSERT_TRUE(groups[0].key);
  const ExpectedOutput expected = Expect(file, 0, c.cheat, c.live ? LiveLevelFn(QuietLevel) : LiveLevelFn());
  ExpectSamples(expected.video, chain.video->Samples(), false, 0, "video");
  ExpectSamples(expected.audio, chain.audio->Samples(), true, 0, "audio");
  EXPECT_EQ(chain.video->EndOfStreams(), 1);
  EXPECT_EQ(chain.audio->EndOfStreams(), 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Playback,
                         ::testing::Values(PlayCase{"h264_704x576.urvo", false, kAdpcmCheat},
                                           PlayCase{"h264_704x576.urvo", true, kAdpcmCheat},
                                           PlayCase{"mpeg4_352x288.urvo", false, kAdpcmCheat},
                                           PlayCase{"mpeg4_352x288.urvo", true, kAdpcmCheat},
                                           PlayCase{"audio_only.urvo", false, 120}),
                         [](const auto &info) {
                           std::string name = info.param.fixture;
                           name = name.substr(0, name.find('.'));
                           return name + (info.param.live ? "_net" : "_file");
                         });

TEST(SplitterPlayback, EmptyStreamEndsAtOnce) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadBytes(DataPath("mpeg4_352x288.urvo"), Bytes()));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  CDebugCapture capture;
  ASSERT_EQ(chain.RunAll(), S_OK);
  ASSERT_TRUE(chain.WaitForEnd());
  chain.StopAll();
  EXPECT_TRUE(chain.video->Samples().empty());
  EXPECT_TRUE(chain.audio->Samples().empty());
  EXPECT_TRUE(chain.source->Log()->Reads().empty());
  EXPECT_FALSE(capture.Contains("Thread Start ..."));
}

// A length that is no multiple of the read size: the last read is cut, and
// every group still arrives.
TEST(SplitterPlayback, ShortLastReadKeepsTheLastGroup) {
  const Bytes file = ReadFile(DataPath("mpeg4_352x288.urvo"));
  const std::vector<GroupInfo> groups = GroupsOf(file);
  ASSERT_GE(groups.size(), 3u);
  const Bytes stream(file.begin() + StreamFileHeader::kSize,
                     file.begin() + StreamFileHeader::kSize + LONGLONG(groups[2].offset + groups[2].length));
  ASSERT_NE(stream.size() % 16384, 0u);
  Chain chain;
  ASSERT_TRUE(chain.source->LoadBytes(DataPath("mpeg4_352x288.urvo"), stream));
  ASSERT_EQ(chain.ConnectAll(true, false), S_OK);
  ASSERT_EQ(chain.RunAll(), S_OK);
  ASSERT_TRUE(chain.video->WaitForEndOfStream());
  chain.StopAll();
  Bytes truncated(file.begin(), file.begin() + StreamFileHeader::kSize + LONGLONG(stream.size()));
  ExpectSamples(Expect(truncated, 0, 0).video, chain.video->Samples(), false, 0, "video");
}

TEST(SplitterPlayback, StopWhileBlockedInDeliveryFlushesThenForcesTheThreadOut) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  {
    std::lock_guard<std::mutex> g(chain.video->m_lock);
    chain.video->m_bBlockNext = true;
  }
  CDebugCapture capture;
  ASSERT_EQ(chain.RunAll(), S_OK);
  ASSERT_TRUE(chain.video->WaitFor([&] { return chain.video->m_bBlocked; }));
  ASSERT_EQ(chain.splitter->Stop(), S_OK);
  EXPECT_FALSE(chain.Input()->m_Reader.ThreadExists());
  const std::vector<std::string> lines = capture.Lines();
  auto at = [&](const std::string &s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
  ASSERT_LT(at("Thread was forced stopped ."), LONGLONG(lines.size()));
  EXPECT_LT(at("CUrvoSplitter::BeginFlush"), at("Thread was forced stopped ."));
  EXPECT_LT(at("Thread was forced stopped ."), at("wait return."));
  EXPECT_LT(at("wait return."), at("CUrvoSplitter::EndFlush"));
  EXPECT_EQ(capture.Count("Thread normal stopped ."), 0u);
  EXPECT_EQ(chain.video->EndOfStreams(), 0);
  // The clocks and the cheat audio are ready for the next run.
  EXPECT_EQ(chain.splitter->GetDemuxState().rtVideo, 0);
  EXPECT_EQ(chain.splitter->GetDemuxState().rtAudio, 0);
  EXPECT_EQ(chain.splitter->GetDemuxState().nBufferFill, 0);
  EXPECT_EQ(chain.splitter->GetDemuxState().bCheatAudio, TRUE);
}

// Every picture of a video-only stream at a low fill level lasts 10 ms
// more, which file play would not give: the mode found on the first
// buffer of the first run holds for the second.
TEST(SplitterPlayback, SecondRunKeepsThePlayMode) {
  const Bytes file = ReadFile(DataPath("mpeg4_352x288.urvo"));
  Chain chain;
  const LiveLevelFn low = [](LONGLONG, LONGLONG) { return DWORD(10240); };
  ASSERT_TRUE(chain.source->LoadLive(DataPath("mpeg4_352x288.urvo"), low));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  const ExpectedOutput expected = Expect(file, 0, kAdpcmCheat, low);
  ASSERT_EQ(expected.video.front().stop, 500000);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    chain.video->Clear();
    chain.audio->Clear();
    ASSERT_EQ(chain.RunAll(), S_OK);
    ASSERT_TRUE(chain.WaitForEnd());
    chain.StopAll();
    EXPECT_EQ(chain.splitter->GetDemuxState().bNetPlay, TRUE);
    ExpectSamples(expected.video, chain.video->Samples(), false, 0, "video");
    ExpectSamples(expected.audio, chain.audio->Samples(), true, 0, "audio");
  }
}

// Seeks while the reader is held in a delivery, so that where it stands
// is known: the new start is a whole percent of the length on 4 bytes,
// and the clocks start again at 0 without a second cheat audio.
TEST(SplitterSeek, RestartsAtTheWholePercentWithTheClocksAtZero) {
  constexpr LONGLONG kBufferBytes = 16384;
  const Bytes file = ReadFile(DataPath("mpeg4_352x288.urvo"));
  const LONGLONG length = LONGLONG(file.size()) - StreamFileHeader::kSize;
  struct Case {
    LONGLONG position, duration;
  } cases[] = {{101, 200}, {240, 200}, {199, 200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    Chain chain;
    ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
    ASSERT_EQ(chain.ConnectAll(), S_OK);
    {
      std::lock_guard<std::mutex> g(chain.video->m_lock);
      chain.video->m_bBlockNext = true;
    }
    ASSERT_EQ(chain.RunAll(), S_OK);
    ASSERT_TRUE(chain.video->WaitFor([&] { return chain.video->m_bBlocked; }));
    chain.source->Log()->ClearReads();
    CDebugCapture capture;
    ASSERT_EQ(chain.Input()->Seek(c.position, c.duration), S_OK);
    LONGLONG bytes = c.position * 100 / c.duration * length / 100;
    bytes -= bytes % 4;
    EXPECT_EQ(chain.Input()->m_Reader.StartPosition(), bytes * UNITS);
    EXPECT_TRUE(capture.Contains("Creaet new Thread"));
    ASSERT_TRUE(chain.video->WaitForEndOfStream());
    chain.StopAll();
    const std::vector<LONGLONG> reads = chain.source->Log()->Reads();
    // The read queued ahead before the seek (the old run's second buffer)
    // may still be served by the source's worker after the log was cleared;
    // every other read belongs to the new run, which starts at the new byte.
    std::vector<LONGLONG> newRun;
    for (LONGLONG r : reads)
      if (r != kBufferBytes || !newRun.empty()) newRun.push_back(r);
    if (bytes < length) {
      ASSERT_FALSE(newRun.empty());
      EXPECT_EQ(newRun.front(), bytes);
    } else {
      EXPECT_TRUE(newRun.empty());
    }
    // The first group that starts at or after the new start and passes
    // the first-group rule is the first one delivered.
    const std::vector<GroupInfo> groups = GroupsOf(file);
    size_t first = 0;
    while (first < groups.size() && (LONGLONG(groups[first].offset) < bytes || !groups[first].key)) ++first;
    const ExpectedOutput expected = Expect(file, first, 0);
    ExpectSamples(expected.video, chain.video->Samples(), false, 1, "video after the seek");
  }
}

TEST(SplitterSeek, ZeroDurationChangesNothing) {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  CDebugCapture capture;
  EXPECT_EQ(chain.Input()->Seek(50, 0), S_OK);
  EXPECT_EQ(chain.Input()->m_Reader.StartPosition(), 0);
  EXPECT_FALSE(capture.Contains("CMyPullPin::Seek finished!"));
  // Stopped: the seek only records where the next run starts.
  EXPECT_EQ(chain.Input()->Seek(50, 100), S_OK);
  EXPECT_FALSE(chain.Input()->m_Reader.ThreadExists());
  EXPECT_GT(chain.Input()->m_Reader.StartPosition(), 0);
  EXPECT_TRUE(capture.Contains("CMyPullPin::Seek finished!"));
  EXPECT_FALSE(capture.Contains("Creaet new Thread"));
}

}  // namespace
}  // namespace splittest
