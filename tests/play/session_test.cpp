// Two playback sessions in one process, on two threads at once, give the
// same outputs as two separate runs of the player: each session has its
// own registry, debug sink and graph, and shares nothing that would mix
// their runs.
#include <gtest/gtest.h>

#include <thread>

#include "app/session.h"
#include "tests/tools/tool_runner.h"

using urvo::test::DataFile;
using urvo::test::ReadBytes;
using urvo::test::RunTool;
using urvo::test::TempDir;

namespace {

struct SessionRun {
  std::string recording, format;
  std::string pictures, times;  // the in-process session's outputs
};

TEST(Sessions, TwoGraphsOnTwoThreadsGiveWhatTwoProcessesGive) {
  TempDir dir;
  SessionRun runs[] = {{"h264_704x576_damaged.urvo", "yv12", "", ""}, {"mpeg4_704x288_field.urvo", "rgb24", "", ""}};
  std::string failures[2];
  urvo::app::SessionResult results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    SessionRun &r = runs[i];
    r.pictures = (dir / ("session" + std::to_string(i) + ".raw")).string();
    r.times = (dir / ("session" + std::to_string(i) + ".csv")).string();
    threads.emplace_back([&r, &failures, &results, i] {
      try {
        urvo::app::SessionConfig config;
        config.recording = DataFile(r.recording).string();
        config.format = urvo::app::ParsePixelFormat(r.format);
        urvo::app::PlaybackSession session(config);
        session.AddPictureOutput(std::make_unique<urvo::app::RawOutput>(r.pictures));
        session.SetTimestampOutput(std::make_unique<urvo::app::TimestampOutput>(r.times));
        results[i] = session.Run(nullptr);
      } catch (const std::exception &e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    const SessionRun &r = runs[i];
    SCOPED_TRACE(r.recording);
    ASSERT_EQ(failures[i], "");
    const std::string pictures = (dir / ("process" + std::to_string(i) + ".raw")).string();
    const std::string times = (dir / ("process" + std::to_string(i) + ".csv")).string();
    const auto p = RunTool(URVO_PLAY, {"-f", r.format, "-o", pictures, "--timestamps", times, DataFile(r.recording).string()});
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_GT(ReadBytes(pictures).size(), 0u);
    EXPECT_TRUE(ReadBytes(pictures) == ReadBytes(r.pictures));
    EXPECT_TRUE(ReadBytes(times) == ReadBytes(r.times));
    // Each session counted its own damage only: the damaged recording's
    // bad groups did not reach the other.
    const bool damaged = r.recording.find("damaged") != std::string::npos;
    ASSERT_TRUE(results[i].have_splitter_counts);
    EXPECT_EQ(results[i].splitter.cBadGroups > 0, damaged);
    EXPECT_NE(p.err.find("damage:   " + std::to_string(results[i].splitter.cBadGroups) + " bad group"), std::string::npos)
        << p.err;
  }
}

}  // namespace
