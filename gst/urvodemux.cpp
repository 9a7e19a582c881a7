// urvodemux: scheduling, pads and the buffers they carry. The demux core
// decides everything about the stream; this file moves bytes in (pulled
// ranges or an adapter of pushed buffers, both fed to the core in the
// splitter's 16384-byte buffers from the same offsets) and buffers out.
#include <gst/gst.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "demux/format.h"
#include "gst/urvodemux_private.h"

// Feeds a recording through the core held in UrvoDemuxState and turns its callbacks into pads,
// events and buffers. In pull mode a task runs urvo_demux_loop, which takes the header, builds the
// index and then reads on from offset; in push mode the chain function collects bytes in the
// adapter and feeds from there. Either way the header must be accepted before the first Feed. The
// callbacks report back through failed, reached_stop and last_flow, which the feeding side reads
// after each Feed to go on, finish or stop. reset_state restores the starting state around a run.
GST_DEBUG_CATEGORY(urvo_demux_debug);

// PROP_0 only occupies zero, since GObject property ids must start at 1.
enum { PROP_0, PROP_AUDIO };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-urvo-recording"));

// ensure_pads settles on one of these three forms per run: elementary_caps builds the first two,
// sample_caps the third.
static GstStaticPadTemplate video_template = GST_STATIC_PAD_TEMPLATE(
    "video_%u", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("video/x-h264, stream-format = (string) byte-stream, alignment = (string) au; "
                    "video/mpeg, mpegversion = (int) 4, systemstream = (boolean) false; "
                    "video/x-urvo, codec = (string) { h264, mpeg4 }"));

static GstStaticPadTemplate audio_template =
    GST_STATIC_PAD_TEMPLATE("audio_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("audio/x-urvo"));

G_DEFINE_TYPE(GstUrvoDemux, gst_urvo_demux, GST_TYPE_ELEMENT)

namespace {

constexpr guint64 kNsPerUnit = 100;  // REFERENCE_TIME counts 100 ns

// A negative time is clamped to 0, because the unsigned cast would otherwise turn it into an
// enormous clock time. Example: 400000 units become 40000000 ns, which is 40 ms.
GstClockTime ToClock(REFERENCE_TIME rt) { return rt < 0 ? 0 : GstClockTime(rt) * kNsPerUnit; }

// "adpcm", "g722-16", ... from the format's own name.
std::string AudioFormatName(DWORD code) {
  const char *name = GetAudioFormatName(code);
  if (!name) return "unknown";
  // The name must begin with "audio_", as its first six characters are dropped unchecked. Example:
  // "audio_g722_16" becomes "g722_16" here and "g722-16" after the loop.
  std::string s = name + std::strlen("audio_");
  for (char &c : s)
    if (c == '_') c = '-';
  return s;
}

// "FILE: reason", as urvo-play names a file.
std::string Named(GstUrvoDemux *demux, const std::string &reason) {
  return demux->state->file_name + ": " + reason;
}

// Sets failed before posting, so the streaming code stops feeding once control returns to it. The
// text goes through "%s" because a file name may contain percent signs, which must not be read as
// a format.
void post_error(GstUrvoDemux *demux, const std::string &text) {
  demux->state->failed = TRUE;
  GST_ELEMENT_ERROR(demux, STREAM, DEMUX, ("%s", text.c_str()), (nullptr));
}

// Works like post_error but reports that the input is not this kind of recording; take_header uses
// it for a short or rejected header.
void post_wrong_type(GstUrvoDemux *demux, const std::string &text) {
  demux->state->failed = TRUE;
  GST_ELEMENT_ERROR(demux, STREAM, WRONG_TYPE, ("%s", text.c_str()), (nullptr));
}

// Posts a warning and leaves failed alone, so streaming goes on after the gap.
void post_skipped(GstUrvoDemux *demux, guint64 offset, guint64 length, const char *what) {
  const std::string text = Named(demux, std::to_string(length) + " bytes at byte " + std::to_string(offset) + " " +
                                            what + " and skipped");
  GST_ELEMENT_WARNING(demux, STREAM, DEMUX, ("%s", text.c_str()), (nullptr));
}

// Runs once per run: a non-empty file_name ends it early, and reset_state clears the name. "the
// stream" stays as the fallback when upstream answers no URI query.
void learn_file_name(GstUrvoDemux *demux) {
  UrvoDemuxState *st = demux->state;
  if (!st->file_name.empty()) return;
  st->file_name = "the stream";
  GstQuery *query = gst_query_new_uri();
  if (gst_pad_peer_query(demux->sinkpad, query)) {
    gchar *uri = nullptr;
    gst_query_parse_uri(query, &uri);
    if (uri) {
      // The conversion gives null for a URI that is not a local file, and the URI itself is then
      // used. The std::string copies the text, so both C strings can be freed right after.
      gchar *path = g_filename_from_uri(uri, nullptr, nullptr);
      st->file_name = path ? path : uri;
      g_free(path);
      g_free(uri);
    }
  }
  gst_query_unref(query);
}

// Takes the 40 header bytes; FALSE after posting the error.
gboolean take_header(GstUrvoDemux *demux, const guint8 *bytes, gsize size) {
  UrvoDemuxState *st = demux->state;
  learn_file_name(demux);
  // The size is tested before bytes is touched, because an empty input arrives here from the pull
  // loop as a null pointer with size 0.
  if (size < StreamFileHeader::kSize) {
    post_wrong_type(demux, Named(demux, "shorter than the 40-byte stream header (" + std::to_string(size) + " bytes)"));
    return FALSE;
  }
  const StreamFileHeader header = StreamFileHeader::Load(bytes);
  std::string reason;
  if (FAILED(CheckRecordingHeader(header, &reason))) {
    post_wrong_type(demux, Named(demux, reason));
    return FALSE;
  }
  std::memcpy(st->header_bytes, bytes, StreamFileHeader::kSize);
  st->header = header;
  // The geometry is derived only from a header that passed the check; the caps builders rely on it
  // later for sizes and pixel aspect ratio.
  st->geometry = DerivePictureGeometry(header);
  if (FAILED(st->core->SetHeader(st->header_bytes))) {
    post_error(demux, Named(demux, "the stream header cannot be taken"));
    return FALSE;
  }
  // Set last, so a header that fails at any step leaves have_header FALSE and no stream bytes are
  // fed.
  st->have_header = TRUE;
  return TRUE;
}

// Returns new caps that the caller must unref. Width and height are the coded size, whereas
// sample_caps gives the decoded size. Any file code other than FILECODE_H264 is described as
// MPEG-4.
GstCaps *elementary_caps(UrvoDemuxState *st, int fps) {
  const PictureGeometry &g = st->geometry;
  GstCaps *caps;
  if (st->header.dwFileCode == FILECODE_H264)
    caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                               G_TYPE_STRING, "au", nullptr);
  else
    caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE,
                               nullptr);
  gst_caps_set_simple(caps, "width", G_TYPE_INT, int(g.lCodedWidth), "height", G_TYPE_INT, int(g.lCodedHeight),
                      "framerate", GST_TYPE_FRACTION, fps, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, g.nParN,
                      g.nParD, nullptr);
  return caps;
}

