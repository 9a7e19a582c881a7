// The plugin seen by GStreamer's own command-line tools: gst-inspect-1.0,
// gst-typefind-1.0 and gst-discoverer-1.0 load the built plugin from
// GST_PLUGIN_PATH into processes of their own.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/gst/pipeline_kit.h"

using gsttest::DataPath;

namespace {

// Collects bare file names, not paths, so callers pass each through DataPath. Subdirectories are
// not searched, and the order is whatever the directory iterator gives.
std::vector<std::string> Recordings() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(URVO_DATA_DIR))
    if (entry.path().extension() == ".urvo") names.push_back(entry.path().filename().string());
  return names;
}

TEST(Registration, InspectListsTheTypeFinderAndBothElementsWithoutProblems) {
  int status = 0;
  const std::string plugin = std::string(URVO_GST_PLUGIN_DIR) + "/libgsturvo.so";
  const std::string out = gsttest::Capture("gst-inspect-1.0 " + plugin, &status);
  EXPECT_EQ(status, 0) << out;
  // The two count lines make the test fail when an element or type finder is added or dropped,
  // even if the named ones are still listed.
  for (const char *feature : {"urvodemux: Urvo recording demuxer", "urvodec: Urvo video decoder", "urvo: urvo",
                              "+-- 2 elements", "+-- 1 typefinders"})
    EXPECT_NE(out.find(feature), std::string::npos) << feature << "\n" << out;
  // A plugin that GStreamer's scanner could not load lands on this list, which the exit status of
  // the calls above would not show.
  const std::string blacklisted = gsttest::Capture("gst-inspect-1.0 -b");
  EXPECT_EQ(blacklisted.find("urvo"), std::string::npos) << blacklisted;
  // Asking by element name goes through the registry, unlike the call above that names the library
  // file.
  for (const char *element : {"urvodemux", "urvodec"}) {
    const std::string details = gsttest::Capture(std::string("gst-inspect-1.0 ") + element, &status);
    EXPECT_EQ(status, 0) << details;
  }
}

TEST(Registration, TypefindNamesEveryRecordingAndNoElementaryStream) {
  for (const std::string &name : Recordings()) {
    // The tool prints the file's path beside the type, and that ends in .urvo, so only the full
    // media type proves a match.
    const std::string out = gsttest::Capture("gst-typefind-1.0 " + DataPath(name));
    EXPECT_NE(out.find("video/x-urvo-recording"), std::string::npos) << out;
  }
  const std::string h264 = gsttest::Capture("gst-typefind-1.0 " + DataPath("h264_704x576.264"));
  EXPECT_EQ(h264.find("urvo"), std::string::npos) << h264;
}

TEST(Discoverer, ReportsDurationSizeAndFrameRate) {
  struct Case {
    const char *name;
    // Durations are matched as prefixes: "0:00:02." leaves the fraction open. A 704x288 field
    // picture with 1/2 pixels has the shape of 352:288, the same as 704x576 with square ones.
    const char *duration, *width, *height, *par;
  } cases[] = {
      {"h264_704x576.urvo", "Duration: 0:00:02.000000000", "Width: 704", "Height: 576", "Pixel aspect ratio: 1/1"},
      {"mpeg4_352x240.urvo", "Duration: 0:00:01.000000000", "Width: 352", "Height: 240", "Pixel aspect ratio: 1/1"},
      {"h264_704x288_field.urvo", "Duration: 0:00:02.", "Width: 704", "Height: 288", "Pixel aspect ratio: 1/2"},
  };
  for (const Case &c : cases) {
    int status = 0;
    const std::string out = gsttest::Capture("gst-discoverer-1.0 " + DataPath(c.name), &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *expected : {c.duration, c.width, c.height, "Frame rate: 25/1", c.par, "Seekable: yes"})
      EXPECT_NE(out.find(expected), std::string::npos) << c.name << ": " << expected << "\n" << out;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Comes before any test because the tools started by the tests inherit this process's
  // environment.
  gsttest::PrepareGstEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
