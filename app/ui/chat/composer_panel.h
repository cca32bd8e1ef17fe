#pragma once
#include <QWidget>
#include <functional>

#include "media/media_ref.h"

namespace pelk {

class ChatView;
class ComposerState;

// The panel under the composer's field: the emoji page and, where stickers may be posted, a
// sticker page, with a tab row above them while both exist. The chosen tab is kept in the
// composer's state.
QWidget* makeComposerPanel(ChatView& page, ComposerState& state, std::function<void()> onTyped);

// A tap on a sticker in the conversation: its sheet.
void openSticker(ChatView& page, const MediaRef& media);

}  // namespace pelk
