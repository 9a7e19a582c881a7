// urvodemux: the recorder's multiplexed stream into timed elementary video
// (and, when asked, its audio blocks), on the platform-free demux core.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS
#define GST_TYPE_URVO_DEMUX (gst_urvo_demux_get_type())
G_DECLARE_FINAL_TYPE(GstUrvoDemux, gst_urvo_demux, GST, URVO_DEMUX, GstElement)
G_END_DECLS

gboolean urvo_demux_register(GstPlugin *plugin);
