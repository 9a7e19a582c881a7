// The splitter's control interface: the demultiplexer's record as the
// sinks saw it, and pacing that can be turned off without changing a
// sample.
#include <gtest/gtest.h>

#include <chrono>

#include "demux/index.h"
#include "splitter/control.h"
#include "tests/splitter/chain.h"

namespace splittest {
namespace {

IUrvoSplitterControl *Control(Chain &chain) {
  IUrvoSplitterControl *pControl = nullptr;
  EXPECT_EQ(chain.splitter->QueryInterface(IID_IUrvoSplitterControl, reinterpret_cast<void **>(&pControl)), S_OK);
  return pControl;
}

struct PlayRun {
  std::vector<Received> video, audio;
  DemuxStatistics statistics;
  std::chrono::milliseconds elapsed{0};
};

// The bundled recording carries five audio blocks to a group: every
// picture goes out untimed after a 20 ms pause.
PlayRun Play(bool pacing) {
  PlayRun run;
  Chain chain;
  EXPECT_TRUE(chain.source->LoadFile(DataPath("h264_704x576.urvo")));
  EXPECT_EQ(chain.ConnectAll(), S_OK);
  IUrvoSplitterControl *pControl = Control(chain);
  if (!pControl) return run;
  BOOL bPacing = FALSE;
  EXPECT_EQ(pControl->GetPacing(&bPacing), S_OK);
  EXPECT_TRUE(bPacing);  // on unless asked otherwise
  EXPECT_EQ(pControl->SetPacing(pacing ? TRUE : FALSE), S_OK);
  EXPECT_EQ(pControl->GetPacing(&bPacing), S_OK);
  EXPECT_EQ(bPacing, pacing ? TRUE : FALSE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(chain.RunAll(), S_OK);
  EXPECT_TRUE(chain.WaitForEnd());
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  chain.StopAll();
  EXPECT_EQ(pControl->GetStatistics(&run.statistics), S_OK);
  EXPECT_EQ(pControl->GetStatistics(nullptr), E_POINTER);
  pControl->Release();
  run.video = chain.video->Samples();
  run.audio = chain.audio->Samples();
  return run;
}

void ExpectSame(const std::vector<Received> &a, const std::vector<Received> &b, const char *what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].bytes, b[i].bytes) << what << " " << i;
    EXPECT_EQ(a[i].timed, b[i].timed) << what << " " << i;
    EXPECT_EQ(a[i].start, b[i].start) << what << " " << i;
    EXPECT_EQ(a[i].stop, b[i].stop) << what << " " << i;
  }
}

TEST(SplitterControl, StatisticsAgreeWithTheSinksAndPacingOffChangesNoSample) {
  const PlayRun paced = Play(true);
  const PlayRun fast = Play(false);
  const DemuxStatistics &st = paced.statistics;
  const std::vector<GroupInfo> groups = GroupsOf(ReadFile(DataPath("h264_704x576.urvo")));
  EXPECT_EQ(st.cGroups, groups.size());
  EXPECT_EQ(st.cPictures, paced.video.size());
  EXPECT_EQ(st.cUntimedPictures, paced.video.size());
  EXPECT_EQ(st.cAudioBlocks + st.cFillerBlocks, paced.audio.size());
  EXPECT_EQ(st.cFillerBlocks, 1u);
  EXPECT_EQ(st.cBadGroups, 0u);
  EXPECT_EQ(st.cbSkipped, 0u);
  EXPECT_FALSE(st.bNetPlay);
  EXPECT_EQ(st.msPaused, 20u * st.cPictures);
  // The pauses are called for either way; only the paced run takes them.
  EXPECT_EQ(fast.statistics.msPaused, st.msPaused);
  EXPECT_GE(paced.elapsed.count(), LONGLONG(st.msPaused));
  EXPECT_LT(fast.elapsed.count(), LONGLONG(st.msPaused));
  ExpectSame(paced.video, fast.video, "video");
  ExpectSame(paced.audio, fast.audio, "audio");
}

