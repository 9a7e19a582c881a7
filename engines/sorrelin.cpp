// Sorrelin: the H.264 engine. Its control state lives in the working
// memory the filter provides; libavcodec allocates its own.
#include <cstdint>
#include <new>

#include "engines/codec_session.h"
#include "engines/engines.h"

using urvo_engine::CCodecSession;

namespace {

constexpr uint32_t kSorrelinMagic = 0x53726c31;  // "Srl1"

struct CSorrelin {
  uint32_t m_dwMagic = kSorrelinMagic;
  CCodecSession m_Session;
};

// Room to align the state inside a block whose start we do not choose.
constexpr uint32_t kMemSize = uint32_t(sizeof(CSorrelin) + alignof(CSorrelin));

CSorrelin *FromHandle(ENGINE_HANDLE handle) {
  CSorrelin *p = static_cast<CSorrelin *>(handle);
  return p && p->m_dwMagic == kSorrelinMagic ? p : nullptr;
}

}  // namespace

extern "C" {

int32_t H264GetDecoderMemSize(EngineParams *params) {
  if (!params) return 0;
  params->dwEngineMemorySize = kMemSize;
  return int32_t(kMemSize);
}

ENGINE_HANDLE H264InitVideoDecoder(EngineParams *params) {
  try {
    if (!params || !params->pEngineMemory || params->dwEngineMemorySize < kMemSize) return nullptr;
    uintptr_t at = reinterpret_cast<uintptr_t>(params->pEngineMemory);
    at = (at + alignof(CSorrelin) - 1) & ~uintptr_t(alignof(CSorrelin) - 1);
    CSorrelin *p = new (reinterpret_cast<void *>(at)) CSorrelin;
    if (!p->m_Session.Open(CCodecSession::H264, params)) {
      p->~CSorrelin();
      return nullptr;
    }
    return p;
  } catch (...) {
    return nullptr;
  }
}

uint32_t H264ExpandVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t /*groupType*/,
                              uint8_t *pictures) {
  try {
    CSorrelin *p = FromHandle(handle);
    return p ? p->m_Session.ExpandGroup(data, pictures) : 0;
  } catch (...) {
    return 0;
  }
}

uint32_t H264DecodeVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t /*groupType*/) {
  try {
    CSorrelin *p = FromHandle(handle);
    return p ? p->m_Session.DecodeGroup(data) : 0;
  } catch (...) {
    return 0;
  }
}

int32_t H264GetPicture(ENGINE_HANDLE handle, uint32_t index, uint32_t rows, EnginePicture *picture) {
  try {
    CSorrelin *p = FromHandle(handle);
    return p && p->m_Session.GetPicture(index, rows, picture) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t H264ReleaseVideoDecoder(ENGINE_HANDLE handle) {
  CSorrelin *p = FromHandle(handle);
  if (!p) return 0;
  // The magic goes first, while the object still lives, so that a stale
  // handle into the caller's memory is refused instead of destroyed
  // twice. The store is volatile: a plain store just before the object's
  // end is dead to the optimiser and may be dropped.
  *static_cast<volatile uint32_t *>(&p->m_dwMagic) = 0;
  // After this the filter may free the memory: nothing of ours is left in it.
  p->~CSorrelin();
  return 1;
}

}  // extern "C"
