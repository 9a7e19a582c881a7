// urvodec: the project's decoder path (engine adapter, line doubling and
// colour conversions) as a GstVideoDecoder over urvodemux's video/x-urvo
// samples.
#pragma once

#include <gst/video/gstvideodecoder.h>

G_BEGIN_DECLS
#define GST_TYPE_URVO_DEC (gst_urvo_dec_get_type())
G_DECLARE_FINAL_TYPE(GstUrvoDec, gst_urvo_dec, GST, URVO_DEC, GstVideoDecoder)
G_END_DECLS

gboolean urvo_dec_register(GstPlugin *plugin);
