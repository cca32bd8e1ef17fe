#pragma once
#include <QString>

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/stream_cb.h>

// The player's library is not linked: its module (pelk_mpv) gives these entry points the
// first time a player is made.
namespace pelk {

struct MpvApi {
  decltype(&mpv_create) create;
  decltype(&mpv_initialize) initialize;
  decltype(&mpv_terminate_destroy) terminate_destroy;
  decltype(&mpv_set_option_string) set_option_string;
  decltype(&mpv_stream_cb_add_ro) stream_cb_add_ro;
  decltype(&mpv_observe_property) observe_property;
  decltype(&mpv_hook_add) hook_add;
  decltype(&mpv_hook_continue) hook_continue;
  decltype(&mpv_set_wakeup_callback) set_wakeup_callback;
  decltype(&mpv_command_async) command_async;
  decltype(&mpv_set_property_async) set_property_async;
  decltype(&mpv_get_property_string) get_property_string;
  decltype(&mpv_set_property_string) set_property_string;
  decltype(&mpv_free) free;
  decltype(&mpv_error_string) error_string;
  decltype(&mpv_wait_event) wait_event;
  decltype(&mpv_render_context_create) render_context_create;
  decltype(&mpv_render_context_free) render_context_free;
  decltype(&mpv_render_context_render) render_context_render;
  decltype(&mpv_render_context_set_update_callback) render_context_set_update_callback;
  decltype(&mpv_render_context_update) render_context_update;
};

// The module's entry points, opened on the first call; nullptr when the module is missing
// (*error says why).
const MpvApi* loadMpv(QString* error = nullptr);
// The entry points once loadMpv() gave them (a player exists).
const MpvApi& mpvApi();

}  // namespace pelk

// The module's one function.
extern "C" const pelk::MpvApi* pelk_mpv_api();