GstCaps *sample_caps(UrvoDemuxState *st, int fps) {
  const PictureGeometry &g = st->geometry;
  // The header bytes travel inside the caps, because the buffers pushed later hold only samples.
  // The caps take their own reference to this buffer, so the local one is dropped below.
  GstBuffer *header = gst_buffer_new_memdup(st->header_bytes, StreamFileHeader::kSize);
  GstCaps *caps = gst_caps_new_simple(
      "video/x-urvo", "codec", G_TYPE_STRING, st->header.dwFileCode == FILECODE_H264 ? "h264" : "mpeg4", "width",
      G_TYPE_INT, int(g.lDecodedWidth), "height", G_TYPE_INT, int(g.lDecodedHeight), "framerate", GST_TYPE_FRACTION,
      fps, 1, "header", GST_TYPE_BUFFER, header, nullptr);
  gst_buffer_unref(header);
  return caps;
}

// Stream-start has to be the first event on a pad, and the caps must precede any buffer. The
// segment is left to push_segment_if_needed, since it is sent again after a restart. The caller
// keeps its reference to caps.
void push_first_events(GstUrvoDemux *demux, GstPad *pad, const char *stream, GstCaps *caps) {
  UrvoDemuxState *st = demux->state;
  gchar *id = gst_pad_create_stream_id(pad, GST_ELEMENT_CAST(demux), stream);
  GstEvent *start = gst_event_new_stream_start(id);
  g_free(id);
  gst_event_set_group_id(start, st->group_id);
  gst_pad_push_event(pad, start);
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  GstTagList *tags = gst_tag_list_new(GST_TAG_CONTAINER_FORMAT, "Urvo recording", nullptr);
  gst_pad_push_event(pad, gst_event_new_tag(tags));
}

// The pad is activated before it is added to the element, because events are pushed on it
// immediately afterwards and an inactive pad would refuse them.
GstPad *make_pad(GstStaticPadTemplate *templ, const char *name) {
  GstPad *pad = gst_pad_new_from_static_template(templ, name);
  gst_pad_set_event_function(pad, urvo_demux_src_event);
  gst_pad_set_query_function(pad, urvo_demux_src_query);
  gst_pad_use_fixed_caps(pad);
  gst_pad_set_active(pad, TRUE);
  return pad;
}

