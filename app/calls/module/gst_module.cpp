// The GStreamer stacks behind the program's module pelk_gst: the calls' media stack and the
// direct transfers' data channels.
#include "calls/rtc/gst_stack.h"
#include "p2p/gst_data_channel.h"

extern "C" Q_DECL_EXPORT pelk::rtc::Stack* pelk_gst_call_stack(const pelk::rtc::GstStackOptions* options) {
  return new pelk::rtc::GstRtcStack(options ? *options : pelk::rtc::GstStackOptions());
}

extern "C" Q_DECL_EXPORT pelk::DcStack* pelk_gst_dc_stack() { return new pelk::GstDcStack(); }
