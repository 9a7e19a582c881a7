// urvodec: each video/x-urvo buffer is one splitter video sample; the
// engine adapter decodes its group on the group's first picture and the
// sample's own picture goes out in the negotiated layout, byte for byte
// what the project's decoder filter delivers (RGB rows top-down, as
// GStreamer lays them out, which the filter gives for a negative height).
//
// How pipelines choose it: its rank is MARGINAL and it takes only
// video/x-urvo, which urvodemux offers only to a peer already linked that
// takes that and not the elementary stream. Players and transcoders
// autoplugging a recording get the elementary H.264 or MPEG-4 stream and
// the usual parsers and decoders; `urvodemux ! urvodec` gives the
// project's own pictures (its field line doubling and conversions).
#include "gst/urvodec.h"

#include <gst/video/video.h>

#include <memory>

#include "gst/picture_output.h"

GST_DEBUG_CATEGORY_STATIC(urvo_dec_debug);
#define GST_CAT_DEFAULT urvo_dec_debug

struct _GstUrvoDec {
  GstVideoDecoder parent;
  CPictureDecoder *decoder;
  GstVideoCodecState *input_state;
  PictureFormat format;
};

G_DEFINE_TYPE(GstUrvoDec, gst_urvo_dec, GST_TYPE_VIDEO_DECODER)

#define URVO_DEC_FORMATS "{ I420, YV12, UYVY, BGRx, BGR, RGB16 }"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-urvo, codec = (string) { h264, mpeg4 }"));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(URVO_DEC_FORMATS)));

namespace {

bool to_picture_format(GstVideoFormat format, PictureFormat *out) {
  switch (format) {
    case GST_VIDEO_FORMAT_I420: *out = PICTURE_I420; return true;
    case GST_VIDEO_FORMAT_YV12: *out = PICTURE_YV12; return true;
    case GST_VIDEO_FORMAT_UYVY: *out = PICTURE_UYVY; return true;
    case GST_VIDEO_FORMAT_BGRx: *out = PICTURE_BGRX; return true;
    case GST_VIDEO_FORMAT_BGR: *out = PICTURE_BGR; return true;
    case GST_VIDEO_FORMAT_RGB16: *out = PICTURE_RGB16; return true;
    default: return false;
  }
}

// The first of our formats downstream takes, in its order of preference.
GstVideoFormat choose_format(GstUrvoDec *dec) {
  GstCaps *allowed = gst_pad_get_allowed_caps(GST_VIDEO_DECODER_SRC_PAD(dec));
  GstVideoFormat chosen = GST_VIDEO_FORMAT_I420;
  if (allowed && !gst_caps_is_empty(allowed)) {
    GstCaps *fixed = gst_caps_fixate(gst_caps_copy(allowed));
    GstStructure *s = gst_caps_get_structure(fixed, 0);
    const gchar *name = gst_structure_get_string(s, "format");
    PictureFormat ignored;
    if (name) {
      const GstVideoFormat format = gst_video_format_from_string(name);
      if (to_picture_format(format, &ignored)) chosen = format;
    }
    gst_caps_unref(fixed);
  }
  if (allowed) gst_caps_unref(allowed);
  return chosen;
}

}  // namespace

static gboolean urvo_dec_start(GstVideoDecoder *decoder) {
  GstUrvoDec *dec = GST_URVO_DEC(decoder);
  delete dec->decoder;
  dec->decoder = new CPictureDecoder();
  return TRUE;
}

static gboolean urvo_dec_stop(GstVideoDecoder *decoder) {
  GstUrvoDec *dec = GST_URVO_DEC(decoder);
  delete dec->decoder;
  dec->decoder = nullptr;
  if (dec->input_state) gst_video_codec_state_unref(dec->input_state);
  dec->input_state = nullptr;
  return TRUE;
}

static gboolean urvo_dec_set_format(GstVideoDecoder *decoder, GstVideoCodecState *state) {
  GstUrvoDec *dec = GST_URVO_DEC(decoder);
  GstStructure *s = gst_caps_get_structure(state->caps, 0);
  const GValue *value = gst_structure_get_value(s, "header");
  GstBuffer *header = value && GST_VALUE_HOLDS_BUFFER(value) ? gst_value_get_buffer(value) : nullptr;
  BYTE bytes[StreamFileHeader::kSize];
  if (!header || gst_buffer_extract(header, 0, bytes, sizeof bytes) != sizeof bytes) {
    GST_ELEMENT_ERROR(dec, STREAM, FORMAT, ("the input caps carry no 40-byte stream header"), (nullptr));
    return FALSE;
  }
  const StreamFileHeader h = StreamFileHeader::Load(bytes);
  if (FAILED(dec->decoder->SetStream(h))) {
    GST_ELEMENT_ERROR(dec, STREAM, FORMAT, ("the stream header gives a picture size the decoder refuses"), (nullptr));
    return FALSE;
  }
  if (dec->input_state) gst_video_codec_state_unref(dec->input_state);
  dec->input_state = gst_video_codec_state_ref(state);

  const GstVideoFormat format = choose_format(dec);
  to_picture_format(format, &dec->format);
  GstVideoCodecState *output = gst_video_decoder_set_output_state(
      decoder, format, guint(dec->decoder->Width()), guint(dec->decoder->Height()), state);
  gst_video_codec_state_unref(output);
  return gst_video_decoder_negotiate(decoder);
}

