/*
 * Lets the user choose the microphone, camera and output device for calls. load probes the audio
 * system, opens devices if their names are wanted, then lists them, and leaves its result in the
 * loading flag, the error and the device list. rebuild draws the whole body from these fields and
 * the choices stored in the preferences, so a change to them shows after a rebuild. A table of
 * pickers drives the three blocks, which differ in device kind and preference accessors.
 */
#include "settings/call_devices_section.h"

#include <QComboBox>
#include <algorithm>
#include <array>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "awaitables.h"
#include "calls/call_manager.h"
#include "data/prefs.h"
#include "errors.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// Opening a device gets 30 seconds, since the user may first have to answer an access prompt;
// listing gets 10.
constexpr qint64 kAccessMs = 30000;
constexpr qint64 kListMs = 10000;

const QString kHung = QStringLiteral(
    "Звук не отвечает — похоже, завис звуковой сервер системы. Подождите пару минут или перезагрузите компьютер");
const QString kStopped = QStringLiteral(
    "Звук не работает: звуковой сервер системы остановился. Обычно система сама запускает его снова через пару "
    "минут — тогда попробуйте снова");

// Describes one drop-down: kind selects its devices, name forms the object names, and get and set
// point to the preference it edits, where no value means the system's device.
struct Picker {
  const char* name;
  IconKind icon;
  QString title;
  QString kind;
  std::optional<QString> (Prefs::*get)() const;
  QCoro::Task<void> (Prefs::*set)(std::optional<QString>);
};

// Built on the first call and kept; its order is the order on screen.
const std::array<Picker, 3>& pickers() {
  static const std::array<Picker, 3> list{{
      {"calls.mic", IconKind::speaker, QStringLiteral("Микрофон"), QStringLiteral("audioinput"), &Prefs::callMicId,
       &Prefs::setCallMicId},
      {"calls.cam", IconKind::media, QStringLiteral("Камера"), QStringLiteral("videoinput"), &Prefs::callCamId,
       &Prefs::setCallCamId},
      {"calls.out", IconKind::phone, QStringLiteral("Голос собеседника"), QStringLiteral("audiooutput"),
       &Prefs::callOutId, &Prefs::setCallOutId},
  }};
  return list;
}

}  // namespace

