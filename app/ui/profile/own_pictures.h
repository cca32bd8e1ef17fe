#pragma once
#include <qcoro/qcorotask.h>

class QWidget;

namespace pelk {

// Replacing or removing the signed-in user's avatar (a still, with a GIF or a video as its
// animation) and cover. Each asks, lets the user pick and prepare a file, uploads it and
// patches the own profile; progress and failures show through the client's PictureBusy.
// Nothing happens while another own picture uploads.
QCoro::Task<void> changeAvatar(QWidget* from, bool chooseImmediately = false);
// aspect: width / height of the cover frame the caller shows.
QCoro::Task<void> changeCover(QWidget* from, double aspect);

// The same, started from a button (failures end in the debug log).
void openAvatarChange(QWidget* from, bool chooseImmediately = false);
void openCoverChange(QWidget* from, double aspect);

}  // namespace pelk
