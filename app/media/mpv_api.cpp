/*
 * Keeps the module's function table in an atomic pointer; mpvApi() dereferences it unchecked, so
 * loadMpv() must have succeeded before.
 */
#include "mpv_api.h"

#include <atomic>

#include "modules.h"

namespace pelk {

namespace {

std::atomic<const MpvApi*> loaded{nullptr};

}  // namespace

const MpvApi* loadMpv(QString* error) {
  const MpvApi* api = modules::make<const MpvApi>(QStringLiteral("pelk_mpv"), "pelk_mpv_api", error);
  if (api) loaded.store(api);
  return api;
}

const MpvApi& mpvApi() { return *loaded.load(); }

}  // namespace pelk