// Pads are made once the first group shows the frame rate. The video
// pad's caps are the elementary stream's, which every parser and decoder
// takes; only a peer already linked that takes the splitter's samples
// and not the elementary stream (urvodec) gets those.
void ensure_pads(GstUrvoDemux *demux, DWORD fps_code) {
  UrvoDemuxState *st = demux->state;
  // Called for every group but acts only once per run: later groups cannot change the caps, even
  // if their frame rate code differs.
  if (st->videopad || st->audiopad || st->failed) return;
  GST_OBJECT_LOCK(demux);
  // The property may be set from another thread, so it is copied under the object lock. A change
  // made after the pads exist takes effect only once reset_state has removed them.
  const gboolean want_audio = demux->audio;
  GST_OBJECT_UNLOCK(demux);
  const bool has_video = st->header.wStreamType != STREAM_AUDIO;
  const bool has_audio = st->header.wStreamType != STREAM_VIDEO && want_audio;
  if (!has_video && !has_audio) {
    post_error(demux, Named(demux, "the recording carries no video; its audio is given with audio=true"));
    return;
  }
  // Codes 1 to 999 are used as whole frames per second, so 30 gives 30/1; 0 or 1000 and above fall
  // back to 25/1.
  const int fps = fps_code > 0 && fps_code < 1000 ? int(fps_code) : 25;
  // Both pads share one group id, which tells downstream that the streams belong together and play
  // at the same time.
  st->group_id = gst_util_group_id_next();
  if (has_video) {
    st->videopad = make_pad(&video_template, "video_0");
    // Adding the pad emits pad-added, in which an application or parent bin may link it. That has
    // to happen before the link test below, or a peer linked in that handler would not be asked
    // for its caps.
    gst_element_add_pad(GST_ELEMENT_CAST(demux), st->videopad);
    gst_flow_combiner_add_pad(st->flows, st->videopad);
    GstCaps *elementary = elementary_caps(st, fps);
    GstCaps *samples = sample_caps(st, fps);
    GstCaps *caps = elementary;
    st->video_caps = URVO_CAPS_ELEMENTARY;
    if (gst_pad_is_linked(st->videopad)) {
      GstCaps *peer = gst_pad_peer_query_caps(st->videopad, nullptr);
      // A peer that accepts both forms gets the elementary stream, and so does an unlinked pad.
      // The choice is kept in video_caps, because OnPicture must put matching bytes into its
      // buffers.
      if (peer && !gst_caps_can_intersect(peer, elementary) && gst_caps_can_intersect(peer, samples)) {
        caps = samples;
        st->video_caps = URVO_CAPS_SAMPLES;
      }
      if (peer) gst_caps_unref(peer);
    }
    push_first_events(demux, st->videopad, "video", caps);
    gst_caps_unref(elementary);
    gst_caps_unref(samples);
  }
  if (has_audio) {
    st->audiopad = make_pad(&audio_template, "audio_0");
    gst_element_add_pad(GST_ELEMENT_CAST(demux), st->audiopad);
    gst_flow_combiner_add_pad(st->flows, st->audiopad);
    const StreamFileHeader &h = st->header;
    const DWORD code = MapAudioFormat(h.dwAudioFormat);
    // Only the low byte of wAudioChannels counts as the number of channels, so 0x0102 would give
    // 2.
    GstCaps *caps = gst_caps_new_simple("audio/x-urvo", "format", G_TYPE_STRING, AudioFormatName(code).c_str(), "code",
                                        G_TYPE_INT, int(code), "channels", G_TYPE_INT, int(h.wAudioChannels & 0xFF),
                                        "rate", G_TYPE_INT, int(h.dwAudioSamplesPerSec), "bits", G_TYPE_INT,
                                        int(h.wAudioBits), nullptr);
    push_first_events(demux, st->audiopad, "audio", caps);
    gst_caps_unref(caps);
  }
  // Tells autopluggers that the set of pads is complete, so it comes after both possible pads have
  // been added.
  gst_element_no_more_pads(GST_ELEMENT_CAST(demux));
}

// Must run after ensure_pads: the flag is cleared even if no pad exists, and the segment would
// then reach nobody. Both pads get the same segment and, when a seek supplied one, the same
// sequence number.
void push_segment_if_needed(GstUrvoDemux *demux) {
  UrvoDemuxState *st = demux->state;
  if (!st->need_segment) return;
  st->need_segment = FALSE;
  for (GstPad *pad : {st->videopad, st->audiopad}) {
    if (!pad) continue;
    GstEvent *event = gst_event_new_segment(&st->segment);
    if (st->segment_seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(event, st->segment_seqnum);
    gst_pad_push_event(pad, event);
  }
}

// Takes ownership of buffer. The combiner weighs the results of both pads, so a single unlinked
// pad does not end the run while the other still accepts data.
GstFlowReturn push_buffer(GstUrvoDemux *demux, GstPad *pad, GstBuffer *buffer) {
  UrvoDemuxState *st = demux->state;
  const GstFlowReturn ret = gst_pad_push(pad, buffer);
  st->last_flow = gst_flow_combiner_update_pad_flow(st->flows, pad, ret);
  return st->last_flow;
}

// At the stop of the segment the run ends as at the end of the stream.
bool past_stop(UrvoDemuxState *st, GstClockTime pts) {
  return GST_CLOCK_TIME_IS_VALID(st->segment.stop) && pts >= st->segment.stop;
}

}  // namespace

