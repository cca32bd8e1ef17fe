/*
 * Shows the app's version and the state of its self-update as a settings row with buttons under
 * it. refresh() is the one path from the model to the screen: it runs at construction, on
 * UpdateModel::changed and on theme changes, and sets the subtitle, spinner and _progress.
 * paintEvent() then draws the bar from _progress. The model may be null; the block then shows the
 * bare version.
 */
#include "settings/update_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "update/update_model.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "version.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/spinner.h"
#include "widgets/update_banner.h"

namespace pelk {

UpdateSection::UpdateSection(UpdateModel* model, QWidget* parent) : QWidget(parent), _model(model) {
  setObjectName(QStringLiteral("update.section"));
  auto* column = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  _icon = new QLabel(this);
  _icon->setTextFormat(Qt::PlainText);
  auto* text = new QVBoxLayout;
  _title = new QLabel(QStringLiteral("Pelk ") + QString::fromLatin1(kAppVersion), this);
  _title->setTextFormat(Qt::PlainText);
  _title->setObjectName(QStringLiteral("update.sectionTitle"));
  _subtitle = new QLabel(this);
  _subtitle->setTextFormat(Qt::PlainText);
  _subtitle->setObjectName(QStringLiteral("update.sectionStatus"));
  _subtitle->setWordWrap(true);
  for (QLabel* l : {_title, _subtitle}) l->setTextFormat(Qt::PlainText);
  _spinner = new Spinner(20, 2, this);
  _spinner->hide();
  text->addWidget(_title);
  text->addWidget(_subtitle);
  row->addWidget(_icon, 0, Qt::AlignTop);
  row->addLayout(text, 1);
  row->addWidget(_spinner, 0, Qt::AlignVCenter);
  _buttons = new UpdateButtons(true, this);
  column->addLayout(row);
  column->addWidget(_buttons);
  // Registered after the layouts, labels and buttons exist, because the callback and the refresh()
  // it ends with use them. That refresh() is needed because the subtitle's colour depends on both
  // the theme and the update state.
  onThemeChanged(this, [this, column, row, text] {
    const Theme& t = Theme::current();
    column->setContentsMargins(t.px(settings_style::kRowSide), t.px(12), t.px(settings_style::kRowSide), t.px(12));
    column->setSpacing(t.px(12));
    row->setSpacing(t.px(settings_style::kRowIconGap));
    text->setSpacing(t.px(2));
    _icon->setPixmap(drawIcon(IconKind::info, t.scheme().onSurfaceVariant, t.px(24), devicePixelRatioF()));
    _title->setFont(t.font(16));
    setLabelColor(_title, t.scheme().onSurface);
    _subtitle->setFont(t.font(14));
    refresh();
  });
  if (_model) connect(_model, &UpdateModel::changed, this, &UpdateSection::refresh);
  refresh();
}

QString UpdateSection::subtitle() const { return _subtitle->text(); }

void UpdateSection::refresh() {
  const Theme& t = Theme::current();
  const QString status = _model ? updateStatusText(*_model) : QString();
  _subtitle->setText(status.isEmpty() ? QStringLiteral("Версия") : status);
  const bool failed = _model && _model->error();
  setLabelColor(_subtitle, failed ? t.scheme().error : t.colors().muted);
  const UpdateStage stage = _model ? _model->stage() : UpdateStage::idle;
  _spinner->setVisible(stage == UpdateStage::checking);
  // A null model counts as idle, so _model is set whenever the stage is downloading. A progress of
  // 1.2 is cut to 1, which keeps the bar in its track; -1 means no bar.
  _progress = stage == UpdateStage::downloading ? std::clamp(_model->progress(), 0.0, 1.0) : -1;

  _buttons->refresh(_model);
  // This widget paints the bar itself, so a new _progress needs a repaint of it.
  update();
}

void UpdateSection::paintEvent(QPaintEvent*) {
  if (_progress < 0) return;
  const Theme& t = Theme::current();
  QPainter p(this);
  // Under the row, indented to its text.
  const double left = _title->geometry().left(), bar = t.pxf(3);
  const double top = std::max(_subtitle->geometry().bottom(), _spinner->geometry().bottom()) + t.pxf(6);
  // At scale 1, a left edge of 56 in a width of 400 leaves a track of 400 - 56 - 16 = 328 px, and
  // a progress of 0.25 fills 82 of them.
  const QRectF track(left, top, width() - left - t.pxf(16), bar);
  p.fillRect(track, tone::withAlpha(t.scheme().primary, 0.2));
  p.fillRect(QRectF(track.topLeft(), QSizeF(track.width() * _progress, bar)), t.scheme().primary);
}

}  // namespace pelk
