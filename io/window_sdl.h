// The window the video renderers present into, over SDL2.
//
// SDL's video calls belong on the thread that made the window, so the
// window is the application's: its main loop creates it, waits for SDL
// events, hands the window's own events to HandleEvent (keys and quitting
// stay the application's) and calls Render. Renderers present into cells
// (CVideoCell, an IPicturePresenter) from their streaming threads: a cell
// copies the picture and wakes the main loop with a PictureEvent(); Render
// uploads each cell's newest picture to its texture as it came (YV12 or
// UYVY, no conversion of ours: SDL shows it) and draws the cells as a
// grid, each picture as large as its cell allows at its own aspect ratio
// (width : height of the picture the decoder delivered, so a field
// recording shows at its line-doubled frame size), black around it.
//
// YUV is shown with BT.601 coefficients at studio range whatever the
// size, as the decoder converts to RGB.
//
// Capture (for tests and screenshots): with SetCapture, Render keeps the
// pixels it drew, read back before they are presented.
//
// Lifetime: the window outlives every graph that presents into it; stop
// them before the window goes.
#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io/presenter.h"

struct VIDEO_WINDOW_OPTIONS {
  std::string strTitle = "urvo-play";
  int nWidth = 0;   // 0: sized to the pictures when the first one comes
  int nHeight = 0;
  bool bFullscreen = false;
  bool bHidden = false;
  // SDL's render driver ("software", "opengl", ...); empty: SDL's choice.
  std::string strRenderDriver;
};

class CVideoWindow;

class CVideoCell : public IPicturePresenter {
 public:
  explicit CVideoCell(CVideoWindow *pWindow) : m_pWindow(pWindow) {}
  // IPicturePresenter, on a streaming thread.
  HRESULT SetFormat(const PRESENTER_FORMAT &format) override;
  HRESULT Present(const BYTE *pData, LONG lPicture) override;

  // On the window's thread: the newest picture since the last call, if any.
  bool TakeNew(PRESENTER_FORMAT *pFormat, std::vector<BYTE> *pPicture, LONG *plPicture);

 private:
  CVideoWindow *m_pWindow;
  std::mutex m_lock;
  PRESENTER_FORMAT m_Format{};
  bool m_bFormat = false;
  std::vector<BYTE> m_Picture;
  LONG m_lPicture = -1;
  bool m_bNew = false;
};

class CVideoWindow {
 public:
  // On the thread that will run the window. Fails with one sentence in
  // *pReason when there is no display or SDL cannot make the window.
  static HRESULT Create(const VIDEO_WINDOW_OPTIONS &options, std::unique_ptr<CVideoWindow> *ppWindow,
                        std::string *pReason);
  ~CVideoWindow();
  CVideoWindow(const CVideoWindow &) = delete;
  CVideoWindow &operator=(const CVideoWindow &) = delete;

  // Cells fill the grid row by row, in the order they are added.
  CVideoCell *AddCell();
  size_t CellCount() const { return m_Cells.size(); }
  CVideoCell *Cell(size_t n) const { return n < m_Cells.size() ? m_Cells[n]->pCell.get() : nullptr; }

  // Takes every cell's new picture and draws the window when anything
  // changed (or it was resized or exposed); TRUE when it drew.
  BOOL Render();
  // The window's own events (resize, expose, a picture came); TRUE when
  // the event was one of them. Keys are left to the application.
  BOOL HandleEvent(const SDL_Event &event);
  HRESULT SetFullscreen(BOOL bFullscreen);
  BOOL IsFullscreen() const;
  void SetTitle(const std::string &title);
  SDL_Window *Window() const { return m_pWindow; }
  // The SDL event type a cell pushes when a picture comes.
  static Uint32 PictureEvent();

  void SetCapture(BOOL bCapture) { m_bCapture = bCapture; }
  // What the last Render drew, 4 bytes a pixel (B, G, R, A), top row
  // first; S_FALSE before anything was captured.
  HRESULT CapturedWindow(std::vector<BYTE> *pBGRA, int *pWidth, int *pHeight) const;
  // The part of the capture where cell n's picture is drawn, and which
  // picture that was; S_FALSE when the cell showed none.
  HRESULT CapturedCell(size_t n, std::vector<BYTE> *pBGRA, int *pWidth, int *pHeight, LONG *plPicture) const;

 private:
  friend class CVideoCell;
  struct CCellState {
    std::unique_ptr<CVideoCell> pCell;
    SDL_Texture *pTexture = nullptr;
    PRESENTER_FORMAT format{};
    LONG lPicture = -1;
    SDL_Rect rcDrawn{};  // where the picture went at the last draw
  };
  CVideoWindow() = default;
  void Wake();
  HRESULT Upload(CCellState &cell, const PRESENTER_FORMAT &format, const std::vector<BYTE> &picture);
  void FitToPictures();

  SDL_Window *m_pWindow = nullptr;
  SDL_Renderer *m_pRenderer = nullptr;
  bool m_bSizeFromPictures = false;
  int m_nWindowedWidth = 0, m_nWindowedHeight = 0;  // before going fullscreen
  std::vector<std::unique_ptr<CCellState>> m_Cells;
  std::atomic<bool> m_bWakePending{false};
  bool m_bDirty = true;
  BOOL m_bCapture = FALSE;
  std::vector<BYTE> m_Captured;
  int m_nCapturedWidth = 0, m_nCapturedHeight = 0;
};

// Where a picture of w x h goes in a cell, as large as fits at its aspect
// ratio, centred.
SDL_Rect FitPicture(const SDL_Rect &cell, int w, int h);
// The cell rectangles of a grid of n cells over a w x h window: as many
// columns as the square root of n rounded up, rows as needed.
std::vector<SDL_Rect> GridCells(size_t n, int w, int h);