// Prepares the pads and the segment that OnPicture and OnAudio depend on. Returning E_FAIL after a
// posted error tells the core not to go on with the group.
HRESULT UrvoDemuxOutput::OnGroup(const DemuxGroupInfo &group) {
  UrvoDemuxState *st = demux_->state;
  if (group.llSkippedBefore > 0) {
    if (st->expect_resync)
      GST_DEBUG_OBJECT(demux_, "resynchronised %" G_GINT64_FORMAT " bytes after a byte seek", group.llSkippedBefore);
    else
      post_skipped(demux_, guint64(group.llOffset - group.llSkippedBefore), guint64(group.llSkippedBefore),
                   "of damaged or undeliverable stream");
    st->discont_video = st->discont_audio = TRUE;
  }
  // The allowance covers only the first group after a restart; a later gap is reported as damage
  // again.
  st->expect_resync = FALSE;
  ensure_pads(demux_, group.dwFramesPerSecond);
  if (st->failed) return E_FAIL;
  push_segment_if_needed(demux_);
  return S_OK;
}

// Sends one picture in the form chosen by ensure_pads. Without a video pad it returns S_OK, so the
// core continues and audio can still flow. The stop is tested before a buffer is allocated.
HRESULT UrvoDemuxOutput::OnPicture(const DemuxPicture &picture) {
  UrvoDemuxState *st = demux_->state;
  if (!st->videopad) return S_OK;
  const GstClockTime pts = ToClock(picture.rtStart);
  if (past_stop(st, pts)) {
    // reached_stop separates this planned end from a failure, because E_FAIL is returned in both
    // cases and last_flow is left as it was.
    st->reached_stop = TRUE;
    return E_FAIL;
  }
  GstBuffer *buffer;
  bool key;
  if (st->video_caps == URVO_CAPS_SAMPLES) {
    buffer = gst_buffer_new_memdup(picture.pSample, gsize(picture.cbSample));
    // The decoder decodes a group on its first picture; later pictures
    // need that one.
    key = picture.dwPictureNumber == 1 && picture.bKey;
  } else {
    // A picture without a payload is left out of the elementary stream. discont_video stays set in
    // that case, so the next picture that is sent carries the mark.
    if (!picture.pPayload) return S_OK;
    buffer = gst_buffer_new_memdup(picture.pPayload, gsize(picture.cbPayload));
    key = picture.bKey;
  }
  GST_BUFFER_PTS(buffer) = pts;
  // DTS equals PTS, so pictures are described as decoded and shown in the same order.
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = ToClock(picture.rtDuration);
  if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (st->discont_video) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    st->discont_video = FALSE;
  }
  // Kept up to date so that finish_stream has a position to report when a segment seek has no
  // stop.
  st->segment.position = pts;
  return push_buffer(demux_, st->videopad, buffer) == GST_FLOW_OK ? S_OK : E_FAIL;
}

HRESULT UrvoDemuxOutput::OnAudio(const DemuxAudio &audio) {
  UrvoDemuxState *st = demux_->state;
  if (!st->audiopad) return S_OK;
  // A sample shorter than its own header is dropped without ending the run. The LONG cast keeps
  // the comparison signed, so a negative length is dropped too.
  if (audio.cbSample < LONG(AudioSampleHeader::kSize)) return S_OK;
  const GstClockTime pts = ToClock(audio.rtStart);
  if (past_stop(st, pts)) {
    st->reached_stop = TRUE;
    return E_FAIL;
  }
  // The sample header is cut off, so the buffer holds only the audio bytes after it; a sample of
  // exactly the header size gives an empty buffer.
  GstBuffer *buffer = gst_buffer_new_memdup(audio.pSample + AudioSampleHeader::kSize,
                                            gsize(audio.cbSample) - AudioSampleHeader::kSize);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = ToClock(audio.rtStop - audio.rtStart);
  if (st->discont_audio) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    st->discont_audio = FALSE;
  }
  // With both pads present the video alone drives the position, so audio timestamps do not pull it
  // back and forth.
  if (!st->videopad) st->segment.position = pts;
  return push_buffer(demux_, st->audiopad, buffer) == GST_FLOW_OK ? S_OK : E_FAIL;
}

// Discards what belonged to the old position: partial data, flow results and the reached stop.
// base is the time handed to the core for the new place. need_segment is left alone, so a caller
// that wants a new segment sent downstream sets it itself, as the SEGMENT handler does. failed is
// not cleared either.
void urvo_demux_restart_at(GstUrvoDemux *demux, guint64 offset, REFERENCE_TIME base, gboolean resync) {
  UrvoDemuxState *st = demux->state;
  st->core->Restart(base);
  st->offset = offset;
  st->reached_stop = FALSE;
  st->expect_resync = resync;
  st->discont_video = st->discont_audio = TRUE;
  st->last_flow = GST_FLOW_OK;
  // Without this reset a flow result remembered from before, such as EOS, could go on shaping the
  // combined result after the restart.
  if (st->flows) gst_flow_combiner_reset(st->flows);
  if (st->adapter) gst_adapter_clear(st->adapter);
}

