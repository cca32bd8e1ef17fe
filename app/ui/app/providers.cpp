/*
 * Makes shared interface objects on first request and hands out the same ones afterwards, while
 * ownership stays here. It also finds the providers of the window that holds a widget.
 */
#include "app/providers.h"

#include "app/root_window.h"
#include "appearance/appearance.h"
#include "data/prefs.h"
#include "media/voice_playback.h"

namespace pelk {

Providers::Providers() = default;

// The made objects go first, before the sources they were made over.
Providers::~Providers() {
  _voice.reset();
  _appearance.reset();
}

Appearance* Providers::appearance() {
  if (!_appearance) {
    std::shared_ptr<Prefs> p = prefs ? prefs() : nullptr;
    // Without preferences nothing is stored, so a later call tries again.
    if (p) _appearance = std::make_unique<Appearance>(std::move(p));
  }
  return _appearance.get();
}

VoicePlayback* Providers::voicePlayback() {
  if (!_voice) {
    std::shared_ptr<Prefs> p = prefs ? prefs() : nullptr;
    MediaService* m = media ? media() : nullptr;
    // Playback needs both sources; if either is absent, the result is null for now.
    if (p && m) _voice = std::make_unique<VoicePlayback>(*m, std::move(p));
  }
  return _voice.get();
}

CircleFocus* Providers::circleFocus() {
  if (!_circleFocus) _circleFocus = std::make_unique<CircleFocus>();
  return _circleFocus.get();
}

Providers* Providers::of(const QWidget* w) {
  // A widget in a separate top-level window, such as a dialog, finds no root and gets null.
  RootWindow* root = RootWindow::of(w);
  return root ? root->providers() : nullptr;
}

}  // namespace pelk