static GstFlowReturn urvo_dec_handle_frame(GstVideoDecoder *decoder, GstVideoCodecFrame *frame) {
  GstUrvoDec *dec = GST_URVO_DEC(decoder);
  GstMapInfo in;
  if (!gst_buffer_map(frame->input_buffer, &in, GST_MAP_READ)) {
    gst_video_decoder_drop_frame(decoder, frame);
    return GST_FLOW_ERROR;
  }
  const BYTE *picture = nullptr;
  const HRESULT hr = dec->decoder->DecodeSample(in.data, LONG(in.size), &picture);
  gst_buffer_unmap(frame->input_buffer, &in);
  if (FAILED(hr)) {
    GstFlowReturn ret = GST_FLOW_OK;
    // A few bad groups do not end the stream; max-errors decides.
    GST_VIDEO_DECODER_ERROR(dec, 1, STREAM, DECODE, ("a picture could not be decoded"),
                            ("engine adapter: 0x%08x", unsigned(hr)), ret);
    gst_video_decoder_drop_frame(decoder, frame);
    return ret;
  }
  GstFlowReturn ret = gst_video_decoder_allocate_output_frame(decoder, frame);
  if (ret != GST_FLOW_OK) {
    gst_video_decoder_drop_frame(decoder, frame);
    return ret;
  }
  GstVideoCodecState *state = gst_video_decoder_get_output_state(decoder);
  GstVideoFrame out;
  if (!gst_video_frame_map(&out, &state->info, frame->output_buffer, GST_MAP_WRITE)) {
    gst_video_codec_state_unref(state);
    gst_video_decoder_drop_frame(decoder, frame);
    return GST_FLOW_ERROR;
  }
  PictureTarget target;
  for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(&out) && i < 3; ++i) {
    target.pPlane[i] = static_cast<BYTE *>(GST_VIDEO_FRAME_PLANE_DATA(&out, i));
    target.lStride[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&out, i);
  }
  const HRESULT written = dec->decoder->WritePicture(picture, dec->format, target);
  gst_video_frame_unmap(&out);
  gst_video_codec_state_unref(state);
  if (FAILED(written)) {
    gst_video_decoder_drop_frame(decoder, frame);
    return GST_FLOW_ERROR;
  }
  // Every delivered picture stands on its own once converted.
  GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  return gst_video_decoder_finish_frame(decoder, frame);
}

static void urvo_dec_finalize(GObject *object) {
  GstUrvoDec *dec = GST_URVO_DEC(object);
  delete dec->decoder;
  dec->decoder = nullptr;
  G_OBJECT_CLASS(gst_urvo_dec_parent_class)->finalize(object);
}

static void gst_urvo_dec_class_init(GstUrvoDecClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstVideoDecoderClass *decoder_class = GST_VIDEO_DECODER_CLASS(klass);
  gobject_class->finalize = urvo_dec_finalize;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Urvo video decoder", "Codec/Decoder/Video",
                                        "Decodes a recording's video groups as the project's decoder filter does",
                                        "Urvo developers");
  decoder_class->start = urvo_dec_start;
  decoder_class->stop = urvo_dec_stop;
  decoder_class->set_format = urvo_dec_set_format;
  decoder_class->handle_frame = urvo_dec_handle_frame;
}

static void gst_urvo_dec_init(GstUrvoDec *dec) {
  dec->decoder = nullptr;
  dec->input_state = nullptr;
  dec->format = PICTURE_I420;
  gst_video_decoder_set_packetized(GST_VIDEO_DECODER(dec), TRUE);
  gst_video_decoder_set_needs_format(GST_VIDEO_DECODER(dec), TRUE);
}

gboolean urvo_dec_register(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(urvo_dec_debug, "urvodec", 0, "Urvo video decoder");
  return gst_element_register(plugin, "urvodec", GST_RANK_MARGINAL, GST_TYPE_URVO_DEC);
}
