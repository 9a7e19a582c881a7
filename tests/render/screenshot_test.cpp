// The renderer's window on a real X display: the test starts an X server
// of its own (Xvfb, from scripts/setup.sh), plays a recording into an X11
// window, checks that what the window shows is the decoded picture, and
// keeps that frame as a PNG (URVO_SCREENSHOT_DIR/window.png, copied to
// docs/window.png for the README).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "io/window_sdl.h"
#include "tests/render/chain.h"

using namespace rendertest;

namespace {

// An Xvfb of this test's own, on the first free display, gone with the
// object.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it takes connections.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool WritePng(const std::string &path, const Bytes &bgra, int w, int h) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    Bytes row(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t *p = bgra.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
        row[size_t(x) * 3 + 0] = p[2];
        row[size_t(x) * 3 + 1] = p[1];
        row[size_t(x) * 3 + 2] = p[0];
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0 && ok;
}

TEST(X11Window, ShowsTheDecodedPictureAndKeepsAScreenshot) {
  XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.Display().c_str(), 1);
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // The display goes with this test: later ones in the process do not use it.
  struct Restore {
    ~Restore() {
      SDL_SetHint(SDL_HINT_VIDEODRIVER, nullptr);
      unsetenv("DISPLAY");
    }
  } restore;

  const std::string recording = DataPath("h264_704x576.urvo");
  LONG w = 0, h = 0;
  const std::vector<Bytes> decoded = DecodedPictures(recording, &w, &h);
  ASSERT_GE(decoded.size(), 30u);

  VIDEO_WINDOW_OPTIONS options;
  options.strTitle = "urvo-play h264_704x576.urvo";
  options.nWidth = int(w);
  options.nHeight = int(h);
  options.strRenderDriver = "software";
  std::unique_ptr<CVideoWindow> window;
  std::string reason;
  ASSERT_EQ(CVideoWindow::Create(options, &window, &reason), S_OK) << reason;
  ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
  window->SetCapture(TRUE);
  CVideoCell *cell = window->AddCell();

  HRESULT hr = S_OK;
  auto *renderer = static_cast<CVideoRenderer *>(CVideoRenderer::CreateInstance(nullptr, &hr));
  auto rendererFilter = AsFilter(renderer);
  ASSERT_EQ(renderer->SetAcceptedSubtypes({MEDIASUBTYPE_YV12}), S_OK);
  ASSERT_EQ(renderer->SetPresenter(cell), S_OK);
  Chain chain(recording, rendererFilter);
  ASSERT_EQ(chain.graph->Run(), S_OK);

  // Play until a picture past the first second is on the screen.
  constexpr LONG kWanted = 25;
  Bytes pixels;
  int cw = 0, ch = 0;
  LONG picture = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (picture < kWanted) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "picture " << kWanted << " never came";
    ASSERT_FALSE(chain.Done(0)) << "the stream ended before picture " << kWanted;
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 20)) window->HandleEvent(event);
    if (window->Render()) {
      ASSERT_NE(window->CapturedCell(0, &pixels, &cw, &ch, &picture), E_INVALIDARG);
    }
  }
  chain.graph->Stop();
  ASSERT_EQ(cw, w);
  ASSERT_EQ(ch, h);
  EXPECT_EQ(Compare(pixels, SdlReference(decoded[size_t(picture)], MEDIASUBTYPE_YV12, w, h)).largest, 0)
      << "picture " << picture;

  Bytes all;
  int ww = 0, wh = 0;
  ASSERT_EQ(window->CapturedWindow(&all, &ww, &wh), S_OK);
  std::filesystem::create_directories(URVO_SCREENSHOT_DIR);
  const std::string path = std::string(URVO_SCREENSHOT_DIR) + "/window.png";
  ASSERT_TRUE(WritePng(path, all, ww, wh)) << path;
  EXPECT_GT(std::filesystem::file_size(path), 10000u);
}

}  // namespace
