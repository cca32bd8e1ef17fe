/*
 * Gives the sound dialogs their common parts: picking and storing a file, previewing a value, the
 * closing buttons and the radio row. pickDialogSound() wraps pickStoredSound() and adds the
 * dialog's own bookkeeping, namely the busy flag and the one unsettled file kept in DialogPick.
 * The coroutines suspend while the user or the store is at work, so they hold widgets weakly and
 * hold stores, players and pick state by shared pointer.
 */
#include "settings/sound_choice.h"

#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "appearance/wallpaper_controls.h"
#include "calls/tone_player.h"
#include "media/mime.h"
#include "notify/sounds.h"
#include "state/wallpaper_store.h"
#include "spawn.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/overlays.h"

namespace pelk {

// Hands out a reference to one static factory, so assigning to the result changes what later
// callers get, while players already made stay as they are.
std::function<std::unique_ptr<TonePlayer>()>& soundPreviewPlayers() {
  static std::function<std::unique_ptr<TonePlayer>()> make = [] { return createTonePlayer(); };
  return make;
}

QCoro::Task<std::optional<StoredSound>> pickStoredSound(QWidget* from, QString title,
                                                        std::shared_ptr<WallpaperStore> store) {
  QPointer<QWidget> self(from);
  WallpaperFilePicker picker = wallpaperFilePicker();
  auto picking = picker(from, title, {"mp3", "ogg", "oga", "opus", "wav", "m4a", "aac"});
  std::optional<WallpaperPickedFile> file = co_await picking;
  // The widget may have been destroyed while the picker was open, so it is checked before anything
  // uses it.
  if (!self || !file || !store) co_return std::nullopt;
  // Refuses by the reported size before reading, which avoids loading a large file. An unknown
  // size counts as 0 and passes on to the check of the bytes. The limit is inclusive: 3145728
  // bytes pass, 3145729 do not.
  if (file->size.value_or(0) > kMaxSoundBytes) {
    showTransientBar(self, QStringLiteral("Свой звук — до 3 МБ"));
    co_return std::nullopt;
  }
  auto reading = file->read();
  QByteArray bytes = co_await reading;
  // The size the picker gave may be missing or stale: the bytes decide.
  if (bytes.size() > kMaxSoundBytes) {
    // From here the widget matters only for the bar; a file within the limit is saved even if the
    // widget has gone.
    if (self) showTransientBar(self, QStringLiteral("Свой звук — до 3 МБ"));
    co_return std::nullopt;
  }
  // The type comes from the file's name, not from its content.
  const QString mime = mimeForName(file->name);
  auto saving = store->save(std::move(bytes), mime);
  const QString name = co_await saving;
  co_return StoredSound{name, Sounds::fileChoice(name, mime, file->name)};
}

QCoro::Task<std::optional<QString>> pickDialogSound(QPointer<QWidget> from, QString title,
                                                    std::shared_ptr<WallpaperStore> store,
                                                    std::shared_ptr<DialogPick> pick) {
  // The flag is tested and set before the first suspension, so a second click during a pick
  // returns at once with none.
  if (pick->busy || !store) co_return std::nullopt;
  pick->busy = true;
  std::optional<StoredSound> stored;
  // An exception caught here ends as "nothing stored", so the flag below is still cleared and the
  // dialog can pick again.
  try {
    auto picking = pickStoredSound(from, std::move(title), store);
    stored = co_await picking;
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("звук"), errorText(e));
  }
  pick->busy = false;
  if (!stored) co_return std::nullopt;
  // The earlier file is deleted only after the new one is stored; a cancelled, refused or failed
  // pick leaves it in place.
  if (pick->name) {
    auto removing = store->remove(*pick->name);
    co_await std::move(removing);
  }
  pick->name = stored->name;
  co_return std::optional<QString>(stored->value);
}

QCoro::Task<void> previewSound(std::shared_ptr<TonePlayer> player, std::shared_ptr<WallpaperStore> store,
                               std::optional<QString> value, bool ring, double volume) {
  if (!player) co_return;
  // The stop is awaited first, so the old tone has been told to end before the new sound is
  // resolved and started.
  auto stopping = player->stop();
  co_await std::move(stopping);
  auto resolving = Sounds::resolve(std::move(store), std::move(value), ring);
  Sounds::Sound sound = co_await resolving;
  player->play(std::move(sound.bytes), volume);
}

QPushButton* addSoundDialogActions(QVBoxLayout* column, QWidget* box, PelkDialog* dialog) {
  const Theme& t = Theme::current();
  auto* actions = new QVBoxLayout;
  actions->setContentsMargins(t.px(16), 0, t.px(16), 0);
  auto [no, yes] = addDialogButtons(actions, box, QStringLiteral("Отмена"), QStringLiteral("Готово"));
  no->setObjectName(QStringLiteral("dialog.no"));
  yes->setObjectName(QStringLiteral("dialog.yes"));
  // The handlers hold the dialog weakly, since a click may arrive after it is gone; using box as
  // context also ends the connections with the box.
  QPointer<PelkDialog> target(dialog);
  QObject::connect(no, &QPushButton::clicked, box, [target] {
    if (target) target->close(false);
  });
  QObject::connect(yes, &QPushButton::clicked, box, [target] {
    if (target) target->close(true);
  });
  column->addLayout(actions);
  return yes;
}

SoundRadioRow::SoundRadioRow(const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), _subtitle(subtitle) {
  setText(title);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  // The fixed vertical policy keeps the row at the height sizeHint() gives, while its width may
  // grow.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SoundRadioRow::sizeHint() const {
  const Theme& t = Theme::current();
  return QSize(t.px(240), t.px(_subtitle.isEmpty() ? 48 : 60));
}

void SoundRadioRow::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  const SchemeColors& c = t.scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse() || hasFocus()) p.fillRect(rect(), tone::withAlpha(c.onSurface, 0.06));
  const double side = t.pxf(16), mark = t.pxf(20);
  const QRectF ring(side, (height() - mark) / 2, mark, mark);
  p.setPen(QPen(isChecked() ? c.primary : c.onSurfaceVariant, t.pxf(2)));
  p.setBrush(Qt::NoBrush);
  // Half of the 2-unit pen falls outside the path, so the ellipse is inset by 1 to keep the stroke
  // within the 20-unit mark.
  p.drawEllipse(ring.adjusted(t.pxf(1), t.pxf(1), -t.pxf(1), -t.pxf(1)));
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(c.primary);
    p.drawEllipse(ring.center(), t.pxf(5), t.pxf(5));
  }
  // At scale 1 the text starts at 16 + 20 + 16 = 52, and a row 240 wide leaves 240 - 52 - 16 = 172
  // for it. The room is held at 0 or more for very narrow rows.
  const int left = qRound(side + mark + t.pxf(16));
  const int room = std::max(0, width() - left - qRound(side));
  const QFont titleFont = t.font(15), subFont = t.font(13);
  const QFontMetrics tm(titleFont), sm(subFont);
  const int block = tm.height() + (_subtitle.isEmpty() ? 0 : sm.height() + t.px(2));
  int y = (height() - block) / 2;
  p.setFont(titleFont);
  p.setPen(isEnabled() ? c.onSurface : tone::withAlpha(c.onSurface, 0.38));
  p.drawText(QRect(left, y, room, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             tm.elidedText(text(), Qt::ElideRight, room));
  if (!_subtitle.isEmpty()) {
    y += tm.height() + t.px(2);
    p.setFont(subFont);
    p.setPen(c.onSurfaceVariant);
    p.drawText(QRect(left, y, room, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(_subtitle, Qt::ElideRight, room));
  }
}

}  // namespace pelk