// The window's seeks: the key-group map gives the key group for a time,
// and the splitter restarts exactly there, so what comes after the seek
// is the whole run's samples from that group's first picture on (their
// times are the splitter's clock started again, from 0); a byte the stream does not have is
// refused and the run goes on.
TEST(SplitterControl, ASeekToAStreamByteStartsAtThatKeyGroupsPictures) {
  struct Case {
    const char *fixture;
    double seconds;  // the time asked for
  } cases[] = {{"h264_704x576.urvo", 0.9}, {"h264_704x576.urvo", 1.3}, {"mpeg4_352x288.urvo", 1.5},
               {"h264_704x288_field.urvo", 0.5}, {"h264_704x576.urvo", 99}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " at " + std::to_string(c.seconds));
    const Bytes file = ReadFile(DataPath(c.fixture));
    CGroupIndex index;
    ASSERT_EQ(index.Build(StreamFileHeader::Load(file.data()), file.data() + StreamFileHeader::kSize,
                          LONGLONG(file.size() - StreamFileHeader::kSize)),
              S_OK);
    const REFERENCE_TIME asked = REFERENCE_TIME(c.seconds * UNITS);
    const int key = index.KeyAtOrBefore(asked);
    ASSERT_GE(key, 0);
    const GroupIndexEntry &group = index.Entries()[size_t(key)];
    ASSERT_TRUE(group.bKey);
    EXPECT_LE(group.rtPresented, asked);
    ASSERT_GT(group.llFirstPicture, 0) << "a seek to the first group shows nothing";
    const int next = index.KeyAtOrAfter(group.rtPresented + 1);
    if (next >= 0) {
      EXPECT_GT(index.Entries()[size_t(next)].rtPresented, asked) << "not the last key group before";
    }

    Chain chain;
    ASSERT_TRUE(chain.source->LoadFile(DataPath(c.fixture)));
    ASSERT_EQ(chain.ConnectAll(), S_OK);
    IUrvoSplitterControl *pControl = Control(chain);
    ASSERT_NE(pControl, nullptr);
    EXPECT_EQ(pControl->SetPacing(FALSE), S_OK);
    ASSERT_EQ(chain.RunAll(), S_OK);
    ASSERT_TRUE(chain.WaitForEnd());
    const std::vector<Received> whole = chain.video->Samples();
    ASSERT_EQ(LONGLONG(whole.size()), index.Pictures());

    EXPECT_EQ(pControl->SeekToStreamByte(-1), E_INVALIDARG);
    EXPECT_EQ(pControl->SeekToStreamByte(LONGLONG(file.size())), E_INVALIDARG);
    ASSERT_EQ(pControl->SeekToStreamByte(group.llOffset), S_OK);
    ASSERT_TRUE(chain.video->WaitForEndOfStream(2));
    chain.StopAll();
    pControl->Release();

    std::vector<Received> after;
    for (const Received &r : chain.video->Samples())
      if (r.segment > 0) after.push_back(r);
    const size_t first = size_t(group.llFirstPicture);
    ASSERT_EQ(after.size(), whole.size() - first);
    if (after[0].timed) {
      EXPECT_EQ(after[0].start, 0) << "the splitter's clock starts again";
    }
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].bytes, whole[first + i].bytes) << "picture " << first + i;
      EXPECT_EQ(after[i].timed, whole[first + i].timed) << "picture " << first + i;
    }
  }
}

TEST(SplitterControl, ASeekToAStreamByteNeedsAnInput) {
  Chain chain;
  IUrvoSplitterControl *pControl = Control(chain);
  ASSERT_NE(pControl, nullptr);
  EXPECT_EQ(pControl->SeekToStreamByte(0), VFW_E_NOT_CONNECTED);
  pControl->Release();
}

}  // namespace
}  // namespace splittest