// The end of the stream or of the segment: what never became a group is
// reported, then EOS (or SEGMENT_DONE for a segment seek) on every pad.
static void finish_stream(GstUrvoDemux *demux, guint64 stream_end) {
  UrvoDemuxState *st = demux->state;
  // After a reached stop the remaining bytes were left unread on purpose, so they are not reported
  // as lost.
  if (!st->reached_stop && !st->failed) {
    // A group still held at the stream's end may be a damaged one whose
    // length ran over intact groups; the core looks inside it.
    st->core->OnStreamEnd();
    // Read after OnStreamEnd, so groups the core still recovers there are not counted as skipped.
    // Example: with delivery up to byte 9000 and a stream end of 10000, 1000 bytes are reported.
    const guint64 delivered = guint64(st->core->DeliveredEnd());
    if (stream_end > delivered && (st->videopad || st->audiopad))
      post_skipped(demux, delivered, stream_end - delivered, "at the end of the stream never completed a group");
  }
  // With no pad there is nowhere to send EOS, so an error message ends the run instead. It is left
  // out if a failure was already posted, possibly during OnStreamEnd. A stream end of 1040 is
  // reported as 1000 bytes after the header, and one of 40 or less as 0.
  if (!st->videopad && !st->audiopad) {
    if (!st->failed)
      post_error(demux, Named(demux, "no group of the recording could be read (" +
                                         std::to_string(stream_end > StreamFileHeader::kSize
                                                            ? stream_end - StreamFileHeader::kSize
                                                            : 0) +
                                         " bytes after the header)"));
    return;
  }
  // A segment seek must not end in EOS, because the application may follow it with another seek.
  // It is told through a bus message and an event on the pads, both with the same stop and
  // sequence number.
  if (st->segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
    const gint64 stop = GST_CLOCK_TIME_IS_VALID(st->segment.stop) ? gint64(st->segment.stop)
                                                                 : gint64(st->segment.position);
    GstMessage *message = gst_message_new_segment_done(GST_OBJECT_CAST(demux), GST_FORMAT_TIME, stop);
    if (st->segment_seqnum != GST_SEQNUM_INVALID) gst_message_set_seqnum(message, st->segment_seqnum);
    gst_element_post_message(GST_ELEMENT_CAST(demux), message);
    for (GstPad *pad : {st->videopad, st->audiopad}) {
      if (!pad) continue;
      GstEvent *event = gst_event_new_segment_done(GST_FORMAT_TIME, stop);
      if (st->segment_seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(event, st->segment_seqnum);
      gst_pad_push_event(pad, event);
    }
    return;
  }
  for (GstPad *pad : {st->videopad, st->audiopad}) {
    if (!pad) continue;
    GstEvent *event = gst_event_new_eos();
    if (st->segment_seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(event, st->segment_seqnum);
    gst_pad_push_event(pad, event);
  }
}

// ---- pull mode ----

static GstFlowReturn pull_bytes(GstUrvoDemux *demux, guint64 offset, guint size, GstBuffer **out) {
  *out = nullptr;
  return gst_pad_pull_range(demux->sinkpad, offset, size, out);
}

// Scans the stream through the read callback, once per run. It needs have_header, since the header
// bytes go into the scan, and a pull-mode sink pad, since it reads by range. On success it
// supplies the stream's end and duration.
gboolean urvo_demux_build_index(GstUrvoDemux *demux) {
  UrvoDemuxState *st = demux->state;
  if (st->index_built) return TRUE;
  GstFlowReturn flow = GST_FLOW_OK;
  auto read = [demux, &flow](LONGLONG offset, LONG wanted, BYTE *buffer, LONG *got) -> HRESULT {
    *got = 0;
    GstBuffer *data = nullptr;
    flow = pull_bytes(demux, guint64(offset), guint(wanted), &data);
    // The end of the file is no failure for the scan: it sees S_OK with zero bytes. flow is put
    // back to OK so that the debug message below names only a real error.
    if (flow == GST_FLOW_EOS) {
      flow = GST_FLOW_OK;
      return S_OK;
    }
    if (flow != GST_FLOW_OK) return E_FAIL;
    *got = LONG(gst_buffer_extract(data, 0, buffer, gsize(wanted)));
    gst_buffer_unref(data);
    return S_OK;
  };
  if (FAILED(st->index.Build(st->header_bytes, StreamFileHeader::kSize, read))) {
    GST_DEBUG_OBJECT(demux, "index scan stopped: %s", gst_flow_get_name(flow));
    return FALSE;
  }
  st->index_built = TRUE;
  st->upstream_size = st->index.StreamEnd();
  GST_INFO_OBJECT(demux, "%zu groups, %" G_GINT64_FORMAT " pictures, duration %" GST_TIME_FORMAT,
                  st->index.Groups().size(), gint64(st->index.Pictures()), GST_TIME_ARGS(ToClock(st->index.Duration())));
  // Stored before the message is posted, so that the segment already holds the new duration when
  // an application reacts to it.
  st->segment.duration = ToClock(st->index.Duration());
  gst_element_post_message(GST_ELEMENT_CAST(demux), gst_message_new_duration_changed(GST_OBJECT_CAST(demux)));
  return TRUE;
}

// Flushing and already posted errors pause quietly. NOT_LINKED is tested by itself because its
// value lies above GST_FLOW_EOS, while the fatal results lie below it. EOS only pauses here, since
// its caller has already run finish_stream.
static void pause_task(GstUrvoDemux *demux, GstFlowReturn reason) {
  GST_DEBUG_OBJECT(demux, "pausing: %s", gst_flow_get_name(reason));
  gst_pad_pause_task(demux->sinkpad);
  UrvoDemuxState *st = demux->state;
  if (reason == GST_FLOW_FLUSHING || st->failed) return;
  if (reason == GST_FLOW_NOT_LINKED || reason < GST_FLOW_EOS) {
    GST_ELEMENT_FLOW_ERROR(demux, reason);
    for (GstPad *pad : {st->videopad, st->audiopad})
      if (pad) gst_pad_push_event(pad, gst_event_new_eos());
  }
}

// One call does one round of the pull task: header and index first if they are missing, then a
// single read and Feed. Any path that ends the stream pauses the task; otherwise the task calls it
// again.
void urvo_demux_loop(GstPad *pad) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(GST_PAD_PARENT(pad));
  UrvoDemuxState *st = demux->state;
  if (st->failed) {
    gst_pad_pause_task(pad);
    return;
  }
  if (!st->have_header) {
    GstBuffer *buffer = nullptr;
    GstFlowReturn flow = pull_bytes(demux, 0, StreamFileHeader::kSize, &buffer);
    // EOS is let through with a null buffer, so that an empty file is reported by take_header as
    // too short, with 0 bytes.
    if (flow != GST_FLOW_OK && flow != GST_FLOW_EOS) {
      pause_task(demux, flow);
      return;
    }
    GstMapInfo map = {};
    gsize size = 0;
    const guint8 *bytes = nullptr;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      bytes = map.data;
      size = map.size;
    }
    const gboolean ok = take_header(demux, bytes, size);
    if (buffer) {
      if (bytes) gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
    }
    if (!ok) {
      gst_pad_pause_task(pad);
      return;
    }
  }
  if (!st->index_built) {
    if (!urvo_demux_build_index(demux)) {
      pause_task(demux, GST_FLOW_FLUSHING);
      return;
    }
  }
  // upstream_size starts at -1, which would be a huge number when cast; the index step above has
  // replaced it by now.
  if (st->offset >= guint64(st->upstream_size)) {
    finish_stream(demux, guint64(st->upstream_size));
    gst_pad_pause_task(pad);
    return;
  }
  GstBuffer *buffer = nullptr;
  GstFlowReturn flow = pull_bytes(demux, st->offset, DEMUX_FEED_SIZE, &buffer);
  if (flow == GST_FLOW_EOS) {
    finish_stream(demux, st->offset);
    gst_pad_pause_task(pad);
    return;
  }
  if (flow != GST_FLOW_OK) {
    pause_task(demux, flow);
    return;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_buffer_unref(buffer);
    post_error(demux, Named(demux, "a read could not be mapped"));
    gst_pad_pause_task(pad);
    return;
  }
  const guint64 at = st->offset;
  // The result of the feed is read from the state: the callbacks have set failed, reached_stop or
  // last_flow by the time the checks below run.
  st->core->Feed(map.data, LONG(map.size), LONGLONG(at));
  st->offset += map.size;
  // Kept in a variable because the mapping ends before it is needed. Anything under 16384 bytes
  // means the file's end was reached.
  const bool short_read = map.size < DEMUX_FEED_SIZE;
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
  if (st->failed) {
    gst_pad_pause_task(pad);
    return;
  }
  // Tested before last_flow, which still says OK when a callback stopped at the segment's end.
  if (st->reached_stop) {
    finish_stream(demux, st->offset);
    gst_pad_pause_task(pad);
    return;
  }
  if (st->last_flow != GST_FLOW_OK) {
    if (st->last_flow == GST_FLOW_EOS) finish_stream(demux, st->offset);
    pause_task(demux, st->last_flow);
    return;
  }
  if (short_read) {
    finish_stream(demux, st->offset);
    gst_pad_pause_task(pad);
  }
}

