#include "engines/codec_session.h"

#include <array>
#include <cstring>
#include <new>

#include "demux/format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

namespace urvo_engine {
namespace {

constexpr uint8_t kBlackLuma = 16, kBlackChroma = 128, kGrey = 128;

// One grey row as wide as any picture: a grey slot's planes repeat it.
constexpr std::array<uint8_t, kMaxDimension> kGreyRow = [] {
  std::array<uint8_t, kMaxDimension> row{};
  row.fill(kGrey);
  return row;
}();

bool UsableFrame(const AVFrame *f) {
  return f && f->data[0] && f->data[1] && f->data[2] && f->width > 0 && f->height > 0 &&
         (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P);
}

// Copies the overlap of a source plane into a packed destination plane and
// fills what the source does not cover.
void CopyPlane(const uint8_t *src, int srcStride, uint32_t srcW, uint32_t srcH, uint8_t *dst,
               uint32_t dstW, uint32_t dstH, uint8_t fill) {
  const uint32_t w = srcW < dstW ? srcW : dstW;
  const uint32_t h = srcH < dstH ? srcH : dstH;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t *row = dst + size_t(y) * dstW;
    std::memcpy(row, src + ptrdiff_t(y) * srcStride, w);
    if (w < dstW) std::memset(row + w, fill, dstW - w);
  }
  if (h < dstH) std::memset(dst + size_t(h) * dstW, fill, size_t(dstH - h) * dstW);
}

}  // namespace

size_t PictureBytes(uint32_t width, uint32_t height) noexcept {
  return size_t(width) * height + 2 * size_t(width / 2) * (height / 2);
}

bool ValidGeometry(const EngineParams *params) noexcept {
  // Even sizes only: a chroma pair covers 2 x 2 luma samples, and the
  // pictures then lie exactly width x height x 3/2 bytes apart.
  return params && params->dwWidth >= 2 && params->dwDecodeHeight >= 2 &&
         params->dwWidth <= kMaxDimension && params->dwDecodeHeight <= kMaxDimension &&
         (params->dwWidth & 1) == 0 && (params->dwDecodeHeight & 1) == 0;
}

void WritePicture(const AVFrame *frame, uint8_t *dst, uint32_t width, uint32_t height) noexcept {
  const uint32_t cw = width / 2, ch = height / 2;
  uint8_t *luma = dst;
  uint8_t *cr = dst + size_t(width) * height;
  uint8_t *cb = cr + size_t(cw) * ch;
  if (!UsableFrame(frame)) {
    std::memset(dst, kGrey, PictureBytes(width, height));
    return;
  }
  const uint32_t fw = uint32_t(frame->width), fh = uint32_t(frame->height);
  if (fw == width && fh == height && frame->linesize[0] == int(width) && frame->linesize[1] == int(cw) &&
      frame->linesize[2] == int(cw) && frame->data[2] == frame->data[0] + size_t(width) * height &&
      frame->data[1] == frame->data[2] + size_t(cw) * ch) {
    // A frame from GetBuffer's pool already has the caller's layout. One
    // block move is much cheaper than a move per row: the C library can
    // write whole lines without reading them first.
    std::memcpy(dst, frame->data[0], PictureBytes(width, height));
    return;
  }
  const uint32_t fcw = (fw + 1) / 2, fch = (fh + 1) / 2;
  CopyPlane(frame->data[0], frame->linesize[0], fw, fh, luma, width, height, kBlackLuma);
  // YV12 puts Cr (V, libavcodec's plane 2) before Cb (U, plane 1).
  CopyPlane(frame->data[2], frame->linesize[2], fcw, fch, cr, cw, ch, kBlackChroma);
  CopyPlane(frame->data[1], frame->linesize[1], fcw, fch, cb, cw, ch, kBlackChroma);
}

bool CCodecSession::Open(Codec codec, const EngineParams *params) noexcept {
  Close();
  if (!ValidGeometry(params)) return false;
  const AVCodec *decoder = avcodec_find_decoder(codec == H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4);
  if (!decoder) return false;
  m_pContext = avcodec_alloc_context3(decoder);
  m_pPacket = av_packet_alloc();
  m_pFrame = av_frame_alloc();
  m_pLast = av_frame_alloc();
  if (!m_pContext || !m_pPacket || !m_pFrame || !m_pLast) {
    Close();
    return false;
  }
  // The group is decoded in one call and picture k must be out when the
  // call returns. Frame threads hold pictures back by thread count - 1, and
  // draining them at the group's end would cost the reference pictures
  // the next group needs; slice threads would turn error concealment off.
  // So one thread, and low delay so that H.264 without reorder information
  // in its parameter sets, and MPEG-4 whose VOL does not claim low delay,
  // still hand each picture out at once.
  //
  // Streams with B pictures (the recorders make none) cannot be decoded
  // without delay: H.264 that announces its reordering then fills each
  // slot with the picture its depth earlier in display order (the first
  // slots of the stream grey), and MPEG-4 gives its pictures in coded
  // order, each B picture after the anchor that follows it.
  m_pContext->thread_count = 1;
  // No threading of either kind; left at its default (frame and slice)
  // libavcodec warns at every open that our get_buffer2 is not marked
  // thread-safe, although with one thread it is never called concurrently.
  m_pContext->thread_type = 0;
  m_pContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (codec == H264) {
    m_pContext->opaque = this;
    m_pContext->get_buffer2 = GetBuffer;
  }
  if (avcodec_open2(m_pContext, decoder, nullptr) < 0) {
    Close();
    return false;
  }
  m_pParams = params;
  m_nWidth = params->dwWidth;
  m_nHeight = params->dwDecodeHeight;
  return true;
}

