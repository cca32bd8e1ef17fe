/*
 * Shows the message and ring sounds as two rows and lets the user change either in a dialog. A
 * click spawns pick(), which keeps the whole dialog state in a shared Choice, waits for the
 * answer, and only then writes the preference. Files picked on the way are already in the store by
 * that time, so pick() ends by deleting those the stored value does not use. The rows' subtitles
 * are read back from the preferences by refresh().
 */
#include "settings/sound_tiles.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "calls/tone_player.h"
#include "data/prefs.h"
#include "log.h"
#include "notify/sounds.h"
#include "widgets/settings_rows.h"
#include "settings/sound_choice.h"
#include "spawn.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

constexpr double kPreviewVolume = 0.7;

QString titleOf(bool ring) { return ring ? QStringLiteral("Мелодия звонка") : QStringLiteral("Звук сообщения"); }

std::optional<QString> storedSound(const Prefs& prefs, bool ring) {
  return ring ? prefs.ringSound() : prefs.messageSound();
}

// What one open choice dialog keeps.
struct Choice {
  bool ring = false;
  // Compared with current at the end, to decide whether to write and which file has become unused.
  std::optional<QString> opening;  // the stored value when the dialog opened
  // The radio marks and the preview follow this value; nothing is written until the dialog is
  // accepted.
  std::optional<QString> current;
  std::shared_ptr<DialogPick> pick = std::make_shared<DialogPick>();
  std::shared_ptr<TonePlayer> player;
  std::shared_ptr<WallpaperStore> store;
};

// A value that is not a file gives an empty name, which the clean-up in pick() skips.
QString fileNameOf(const std::optional<QString>& value) {
  auto f = Sounds::file(value);
  return f ? f->name : QString();
}

}  // namespace

SoundTiles::SoundTiles(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings.sounds"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto row = [&](bool ring, IconKind icon) {
    auto* r = new SettingsRow(icon, titleOf(ring), QString(), this);
    r->setObjectName(ring ? QStringLiteral("sounds.ring") : QStringLiteral("sounds.message"));
    connect(r, &QAbstractButton::clicked, this, [this, ring] {
      // One flag serves both rows, so a second dialog cannot open while the first is being
      // settled.
      if (!_busy) spawn(pick(ring), QStringLiteral("звук"));
    });
    column->addWidget(r);
    return r;
  };
  _message = row(false, IconKind::bell);
  _ring = row(true, IconKind::phone);
}

// Reading the preferences on every show picks up a value changed while the rows were hidden.
void SoundTiles::showEvent(QShowEvent*) { refresh(); }

void SoundTiles::refresh() {
  Providers* providers = Providers::of(this);
  std::shared_ptr<Prefs> prefs = providers && providers->prefs ? providers->prefs() : nullptr;
  _message->setSubtitle(Sounds::label(prefs ? storedSound(*prefs, false) : std::nullopt, false));
  _ring->setSubtitle(Sounds::label(prefs ? storedSound(*prefs, true) : std::nullopt, true));
}

