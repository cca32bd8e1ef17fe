#include "widgets/update_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

#include "pelk_v2/engines.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace pelk {

UpdateBanner::UpdateBanner(bool boxed, QWidget* parent) : QWidget(parent), _boxed(boxed) {
  setObjectName(QStringLiteral("update.banner"));
  auto* row = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  auto* text = new QVBoxLayout;
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("update.title"));
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("update.status"));
  _status->setWordWrap(true);
  for (QLabel* l : {_title, _status}) l->setTextFormat(Qt::PlainText);
  text->addWidget(_title);
  text->addWidget(_status);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addLayout(text, 1);
  onThemeChanged(this, [this, row, icon, text] {
    const Theme& t = Theme::current();
    row->setContentsMargins(t.px(16), t.px(10), t.px(16), t.px(12));
    row->setSpacing(t.px(12));
    text->setSpacing(t.px(2));
    icon->setPixmap(drawIcon(IconKind::sync, t.scheme().primary, t.px(22), devicePixelRatioF()));
    _title->setFont(t.font(14, QFont::Medium));
    setLabelColor(_title, t.scheme().onSurface);
    _status->setFont(t.font(13));
    refresh();
  });
  hide();
}

void UpdateBanner::setModel(UpdateModel* model) {
  if (_model) _model->disconnect(this);
  _model = model;
  if (_model) connect(_model, &UpdateModel::changed, this, &UpdateBanner::refresh);
  refresh();
}

bool UpdateBanner::wanted() const { return _model && (_boxed ? _model->hasUpdate() : _model->showBanner()); }

void UpdateBanner::refresh() {
  const Theme& t = Theme::current();
  const std::optional<UpdateOffer> offer = _model ? _model->offer() : std::nullopt;
  if (offer) {
    _title->setText(QStringLiteral("Вышла версия ") + offer->version);
    _status->setText(offer->status);
    _status->setVisible(!offer->status.isEmpty());
    setLabelColor(_status, offer->failed ? t.scheme().error : t.colors().muted);
    _progress = offer->progress ? std::clamp(*offer->progress, 0.0, 1.0) : -1;
  }
  // Its owner shows it (the list only without a search); it hides itself when not wanted.
  if (!wanted()) hide();
  update();
}

void UpdateBanner::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  const double radius = _boxed ? t.pxf(12) : 0;
  shape.addRoundedRect(QRectF(rect()), radius, radius);
  p.fillPath(shape, tone::withAlpha(t.scheme().primary, 0.08));
  if (_progress >= 0) {
    // Under the text, indented to it.
    const double left = t.pxf(16 + 22 + 12), bar = t.pxf(3);
    const QRectF track(left, height() - t.pxf(8) - bar, width() - left - t.pxf(16), bar);
    p.fillRect(track, tone::withAlpha(t.scheme().primary, 0.2));
    p.fillRect(QRectF(track.topLeft(), QSizeF(track.width() * _progress, bar)), t.scheme().primary);
  }
}

}  // namespace pelk
