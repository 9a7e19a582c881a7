// What the MPEG-4 and H.264 engines share: one libavcodec decoder kept
// open across groups, the walk over a group's packets, the pictures of the
// latest group kept as counted references to libavcodec's frames, and
// their writing into a caller's packed YV12 buffer. Internal to the engine
// libraries; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/engines.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVBufferRef;
struct AVBufferPool;

namespace urvo_engine {

// Largest width and decode height an engine accepts; bigger (or odd)
// records are refused at init, so picture byte counts stay far below 32 bits.
constexpr uint32_t kMaxDimension = 4096;

class CCodecSession {
 public:
  enum Codec { Mpeg4, H264 };

  CCodecSession() = default;
  ~CCodecSession() { Close(); }
  CCodecSession(const CCodecSession &) = delete;
  CCodecSession &operator=(const CCodecSession &) = delete;

  // Opens the decoder for the record's picture size; the record must stay
  // at this address until Close. False when the record or libavcodec
  // refuses.
  bool Open(Codec codec, const EngineParams *params) noexcept;
  void Close() noexcept;
  bool IsOpen() const { return m_pContext != nullptr; }

  // Decodes every video packet of the group at data (length: word 13 of
  // the record), one picture slot per packet, and keeps the slots until
  // the next group. Returns the number of slots, or 0 when there was
  // nothing to decode or no packet gave a picture (the slots are kept
  // then too).
  uint32_t DecodeGroup(const uint8_t *data) noexcept;
  // DecodeGroup, then every slot written into consecutive packed pictures.
  uint32_t ExpandGroup(const uint8_t *data, uint8_t *pictures) noexcept;
  // Slot index of the latest group as planes, covering the record's width
  // and the rows asked for (0 or more than the decode height: all of it).
  bool GetPicture(uint32_t index, uint32_t rows, EnginePicture *picture) noexcept;

 private:
  // A decoded picture held by reference (none: the grey of a slot before
  // any picture), and the packed copy made of it when it does not cover
  // what a caller asks for.
  struct Slot {
    AVFrame *pFrame = nullptr;
    uint8_t *pCopy = nullptr;
    bool bCopied = false;
  };

  // Sends one packet and keeps the last picture that comes out of it in
  // m_pLast. True when the packet gave a picture.
  bool DecodePacket(const uint8_t *payload, uint32_t size) noexcept;
  // Makes room for one more slot; false when memory runs out.
  bool GrowSlots() noexcept;
  void ClearSlots() noexcept;
  void FreeSlots() noexcept;
  static int GetBuffer(AVCodecContext *context, AVFrame *frame, int flags) noexcept;

  const EngineParams *m_pParams = nullptr;
  uint32_t m_nWidth = 0, m_nHeight = 0;
  AVCodecContext *m_pContext = nullptr;
  AVPacket *m_pPacket = nullptr;
  AVFrame *m_pFrame = nullptr;
  AVFrame *m_pLast = nullptr;  // latest usable picture, repeated for packets that give none
  AVBufferRef *m_pPayload = nullptr;  // padded packet bytes, reused while libavcodec holds no reference
  AVBufferPool *m_pPool = nullptr;    // pictures laid out as packed YV12, see GetBuffer
  Slot *m_pSlots = nullptr;
  uint32_t m_nSlots = 0, m_nSlotCapacity = 0;
};

// Writes one decoded picture as packed YV12 of width x height (luma, Cr,
// Cb). What overlaps the frame is copied; the rest is black. A null frame
// writes a grey picture. Writes exactly PictureBytes(width, height).
void WritePicture(const AVFrame *frame, uint8_t *dst, uint32_t width, uint32_t height) noexcept;
size_t PictureBytes(uint32_t width, uint32_t height) noexcept;

// True when the record describes a picture an engine can decode into.
bool ValidGeometry(const EngineParams *params) noexcept;

}  // namespace urvo_engine
