// Where a video renderer puts the pictures it presents. The renderer
// (io/renderer.h) decides when a picture is shown; a presenter shows it:
// a cell of the SDL window (io/window_sdl.h), or whatever a test or a
// host puts there. Both calls come on the renderer's streaming thread,
// one at a time, never under a lock of the renderer's; a presenter that
// draws on another thread (SDL wants the thread that made the window)
// copies the picture and hands it over.
#pragma once

#include "framework/guid.h"

struct PRESENTER_FORMAT {
  GUID subtype;   // MEDIASUBTYPE_YV12 or MEDIASUBTYPE_UYVY
  LONG lWidth;    // pixels
  LONG lHeight;   // rows, top row first
  LONG lStride;   // bytes per row: of luma for YV12 (each chroma plane has half), of the packed pixels for UYVY
  LONG cbPicture; // bytes of one picture
};

class IPicturePresenter {
 public:
  virtual ~IPicturePresenter() = default;
  // Before the first picture and whenever the format changes.
  virtual HRESULT SetFormat(const PRESENTER_FORMAT &format) = 0;
  // Shows one picture of the last format: cbPicture bytes at pData,
  // valid during the call only. lPicture counts the renderer's pictures
  // from 0 at the start of the run.
  virtual HRESULT Present(const BYTE *pData, LONG lPicture) = 0;
};
