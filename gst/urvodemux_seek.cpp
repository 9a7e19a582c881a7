// urvodemux: seeking and the queries of its source pads. In pull mode a
// TIME seek restarts the core at a key group of the key-group map; in
// push mode it becomes a BYTES seek upstream at the same fraction of the
// stream, and the core resynchronises wherever the bytes then begin.
#include <gst/gst.h>

#include "gst/urvodemux_private.h"

namespace {

// Nanoseconds in one REFERENCE_TIME unit: GStreamer times are divided by it on the way in, index
// times multiplied by it on the way out.
constexpr gint64 kNsPerUnit = 100;

// Rounds down, so 250 ns gives 2 units; a negative time counts as 0.
REFERENCE_TIME ToUnits(gint64 ns) { return ns < 0 ? 0 : REFERENCE_TIME(ns / kNsPerUnit); }

// Takes over the caller's reference. Each existing pad is pushed a reference of its own, and the
// last unref drops the one passed in.
void push_to_sources(UrvoDemuxState *st, GstEvent *event) {
  for (GstPad *pad : {st->videopad, st->audiopad})
    if (pad) gst_pad_push_event(pad, gst_event_ref(event));
  gst_event_unref(event);
}

// The key group a seek to `target` starts at, and whether the segment
// start moves to it.
const KeyGroupEntry *choose_group(const CKeyGroupMap &index, GstSeekFlags flags, REFERENCE_TIME target,
                                  gboolean *snap) {
  const KeyGroupEntry *before = index.KeyAtOrBefore(target);
  *snap = FALSE;
  // Without KEY_UNIT the segment keeps the requested start; only the reading begins earlier, at
  // the group before it.
  if (!(flags & GST_SEEK_FLAG_KEY_UNIT)) return before;
  *snap = TRUE;
  const gboolean after_wanted = (flags & GST_SEEK_FLAG_SNAP_AFTER) != 0;
  const gboolean before_wanted = (flags & GST_SEEK_FLAG_SNAP_BEFORE) != 0;
  const KeyGroupEntry *after = index.KeyAtOrAfter(target);
  if (after_wanted && before_wanted) {  // nearest
    if (!after) return before;
    if (!before) return after;
    // A tie goes to the earlier group: with groups at 10 and 20 and a target of 15, both distances
    // are 5 and 10 is chosen.
    return (target - before->rtStart) <= (after->rtStart - target) ? before : after;
  }
  // Past the last key group there is nothing after the target, so the group before it is used.
  if (after_wanted) return after ? after : before;
  return before;
}

// Stops the streaming loop, swaps segment and read position under the stream lock, then starts the
// loop again. The event stays the caller's to release.
gboolean seek_pull(GstUrvoDemux *demux, GstEvent *event) {
  UrvoDemuxState *st = demux->state;
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  // Checked before anything is flushed or paused, so a refused seek leaves the running stream
  // undisturbed.
  if (format != GST_FORMAT_TIME || rate <= 0.0) {
    GST_DEBUG_OBJECT(demux, "only forward TIME seeks are handled");
    return FALSE;
  }
  const guint32 seqnum = gst_event_get_seqnum(event);
  const gboolean flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;

  // The flush goes both ways: upstream to free a loop blocked in a pull, downstream to free one
  // blocked in a push. Without it, taking the stream lock below could wait for as long as the loop
  // is blocked. A non-flushing seek lets the current pass finish instead.
  if (flush) {
    GstEvent *flush_start = gst_event_new_flush_start();
    gst_event_set_seqnum(flush_start, seqnum);
    gst_pad_push_event(demux->sinkpad, gst_event_ref(flush_start));
    push_to_sources(st, flush_start);
  } else {
    gst_pad_pause_task(demux->sinkpad);
  }
  // Obtained only once the loop has left its current pass; from here to the unlock it cannot touch
  // the state changed below.
  GST_PAD_STREAM_LOCK(demux->sinkpad);

  if (flush) {
    // Pads refuse data until the flush stops, so this has to precede the restart. TRUE also resets
    // the running time.
    GstEvent *flush_stop = gst_event_new_flush_stop(TRUE);
    gst_event_set_seqnum(flush_stop, seqnum);
    gst_pad_push_event(demux->sinkpad, gst_event_ref(flush_stop));
    push_to_sources(st, flush_stop);
  }

  // The map may not exist before the first seek and is then built here. A failure does not return
  // early, because the loop still has to be restarted below.
  gboolean ok = st->have_header && (st->index_built || urvo_demux_build_index(demux));
  if (ok && st->index.IsEmpty()) ok = FALSE;
  if (ok) {
    // The seek is worked out on a copy, so a failure leaves the current segment as it was.
    GstSegment segment = st->segment;
    gboolean update = FALSE;
    ok = gst_segment_do_seek(&segment, rate, format, flags, start_type, start, stop_type, stop, &update);
    if (ok) {
      gboolean snap = FALSE;
      // The target is the segment's position rather than `start`, since gst_segment_do_seek has
      // already resolved the seek types and limits there.
      const KeyGroupEntry *group = choose_group(st->index, flags, ToUnits(gint64(segment.position)), &snap);
      if (!group) {
        ok = FALSE;
      } else {
        if (snap) {
          // All three move together, so that stream time still matches the timestamps. A group at
          // 20000000 units puts them at 2 s.
          segment.start = segment.position = segment.time = guint64(group->rtStart) * kNsPerUnit;
        }
        // Accurate or not, decoding starts at the key group; downstream
        // clips what comes before the segment's start.
        GST_DEBUG_OBJECT(demux, "seek to %" GST_TIME_FORMAT ": group at byte %" G_GINT64_FORMAT " (%" GST_TIME_FORMAT ")",
                         GST_TIME_ARGS(segment.start), gint64(group->llOffset),
                         GST_TIME_ARGS(guint64(group->rtStart) * kNsPerUnit));
        // Segment, seqnum and restart position change under one hold of the stream lock, so the
        // loop never sees a mix of old and new.
        st->segment = segment;
        st->segment_seqnum = seqnum;
        st->need_segment = TRUE;
        urvo_demux_restart_at(demux, guint64(group->llOffset), group->rtStart, FALSE);
        if (flags & GST_SEEK_FLAG_SEGMENT) {
          GstMessage *message = gst_message_new_segment_start(GST_OBJECT_CAST(demux), GST_FORMAT_TIME,
                                                              gint64(segment.start));
          gst_message_set_seqnum(message, seqnum);
          gst_element_post_message(GST_ELEMENT_CAST(demux), message);
        }
      }
    }
  }
  // Reached on failure too, as the loop was stopped above in either case. The task runs under the
  // stream lock, so its first pass waits for the unlock.
  gst_pad_start_task(demux->sinkpad, (GstTaskFunction)urvo_demux_loop, demux->sinkpad, nullptr);
  GST_PAD_STREAM_UNLOCK(demux->sinkpad);
  return ok;
}

// Push mode: the same fraction of the stream's bytes as of its duration,
// estimated from what has been fed so far.
gboolean seek_push(GstUrvoDemux *demux, GstEvent *event) {
  UrvoDemuxState *st = demux->state;
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  // The byte position is computed from `start` itself, so only an absolute start will do.
  if (format != GST_FORMAT_TIME || rate <= 0.0 || start_type != GST_SEEK_TYPE_SET) return FALSE;
  const gint64 duration = urvo_demux_duration(demux);
  gint64 total = -1;
  if (duration <= 0 || !gst_pad_peer_query_duration(demux->sinkpad, GST_FORMAT_BYTES, &total) || total <= 0)
    return FALSE;
  const guint64 body = guint64(total) - StreamFileHeader::kSize;
  // With 1000000 bytes after the header, a duration of 10 s and a start of 2.5 s, this is 250000
  // bytes past the header. The scaling helper keeps the product from overflowing 64 bits.
  guint64 byte = StreamFileHeader::kSize + guint64(gst_util_uint64_scale(body, guint64(MAX(start, 0)), guint64(duration)));
  // Rounded down to a multiple of four counted from the start of the stream; the check that
  // follows keeps the result from landing inside the header.
  byte &= ~guint64(3);
  if (byte < StreamFileHeader::kSize) byte = StreamFileHeader::kSize;
  // The stop time is not translated: upstream gets an open end, and the stop stays in st->segment.
  GstEvent *bytes = gst_event_new_seek(rate, GST_FORMAT_BYTES, GstSeekFlags(flags & ~GST_SEEK_FLAG_SEGMENT),
                                       GST_SEEK_TYPE_SET, gint64(byte), GST_SEEK_TYPE_NONE, -1);
  gst_event_set_seqnum(bytes, gst_event_get_seqnum(event));
  // Time, segment and seqnum are stored before the event is pushed, because upstream may flush and
  // send bytes from the new position before the push returns.
  st->push_seek_time = ToUnits(start);
  gst_segment_do_seek(&st->segment, rate, format, flags, start_type, start, stop_type, stop, nullptr);
  st->segment_seqnum = gst_event_get_seqnum(event);
  return gst_pad_push_event(demux->sinkpad, bytes);
}

// Equal formats need no index; any other pair needs a built one and a value that is not negative.
// On failure *out is left alone.
gboolean convert(UrvoDemuxState *st, GstFormat src, gint64 value, GstFormat dest, gint64 *out) {
  if (src == dest) {
    *out = value;
    return TRUE;
  }
  if (!st->index_built || value < 0) return FALSE;
  if (src == GST_FORMAT_TIME && dest == GST_FORMAT_BYTES) {
    LONGLONG offset = 0;
    if (!st->index.TimeToOffset(ToUnits(value), &offset)) return FALSE;
    *out = offset;
    return TRUE;
  }
  if (src == GST_FORMAT_BYTES && dest == GST_FORMAT_TIME) {
    REFERENCE_TIME rt = 0;
    if (!st->index.OffsetToTime(value, &rt)) return FALSE;
    *out = gint64(rt) * kNsPerUnit;
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// Returns nanoseconds, or -1 while the duration is unknown. Without an index it is an estimate
// that can shift as more bytes arrive.
gint64 urvo_demux_duration(GstUrvoDemux *demux) {
  UrvoDemuxState *st = demux->state;
  if (st->index_built) return gint64(st->index.Duration()) * kNsPerUnit;
  // Push mode: the time per byte so far, over the whole stream.
  gint64 total = -1;
  const REFERENCE_TIME so_far = st->core->NextPictureTime();
  // pushed_bytes is the divisor below, so nothing can be estimated before the first bytes and a
  // first picture time.
  if (st->pushed_bytes == 0 || so_far <= 0) return -1;
  if (!gst_pad_peer_query_duration(demux->sinkpad, GST_FORMAT_BYTES, &total) || total <= 0) return -1;
  // If 1000000 bytes have covered 4 s, 30000000 bytes after the header give 120 s.
  return gint64(gst_util_uint64_scale(guint64(total) - StreamFileHeader::kSize, guint64(so_far) * kNsPerUnit,
                                      st->pushed_bytes));
}

// The handler owns the event. The seek functions only borrow it, so it is released here;
// gst_pad_event_default takes it over, so that path must not release it.
gboolean urvo_demux_src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    const gboolean ok = demux->state->pull_mode ? seek_pull(demux, event) : seek_push(demux, event);
    gst_event_unref(event);
    return ok;
  }
  return gst_pad_event_default(pad, parent, event);
}

gboolean urvo_demux_src_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  GstUrvoDemux *demux = GST_URVO_DEMUX(parent);
  UrvoDemuxState *st = demux->state;
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
      GstFormat format;
      gst_query_parse_duration(query, &format, nullptr);
      if (format != GST_FORMAT_TIME) return FALSE;
      const gint64 duration = urvo_demux_duration(demux);
      if (duration < 0) return FALSE;
      gst_query_set_duration(query, GST_FORMAT_TIME, duration);
      return TRUE;
    }
    case GST_QUERY_POSITION: {
      GstFormat format;
      gst_query_parse_position(query, &format, nullptr);
      if (format != GST_FORMAT_TIME) return FALSE;
      gst_query_set_position(query, GST_FORMAT_TIME, gint64(st->segment.position));
      return TRUE;
    }
    case GST_QUERY_SEEKING: {
      GstFormat format;
      gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      if (format != GST_FORMAT_TIME) {
        // Another format is answered with "not seekable" rather than left unanswered.
        gst_query_set_seeking(query, format, FALSE, -1, -1);
        return TRUE;
      }
      gboolean seekable = FALSE;
      if (st->pull_mode) {
        seekable = TRUE;
      } else {
        // A push-mode seek becomes a BYTES seek upstream, so it is possible only if upstream can
        // do that. If the query fails, seekable stays FALSE.
        GstQuery *upstream = gst_query_new_seeking(GST_FORMAT_BYTES);
        if (gst_pad_peer_query(demux->sinkpad, upstream))
          gst_query_parse_seeking(upstream, nullptr, &seekable, nullptr, nullptr);
        gst_query_unref(upstream);
      }
      // The end is -1 while the duration is unknown.
      gst_query_set_seeking(query, GST_FORMAT_TIME, seekable, 0, urvo_demux_duration(demux));
      return TRUE;
    }
    case GST_QUERY_CONVERT: {
      GstFormat src, dest;
      gint64 value, out = 0;
      gst_query_parse_convert(query, &src, &value, &dest, nullptr);
      if (!convert(st, src, value, dest, &out)) return FALSE;
      gst_query_set_convert(query, src, value, dest, out);
      return TRUE;
    }
    default:
      return gst_pad_query_default(pad, parent, query);
  }
}
