/*
 * Builds the settings page for keyword alarms: lists the stored rules and lets the user add or
 * delete them. The rules live encoded in the client's preferences; refresh decodes them and
 * rebuilds the rows on the first show and when the client or the chats notify. Adding and deleting
 * are coroutines that decode the list again, change it, store it and refresh. The add dialog and
 * the coroutine waiting for it share one Draft, which carries the choices, the preview player and
 * a picked sound file into the storing and cleanup that follow.
 */
#include "settings/alarm_section.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "providers/providers.h"
#include "calls/tone_player.h"
#include "data/prefs.h"
#include "notify/alarm_rules.h"
#include "notify/sounds.h"
#include "widgets/settings_rows.h"
#include "settings/sound_choice.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

constexpr double kSirenVolume = 1.0;

QString nameOf(const UserPublic& user) { return user.displayName.isEmpty() ? user.username : user.displayName; }

// What the open add dialog keeps.
struct Draft {
  std::optional<qint64> userId;
  std::optional<QString> sound;   // none: the siren
  // Handed to the file picker; a name left in it marks a file that add removes from the store
  // unless a stored rule uses it.
  std::shared_ptr<DialogPick> pick = std::make_shared<DialogPick>();
  QString keyword;
  std::shared_ptr<TonePlayer> player;
  std::shared_ptr<WallpaperStore> store;
};

// Starts the preview without waiting for it; a draft without a sound plays the siren.
void listen(const std::shared_ptr<Draft>& draft) {
  spawn(previewSound(draft->player, draft->store, draft->sound.value_or(Sounds::kSiren), false, kSirenVolume),
        QStringLiteral("сирена"));
}

}  // namespace

AlarmSection::AlarmSection(QWidget* header, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings.alarms"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (header) column->addWidget(header);
  column->addWidget(new SettingsNote(
      QStringLiteral("Сирена сработает, когда этот человек напишет слово, даже если чат открыт или уведомления тихие. "
                     "Громкость — на максимум плеера. Если Pelk полностью закрыт, сирены не будет — пусть он остаётся "
                     "в трее."),
      13, this));
  _nobody = new SettingsNote(QStringLiteral("Нет личных переписок — некого выбрать."), 13, this);
  _nobody->setObjectName(QStringLiteral("alarms.nobody"));
  _nobody->hide();
  column->addWidget(_nobody);
  _rules = new QWidget(this);
  _ruleColumn = new QVBoxLayout(_rules);
  _ruleColumn->setContentsMargins(0, 0, 0, 0);
  _ruleColumn->setSpacing(0);
  column->addWidget(_rules);
  _add = new SettingsRow(IconKind::personAdd, QStringLiteral("Добавить"), QStringLiteral("Человек и ключевое слово"), this);
  _add->setObjectName(QStringLiteral("alarms.add"));
  connect(_add, &QAbstractButton::clicked, this, [this] {
    if (!_busy) spawn(add(), QStringLiteral("сирена"));
  });
  column->addWidget(_add);
}

// Keeps the first chat for each peer id, skipping chats of another kind or without a peer. The
// sort ignores case, and equal names keep their chat order. Peers 7 "Bob", 3 "anna" and 7 again
// give 3, 7.
QList<UserPublic> AlarmSection::people(const std::vector<ChatDto>& chats) {
  QList<UserPublic> out;
  QSet<qint64> seen;
  for (const ChatDto& chat : chats) {
    if (chat.kind != QLatin1String("direct") || !chat.peer || seen.contains(chat.peer->id)) continue;
    seen.insert(chat.peer->id);
    out << *chat.peer;
  }
  std::stable_sort(out.begin(), out.end(), [](const UserPublic& a, const UserPublic& b) {
    return nameOf(a).toLower() < nameOf(b).toLower();
  });
  return out;
}

// A user id means something only on its own server, so the people are searched only when the
// rule's server matches after normalizing. There, id 42 without a direct chat reads "Человек 42";
// a rule of another server shows that server's host instead.
QString AlarmSection::who(const AlarmRule& rule, const QString& server, const QList<UserPublic>& people) {
  if (normalizeAlarmServer(rule.server) == normalizeAlarmServer(server)) {
    for (const UserPublic& person : people)
      if (person.id == rule.userId) return nameOf(person);
    return QStringLiteral("Человек ") + QString::number(rule.userId);
  }
  const QString host = QUrl(rule.server.trimmed()).host();
  return host.isEmpty() ? QStringLiteral("Другой сервер") : host;
}

