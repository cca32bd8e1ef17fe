/*
 * Holds the server's interface values for a window and shows the server's notice in a band. The
 * scope copies configuration and notice from its source at the start and after each change signal,
 * and passes the signal on only if something differs. Static look-ups find the scope through the
 * widget's providers and fall back to built-in values without one. The band binds to the scope
 * when shown and sends a dismissal back to the source.
 */
#include "providers/runtime_scope.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "spawn.h"
#include "theme/theme.h"

namespace pelk {

RuntimeScope::RuntimeScope(RuntimeConfigSource* source, QObject* parent)
    : QObject(parent), _source(source), _config(RuntimeConfig::empty()) {
  // pull() uses the source unchecked, so without one the scope makes no connections and keeps the
  // empty configuration.
  if (!_source) return;
  pull();
  connect(_source, &RuntimeConfigSource::changed, this, &RuntimeScope::pull);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && _source) spawn(_source->refresh(), QStringLiteral("настройки сервера"));
  });
}

void RuntimeScope::pull() {
  RuntimeConfig next = _source->config();
  std::optional<QString> notice = _source->notice();
  // The configurations are compared in their JSON form. Returning here spares the listeners a
  // redraw when a refetch brought the same values.
  if (next.toJson() == _config.toJson() && notice == _notice) return;
  _config = std::move(next);
  _notice = std::move(notice);
  emit changed();
}

RuntimeScope* RuntimeScope::of(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p ? p->runtime : nullptr;
}

Json RuntimeScope::valuesOf(const QWidget* w) {
  if (RuntimeScope* s = of(w)) return s->_config.forClient(kPlatform);
  return RuntimeConfig::empty().forClient(kPlatform);
}

QString RuntimeScope::text(const QWidget* w, const QString& key) {
  const Json v = valuesOf(w);
  const auto it = v.find(ss(key));
  // A missing key and a value of another type both give the empty string; flag() and integer()
  // likewise answer false and 0.
  return it != v.end() && it->is_string() ? qs(it->get<std::string>()) : QString();
}

bool RuntimeScope::flag(const QWidget* w, const QString& key) {
  const Json v = valuesOf(w);
  const auto it = v.find(ss(key));
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

qint64 RuntimeScope::integer(const QWidget* w, const QString& key) {
  const Json v = valuesOf(w);
  const auto it = v.find(ss(key));
  return it != v.end() && it->is_number() ? it->get<qint64>() : 0;
}

const RuntimeConfig& RuntimeScope::configOf(const QWidget* w) {
  // The reference points into the scope, so the next pull() changes what it shows; copy it to keep
  // a value.
  if (RuntimeScope* s = of(w)) return s->_config;
  return RuntimeConfig::empty();
}

QString RuntimeScope::retentionText(const QWidget* w) {
  const auto& d = configOf(w).largeFileDays();
  return QStringLiteral("больше 200 МБ — %1 сут., больше 500 МБ — %2 сут., больше 1,5 ГБ — %3 сут.")
      .arg(d[0])
      .arg(d[1])
      .arg(d[2]);
}

ServerNotice::ServerNotice(QWidget* parent)
    : QWidget(parent), _title(new QLabel(QStringLiteral("Объявление сервера"), this)), _text(new QLabel(this)) {
  setObjectName(QStringLiteral("serverNotice"));
  auto* row = new QHBoxLayout(this);
  auto* column = new QVBoxLayout;
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("serverNotice.close"));
  close->setText(QStringLiteral("✕"));
  close->setToolTip(QStringLiteral("Скрыть объявление"));
  close->setAutoRaise(true);
  _title->setTextFormat(Qt::PlainText);
  // Plain text shows any markup in the server's notice literally instead of rendering it.
  _text->setTextFormat(Qt::PlainText);
  _text->setWordWrap(true);
  column->addWidget(_title);
  column->addWidget(_text);
  auto* icon = new QLabel(QStringLiteral("ℹ"), this);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addLayout(column, 1);
  row->addWidget(close, 0, Qt::AlignTop);
  connect(close, &QToolButton::clicked, this, [this] {
    // The click does not hide the band itself: that happens when the source signals a change and
    // the scope pulls an empty notice.
    if (_scope && _scope->source()) _scope->source()->dismissNotice();
  });
  onThemeChanged(this, [this, row, icon] {
    const auto& t = Theme::current();
    row->setContentsMargins(t.px(16), t.px(10), t.px(8), t.px(10));
    _title->setFont(t.font(14, QFont::DemiBold));
    _text->setFont(t.font(14));
    icon->setFont(t.font(20));
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, t.scheme().onSecondaryContainer);
    _title->setPalette(pal);
    _text->setPalette(pal);
    icon->setPalette(pal);
    update();
  });
  // Takes no room until a notice arrives.
  setMaximumHeight(0);
}

void ServerNotice::showEvent(QShowEvent*) {
  // Until a scope is found each show tries again; afterwards this return prevents a second
  // connection.
  if (_scope) return;
  // Found once the band sits in a window.
  _scope = RuntimeScope::of(this);
  if (_scope) connect(_scope, &RuntimeScope::changed, this, &ServerNotice::refresh);
  refresh();
}

void ServerNotice::refresh() {
  const auto notice = _scope ? _scope->notice() : std::nullopt;
  _text->setText(notice.value_or(QString()));
  // Zero height folds the band without hiding the widget, so it can still get its show event and
  // bind. A notice lifts the limit and lets the layout size it.
  setMaximumHeight(notice ? QWIDGETSIZE_MAX : 0);
  update();
}

void ServerNotice::paintEvent(QPaintEvent*) {
  if (height() == 0) return;
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().secondaryContainer);
}

}  // namespace pelk
