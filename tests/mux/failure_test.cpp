// What the mux sink refuses and how its failures end a run: one sentence
// for the caller, an abort for the graph, and no output left behind that
// the caller did not ask for.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/mux/mux_kit.h"

using namespace muxkit;
namespace fs = std::filesystem;

namespace {

std::string WriteRecording(const std::string &name, const Bytes &bytes) {
  const std::string path = ScratchPath(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
  return path;
}

// Recordings the mux sink cannot take, refused at connection with why.
TEST(MuxSinkRefuses, RecordingsItCannotHoldAtConnection) {
  Bytes unknown = FileBytes(DataPath("h264_704x576.urvo"));
  StoreLE32(unknown.data(), 0x12345678);  // dwFileCode
  struct Case {
    std::string recording;
    const char *says;
  };
  for (const Case &c : {Case{DataPath("audio_only.urvo"), "the recording has no video"},
                        Case{WriteRecording("unknown.urvo", unknown), "unknown video coding 0x12345678"}}) {
    SCOPED_TRACE(c.recording);
    const std::string out = ScratchPath("refused.mkv");
    {
      Graph g(c.recording);
      MuxSink mux;
      std::string reason;
      ASSERT_EQ(mux.sink->SetOutputPath(out, MUX_MKV, &reason), S_OK) << reason;
      ASSERT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
      ASSERT_NO_FATAL_FAILURE(g.ConnectSplitter());
      EXPECT_TRUE(FAILED(g.ConnectVideo(mux.sink->GetPin(0))));
      EXPECT_EQ(mux.sink->GetResult(&reason), VFW_E_TYPE_NOT_ACCEPTED);
      EXPECT_EQ(reason, c.says);
    }
    EXPECT_FALSE(fs::exists(out)) << "the file it made goes with the sink";
  }
}

TEST(MuxSinkRefuses, ToReplaceAnExistingFile) {
  const std::string out = ScratchPath("existing.mp4");
  std::ofstream(out) << "keep me";
  MuxSink mux;
  std::string reason;
  EXPECT_TRUE(FAILED(mux.sink->SetOutputPath(out, MUX_MP4, &reason)));
  EXPECT_EQ(reason, out + ": already exists, not replaced");
  std::string content;
  std::getline(std::ifstream(out), content);
  EXPECT_EQ(content, "keep me");

  EXPECT_TRUE(FAILED(mux.sink->SetOutputPath(ScratchPath("no/such/folder.mkv"), MUX_MKV, &reason)));
  EXPECT_NE(reason.find("cannot create"), std::string::npos) << reason;
  EXPECT_EQ(mux.sink->SetOutputPath(ScratchPath("x.mkv"), MUX_NONE, &reason), E_INVALIDARG);
}

// A range that holds no key group gives the splitter nothing to deliver:
// the run aborts with the reason and the file is gone.
TEST(MuxSinkFails, WhenNoPictureArrives) {
  const std::string recording = DataPath("h264_704x576.urvo");
  const auto groups = Groups(recording);
  ASSERT_FALSE(groups[1].key);
  const std::string out = ScratchPath("nothing.mkv");
  {
    Graph g(recording, groups[1].offset, groups[2].offset);
    MuxSink mux;
    std::string reason;
    ASSERT_EQ(mux.sink->SetOutputPath(out, MUX_MKV, &reason), S_OK);
    ASSERT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
    ASSERT_NO_FATAL_FAILURE(g.ConnectSplitter());
    ASSERT_EQ(g.ConnectVideo(mux.sink->GetPin(0)), S_OK);
    HRESULT error = S_OK;
    EXPECT_EQ(g.Run(&error), EC_ERRORABORT);
    EXPECT_EQ(error, VFW_E_UNSUPPORTED_STREAM);
    EXPECT_EQ(mux.sink->GetResult(&reason), VFW_E_UNSUPPORTED_STREAM);
    EXPECT_EQ(reason, "the recording gave no picture to write");
    EXPECT_TRUE(FAILED(mux.sink->Finish(&reason)));
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST(MuxSinkFails, WhenTheOutputCannotBeWritten) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Graph g(DataPath("mpeg4_352x288.urvo"));
  MuxSink mux;
  std::string reason;
  ASSERT_EQ(mux.sink->SetOutputDescriptor(fd, MUX_MKV, &reason), S_OK) << reason;
  ASSERT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
  ASSERT_NO_FATAL_FAILURE(g.ConnectSplitter());
  ASSERT_EQ(g.ConnectVideo(mux.sink->GetPin(0)), S_OK);
  EXPECT_EQ(g.Run(), EC_ERRORABORT);
  EXPECT_TRUE(FAILED(mux.sink->GetResult(&reason)));
  EXPECT_EQ(reason, std::string("cannot write: ") + std::strerror(ENOSPC));
  ::close(fd);
}

// The whole run into a pipe, read on another thread as a player or an
// upload would: Matroska streams as it is, MP4 goes out in fragments.
TEST(MuxSinkPipes, StreamMatroskaAndFragmentedMp4) {
  const std::string recording = DataPath("mpeg4_352x288.urvo");
  for (MUX_CONTAINER container : {MUX_MKV, MUX_MP4}) {
    SCOPED_TRACE(ContainerName(container));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Bytes received;
    std::thread reader([&] {
      uint8_t buffer[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
    });
    {
      Graph g(recording);
      MuxSink mux;
      std::string reason;
      EXPECT_EQ(mux.sink->SetOutputDescriptor(fds[1], container, &reason), S_OK) << reason;
      EXPECT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
      g.ConnectSplitter();
      EXPECT_EQ(g.ConnectVideo(mux.sink->GetPin(0)), S_OK);
      EXPECT_EQ(g.Run(), EC_COMPLETE);
      EXPECT_EQ(mux.sink->GetResult(&reason), S_OK) << reason;
      EXPECT_EQ(mux.sink->GetStatistics().cPictures, 50);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    const std::string copy = WriteRecording(std::string("piped.") + ContainerName(container), received);
    const auto probe = Probe(copy, "-show_entries packet=flags");
    ASSERT_EQ(probe["packets"].size(), 50u);
    EXPECT_EQ(probe["packets"][0]["flags"], "K_");
    EXPECT_EQ(probe["packets"][10]["flags"], "K_");
    EXPECT_EQ(probe["packets"][11]["flags"], "__");
    EXPECT_EQ(FfmpegPictures(copy, 352, 288).size(), 50u);
  }
}

// A file handed over part written (standard output appended to a log) is
// not rewritten from its first byte, which is not the export's: what was
// there stays, and the MP4 after it goes as fragments that read back.
TEST(MuxSinkPipes, AFileHandedOverPartWrittenKeepsWhatIsThere) {
  const std::string out = ScratchPath("appended.mp4");
  const std::string before = "a log line before the export\n";
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, before.data(), before.size()), ssize_t(before.size()));
  {
    Graph g(DataPath("mpeg4_352x288.urvo"));
    MuxSink mux;
    std::string reason;
    ASSERT_EQ(mux.sink->SetOutputDescriptor(fd, MUX_MP4, &reason), S_OK) << reason;
    ASSERT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
    ASSERT_NO_FATAL_FAILURE(g.ConnectSplitter());
    ASSERT_EQ(g.ConnectVideo(mux.sink->GetPin(0)), S_OK);
    EXPECT_EQ(g.Run(), EC_COMPLETE);
    EXPECT_EQ(mux.sink->GetResult(&reason), S_OK) << reason;
  }
  ::close(fd);
  const Bytes all = FileBytes(out);
  ASSERT_GT(all.size(), before.size());
  EXPECT_EQ(std::string(all.begin(), all.begin() + long(before.size())), before);
  const std::string rest = WriteRecording("appended-rest.mp4", Bytes(all.begin() + long(before.size()), all.end()));
  EXPECT_NE(std::string(all.begin(), all.end()).find("moof"), std::string::npos) << "not fragmented";
  EXPECT_EQ(FfmpegPictures(rest, 352, 288).size(), 50u);
}

// A run stopped part way is finished by its owner into a whole file of
// the pictures written so far; one that is never finished leaves nothing.
TEST(MuxSinkStops, EarlyAndFinishedOrAbandoned) {
  const std::string recording = DataPath("h264_704x576.urvo");
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "abandoned");
    const std::string out = ScratchPath(finish ? "early.mp4" : "abandoned.mp4");
    LONGLONG written = 0;
    {
      Graph g(recording);
      MuxSink mux;
      std::string reason;
      ASSERT_EQ(mux.sink->SetOutputPath(out, MUX_MP4, &reason), S_OK) << reason;
      ASSERT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
      ASSERT_NO_FATAL_FAILURE(g.ConnectSplitter());
      ASSERT_EQ(g.ConnectVideo(mux.sink->GetPin(0)), S_OK);
      ASSERT_EQ(g.graph->Run(), S_OK);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (mux.sink->GetStatistics().cPictures < 12 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_EQ(g.graph->Stop(), S_OK);
      written = mux.sink->GetStatistics().cPictures;
      ASSERT_GE(written, 12);
      ASSERT_LT(written, 50) << "the run was to stop part way";
      if (finish) {
        ASSERT_EQ(mux.sink->Finish(&reason), S_OK) << reason;
        EXPECT_EQ(mux.sink->Finish(&reason), S_OK) << "a second Finish changes nothing";
      }
    }
    EXPECT_EQ(fs::exists(out), finish);
    if (finish) {
      EXPECT_EQ(Probe(out, "-show_entries packet=flags")["packets"].size(), size_t(written));
      EXPECT_EQ(FfmpegPictures(out, 704, 576).size(), size_t(written));
    }
  }
}

}  // namespace

namespace {

// With a limit the sink finishes by itself once it has what was asked:
// the file holds exactly those pictures, complete, while the rest of the
// stream is refused.
TEST(MuxSinkLimit, FinishesAtAPictureCountOrADuration) {
  const std::string recording = DataPath("mpeg4_352x288.urvo");
  struct Case {
    const char *name;
    LONGLONG pictures;
    REFERENCE_TIME duration;
    size_t want;
  };
  for (const Case &c : {Case{"12 pictures", 12, 0, 12}, Case{"0.5 s", 0, UNITS / 2, 13},
                        Case{"1 picture", 1, 0, 1}, Case{"both, the pictures first", 5, UNITS, 5},
                        Case{"more than there are", 1000, 0, 50}}) {
    SCOPED_TRACE(c.name);
    const std::string out = ScratchPath(std::string("limit ") + c.name + ".mkv");
    Graph g(recording);
    MuxSink mux;
    std::string reason;
    ASSERT_EQ(mux.sink->SetOutputPath(out, MUX_MKV, &reason), S_OK) << reason;
    ASSERT_EQ(mux.sink->SetLimit(c.pictures, c.duration), S_OK);
    ASSERT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
    ASSERT_NO_FATAL_FAILURE(g.ConnectSplitter());
    ASSERT_EQ(g.ConnectVideo(mux.sink->GetPin(0)), S_OK);
    EXPECT_EQ(g.Run(), EC_COMPLETE);
    EXPECT_EQ(mux.sink->GetResult(&reason), S_OK) << reason;
    EXPECT_EQ(mux.sink->GetStatistics().cPictures, LONGLONG(c.want));
    const auto probe = Probe(out, "-show_entries packet=pts_time");
    ASSERT_EQ(probe["packets"].size(), c.want);
    EXPECT_EQ(FfmpegPictures(out, 352, 288).size(), c.want);
  }
  MuxSink mux;
  EXPECT_EQ(mux.sink->SetLimit(-1, 0), E_INVALIDARG);
}

}  // namespace