void AlarmSection::showEvent(QShowEvent*) {
  // Qt sends a show event each time the section appears; binding again would connect the signals
  // twice.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  _chats = providers ? providers->chats() : nullptr;
  if (_client) connect(_client, &PelkClient::changed, this, &AlarmSection::refresh);
  if (_chats) connect(_chats, &ChatsModel::changed, this, &AlarmSection::refresh);
  refresh();
}

// Clears and rebuilds the rows from the stored rules, so it can be called after any change.
// Without a client the old rows go and none replace them.
void AlarmSection::refresh() {
  clearSettingsLayout(_ruleColumn);
  const QList<UserPublic> offered = _chats ? people(_chats->chats()) : QList<UserPublic>();
  // Before the chats are loaded an empty list proves nothing, so the note waits, while the add row
  // is already disabled.
  _nobody->setVisible(_chats && _chats->loaded() && offered.isEmpty());
  _add->setEnabled(!offered.isEmpty());
  if (!_client) return;
  const QList<AlarmRule> rules = decodeAlarmRules(_client->prefs().alarmRules());
  for (int i = 0; i < rules.size(); ++i) {
    const AlarmRule& rule = rules[i];
    auto* row = new SettingsRow(IconKind::bell, who(rule, _client->server(), offered) + QStringLiteral(" — ") + rule.keyword,
                                rule.sound ? Sounds::label(rule.sound, false) : QStringLiteral("Сирена"), _rules);
    row->setObjectName(QStringLiteral("alarms.rule:") + QString::number(i));
    row->setClickable(false);
    auto* del = new IconButton(IconKind::trash, QStringLiteral("Удалить"), 40, 22, row);
    del->setObjectName(QStringLiteral("alarms.delete"));
    // The captured index is a position in the stored list, so the rows must be rebuilt after that
    // list changes. A click does nothing while the add dialog is open.
    connect(del, &QPushButton::clicked, this, [this, i] {
      if (!_busy) spawn(remove(i), QStringLiteral("сирена"));
    });
    row->trailing()->addWidget(del);
    row->relayout();
    _ruleColumn->addWidget(row);
  }
}

