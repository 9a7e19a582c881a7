/*
 * Carries pictures from streaming threads into one SDL window and draws them as a grid. Present
 * copies a picture into its cell under the cell's lock and calls Wake, which pushes an event;
 * Render then takes each waiting picture with TakeNew, uploads it to that cell's texture and
 * redraws if something changed. Only the cell's lock and the atomic wake flag guard what the
 * threads share: the textures, cell list and captured pixels have no lock and stay on the window's
 * thread. Create comes first, and a cell needs SetFormat before Present succeeds.
 */
#include "io/window_sdl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

// ------------------------------------------------------------------ cells

HRESULT CVideoCell::SetFormat(const PRESENTER_FORMAT &format) {
  // Upload treats whatever is not YV12 as UYVY, so a subtype added here needs its own case there.
  if (format.subtype != MEDIASUBTYPE_YV12 && format.subtype != MEDIASUBTYPE_UYVY) return VFW_E_TYPE_NOT_ACCEPTED;
  if (format.lWidth <= 0 || format.lHeight <= 0 || format.cbPicture <= 0) return E_INVALIDARG;
  std::lock_guard lock(m_lock);
  m_Format = format;
  m_bFormat = true;
  return S_OK;
}

// No length is passed: pData must hold at least cbPicture bytes of the current format. The bytes
// are copied, so the caller's buffer is free again on return.
HRESULT CVideoCell::Present(const BYTE *pData, LONG lPicture) {
  if (!pData) return E_POINTER;
  {
    std::lock_guard lock(m_lock);
    if (!m_bFormat) return VFW_E_NOT_CONNECTED;
    // A picture the window has not drawn yet is replaced: the window shows
    // the newest, a slow main loop never holds up the stream.
    m_Picture.assign(pData, pData + m_Format.cbPicture);
    m_lPicture = lPicture;
    m_bNew = true;
  }
  // Called with the lock released, so the window's thread can take the picture at once.
  m_pWindow->Wake();
  return S_OK;
}

bool CVideoCell::TakeNew(PRESENTER_FORMAT *pFormat, std::vector<BYTE> *pPicture, LONG *plPicture) {
  std::lock_guard lock(m_lock);
  if (!m_bNew) return false;
  m_bNew = false;
  *pFormat = m_Format;
  // Swapping copies no pixels under the lock, and the caller's old buffer goes to the cell, where
  // the next assign can reuse its memory.
  pPicture->swap(m_Picture);
  *plPicture = m_lPicture;
  return true;
}

// ------------------------------------------------------------------ layout

SDL_Rect FitPicture(const SDL_Rect &cell, int w, int h) {
  if (w <= 0 || h <= 0 || cell.w <= 0 || cell.h <= 0) return SDL_Rect{cell.x, cell.y, 0, 0};
  // Widest first; too tall then, the height decides.
  int dw = cell.w;
  // A 720x576 picture in a 640x480 cell: 640 * 576 / 720 = 512 is too tall, so the height becomes
  // 480, the width 480 * 720 / 576 = 600, and x moves in by 20.
  int dh = int((long long)(cell.w) * h / w);
  if (dh > cell.h) {
    dh = cell.h;
    dw = int((long long)(cell.h) * w / h);
  }
  return SDL_Rect{cell.x + (cell.w - dw) / 2, cell.y + (cell.h - dh) / 2, dw, dh};
}

std::vector<SDL_Rect> GridCells(size_t n, int w, int h) {
  std::vector<SDL_Rect> cells;
  if (n == 0) return cells;
  // The smallest square that holds n: 5 cells give 3 columns and (5 + 2) / 3 = 2 rows, the last
  // place staying empty.
  int cols = 1;
  while (size_t(cols) * size_t(cols) < n) ++cols;
  const int rows = int((n + size_t(cols) - 1) / size_t(cols));
  for (size_t i = 0; i < n; ++i) {
    const int c = int(i % size_t(cols)), r = int(i / size_t(cols));
    // Both edges come from the same formula, so neighbours meet without a gap: 100 pixels over 3
    // columns split at 33 and 66, giving widths 33, 33 and 34.
    const int x0 = c * w / cols, x1 = (c + 1) * w / cols;
    const int y0 = r * h / rows, y1 = (r + 1) * h / rows;
    cells.push_back(SDL_Rect{x0, y0, x1 - x0, y1 - y0});
  }
  return cells;
}