// ---- push mode ----

static GstFlowReturn feed_adapter(GstUrvoDemux *demux, gboolean drain) {
  UrvoDemuxState *st = demux->state;
  GstAdapter *adapter = st->adapter;
  if (!st->have_header) {
    // Waits for all 40 header bytes unless no more will come; a shorter header is then passed on
    // with its true size and rejected by take_header.
    if (gst_adapter_available(adapter) < StreamFileHeader::kSize && !drain) return GST_FLOW_OK;
    const gsize size = MIN(gst_adapter_available(adapter), StreamFileHeader::kSize);
    guint8 bytes[StreamFileHeader::kSize] = {};
    gst_adapter_copy(adapter, bytes, 0, size);
    if (!take_header(demux, bytes, size)) return GST_FLOW_ERROR;
    // Flushing the full 40 bytes is valid here because take_header has refused anything shorter.
    gst_adapter_flush(adapter, StreamFileHeader::kSize);
    st->offset = StreamFileHeader::kSize;
    st->core->Restart(0);
  }
  // Example: with 40000 bytes collected, two feeds of 16384 are made and 7232 bytes wait for more
  // input or for EOS.
  while (gst_adapter_available(adapter) >= DEMUX_FEED_SIZE ||
         (drain && gst_adapter_available(adapter) > 0)) {
    const gsize size = MIN(gst_adapter_available(adapter), gsize(DEMUX_FEED_SIZE));
    const guint8 *data = static_cast<const guint8 *>(gst_adapter_map(adapter, size));
    st->core->Feed(data, LONG(size), LONGLONG(st->offset));
    gst_adapter_unmap(adapter);
    // The mapped pointer is valid only until the unmap, so the bytes are dropped after Feed has
    // returned. offset then moves by the same amount and again names the adapter's first byte.
    gst_adapter_flush(adapter, size);
    st->offset += size;
    st->pushed_bytes += size;
    if (st->failed) return GST_FLOW_ERROR;
    if (st->reached_stop) return GST_FLOW_EOS;
    if (st->last_flow != GST_FLOW_OK) return st->last_flow;
  }
  return GST_FLOW_OK;
}