// Checks the people and the limit, waits for the dialog, stores the rule, then cleans up what the
// dialog used. The section and the client can be destroyed during the wait, so both are held by
// QPointer.
QCoro::Task<void> AlarmSection::add() {
  QPointer<AlarmSection> self(this);
  QPointer<PelkClient> client = _client;
  if (!client || !_chats) co_return;
  const QList<UserPublic> offered = people(_chats->chats());
  if (offered.isEmpty()) co_return;
  QList<AlarmRule> rules = decodeAlarmRules(client->prefs().alarmRules());
  if (rules.size() >= kMaxAlarmRules) {
    showTransientBar(this, QStringLiteral("Не больше 20 правил"));
    co_return;
  }
  // Set after the early exits, which do not reset it.
  _busy = true;
  Providers* providers = Providers::of(this);
  auto draft = std::make_shared<Draft>();
  if (offered.size() == 1) draft->userId = offered.front().id;
  draft->store = providers ? providers->wallpapers() : nullptr;
  draft->player = std::shared_ptr<TonePlayer>(soundPreviewPlayers()());

  auto dialog = showPelkDialog(this, [draft, offered](PelkDialog& d) {
    QPointer<PelkDialog> dialog(&d);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("alarms.dialog"));
    auto* col = new QVBoxLayout(box);
    auto* head = new QLabel(QStringLiteral("Сирена по слову"), box);
    head->setTextFormat(Qt::PlainText);
    col->addWidget(head);
    auto* field = new TextField(QStringLiteral("alarms.keyword"), QStringLiteral("Ключевое слово"), IconKind::bell, box);
    field->edit()->setMaxLength(kMaxAlarmKeyword);
    col->addWidget(field);
    auto* counter = new QLabel(box);
    counter->setTextFormat(Qt::PlainText);
    counter->setAlignment(Qt::AlignRight);
    col->addWidget(counter);
    // Holds the part that build clears and creates anew. The title, keyword field and counter stay
    // outside, so typed text survives a rebuild.
    auto* rest = new QWidget(box);
    auto* restCol = new QVBoxLayout(rest);
    restCol->setContentsMargins(0, 0, 0, 0);
    restCol->setSpacing(0);
    col->addWidget(rest);
    // Each build creates a new confirm button; the shared QPointer lets the text handler,
    // connected once, reach the current one.
    auto done = std::make_shared<QPointer<QPushButton>>();
    auto updateDone = [draft, done] {
      if (*done) (*done)->setEnabled(draft->userId && !draft->keyword.trimmed().isEmpty());
    };
    auto count = [counter, field] {
      counter->setText(QString::number(field->text().size()) + QLatin1Char('/') + QString::number(kMaxAlarmKeyword));
    };
    QObject::connect(field->edit(), &QLineEdit::textChanged, box, [draft, updateDone, count](const QString& text) {
      draft->keyword = text;
      count();
      updateDone();
    });
    count();

    auto build = std::make_shared<std::function<void()>>();
    *build = [box, col, head, counter, rest, restCol, draft, offered, dialog, done, updateDone,
              weak = std::weak_ptr(build)] {
      const Theme& t = Theme::current();
      // Queued, because the click that asks for a rebuild comes from a row the rebuild clears. The
      // pointer is weak, since a strong one would make the function own itself and never be freed.
      auto rebuild = [weak] {
        if (auto b = weak.lock()) QMetaObject::invokeMethod(qApp, [b] { (*b)(); }, Qt::QueuedConnection);
      };
      box->setFixedWidth(t.px(360));
      col->setContentsMargins(0, t.px(20), 0, t.px(12));
      col->setSpacing(t.px(4));
      head->setFont(t.font(20, QFont::Medium));
      head->setContentsMargins(t.px(24), 0, t.px(24), t.px(8));
      setLabelColor(head, t.scheme().onSurface);
      counter->setFont(t.font(12));
      counter->setContentsMargins(t.px(24), 0, t.px(24), 0);
      setLabelColor(counter, t.colors().muted);
      // Item 1 is the keyword field, between title 0 and counter 2; a widget added before it would
      // shift the index.
      col->itemAt(1)->widget()->setContentsMargins(t.px(20), 0, t.px(20), 0);
      clearSettingsLayout(restCol);

      const auto custom = Sounds::file(draft->sound);
      auto* sound = new SettingsRow(IconKind::speaker, custom ? Sounds::label(draft->sound, false) : QStringLiteral("Сирена"),
                                    custom ? custom->label : QStringLiteral("Синтезированная сирена"), rest);
      sound->setObjectName(QStringLiteral("alarms.sound"));
      sound->setClickable(false);
      if (custom) {
        auto* back = new IconButton(IconKind::close, QStringLiteral("Снова сирена"), 40, 20, sound);
        back->setObjectName(QStringLiteral("alarms.siren"));
        QObject::connect(back, &QPushButton::clicked, rest, [draft, rebuild] {
          // The picked file stays noted in draft->pick, so add can still remove it once the dialog
          // closes.
          draft->sound.reset();
          rebuild();
          listen(draft);
        });
        sound->trailing()->addWidget(back);
        sound->relayout();
      }
      restCol->addWidget(sound);
      auto* file = new SettingsRow(IconKind::folderOpen, kSoundFileRow, kSoundFileHint, rest);
      file->setObjectName(QStringLiteral("alarms.file"));
      QObject::connect(file, &QAbstractButton::clicked, rest, [rest, draft, rebuild] {
        // Captures nothing and takes its data as parameters: those are copied into the coroutine's
        // frame, while captures would live in the lambda object, which is gone once this handler
        // returns.
        auto run = [](QPointer<QWidget> from, std::shared_ptr<Draft> draft,
                      std::function<void()> rebuild) -> QCoro::Task<void> {
          auto picking = pickDialogSound(from, QStringLiteral("Звук сирены"), draft->store, draft->pick);
          std::optional<QString> value = co_await picking;
          if (!value) co_return;
          draft->sound = *value;
          // The draft outlives the dialog, so the sound is kept first; the rebuild and the preview
          // need the widget.
          if (!from) co_return;
          rebuild();
          listen(draft);
        };
        spawn(run(rest, draft, rebuild), QStringLiteral("сирена"));
      });
      restCol->addWidget(file);

      auto* scroll = new QScrollArea(rest);
      scroll->setObjectName(QStringLiteral("alarms.people"));
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      auto* list = new QWidget;
      list->setAutoFillBackground(false);
      scroll->viewport()->setAutoFillBackground(false);
      auto* listCol = new QVBoxLayout(list);
      listCol->setContentsMargins(0, 0, 0, 0);
      listCol->setSpacing(0);
      // Summed from size hints, as the rows are not laid out yet. With rows of 56 and a cap of
      // 220, three people take 168 and five take 220 instead of 280.
      int rowsHeight = 0;
      for (const UserPublic& person : offered) {
        auto* r = new SoundRadioRow(nameOf(person), QStringLiteral("@") + person.username, list);
        rowsHeight += r->sizeHint().height();
        r->setObjectName(QStringLiteral("alarms.person:") + QString::number(person.id));
        r->setChecked(draft->userId == person.id);
        QObject::connect(r, &QAbstractButton::clicked, rest, [draft, rebuild, updateDone, id = person.id] {
          draft->userId = id;
          updateDone();
          rebuild();
        });
        listCol->addWidget(r);
      }
      listCol->addStretch(1);
      // As tall as its people, up to a few rows; more scroll.
      scroll->setFixedHeight(std::min(rowsHeight, t.px(220)));
      scroll->setWidget(list);
      restCol->addWidget(scroll);
      restCol->addSpacing(t.px(8));
      *done = addSoundDialogActions(restCol, rest, dialog);
      // The new button does not yet reflect the chosen person and keyword.
      updateDone();
      if (dialog) {
        dialog->relayout();
        // Rows added to a shown dialog are shown by queued events: measure again after them.
        QMetaObject::invokeMethod(dialog, [dialog] { if (dialog) dialog->relayout(); }, Qt::QueuedConnection);
      }
    };
    // This callback holds the strong reference that lets rebuild lock the function after this
    // scope has ended.
    onThemeChanged(box, [build] { (*build)(); });
    // Focus once the dialog is on screen: a hidden field does not take it.
    QTimer::singleShot(0, field->edit(), [edit = field->edit()] { edit->setFocus(); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;

  bool storedCustom = false;
  try {
    if (answer && answer->toBool() && draft->userId && !draft->keyword.trimmed().isEmpty() && client) {
      // The list as stored now: another window may have changed it while the dialog was open.
      QList<AlarmRule> now = decodeAlarmRules(client->prefs().alarmRules());
      now << AlarmRule{client->server(), *draft->userId, draft->keyword.trimmed(), draft->sound};
      now = sanitizeAlarmRules(now);
      // The new rule may not survive sanitizing, so it is looked up in its trimmed and cut form;
      // if it is gone, its sound file is not needed either.
      const bool kept = std::any_of(now.begin(), now.end(), [&](const AlarmRule& r) {
        return r.userId == *draft->userId && r.sound == draft->sound && r.keyword == draft->keyword.trimmed().left(kMaxAlarmKeyword);
      });
      storedCustom = kept && Sounds::file(draft->sound).has_value();
      auto storing = client->prefs().setAlarmRules(encodeAlarmRules(now));
      co_await std::move(storing);
    }
  } catch (const std::exception& e) {
    // A failed write is logged and goes no further, so the player and the picked file are still
    // dealt with below.
    debugLog(QStringLiteral("сирена"), errorText(e));
  }
  // Stopped before the removal below, since the preview may still be playing that file.
  auto stopping = draft->player->stop();
  co_await std::move(stopping);
  // Covers a cancelled dialog, a return to the siren and a rule dropped by sanitizing.
  if (draft->pick->name && !storedCustom && draft->store) {
    auto removing = draft->store->remove(*draft->pick->name);
    co_await std::move(removing);
  }
  // Tested after the cleanup, which works on the draft alone and so runs even if the section is
  // gone.
  if (!self) co_return;
  _busy = false;
  refresh();
}

// Takes the rule out of a freshly decoded list, stores the rest, then removes the rule's sound
// file if no remaining rule plays it.
QCoro::Task<void> AlarmSection::remove(int index) {
  QPointer<AlarmSection> self(this);
  QPointer<PelkClient> client = _client;
  if (!client) co_return;
  QList<AlarmRule> rules = decodeAlarmRules(client->prefs().alarmRules());
  // The clicked row may be older than the list just decoded.
  if (index < 0 || index >= rules.size()) co_return;
  const AlarmRule gone = rules.takeAt(index);
  // The rows show the rules without this one at once, so a delete clicked while this one is
  // stored works on what it shows (another deletion is never refused).
  auto storing = client->prefs().setAlarmRules(encodeAlarmRules(rules));
  refresh();
  co_await std::move(storing);
  // The file goes after the write, so the stored rules do not name a file already removed. If two
  // rules use one file, deleting the first keeps it and deleting the second removes it.
  if (auto file = Sounds::file(gone.sound)) {
    const bool shared = std::any_of(rules.begin(), rules.end(), [&](const AlarmRule& r) {
      auto other = Sounds::file(r.sound);
      return other && other->name == file->name;
    });
    Providers* providers = self ? Providers::of(self) : nullptr;
    std::shared_ptr<WallpaperStore> store = providers ? providers->wallpapers() : nullptr;
    if (!shared && store) {
      auto removing = store->remove(file->name);
      co_await std::move(removing);
    }
  }
  if (!self) co_return;
  refresh();
}

}  // namespace pelk