CallDevicesSection::CallDevicesSection(QWidget* header, CallManager* calls, QWidget* parent)
    : QWidget(parent), _calls(calls) {
  setObjectName(QStringLiteral("settings.calls"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (header) column->addWidget(header);
  _body = new QWidget(this);
  _column = new QVBoxLayout(_body);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  column->addWidget(_body);
  onThemeChanged(this, [this] { rebuild(); });
}

// Keeps the devices of one kind that can be chosen by id. Entries without an id are dropped, as
// are the aliases "default" and "communications", since the drop-down has its own system entry.
// Microphones "", "default" and "a1" leave "a1".
std::vector<rtc::Device> CallDevicesSection::offered(const std::vector<rtc::Device>& devices, const QString& kind) {
  std::vector<rtc::Device> out;
  for (const rtc::Device& d : devices)
    if (d.kind == kind && !d.id.isEmpty() && d.id != QLatin1String("default") && d.id != QLatin1String("communications"))
      out.push_back(d);
  return out;
}

void CallDevicesSection::showEvent(QShowEvent*) {
  // Loads on the first show; later loads come from the buttons.
  if (_bound) return;
  _bound = true;
  spawn(load(), QStringLiteral("устройства"));
}

void CallDevicesSection::rebuild() {
  clearSettingsLayout(_column);
  const Theme& t = Theme::current();
  // While loading, the spinner stands alone, with no control that could start a second load.
  if (_loading) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(t.px(settings_style::kRowSide), t.px(12), t.px(settings_style::kRowSide), t.px(12));
    auto* spinner = new Spinner(24, 2.5, _body);
    spinner->setObjectName(QStringLiteral("calls.loading"));
    row->addWidget(spinner);
    row->addStretch(1);
    _column->addLayout(row);
    return;
  }
  // The error is added above the pickers rather than replacing them, so the last good list can
  // still be used.
  if (_error) {
    auto* error = new QLabel(*_error, _body);
    error->setObjectName(QStringLiteral("calls.error"));
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    error->setFont(t.font(14));
    error->setContentsMargins(t.px(settings_style::kRowSide), t.px(4), t.px(settings_style::kRowSide), t.px(8));
    setLabelColor(error, t.scheme().error);
    _column->addWidget(error);
  }
  // One label is taken as a sign that names are available; with none, or with no devices, the row
  // offers to ask for access.
  const bool named = std::any_of(_devices.begin(), _devices.end(), [](const rtc::Device& d) { return !d.label.isEmpty(); });
  if (!named) {
    auto* show = new SettingsRow(IconKind::eye, QStringLiteral("Показать устройства"),
                                 QStringLiteral("Pelk спросит доступ к микрофону и камере — тогда появятся их названия"), _body);
    show->setObjectName(QStringLiteral("calls.show"));
    connect(show, &QAbstractButton::clicked, this, [this] {
      if (!_loading) spawn(load(true), QStringLiteral("устройства"));
    });
    _column->addWidget(show);
  }
  Providers* providers = Providers::of(this);
  std::shared_ptr<Prefs> prefs = providers && providers->prefs ? providers->prefs() : nullptr;
  for (const Picker& picker : pickers()) {
    const std::vector<rtc::Device> devices = offered(_devices, picker.kind);
    const std::optional<QString> stored = prefs ? ((*prefs).*picker.get)() : std::nullopt;
    // An output block with nothing to choose is left out, unless a stored choice has to stay
    // visible to be reset.
    if (picker.kind == QLatin1String("audiooutput") && devices.empty() && !stored) continue;
    auto* block = new QWidget(_body);
    block->setObjectName(QString::fromLatin1(picker.name));
    auto* col = new QVBoxLayout(block);
    col->setContentsMargins(0, 0, 0, t.px(8));
    col->setSpacing(0);
    auto* head = new SettingsRow(picker.icon, picker.title, QString(), block);
    head->setClickable(false);
    col->addWidget(head);
    auto* box = new QComboBox(block);
    box->setObjectName(QString::fromLatin1(picker.name) + QStringLiteral(".choice"));
    styleDropDown(box);
    box->setFrame(false);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(8);
    // The invalid QVariant marks this entry; the handler below turns it into no stored choice.
    box->addItem(QStringLiteral("Как в системе"), QVariant());
    int current = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
      const rtc::Device& d = devices[i];
      // A device without a name is numbered by its place among those offered: the second
      // microphone reads "Микрофон 2".
      box->addItem(d.label.isEmpty() ? picker.title + QLatin1Char(' ') + QString::number(i + 1) : d.label, d.id);
      if (stored == d.id) current = box->count() - 1;
    }
    // Index 0 here means the stored device is not in the list. It gets an extra entry, so the
    // drop-down does not show the system's device as chosen; with two devices that entry has index
    // 3.
    if (stored && current == 0) {
      box->addItem(QStringLiteral("Выбранное не подключено"), *stored);
      box->setItemData(box->count() - 1, t.scheme().error, Qt::ForegroundRole);
      current = box->count() - 1;
    }
    box->setCurrentIndex(current);
    auto* boxRow = new QHBoxLayout;
    const int side = t.px(settings_style::kRowSide);
    boxRow->setContentsMargins(side + t.px(settings_style::kRowIcon + settings_style::kRowIconGap), 0, side, 0);
    boxRow->addWidget(box, 1);
    col->addLayout(boxRow);
    // activated fires for the user's choice but not for setCurrentIndex, so building the block
    // writes nothing.
    connect(box, &QComboBox::activated, this, [this, box, set = picker.set](int index) {
      Providers* providers = Providers::of(this);
      std::shared_ptr<Prefs> prefs = providers && providers->prefs ? providers->prefs() : nullptr;
      if (!prefs) return;
      const QVariant id = box->itemData(index);
      spawn(((*prefs).*set)(id.isValid() ? std::optional<QString>(id.toString()) : std::nullopt),
            QStringLiteral("устройства"));
      // Queued, because the rebuild clears the drop-down whose signal is being handled.
      QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    });
    _column->addWidget(block);
  }
  auto* foot = new QWidget(_body);
  auto* footRow = new QHBoxLayout(foot);
  footRow->setContentsMargins(t.px(settings_style::kRowSide), t.px(4), t.px(8), t.px(4));
  auto* note = new QLabel(QStringLiteral("Выбранное берётся, только если подключено — иначе системное."), foot);
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  note->setFont(t.font(12));
  setLabelColor(note, t.colors().muted);
  footRow->addWidget(note, 1);
  auto* again = new TextLink(QStringLiteral("Обновить"), foot);
  again->setObjectName(QStringLiteral("calls.refresh"));
  connect(again, &QPushButton::clicked, this, [this] {
    if (!_loading) spawn(load(), QStringLiteral("устройства"));
  });
  footRow->addWidget(again);
  _column->addWidget(foot);
}

