/*
 * Learns from one coded picture what a container header needs, without decoding it.
 * ReadVideoParameters maps the file code to a libavcodec id, has a bitstream filter pull out the
 * parameter sets, then lets a parser read the size. Both steps must succeed before the caller's
 * structure is changed.
 */
#include "io/mux_params.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The libav free functions take the address of a pointer and null it; here that is the deleter's
// own copy, as unique_ptr drops its pointer itself.
struct BsfFree {
  void operator()(AVBSFContext *p) const { av_bsf_free(&p); }
};
struct PacketFree {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ParserFree {
  void operator()(AVCodecParserContext *p) const { av_parser_close(p); }
};
struct ContextFree {
  void operator()(AVCodecContext *p) const { avcodec_free_context(&p); }
};

AVCodecID CodecOf(DWORD dwFileCode) {
  if (dwFileCode == FILECODE_H264) return AV_CODEC_ID_H264;
  if (dwFileCode == FILECODE_MPEG4) return AV_CODEC_ID_MPEG4;
  return AV_CODEC_ID_NONE;
}

// The extract_extradata filter hands the parameter sets of a picture out
// as side data of the filtered packet.
HRESULT ExtractParameterSets(AVCodecID codec, const BYTE *p, DWORD cb, std::vector<BYTE> *pOut) {
  const AVBitStreamFilter *pFilter = av_bsf_get_by_name("extract_extradata");
  if (!pFilter) return E_FAIL;
  AVBSFContext *pRaw = nullptr;
  if (av_bsf_alloc(pFilter, &pRaw) < 0) return E_OUTOFMEMORY;
  std::unique_ptr<AVBSFContext, BsfFree> bsf(pRaw);
  // The filter picks its splitting code by codec id at init, so the input parameters must be set
  // before av_bsf_init.
  bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
  bsf->par_in->codec_id = codec;
  if (av_bsf_init(bsf.get()) < 0) return E_FAIL;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), int(cb)) < 0) return E_OUTOFMEMORY;
  std::memcpy(packet->data, p, cb);
  // A successful send moves the packet's contents into the filter and leaves the packet blank, so
  // the same one can receive the result.
  if (av_bsf_send_packet(bsf.get(), packet.get()) < 0) return S_FALSE;
  if (av_bsf_receive_packet(bsf.get(), packet.get()) < 0) return S_FALSE;
  size_t size = 0;
  const uint8_t *pSide = av_packet_get_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (!pSide || size == 0) return S_FALSE;
  // The side data belongs to the packet, which is freed on return, hence the copy.
  pOut->assign(pSide, pSide + size);
  return S_OK;
}

// The coded size, as libavcodec's parser reads it from the picture's own
// headers (the parameter sets were just found in it).
void ParsePictureSize(AVCodecID codec, const BYTE *p, DWORD cb, LONG *pWidth, LONG *pHeight) {
  std::unique_ptr<AVCodecParserContext, ParserFree> parser(av_parser_init(codec));
  std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(nullptr));
  if (!parser || !context) return;
  // The buffer holds one whole picture, so the parser need not wait for the start of the next to
  // find its end.
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  std::vector<BYTE> bytes(p, p + cb);
  // The parser may read a little past the end; the zeroed padding keeps that inside the vector,
  // while the size passed on stays cb.
  bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  uint8_t *pOut = nullptr;
  int cbOut = 0;
  av_parser_parse2(parser.get(), context.get(), &pOut, &cbOut, bytes.data(), int(cb), AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                   0);
  // Some parsers fill their own fields, others the codec context, so the context is the fallback.
  LONG w = parser->width > 0 ? parser->width : context->width;
  LONG h = parser->height > 0 ? parser->height : context->height;
  if (w > 0 && h > 0) {
    *pWidth = w;
    *pHeight = h;
  }
}

}  // namespace

// On any result but S_OK the size and extradata in *pParams stay as they were, so a caller can try
// again with the next picture.
HRESULT ReadVideoParameters(const BYTE *pPicture, DWORD cbPicture, MUX_VIDEO_PARAMS *pParams, std::string *pReason) {
  if (!pPicture || !pParams) return E_POINTER;
  const AVCodecID codec = CodecOf(pParams->dwFileCode);
  if (codec == AV_CODEC_ID_NONE) {
    if (pReason) {
      char text[64];
      std::snprintf(text, sizeof text, "unknown video coding 0x%08X", unsigned(pParams->dwFileCode));
      *pReason = text;
    }
    return E_INVALIDARG;
  }
  // Sizes are handed to libav as int with padding added; a larger picture would overflow that.
  if (cbPicture > DWORD(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return S_FALSE;
  std::vector<BYTE> extradata;
  HRESULT hr = ExtractParameterSets(codec, pPicture, cbPicture, &extradata);
  if (hr != S_OK) return hr;
  LONG w = 0, h = 0;
  ParsePictureSize(codec, pPicture, cbPicture, &w, &h);
  if (w <= 0 || h <= 0) return S_FALSE;
  pParams->Extradata = std::move(extradata);
  pParams->nWidth = w;
  pParams->nHeight = h;
  return S_OK;
}
