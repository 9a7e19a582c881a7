// One short run of the player under valgrind: nothing uninitialised
// reaches a raw file, at a height the decoder pads (574 lines in 576).
// Built only without sanitizers, which valgrind cannot run beside.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/tools/tool_runner.h"

using urvo::test::ReadBytes;
using urvo::test::RunTool;
using urvo::test::TempDir;

namespace {

TEST(RawOutputUnderValgrind, NoUninitialisedByteIsWritten) {
  TempDir dir;
  const std::string es = (dir / "p.264").string(), rec = (dir / "p.urvo").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=702x574:rate=25 -frames:v 2 -c:v libx264 "
                         "-bf 0 -pix_fmt yuv420p -y '" + es + "'").c_str()),
            0);
  ASSERT_EQ(RunTool(URVO_WRITE, {"-q", "-o", rec, es}).exit_code, 0);
  const std::string log = (dir / "valgrind.log").string();
  const std::string command = "valgrind -q --log-file='" + log + "' '" + std::string(URVO_PLAY) + "' -q -f rgb24 -o '" +
                              (dir / "p.raw").string() + "' '" + rec + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<uint8_t> text = ReadBytes(log);
  const std::string report(text.begin(), text.end());
  EXPECT_EQ(report.find("uninitialised"), std::string::npos) << report;
  EXPECT_EQ(ReadBytes(dir / "p.raw").size(), size_t(702) * 574 * 3 * 2);
}

}  // namespace