static GstFlowReturn urvo_demux_chain(GstPad *, GstObject *parent, GstBuffer *buffer) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(parent);
  UrvoDemuxState *st = demux->state;
  // The chain function owns the buffer it is given, so a refused one must be released here;
  // gst_adapter_push takes over an accepted one.
  if (st->failed || st->reached_stop) {
    gst_buffer_unref(buffer);
    return st->failed ? GST_FLOW_ERROR : GST_FLOW_EOS;
  }
  gst_adapter_push(st->adapter, buffer);
  return feed_adapter(demux, FALSE);
}

// Upstream's byte-based events are mostly consumed here, since the source pads send their own
// stream-start, caps and time segment.
static gboolean urvo_demux_sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(parent);
  UrvoDemuxState *st = demux->state;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
    case GST_EVENT_STREAM_START:
      // Forwarding these would put the container's caps and stream id on pads that carry
      // elementary streams.
      gst_event_unref(event);
      return TRUE;
    case GST_EVENT_SEGMENT: {
      const GstSegment *segment = nullptr;
      gst_event_parse_segment(event, &segment);
      // A byte segment from upstream after our own byte seek: the core
      // starts afresh there and finds the next group itself.
      if (segment->format == GST_FORMAT_BYTES && st->have_header && segment->start != st->offset) {
        // Bytes carry no time, so the time of the pending seek becomes the base; with none pending
        // the base is 0.
        const REFERENCE_TIME base = st->push_seek_time >= 0 ? st->push_seek_time : 0;
        urvo_demux_restart_at(demux, segment->start, base, TRUE);
        st->need_segment = TRUE;
      }
      // Cleared for any segment, so that an old seek time is not applied to a later jump.
      st->push_seek_time = -1;
      gst_event_unref(event);
      return TRUE;
    }
    case GST_EVENT_FLUSH_STOP:
      // The collected bytes come from before the flush and must not be joined to those that follow
      // it.
      if (st->adapter) gst_adapter_clear(st->adapter);
      if (st->flows) gst_flow_combiner_reset(st->flows);
      st->last_flow = GST_FLOW_OK;
      st->reached_stop = FALSE;
      return gst_pad_event_default(pad, parent, event);
    case GST_EVENT_EOS:
      gst_event_unref(event);
      // In pull mode the task finds the end of the stream and finishes it itself.
      if (st->pull_mode) return TRUE;
      // What the adapter still holds is the stream's last, short buffer.
      if (!st->failed && !st->reached_stop) feed_adapter(demux, TRUE);
      if (!st->failed) {
        finish_stream(demux, st->offset);
      } else {
        // After a failure finish_stream is bypassed, but existing pads still get EOS so that
        // downstream does not wait for more data.
        for (GstPad *p : {st->videopad, st->audiopad})
          if (p) gst_pad_push_event(p, gst_event_new_eos());
      }
      return TRUE;
    default:
      return gst_pad_event_default(pad, parent, event);
  }
}

