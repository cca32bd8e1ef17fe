#pragma once
#include <QString>

#include <qcoro/qcorotask.h>

namespace pelk {

class Api;
class ChatView;

// "/help", "/memory" and "/clear" typed into the composer: answered in dialogs, never sent.
// Raises StateError without a connection and FormatError for a malformed answer; an
// ApiError is shown in a dialog.
QCoro::Task<void> runServerCommand(ChatView& page, QString text);

// The progress of a removal job, polled 1 s after each answer until done; shown over the
// window of `from`, which a tap outside does not close.
void showClearProgress(ChatView& page, Api* api, QString job);

// The composer's run of a command: failures end in a bar, never in the caller.
QCoro::Task<void> runComposerCommand(ChatView& page, QString text);

}  // namespace pelk
