#include "engines/codec_session.h"

#include <cstring>

#include "demux/endian.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

namespace urvo_engine {
namespace {

// The group's packet records, as the recorder lays them out.
constexpr uint32_t kPacketHeaderBytes = 20;
constexpr uint32_t kBlockSizeOffset = 16;
constexpr uint16_t kAudioFirst = 4097, kAudioLast = 4098;
constexpr uint16_t kVideoFirst = 4099, kVideoLast = 4101;

constexpr uint8_t kBlackLuma = 16, kBlackChroma = 128, kGrey = 128;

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
// that WritePicture moves each in one block. The decoder writes nothing
// outside the coded macroblocks; its reads a row past a plane's end land
// in the next plane or the tail padding, and only feed weights of zero.
// Anything else gets libavcodec's own buffers.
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

uint32_t CCodecSession::ExpandGroup(const uint8_t *data, uint8_t *pictures) noexcept {
  if (!m_pContext || !data || !pictures) return 0;
  const uint32_t width = m_pParams->dwWidth, height = m_pParams->dwDecodeHeight;
  // The caller's buffer was sized for the geometry the instance was opened with.
  if (width != m_nWidth || height != m_nHeight) return 0;
  const uint32_t length = m_pParams->dwVideoBytes;
  const size_t cbPicture = PictureBytes(width, height);

  uint32_t offset = 0, slots = 0;
  bool anyPicture = false;
  while (length - offset >= kPacketHeaderBytes) {
    const uint8_t *head = data + offset;
    const uint16_t type = LoadLE16(head);
    const uint32_t block = LoadLE32(head + kBlockSizeOffset);
    if (block > length - offset - kPacketHeaderBytes) break;  // runs past the group
    offset += kPacketHeaderBytes + block;
    if (type >= kAudioFirst && type <= kAudioLast) continue;
    if (type < kVideoFirst || type > kVideoLast) break;  // not a record of this stream

    // A packet that gives no picture (damage, a missing reference) still
    // takes its slot, showing the previous picture, so that every later
    // picture stays at its own index.
    if (DecodePacket(head + kPacketHeaderBytes, block)) anyPicture = true;
    WritePicture(m_pLast->data[0] ? m_pLast : nullptr, pictures + size_t(slots) * cbPicture, width,
                 height);
    ++slots;
  }
  return anyPicture ? slots : 0;
}

}  // namespace urvo_engine
