// The splitter's control interface: the demultiplexer's record as the
// sinks saw it, and pacing that can be turned off without changing a
// sample.
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace splittest