void CCodecSession::Close() noexcept {
  FreeSlots();
  avcodec_free_context(&m_pContext);
  av_packet_free(&m_pPacket);
  av_frame_free(&m_pFrame);
  av_frame_free(&m_pLast);
  av_buffer_unref(&m_pPayload);
  // Pictures still referenced elsewhere keep the pool alive until they go.
  av_buffer_pool_uninit(&m_pPool);
  m_pParams = nullptr;
}

// H.264 pictures of exactly the opened size, in whole macroblocks, are
// laid out as the caller's packed YV12 (luma, Cr, Cb, no row padding), so
// that WritePicture moves each in one block for the expand call; decoding
// into them measured no slower (and steadier) than into libavcodec's own
// buffers, which the kept pictures would be read from just as well. The
// decoder writes nothing outside the coded macroblocks; its reads a row
// past a plane's end land in the next plane or the tail padding, and only
// feed weights of zero. Anything else gets libavcodec's own buffers.
int CCodecSession::GetBuffer(AVCodecContext *context, AVFrame *frame, int flags) noexcept {
  auto *self = static_cast<CCodecSession *>(context->opaque);
  const uint32_t w = self ? self->m_nWidth : 0, h = self ? self->m_nHeight : 0;
  const size_t cbLuma = size_t(w) * h, cbChroma = cbLuma / 4;
  // Each plane starts, and each row is, as aligned as the decoder's
  // vector code needs.
  const bool planar = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
  const bool fits = self && planar && uint32_t(frame->width) == w && uint32_t(frame->height) == h &&
                    w % 64 == 0 && h % 16 == 0 && cbLuma % 64 == 0 && cbChroma % 64 == 0;
  if (!fits) return avcodec_default_get_buffer2(context, frame, flags);
  // Tail room for reads past the last plane: two rows and a vector's width.
  const size_t cbBuffer = cbLuma + 2 * cbChroma + 2 * size_t(w) + 64 + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!self->m_pPool) {
    // Zeroed, as libavcodec's own pool is.
    self->m_pPool = av_buffer_pool_init(cbBuffer, av_buffer_allocz);
    if (!self->m_pPool) return AVERROR(ENOMEM);
  }
  frame->buf[0] = av_buffer_pool_get(self->m_pPool);
  if (!frame->buf[0]) return AVERROR(ENOMEM);
  uint8_t *base = frame->buf[0]->data;
  frame->data[0] = base;
  frame->data[2] = base + cbLuma;
  frame->data[1] = base + cbLuma + cbChroma;
  frame->linesize[0] = int(w);
  frame->linesize[1] = frame->linesize[2] = int(w / 2);
  frame->extended_data = frame->data;
  return 0;
}

bool CCodecSession::DecodePacket(const uint8_t *payload, uint32_t size) noexcept {
  // An empty packet would tell libavcodec to drain, which ends the stream.
  if (size == 0) return false;
  // A counted buffer, so that libavcodec takes a reference rather than a
  // fresh copy of every packet.
  const size_t cbNeeded = size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!m_pPayload || !av_buffer_is_writable(m_pPayload) || size_t(m_pPayload->size) < cbNeeded) {
    av_buffer_unref(&m_pPayload);
    m_pPayload = av_buffer_alloc(cbNeeded);
    if (!m_pPayload) return false;
  }
  std::memcpy(m_pPayload->data, payload, size);
  std::memset(m_pPayload->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_packet_unref(m_pPacket);
  m_pPacket->buf = av_buffer_ref(m_pPayload);
  if (!m_pPacket->buf) return false;
  m_pPacket->data = m_pPayload->data;
  m_pPacket->size = int(size);

  bool got = false;
  auto receive = [&] {
    while (avcodec_receive_frame(m_pContext, m_pFrame) == 0) {
      if (UsableFrame(m_pFrame)) {
        av_frame_unref(m_pLast);
        av_frame_move_ref(m_pLast, m_pFrame);
        got = true;
      } else {
        av_frame_unref(m_pFrame);
      }
    }
  };
  int ret = avcodec_send_packet(m_pContext, m_pPacket);
  if (ret == AVERROR(EAGAIN)) {
    receive();
    ret = avcodec_send_packet(m_pContext, m_pPacket);
  }
  receive();
  av_packet_unref(m_pPacket);
  return got;
}