QCoro::Task<void> SoundTiles::pick(bool ring) {
  // The coroutine outlives its suspensions even if the widget does not, so members are touched
  // after a wait only through this check.
  QPointer<SoundTiles> self(this);
  Providers* providers = Providers::of(this);
  std::shared_ptr<Prefs> prefs = providers && providers->prefs ? providers->prefs() : nullptr;
  if (!prefs) co_return;
  // Set after the early return above, which would otherwise leave both rows ignoring clicks.
  _busy = true;
  auto state = std::make_shared<Choice>();
  state->ring = ring;
  state->opening = storedSound(*prefs, ring);
  state->current = state->opening;
  state->store = providers->wallpapers();
  state->player = std::shared_ptr<TonePlayer>(soundPreviewPlayers()());
  // Plays whatever current holds at the call, so handlers must assign it first.
  auto preview = [state] {
    spawn(previewSound(state->player, state->store, state->current, state->ring, kPreviewVolume),
          QStringLiteral("звук"));
  };

  auto dialog = showPelkDialog(this, [state, preview, ring](PelkDialog& d) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("sounds.dialog"));
    auto* col = new QVBoxLayout(box);
    // The builder sits in a shared pointer because its rows need to run it again. It captures
    // itself weakly, as a strong capture would be a cycle that never frees; the theme callback
    // holds the strong reference.
    auto build = std::make_shared<std::function<void()>>();
    QPointer<PelkDialog> dialog(&d);
    *build = [box, col, state, preview, ring, dialog, weak = std::weak_ptr(build)] {
      const Theme& t = Theme::current();
      // Everything is rebuilt from the shared state, so no row may hold anything that has to
      // survive a rebuild.
      clearSettingsLayout(col);
      box->setFixedWidth(t.px(360));
      col->setContentsMargins(0, t.px(20), 0, t.px(12));
      col->setSpacing(0);
      auto* head = new QLabel(titleOf(ring), box);
      head->setTextFormat(Qt::PlainText);
      head->setObjectName(QStringLiteral("sounds.dialog.title"));
      head->setFont(t.font(20, QFont::Medium));
      head->setContentsMargins(t.px(24), 0, t.px(24), t.px(12));
      setLabelColor(head, t.scheme().onSurface);
      col->addWidget(head);
      // The rebuild is queued because it is asked for inside a row's own click, and clearing the
      // layout there would remove the sender while its signal is still being handled.
      auto rebuild = [weak] {
        if (auto b = weak.lock()) QMetaObject::invokeMethod(qApp, [b] { (*b)(); }, Qt::QueuedConnection);
      };
      // A file selects the custom row, a key from the table selects its own row, and no value or
      // an unknown key selects the default. Falling back to the default marks that row without
      // changing current.
      const auto custom = Sounds::file(state->current);
      QString selected;
      if (custom) selected = QStringLiteral("custom");
      else if (state->current && Sounds::inTable(*state->current, ring)) selected = *state->current;
      else selected = Sounds::defaultKey(ring);
      for (const Sounds::Entry& entry : Sounds::table(ring)) {
        auto* r = new SoundRadioRow(entry.label, QString(), box);
        r->setObjectName(QStringLiteral("sounds.choice:") + entry.key);
        r->setChecked(selected == entry.key);
        // The rows are checkable but not grouped, so a click alone would leave two marks or none;
        // the rebuild restores exactly the one that current calls for.
        QObject::connect(r, &QAbstractButton::clicked, box, [state, preview, rebuild, key = entry.key] {
          state->current = key;
          preview();
          rebuild();
        });
        col->addWidget(r);
      }
      if (custom) {
        auto* r = new SoundRadioRow(custom->label, QString(), box);
        r->setObjectName(QStringLiteral("sounds.choice:custom"));
        r->setChecked(true);
        // Clicking a checked row would uncheck it, so the mark is put straight back.
        QObject::connect(r, &QAbstractButton::clicked, box, [r] { r->setChecked(true); });
        col->addWidget(r);
      }
      auto* file = new SettingsRow(IconKind::folderOpen, kSoundFileRow, kSoundFileHint, box);
      file->setObjectName(QStringLiteral("sounds.file"));
      QObject::connect(file, &QAbstractButton::clicked, box, [box, state, preview, rebuild, ring] {
        // A coroutine lambda's captures live in the closure, which is gone once this handler
        // returns. Passing everything as parameters copies it into the coroutine's frame, where it
        // survives the wait for the picker.
        auto run = [](QPointer<QWidget> box, std::shared_ptr<Choice> state, std::function<void()> preview,
                      std::function<void()> rebuild, bool ring) -> QCoro::Task<void> {
          auto picking = pickDialogSound(box, titleOf(ring), state->store, state->pick);
          std::optional<QString> value = co_await picking;
          if (!value) co_return;
          state->current = *value;
          // The box may have closed during the pick; rebuilding and previewing make sense only
          // while it is open.
          if (!box) co_return;
          rebuild();
          preview();
        };
        spawn(run(box, state, preview, rebuild, ring), QStringLiteral("звук"));
      });
      col->addWidget(file);
      col->addSpacing(t.px(8));
      addSoundDialogActions(col, box, dialog);
      if (dialog) {
        dialog->relayout();
        // Rows added to a shown dialog are shown by queued events: measure again after them.
        QMetaObject::invokeMethod(dialog, [dialog] { if (dialog) dialog->relayout(); }, Qt::QueuedConnection);
      }
    };
    // Built now and again in the colours of every new theme.
    onThemeChanged(box, [build] { (*build)(); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;

  // Silences a preview that is still playing when the dialog closes, before any file is removed.
  auto stopping = state->player->stop();
  co_await std::move(stopping);
  std::optional<QString> kept = state->opening;
  // Anything but an accepted, changed choice keeps the opening value, and so does the loss of this
  // widget while the dialog was open.
  if (answer && answer->toBool() && state->current != state->opening && self) {
    kept = state->current;
    auto storing = ring ? prefs->setRingSound(state->current) : prefs->setMessageSound(state->current);
    co_await std::move(storing);
  }
  // The rows take taps again once the choice is stored; the clean-up below touches only files
  // that are not the stored choice's.
  if (self) _busy = false;
  const QString keptFile = fileNameOf(kept);
  // With file a stored at opening and b picked, accepting b removes a and cancelling removes b.
  // Accepting a built-in sound instead gives an empty kept name, and both are removed.
  const QStringList files{fileNameOf(state->opening), state->pick->name.value_or(QString())};
  for (const QString& name : files)
    if (!name.isEmpty() && name != keptFile) {
      auto removing = state->store->remove(name);
      co_await std::move(removing);
    }
  // The clean-up runs even without the widget; only the new subtitles need it.
  if (!self) co_return;
  refresh();
}

}  // namespace pelk