// Opens a microphone or a camera and closes it at once; the point is the access this asks for,
// which can give the next listing its names. The caller is not told of a failure.
QCoro::Task<void> CallDevicesSection::tryOpen(bool audio) {
  QPointer<CallManager> calls = _calls;
  if (!calls) co_return;
  try {
    Json constraints = {{"audio", audio ? Json::object() : Json(false)}, {"video", audio ? Json(false) : Json::object()}};
    auto opening = withTimeout(calls->stack().getUserMedia(std::move(constraints)), kAccessMs);
    auto opened = co_await opening;
    if (opened && *opened) {
      rtc::StreamPtr stream = *opened;
      for (const rtc::TrackPtr& track : stream->tracks()) track->stop();
      stream->dispose();
    }
  } catch (...) {
    // Refused or missing: the list then comes without names.
  }
}

// Shows the spinner, then goes through probe, access and listing. A thrown error becomes text in
// _error, so the end is still reached and the spinner goes away.
QCoro::Task<void> CallDevicesSection::load(bool ask) {
  QPointer<CallDevicesSection> self(this);
  QPointer<CallManager> calls = _calls;
  _loading = true;
  _error.reset();
  rebuild();
  try {
    if (!calls) throw StateError(QStringLiteral("нет звонков"));
    auto probing = calls->audioGuard().check();
    const AudioCheck check = co_await probing;
    if (!self) co_return;
    // With dead audio nothing is opened or listed, and the earlier list stays.
    if (check.dead()) {
      // One hung part is enough for the hung message; other dead states get the stopped one.
      const bool hung = check.hung || check.mic == QLatin1String("hung") || check.output == QLatin1String("hung");
      _error = hung ? kHung : kStopped;
    } else {
      if (ask && calls) {
        // A microphone that failed the probe is not opened; that does not stop the camera from
        // being tried.
        if (check.micOk()) {
          auto mic = tryOpen(true);
          co_await std::move(mic);
        }
        auto cam = tryOpen(false);
        co_await std::move(cam);
        if (!self) co_return;
      }
      // Tested again, as the call manager may have gone while access was asked for.
      if (!calls) throw StateError(QStringLiteral("нет звонков"));
      auto listing = withTimeout(calls->stack().devices(), kListMs);
      auto listed = co_await listing;
      if (!self) co_return;
      if (!listed) throw StateError(QStringLiteral("время ожидания истекло"));
      // Replaced after a successful listing, so a failed refresh keeps the previous devices.
      _devices = std::move(*listed);
      rebuild();
    }
  } catch (const std::exception& e) {
    // The failure may arrive after the section is gone, and _error belongs to it.
    if (!self) co_return;
    _error = QStringLiteral("Не удалось получить список устройств: ") + errorText(e);
  }
  if (!self) co_return;
  // Cleared before the rebuild, which would otherwise draw the spinner again.
  _loading = false;
  rebuild();
}

}  // namespace pelk