void CCodecSession::ClearSlots() noexcept {
  for (uint32_t i = 0; i < m_nSlots; ++i) {
    av_frame_unref(m_pSlots[i].pFrame);
    m_pSlots[i].bCopied = false;
  }
  m_nSlots = 0;
}

void CCodecSession::FreeSlots() noexcept {
  for (uint32_t i = 0; i < m_nSlotCapacity; ++i) {
    av_frame_free(&m_pSlots[i].pFrame);
    av_freep(&m_pSlots[i].pCopy);
  }
  delete[] m_pSlots;
  m_pSlots = nullptr;
  m_nSlots = m_nSlotCapacity = 0;
}

bool CCodecSession::GrowSlots() noexcept {
  if (m_nSlots == m_nSlotCapacity) {
    const uint32_t capacity = m_nSlotCapacity ? 2 * m_nSlotCapacity : 16;
    Slot *slots = new (std::nothrow) Slot[capacity];
    if (!slots) return false;
    for (uint32_t i = 0; i < m_nSlotCapacity; ++i) slots[i] = m_pSlots[i];
    delete[] m_pSlots;
    m_pSlots = slots;
    m_nSlotCapacity = capacity;
  }
  Slot &slot = m_pSlots[m_nSlots];
  if (!slot.pFrame && !(slot.pFrame = av_frame_alloc())) return false;
  return true;
}

uint32_t CCodecSession::DecodeGroup(const uint8_t *data) noexcept {
  if (!m_pContext || !data) return 0;
  // The caller's pictures were sized for the geometry the instance was
  // opened with.
  if (m_pParams->dwWidth != m_nWidth || m_pParams->dwDecodeHeight != m_nHeight) return 0;
  ClearSlots();
  VideoSampleView view;
  view.pPackets = data;
  view.pEnd = data + m_pParams->dwVideoBytes;
  const BYTE *cursor = view.pPackets;
  Extent packet;
  bool anyPicture = false;
  while (NextVideoPacket(view, &cursor, &packet)) {
    if (!GrowSlots()) break;
    // A packet that gives no picture (damage, a missing reference) still
    // takes its slot, showing the previous picture, so that every later
    // picture stays at its own index.
    if (DecodePacket(packet.body, uint32_t(packet.end - packet.body))) anyPicture = true;
    Slot &slot = m_pSlots[m_nSlots++];
    if (m_pLast->data[0] && av_frame_ref(slot.pFrame, m_pLast) < 0) av_frame_unref(slot.pFrame);
  }
  return anyPicture ? m_nSlots : 0;
}

uint32_t CCodecSession::ExpandGroup(const uint8_t *data, uint8_t *pictures) noexcept {
  if (!pictures) return 0;
  const uint32_t count = DecodeGroup(data);
  const size_t cbPicture = PictureBytes(m_nWidth, m_nHeight);
  // The slots of a group that failed are written too, as the buffer's
  // owner may show them.
  for (uint32_t i = 0; i < m_nSlots; ++i) {
    const AVFrame *frame = m_pSlots[i].pFrame;
    WritePicture(frame->data[0] ? frame : nullptr, pictures + size_t(i) * cbPicture, m_nWidth, m_nHeight);
  }
  return count;
}

bool CCodecSession::GetPicture(uint32_t index, uint32_t rows, EnginePicture *picture) noexcept {
  if (!m_pContext || !picture || index >= m_nSlots) return false;
  if (rows == 0 || rows > m_nHeight) rows = m_nHeight;
  Slot &slot = m_pSlots[index];
  const AVFrame *f = slot.pFrame;
  if (!UsableFrame(f)) {
    *picture = EnginePicture{kGreyRow.data(), kGreyRow.data(), kGreyRow.data(), 0, 0, 0};
    return true;
  }
  if (uint32_t(f->width) >= m_nWidth && uint32_t(f->height) >= rows) {
    // YV12's Cr is libavcodec's plane 2 (V), Cb its plane 1 (U).
    *picture = EnginePicture{f->data[0], f->data[2], f->data[1], f->linesize[0], f->linesize[2], f->linesize[1]};
    return true;
  }
  // Smaller than the record: the expand call's picture, black around the
  // decoded part, made once per slot.
  const size_t cbPicture = PictureBytes(m_nWidth, m_nHeight);
  if (!slot.pCopy && !(slot.pCopy = static_cast<uint8_t *>(av_malloc(cbPicture)))) return false;
  if (!slot.bCopied) {
    WritePicture(f, slot.pCopy, m_nWidth, m_nHeight);
    slot.bCopied = true;
  }
  const uint8_t *cr = slot.pCopy + size_t(m_nWidth) * m_nHeight;
  const int32_t cw = int32_t(m_nWidth / 2);
  *picture = EnginePicture{slot.pCopy, cr, cr + size_t(cw) * (m_nHeight / 2), int32_t(m_nWidth), cw, cw};
  return true;
}

}  // namespace urvo_engine