// Pull mode is chosen only if upstream offers it together with seekable access, because the index
// scan and seeks read at chosen offsets. If the query goes unanswered, push mode is used.
static gboolean urvo_demux_sink_activate(GstPad *pad, GstObject *) {
  GstQuery *query = gst_query_new_scheduling();
  gboolean pull = FALSE;
  if (gst_pad_peer_query(pad, query))
    pull = gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
  gst_query_unref(query);
  return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean urvo_demux_sink_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(parent);
  UrvoDemuxState *st = demux->state;
  switch (mode) {
    case GST_PAD_MODE_PULL:
      st->pull_mode = active;
      // The task starts here, so the state must already be reset; the change_state function does
      // that before it chains up.
      if (active) return gst_pad_start_task(pad, (GstTaskFunction)urvo_demux_loop, pad, nullptr);
      return gst_pad_stop_task(pad);
    case GST_PAD_MODE_PUSH:
      st->pull_mode = FALSE;
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- element ----

static void reset_state(GstUrvoDemux *demux) {
  UrvoDemuxState *st = demux->state;
  for (GstPad **pad : {&st->videopad, &st->audiopad}) {
    if (!*pad) continue;
    // Each pad leaves the combiner before the element lets go of it and the pointer is cleared.
    gst_flow_combiner_remove_pad(st->flows, *pad);
    gst_element_remove_pad(GST_ELEMENT_CAST(demux), *pad);
    *pad = nullptr;
  }
  // A new core drops any partly collected group; it reports to the same output object, which stays
  // in the state.
  st->core = std::make_unique<CGstDemuxCore>(&st->output);
  st->have_header = FALSE;
  st->failed = FALSE;
  st->file_name.clear();
  // Feeding begins at byte 40, because the header is read separately and is not passed to Feed.
  st->offset = StreamFileHeader::kSize;
  st->upstream_size = -1;
  st->index = CKeyGroupMap();
  st->index_built = FALSE;
  gst_segment_init(&st->segment, GST_FORMAT_TIME);
  st->need_segment = TRUE;
  st->segment_seqnum = GST_SEQNUM_INVALID;
  st->discont_video = st->discont_audio = TRUE;
  st->reached_stop = FALSE;
  st->expect_resync = FALSE;
  st->last_flow = GST_FLOW_OK;
  st->pushed_bytes = 0;
  st->push_seek_time = -1;
  gst_flow_combiner_clear(st->flows);
  gst_adapter_clear(st->adapter);
}

static GstStateChangeReturn urvo_demux_change_state(GstElement *element, GstStateChange transition) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(element);
  // The order around the parent call matters: on the way up the parent activates the pads and may
  // start the task, so the reset comes first. On the way down it deactivates them, so the reset
  // waits until streaming has ended.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) reset_state(demux);
  const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_urvo_demux_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset_state(demux);
  return ret;
}

static void urvo_demux_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(object);
  if (id == PROP_AUDIO) {
    GST_OBJECT_LOCK(demux);
    demux->audio = g_value_get_boolean(value);
    GST_OBJECT_UNLOCK(demux);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void urvo_demux_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(object);
  if (id == PROP_AUDIO) {
    GST_OBJECT_LOCK(demux);
    g_value_set_boolean(value, demux->audio);
    GST_OBJECT_UNLOCK(demux);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The state holds flows and adapter as plain pointers, so they are released before it is deleted.
// The parent's finalize runs last, because it releases the object itself.
static void urvo_demux_finalize(GObject *object) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(object);
  gst_flow_combiner_free(demux->state->flows);
  g_object_unref(demux->state->adapter);
  delete demux->state;
  G_OBJECT_CLASS(gst_urvo_demux_parent_class)->finalize(object);
}

static void gst_urvo_demux_class_init(GstUrvoDemuxClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->set_property = urvo_demux_set_property;
  gobject_class->get_property = urvo_demux_get_property;
  gobject_class->finalize = urvo_demux_finalize;
  g_object_class_install_property(
      gobject_class, PROP_AUDIO,
      g_param_spec_boolean("audio", "Audio", "Expose the audio blocks on an audio pad (audio/x-urvo)", FALSE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  element_class->change_state = urvo_demux_change_state;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &video_template);
  gst_element_class_add_static_pad_template(element_class, &audio_template);
  gst_element_class_set_static_metadata(element_class, "Urvo recording demuxer", "Codec/Demuxer",
                                        "Splits a video recorder's multiplexed stream into timed video and audio",
                                        "Urvo developers");
}

// The state, combiner and adapter are created before the sink pad is added, as the pad's functions
// use them without null checks. Adding the pad gives its ownership to the element; sinkpad is only
// a borrowed pointer.
static void gst_urvo_demux_init(GstUrvoDemux *demux) {
  demux->state = new UrvoDemuxState(demux);
  demux->state->flows = gst_flow_combiner_new();
  demux->state->adapter = gst_adapter_new();
  gst_segment_init(&demux->state->segment, GST_FORMAT_TIME);
  demux->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_activate_function(demux->sinkpad, urvo_demux_sink_activate);
  gst_pad_set_activatemode_function(demux->sinkpad, urvo_demux_sink_activate_mode);
  gst_pad_set_chain_function(demux->sinkpad, urvo_demux_chain);
  gst_pad_set_event_function(demux->sinkpad, urvo_demux_sink_event);
  gst_element_add_pad(GST_ELEMENT_CAST(demux), demux->sinkpad);
}

// The debug category is set up before the element is registered, so it exists before any instance
// can log. Primary rank lets autopluggers choose the element for its sink caps.
gboolean urvo_demux_register(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(urvo_demux_debug, "urvodemux", 0, "Urvo recording demuxer");
  return gst_element_register(plugin, "urvodemux", GST_RANK_PRIMARY, GST_TYPE_URVO_DEMUX);
}
