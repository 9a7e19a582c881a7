// Two playback sessions in one process, on two threads at once, give the
// same outputs as two separate runs of the player: each session has its
// own registry, debug sink and graph, and shares nothing that would mix
// their runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/batch.h"
#include "app/parallel_run.h"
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

// A batch runs its sessions on worker threads in one process, and its
// bookkeeping (the progress board, the records) is shared with the
// thread that prints; a cancel from another thread stops them all.
TEST(Sessions, ABatchOnWorkerThreadsWritesWhatSingleRunsWriteAndStopsOnACancel) {
  namespace fs = std::filesystem;
  using namespace urvo::app;
  TempDir dir;
  const std::vector<std::string> names = {"h264_704x576_damaged.urvo", "mpeg4_704x288_field.urvo", "mpeg4_176x144.urvo",
                                          "h264_704x576.urvo", "mpeg4_352x288.urvo", "audio_only.urvo"};
  std::vector<std::string> recordings;
  for (const std::string &n : names) recordings.push_back(DataFile(n).string());
  const BatchPlan plan = PlanBatch(recordings, {{"-o", (dir / "{stem}.raw").string()}, {"--timestamps", (dir / "{stem}.csv").string()}},
                                   std::nullopt, "");
  auto make = [](bool paced) {
    return [paced](const std::string &recording, const std::map<std::string, std::string> &outputs) {
      SessionConfig config;
      config.recording = recording;
      config.format = PixelFormat::kYv12;
      config.realtime = paced;
      auto session = std::make_unique<PlaybackSession>(config);
      session->AddPictureOutput(std::make_unique<RawOutput>(outputs.at("-o")));
      session->SetTimestampOutput(std::make_unique<TimestampOutput>(outputs.at("--timestamps")));
      return session;
    };
  };
  BatchSettings settings;
  settings.workers = 3;
  settings.progress = true;
  const BatchOutcome all = RunBatch(plan, settings, make(false), nullptr);
  EXPECT_EQ(all.exit_code, 1) << "the audio-only recording has no pictures for -o";
  ASSERT_EQ(all.records.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string stem = fs::path(names[i]).stem().string();
    SCOPED_TRACE(stem);
    if (stem == "audio_only") {
      EXPECT_EQ(all.records[i].status, "failed");
      continue;
    }
    EXPECT_EQ(all.records[i].status, "ok") << all.records[i].error;
    const std::string pictures = (dir / "single.raw").string(), times = (dir / "single.csv").string();
    const auto p = RunTool(URVO_PLAY, {"-y", "-q", "-f", "yv12", "-o", pictures, "--timestamps", times, recordings[i]});
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_TRUE(ReadBytes(pictures) == ReadBytes(dir / (stem + ".raw")));
    EXPECT_TRUE(ReadBytes(times) == ReadBytes(dir / (stem + ".csv")));
  }

  // Paced, so that the cancel finds them playing.
  for (const auto &e : fs::directory_iterator(dir.path())) fs::remove(e.path());
  CancelToken cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.Cancel(0);
  });
  const BatchOutcome stopped = RunBatch(plan, settings, make(true), &cancel);
  stopper.join();
  EXPECT_EQ(stopped.exit_code, kExitFailure) << "a cancel that was no signal";
  for (const BatchRecord &r : stopped.records) {
    // The two recordings of untimed pictures take a second each, paced.
    if (r.input.find("h264_704x576") != std::string::npos) {
      EXPECT_EQ(r.status, "cancelled") << r.input;
    }
    if (r.status != "cancelled") continue;
    for (const std::string &o : r.outputs) EXPECT_FALSE(fs::exists(o)) << o;
  }
  for (const auto &e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().extension() == ".part", false) << e.path();
}

// Several segment graphs of one recording at once, in this process (and
// under ThreadSanitizer): their pictures reach one file at their places,
// exactly as one graph writes them, and their counts add up to its own.
TEST(Sessions, SegmentGraphsAtOnceWriteWhatOneGraphWrites) {
  TempDir dir;
  const std::string recording = (dir / "many.urvo").string();
  const auto w = RunTool(URVO_WRITE, {"-q", "-o", recording, "--repeat", "6", "--generate-audio",
                                      DataFile("h264_704x576.264").string()});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const std::string one = (dir / "one.y4m").string(), many = (dir / "many.y4m").string();
  auto make = [&recording](const std::string &out) {
    return [&recording, out] {
      urvo::app::SessionConfig config;
      config.recording = recording;
      auto session = std::make_unique<urvo::app::PlaybackSession>(config);
      session->AddPictureOutput(std::make_unique<urvo::app::Y4mOutput>(out, std::nullopt));
      return session;
    };
  };
  const urvo::app::SessionResult whole = urvo::app::PlayWithJobs(make(one), 1, nullptr, nullptr);
  const urvo::app::SessionResult parts = urvo::app::PlayWithJobs(make(many), 6, nullptr, nullptr);
  EXPECT_EQ(whole.segments, 0u);
  EXPECT_GT(parts.segments, 3u);
  EXPECT_EQ(parts.one_graph_because, "");
  EXPECT_GT(ReadBytes(one).size(), 0u);
  EXPECT_TRUE(ReadBytes(one) == ReadBytes(many));
  EXPECT_EQ(parts.pictures, whole.pictures);
  EXPECT_EQ(parts.untimed_pictures, whole.untimed_pictures);
  EXPECT_EQ(parts.audio_blocks, whole.audio_blocks);
  EXPECT_EQ(parts.filler_blocks, whole.filler_blocks);
  EXPECT_EQ(parts.splitter.cGroups, whole.splitter.cGroups);
  EXPECT_EQ(parts.splitter.cbGroups, whole.splitter.cbGroups);
  EXPECT_EQ(parts.groups_decoded, whole.groups_decoded);
  EXPECT_EQ(parts.pictures_decoded, whole.pictures_decoded);
  EXPECT_NEAR(parts.duration_seconds, whole.duration_seconds, 0.05);
}

}  // namespace
