// Parvune: the MPEG-4 Visual engine.
#include <new>

#include "engines/codec_session.h"
#include "engines/engines.h"

using urvo_engine::CCodecSession;

namespace {

// Tells a live instance from a stray pointer handed back to us.
constexpr uint32_t kParvuneMagic = 0x50767631;  // "Pvv1"

struct CParvune {
  uint32_t m_dwMagic = kParvuneMagic;
  uint32_t m_dwQuant[3] = {};
  CCodecSession m_Session;
};

CParvune *FromHandle(ENGINE_HANDLE handle) {
  CParvune *p = static_cast<CParvune *>(handle);
  return p && p->m_dwMagic == kParvuneMagic ? p : nullptr;
}

}  // namespace

extern "C" {

ENGINE_HANDLE PvInitVideoDecoder(EngineParams *params) {
  try {
    CParvune *p = new (std::nothrow) CParvune;
    if (!p) return nullptr;
    if (!p->m_Session.Open(CCodecSession::Mpeg4, params)) {
      delete p;
      return nullptr;
    }
    return p;
  } catch (...) {
    return nullptr;
  }
}

int32_t PvSetQuantValue(ENGINE_HANDLE handle, uint32_t q1, uint32_t q2, uint32_t q3) {
  // libavcodec reads the quantisers from the bitstream; the group's values
  // are kept only so that the call has the meaning the filter expects.
  CParvune *p = FromHandle(handle);
  if (!p) return 0;
  p->m_dwQuant[0] = q1;
  p->m_dwQuant[1] = q2;
  p->m_dwQuant[2] = q3;
  return 1;
}

uint32_t PvExpandVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t /*groupType*/,
                            uint8_t *pictures) {
  try {
    CParvune *p = FromHandle(handle);
    return p ? p->m_Session.ExpandGroup(data, pictures) : 0;
  } catch (...) {
    return 0;
  }
}

uint32_t PvDecodeVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t /*groupType*/) {
  try {
    CParvune *p = FromHandle(handle);
    return p ? p->m_Session.DecodeGroup(data) : 0;
  } catch (...) {
    return 0;
  }
}

int32_t PvGetPicture(ENGINE_HANDLE handle, uint32_t index, uint32_t rows, EnginePicture *picture) {
  try {
    CParvune *p = FromHandle(handle);
    return p && p->m_Session.GetPicture(index, rows, picture) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t PvReleaseVideoDecoder(ENGINE_HANDLE handle) {
  CParvune *p = FromHandle(handle);
  if (!p) return 0;
  p->m_dwMagic = 0;
  delete p;
  return 1;
}

}  // extern "C"
