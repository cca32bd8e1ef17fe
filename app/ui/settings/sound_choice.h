#pragma once
#include <QAbstractButton>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QPushButton;
class QVBoxLayout;

namespace pelk {

class PelkDialog;
class TonePlayer;
class WallpaperStore;

// The player of the sound dialogs' previews; tests put a recording one here.
std::function<std::unique_ptr<TonePlayer>()>& soundPreviewPlayers();

inline constexpr qint64 kMaxSoundBytes = 3LL * 1024 * 1024;
inline const QString kSoundFileRow = QStringLiteral("Свой файл…");
inline const QString kSoundFileHint = QStringLiteral("MP3, OGG, WAV, M4A — до 3 МБ");

// A picked sound file kept in the picture store: its store name and its sound value.
struct StoredSound {
  QString name;
  QString value;
};

// Asks for a sound file, refuses one above 3 MB (with a bar) and keeps it in the store. None
// when nothing was picked or the file was refused; failures to read or save throw.
QCoro::Task<std::optional<StoredSound>> pickStoredSound(QWidget* from, QString title,
                                                        std::shared_ptr<WallpaperStore> store);

// The file picked in an open sound dialog and not settled yet: a new pick deletes it.
struct DialogPick {
  std::optional<QString> name;  // in the store
  bool busy = false;
};

// Picks a file for a sound dialog (one pick at a time) and keeps it as `pick`'s file. The new
// sound value, or none when nothing was picked, it was refused or it failed (logged).
QCoro::Task<std::optional<QString>> pickDialogSound(QPointer<QWidget> from, QString title,
                                                    std::shared_ptr<WallpaperStore> store,
                                                    std::shared_ptr<DialogPick> pick);

// Stops what `player` plays, then plays the sound value once.
QCoro::Task<void> previewSound(std::shared_ptr<TonePlayer> player, std::shared_ptr<WallpaperStore> store,
                               std::optional<QString> value, bool ring, double volume);

// The "Отмена" and "Готово" buttons of a sound dialog under `column`; they close `dialog` with
// false and true. Gives "Готово".
QPushButton* addSoundDialogActions(QVBoxLayout* column, QWidget* box, PelkDialog* dialog);

// A row of a choice list: a radio mark, a one-line title cut with an ellipsis and an optional
// muted subtitle. Checkable; callers keep one checked.
class SoundRadioRow : public QAbstractButton {
  Q_OBJECT
 public:
  SoundRadioRow(const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);
  const QString& subtitle() const { return _subtitle; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString _subtitle;
};

}  // namespace pelk
