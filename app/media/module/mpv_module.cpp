// The player's library behind the program's module pelk_mpv.
#include "media/mpv_api.h"

extern "C" Q_DECL_EXPORT const pelk::MpvApi* pelk_mpv_api() {
  // The entries are matched by position, so their order must follow the fields of MpvApi. The
  // compiler would not notice mpv_set_option_string and mpv_set_property_string changing places,
  // as both have the same signature.
  static const pelk::MpvApi api{
      mpv_create,
      mpv_initialize,
      mpv_terminate_destroy,
      mpv_set_option_string,
      mpv_stream_cb_add_ro,
      mpv_observe_property,
      mpv_hook_add,
      mpv_hook_continue,
      mpv_set_wakeup_callback,
      mpv_command_async,
      mpv_set_property_async,
      mpv_get_property_string,
      mpv_set_property_string,
      mpv_free,
      mpv_error_string,
      mpv_wait_event,
      mpv_render_context_create,
      mpv_render_context_free,
      mpv_render_context_render,
      mpv_render_context_set_update_callback,
      mpv_render_context_update,
  };
  return &api;
}
