#include "calls/rtc/gst_stack.h"

namespace pelk::rtc {

std::shared_ptr<Stack> createStack() { return std::make_shared<GstRtcStack>(); }

}  // namespace pelk::rtc
