// The three tools share one command-line convention: --version, "--"
// ending the options, --opt=value, and a usage error answered with exit 2
// and a hint.
#include <gtest/gtest.h>

#include "tests/tools/tool_runner.h"

using urvo::test::DataFile;
using urvo::test::RunTool;
using urvo::test::TempDir;

namespace {

struct Tool {
  std::string name, path;
  std::vector<std::string> needed;  // what every command line must carry besides the case's own
};

TEST(Convention, TheThreeToolsAnswerAlike) {
  TempDir dir;
  const std::string rec = DataFile("mpeg4_176x144.urvo").string();
  const std::string out = (dir / "out").string();
  const Tool tools[] = {
      {"urvo-play", URVO_PLAY, {}},
      {"urvo-probe", URVO_PROBE, {}},
      {"urvo-write", URVO_WRITE, {"-o", out}},
  };
  for (const Tool &t : tools) {
    SCOPED_TRACE(t.name);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), t.needed.begin(), t.needed.end());
      return RunTool(t.path, args);
    };
    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, t.name + " " + URVO_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--version"), std::string::npos);

    // An unknown option, written with "=": exit 2, the reason, the hint.
    const auto unknown = run({"--x=v", rec});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find(t.name + ": "), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("--x=v"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("\n(" + t.name + " --help shows the options)\n"), std::string::npos) << unknown.err;

    // A value an option cannot take is a usage error too.
    const auto bad_value = run({t.name == "urvo-write" ? "--fps=abc" : t.name == "urvo-play" ? "--seek=abc" : "--json=maybe", rec});
    EXPECT_EQ(bad_value.exit_code, 2) << bad_value.err;
    EXPECT_NE(bad_value.err.find("--help shows the options"), std::string::npos) << bad_value.err;

    // After "--" even --version is a file name: the tool looks for it and
    // fails at run time (exit 1), naming it.
    const auto dashes = run({"--", "--version"});
    EXPECT_EQ(dashes.exit_code, 1) << dashes.err;
    EXPECT_EQ(dashes.out, "");
    EXPECT_NE(dashes.err.find("--version"), std::string::npos) << dashes.err;
    EXPECT_EQ(dashes.err.find("--help shows"), std::string::npos) << dashes.err;
  }
  // --opt=value and --opt value mean the same.
  const auto a = RunTool(URVO_PROBE, {"--extract-video=" + (dir / "a.m4v").string(), rec});
  const auto b = RunTool(URVO_PROBE, {"--extract-video", (dir / "b.m4v").string(), rec});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(urvo::test::ReadBytes(dir / "a.m4v"), urvo::test::ReadBytes(dir / "b.m4v"));
  EXPECT_EQ(urvo::test::ReadBytes(dir / "a.m4v"), urvo::test::ReadBytes(DataFile("mpeg4_176x144.m4v")));
}

}  // namespace