// ------------------------------------------------------------------ window

Uint32 CVideoWindow::PictureEvent() {
  static Uint32 s_type = SDL_RegisterEvents(1);
  return s_type;
}

HRESULT CVideoWindow::Create(const VIDEO_WINDOW_OPTIONS &options, std::unique_ptr<CVideoWindow> *ppWindow,
                             std::string *pReason) {
  auto fail = [&](const std::string &why) {
    if (pReason) *pReason = why + ": " + SDL_GetError();
    return E_FAIL;
  };
  if (!ppWindow) return E_POINTER;
  ppWindow->reset();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail("no display for a window");
  std::unique_ptr<CVideoWindow> window(new (std::nothrow) CVideoWindow);
  if (!window) {
    // No object exists yet whose destructor would balance the SDL_InitSubSystem above; from here
    // on the destructor does it.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return E_OUTOFMEMORY;
  }
  // Registers the event type before a cell exists, so streaming threads only read it.
  PictureEvent();
  // As the decoder converts to RGB: BT.601 at studio range, whatever the size.
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
  // Software drawing means software presenting too: SDL would otherwise
  // put the window's pixels on screen through an OpenGL renderer.
  if (options.strRenderDriver == "software") SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  Uint32 flags = SDL_WINDOW_RESIZABLE | (options.bHidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  if (options.bFullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  // One missing dimension drops both: 800 by 0 opens at 640x480 and waits for the pictures.
  window->m_bSizeFromPictures = options.nWidth <= 0 || options.nHeight <= 0;
  const int w = window->m_bSizeFromPictures ? 640 : options.nWidth;
  const int h = window->m_bSizeFromPictures ? 480 : options.nHeight;
  window->m_pWindow =
      SDL_CreateWindow(options.strTitle.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
  if (!window->m_pWindow) {
    std::string reason = "cannot open a window";
    window.reset();  // quits the subsystem
    return fail(reason);
  }
  int driver = -1;
  if (!options.strRenderDriver.empty()) {
    // A name that matches no driver is an error, not a fall back to SDL's choice, which is what -1
    // means.
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
      SDL_RendererInfo info{};
      if (SDL_GetRenderDriverInfo(i, &info) == 0 && options.strRenderDriver == info.name) driver = i;
    }
    if (driver < 0) {
      SDL_SetError("no render driver named %s", options.strRenderDriver.c_str());
      window.reset();
      return fail("cannot draw in the window");
    }
  }
  window->m_pRenderer = SDL_CreateRenderer(window->m_pWindow, driver, 0);
  if (!window->m_pRenderer) {
    window.reset();
    return fail("cannot draw in the window");
  }
  *ppWindow = std::move(window);
  if (pReason) pReason->clear();
  return S_OK;
}

CVideoWindow::~CVideoWindow() {
  // Textures go before the renderer, which would free them itself and leave pTexture dangling. The
  // null checks let Create drop a half-built window through here.
  for (auto &cell : m_Cells)
    if (cell->pTexture) SDL_DestroyTexture(cell->pTexture);
  if (m_pRenderer) SDL_DestroyRenderer(m_pRenderer);
  if (m_pWindow) SDL_DestroyWindow(m_pWindow);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The window owns the cell. Each one has its own allocation, so the returned pointer stays valid
// when m_Cells grows.
CVideoCell *CVideoWindow::AddCell() {
  auto state = std::make_unique<CCellState>();
  state->pCell = std::make_unique<CVideoCell>(this);
  CVideoCell *p = state->pCell.get();
  m_Cells.push_back(std::move(state));
  m_bDirty = true;
  return p;
}

// Only the call that turns the flag from false to true pushes, so ten pictures between two Renders
// queue a single event.
void CVideoWindow::Wake() {
  if (m_bWakePending.exchange(true)) return;  // one wake is enough until the next Render
  SDL_Event event{};
  event.type = PictureEvent();
  SDL_PushEvent(&event);
}

HRESULT CVideoWindow::Upload(CCellState &cell, const PRESENTER_FORMAT &format, const std::vector<BYTE> &picture) {
  const Uint32 sdlFormat = format.subtype == MEDIASUBTYPE_YV12 ? SDL_PIXELFORMAT_YV12 : SDL_PIXELFORMAT_UYVY;
  // The stride is not compared, since it is passed with each update and needs no new texture.
  if (!cell.pTexture || cell.format.subtype != format.subtype || cell.format.lWidth != format.lWidth ||
      cell.format.lHeight != format.lHeight) {
    if (cell.pTexture) SDL_DestroyTexture(cell.pTexture);
    cell.pTexture =
        SDL_CreateTexture(m_pRenderer, sdlFormat, SDL_TEXTUREACCESS_STREAMING, format.lWidth, format.lHeight);
    // The null texture keeps the cell out of the drawing, and the next picture tries again.
    if (!cell.pTexture) return E_FAIL;
  }
  cell.format = format;
  if (LONG(picture.size()) < format.cbPicture) return E_INVALIDARG;
  // YV12 as SDL takes it: the luma plane, then Cr, then Cb, each chroma
  // row half the luma stride; the decoder's picture is laid out so.
  return SDL_UpdateTexture(cell.pTexture, nullptr, picture.data(), format.lStride) == 0 ? S_OK : E_FAIL;
}

void CVideoWindow::FitToPictures() {
  int maxW = 0, maxH = 0;
  for (auto &cell : m_Cells) {
    if (!cell->pTexture) return;  // every picture size is known first
    maxW = std::max(maxW, int(cell->format.lWidth));
    maxH = std::max(maxH, int(cell->format.lHeight));
  }
  if (m_Cells.empty()) return;
  // The columns and rows of GridCells.
  const size_t n = m_Cells.size();
  // Four cells with a largest picture of 720x576 make 2 by 2, a window of 1440x1152.
  int cols = 1;
  while (size_t(cols) * size_t(cols) < n) ++cols;
  const int rows = int((n + size_t(cols) - 1) / size_t(cols));
  // Lowered even in fullscreen, so the sizing happens once and a later resize by the user stands.
  m_bSizeFromPictures = false;
  if (IsFullscreen()) return;
  SDL_SetWindowSize(m_pWindow, maxW * cols, maxH * rows);
}

BOOL CVideoWindow::Render() {
  // Cleared before the cells are read: a picture arriving during the loop then pushes a new event.
  // Cleared afterwards, its wake could be lost.
  m_bWakePending = false;
  bool bChanged = m_bDirty;
  std::vector<BYTE> picture;
  for (auto &cell : m_Cells) {
    PRESENTER_FORMAT format{};
    LONG lPicture = -1;
    if (!cell->pCell->TakeNew(&format, &picture, &lPicture)) continue;
    if (SUCCEEDED(Upload(*cell, format, picture))) {
      cell->lPicture = lPicture;
      bChanged = true;
    }
  }
  if (m_bSizeFromPictures) {
    FitToPictures();
    if (!m_bSizeFromPictures) bChanged = true;
  }
  if (!bChanged) return FALSE;

  int w = 0, h = 0;
  SDL_GetRendererOutputSize(m_pRenderer, &w, &h);
  const std::vector<SDL_Rect> grid = GridCells(m_Cells.size(), w, h);
  SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 255);
  SDL_RenderClear(m_pRenderer);
  for (size_t i = 0; i < m_Cells.size(); ++i) {
    CCellState &cell = *m_Cells[i];
    cell.rcDrawn = SDL_Rect{};
    // lPicture stays -1 until an upload succeeds, so a texture that was created but never filled
    // is not drawn.
    if (!cell.pTexture || cell.lPicture < 0) continue;
    cell.rcDrawn = FitPicture(grid[i], cell.format.lWidth, cell.format.lHeight);
    SDL_RenderCopy(m_pRenderer, cell.pTexture, nullptr, &cell.rcDrawn);
  }
  if (m_bCapture && w > 0 && h > 0) {
    // Read back before presenting: afterwards the back buffer is undefined.
    m_Captured.resize(size_t(w) * size_t(h) * 4);
    // On failure the capture is emptied, so pixels of an earlier draw are not reported as the
    // latest.
    if (SDL_RenderReadPixels(m_pRenderer, nullptr, SDL_PIXELFORMAT_ARGB8888, m_Captured.data(), w * 4) == 0) {
      m_nCapturedWidth = w;
      m_nCapturedHeight = h;
    } else {
      m_Captured.clear();
      m_nCapturedWidth = m_nCapturedHeight = 0;
    }
  }
  SDL_RenderPresent(m_pRenderer);
  m_bDirty = false;
  return TRUE;
}

BOOL CVideoWindow::HandleEvent(const SDL_Event &event) {
  if (event.type == PictureEvent()) return TRUE;
  if (event.type != SDL_WINDOWEVENT || event.window.windowID != SDL_GetWindowID(m_pWindow)) return FALSE;
  switch (event.window.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
      // Only marks the window; the next Render redraws it even without a new picture.
      m_bDirty = true;
      return TRUE;
    default:
      return FALSE;
  }
}

HRESULT CVideoWindow::SetFullscreen(BOOL bFullscreen) {
  const BOOL bWas = IsFullscreen();
  // Saved only when leaving windowed mode; a repeated call would otherwise store the fullscreen
  // size.
  if (bFullscreen && !bWas) SDL_GetWindowSize(m_pWindow, &m_nWindowedWidth, &m_nWindowedHeight);
  if (SDL_SetWindowFullscreen(m_pWindow, bFullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) return E_FAIL;
  // Not every video driver gives the window its size back.
  if (!bFullscreen && bWas && m_nWindowedWidth > 0) SDL_SetWindowSize(m_pWindow, m_nWindowedWidth, m_nWindowedHeight);
  m_bDirty = true;
  return S_OK;
}

BOOL CVideoWindow::IsFullscreen() const {
  return (SDL_GetWindowFlags(m_pWindow) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) != 0;
}

void CVideoWindow::SetTitle(const std::string &title) { SDL_SetWindowTitle(m_pWindow, title.c_str()); }

// Turning capture off does not empty the buffer, so this keeps returning the last captured draw.
HRESULT CVideoWindow::CapturedWindow(std::vector<BYTE> *pBGRA, int *pWidth, int *pHeight) const {
  if (!pBGRA || !pWidth || !pHeight) return E_POINTER;
  *pBGRA = m_Captured;
  *pWidth = m_nCapturedWidth;
  *pHeight = m_nCapturedHeight;
  return m_Captured.empty() ? S_FALSE : S_OK;
}

HRESULT CVideoWindow::CapturedCell(size_t n, std::vector<BYTE> *pBGRA, int *pWidth, int *pHeight,
                                   LONG *plPicture) const {
  if (!pBGRA || !pWidth || !pHeight || !plPicture) return E_POINTER;
  pBGRA->clear();
  *pWidth = *pHeight = 0;
  *plPicture = -1;
  if (n >= m_Cells.size()) return E_INVALIDARG;
  const CCellState &cell = *m_Cells[n];
  const SDL_Rect r = cell.rcDrawn;
  // rcDrawn changes with each draw but the capture only while it is on, so the rectangle may
  // belong to another window size.
  if (m_Captured.empty() || r.w <= 0 || r.h <= 0 || r.x + r.w > m_nCapturedWidth || r.y + r.h > m_nCapturedHeight)
    return S_FALSE;
  pBGRA->resize(size_t(r.w) * size_t(r.h) * 4);
  // Rows are packed on the way out: in a 640 wide capture with a 600 wide picture at x = 20, y =
  // 0, row 1 is read from byte 2640 and written at 2400.
  for (int y = 0; y < r.h; ++y)
    std::memcpy(pBGRA->data() + size_t(y) * size_t(r.w) * 4,
                m_Captured.data() + (size_t(r.y + y) * size_t(m_nCapturedWidth) + size_t(r.x)) * 4, size_t(r.w) * 4);
  *pWidth = r.w;
  *pHeight = r.h;
  *plPicture = cell.lPicture;
  return S_OK;
}
