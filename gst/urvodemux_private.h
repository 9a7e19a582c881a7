// The state urvodemux.cpp (pads, scheduling, streaming) and
// urvodemux_seek.cpp (seeking and queries) share.
//
// Locking: the streaming thread (the pull task, or upstream's chain in
// push mode) owns everything below under the sink pad's stream lock; a
// seek takes that lock after flushing. The property is read under the
// object lock.
#pragma once

#include <gst/base/gstadapter.h>
#include <gst/base/gstflowcombiner.h>
#include <gst/gst.h>

#include <memory>
#include <string>

#include "gst/demux_adapter.h"
#include "gst/key_groups.h"
#include "gst/recording_probe.h"
#include "gst/urvodemux.h"

GST_DEBUG_CATEGORY_EXTERN(urvo_demux_debug);
#define GST_CAT_DEFAULT urvo_demux_debug

struct UrvoDemuxState;

struct _GstUrvoDemux {
  GstElement parent;
  GstPad *sinkpad;
  gboolean audio;  // property "audio"
  UrvoDemuxState *state;
};

enum UrvoVideoCaps { URVO_CAPS_ELEMENTARY, URVO_CAPS_SAMPLES };

// What the core hands out goes to the pads through this.
class UrvoDemuxOutput : public IDemuxOutput {
 public:
  explicit UrvoDemuxOutput(GstUrvoDemux *demux) : demux_(demux) {}
  HRESULT OnGroup(const DemuxGroupInfo &group) override;
  HRESULT OnPicture(const DemuxPicture &picture) override;
  HRESULT OnAudio(const DemuxAudio &audio) override;

 private:
  GstUrvoDemux *demux_;
};

struct UrvoDemuxState {
  explicit UrvoDemuxState(GstUrvoDemux *demux) : output(demux), core(std::make_unique<CGstDemuxCore>(&output)) {}

  UrvoDemuxOutput output;
  std::unique_ptr<CGstDemuxCore> core;

  gboolean pull_mode = FALSE;
  gboolean have_header = FALSE;
  gboolean failed = FALSE;  // an error was posted; nothing more is read
  BYTE header_bytes[StreamFileHeader::kSize] = {};
  StreamFileHeader header;
  PictureGeometry geometry;
  std::string file_name;

  // Pads, made when the first group arrives.
  GstPad *videopad = nullptr;
  GstPad *audiopad = nullptr;
  UrvoVideoCaps video_caps = URVO_CAPS_ELEMENTARY;
  GstFlowCombiner *flows = nullptr;
  guint group_id = 0;
  GstFlowReturn last_flow = GST_FLOW_OK;

  // Where the next bytes come from (pull) or what the adapter's first byte is (push).
  guint64 offset = StreamFileHeader::kSize;
  gint64 upstream_size = -1;
  CKeyGroupMap index;
  gboolean index_built = FALSE;

  GstSegment segment;
  gboolean need_segment = TRUE;
  guint32 segment_seqnum = GST_SEQNUM_INVALID;
  gboolean discont_video = TRUE;
  gboolean discont_audio = TRUE;
  gboolean reached_stop = FALSE;
  // After a restart at a byte offset that is not a group's (push-mode
  // seeks), the skip to the first group is no damage.
  gboolean expect_resync = FALSE;

  // Push mode.
  GstAdapter *adapter = nullptr;
  guint64 pushed_bytes = 0;       // stream bytes fed since the start
  REFERENCE_TIME push_seek_time = -1;  // the time a pending upstream byte seek aims at
};

// urvodemux.cpp
void urvo_demux_restart_at(GstUrvoDemux *demux, guint64 offset, REFERENCE_TIME base, gboolean resync);
gboolean urvo_demux_build_index(GstUrvoDemux *demux);
void urvo_demux_loop(GstPad *pad);

// urvodemux_seek.cpp
gboolean urvo_demux_src_event(GstPad *pad, GstObject *parent, GstEvent *event);
gboolean urvo_demux_src_query(GstPad *pad, GstObject *parent, GstQuery *query);
// The duration in nanoseconds, or -1 when unknown.
gint64 urvo_demux_duration(GstUrvoDemux *demux);
