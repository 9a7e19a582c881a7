#include "engines/codec_session.h"

#include <cstring>

#include "demux/endian.h"

extern "C" {
#include <libavcodec/avcodec.h>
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
  m_pContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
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
  av_freep(&m_pPadded);
  m_cbPadded = 0;
  m_pParams = nullptr;
}

bool CCodecSession::DecodePacket(const uint8_t *payload, uint32_t size) noexcept {
  // An empty packet would tell libavcodec to drain, which ends the stream.
  if (size == 0) return false;
  av_fast_padded_malloc(&m_pPadded, &m_cbPadded, size);
  if (!m_pPadded) {
    m_cbPadded = 0;
    return false;
  }
  std::memcpy(m_pPadded, payload, size);
  av_packet_unref(m_pPacket);
  m_pPacket->data = m_pPadded;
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
