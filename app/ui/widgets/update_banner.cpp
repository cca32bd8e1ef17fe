/*
 * Shows the state of an UpdateModel and sends the user's clicks back to it. The banner listens to
 * the model's changed signal; its refresh sets the texts, the progress and the visibility, then
 * hands the model to its button row. The row does not listen by itself, so its owner has to call
 * refresh after a change. What the action button says and does comes from updateAction, asked once
 * for the label and again at the click. The release notes open in a dialog that works on its own
 * copy of the list.
 */
#include "widgets/update_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "update/update_model.h"
#include "spawn.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"

namespace pelk {

UpdateActionButton::UpdateActionButton(QWidget* parent) : QPushButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setObjectName(QStringLiteral("update.action"));
  onThemeChanged(this, [this] {
    setFont(Theme::current().font(14, QFont::Medium));
    // The size hint depends on the font and on the theme's pixel scale, so the layout has to ask
    // for it again.
    updateGeometry();
    update();
  });
}

QSize UpdateActionButton::sizeHint() const {
  const Theme& t = Theme::current();
  // Twenty theme pixels of padding on either side of the text. The painted corner radius is half
  // the height, so the ends come out as half circles inside that padding.
  return {fontMetrics().horizontalAdvance(text()) + t.px(40), t.px(40)};
}

void UpdateActionButton::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor fill = t.scheme().secondaryContainer, ink = t.scheme().onSecondaryContainer;
  // paintEvent replaces the style's own drawing, so the disabled look has to be made here from the
  // surface ink at low opacity.
  if (!isEnabled()) {
    fill = tone::withAlpha(t.scheme().onSurface, 0.12);
    ink = tone::withAlpha(t.scheme().onSurface, 0.38);
  }
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  p.setPen(ink);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

UpdateButtons::UpdateButtons(bool check, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // Without `check` the pointer stays null, which is why refresh tests it before use.
  if (check) {
    _check = new TextLink(QStringLiteral("Проверить обновление"), this);
    _check->setObjectName(QStringLiteral("update.check"));
    connect(_check, &QPushButton::clicked, this, [this] {
      // The argument false asks for a check that is not silent: a failure then shows as the failed
      // stage with its text.
      if (_model) spawn(_model->check(false), QStringLiteral("проверка обновления"));
    });
    row->addWidget(_check);
  }
  row->addStretch(1);
  _notes = new TextLink(QStringLiteral("Что нового"), this);
  _notes->setObjectName(QStringLiteral("update.notes"));
  connect(_notes, &QPushButton::clicked, this, [this] {
    // Tested again at the click, because the model may have gone or lost its list since the last
    // refresh.
    if (_model && _model->manifest()) showReleaseNotes(this, *_model->manifest());
  });
  row->addWidget(_notes);
  _action = new UpdateActionButton(this);
  connect(_action, &QPushButton::clicked, this, [this] {
    if (!_model) return;
    // The action is worked out afresh, so a click runs what the model offers now and not what the
    // label was made from. An action without an operation does nothing.
    if (const std::optional<UpdateAction> action = updateAction(*_model); action && action->run) {
      spawn(action->run(*_model), QStringLiteral("обновление"));
    }
  });
  row->addWidget(_action);
  onThemeChanged(this, [row] { row->setSpacing(Theme::current().px(8)); });
  // Starts without a model: notes and action hidden, the check link, if there is one, disabled.
  refresh(nullptr);
}

void UpdateButtons::refresh(UpdateModel* model) {
  _model = model;
  const UpdateStage stage = model ? model->stage() : UpdateStage::idle;
  if (_check) {
    // A check cannot be started by hand while another check, a download or an installation is
    // under way.
    _check->setEnabled(model && stage != UpdateStage::checking && stage != UpdateStage::downloading &&
                       stage != UpdateStage::installing);
  }
  _notes->setVisible(model && model->manifest());
  const std::optional<UpdateAction> action = model ? updateAction(*model) : std::nullopt;
  _action->setVisible(action.has_value());
  if (action) {
    _action->setText(action->label);
    // An action with an empty function keeps its label on screen but cannot be pressed.
    _action->setEnabled(bool(action->run));
    _action->updateGeometry();
  }
}

void showReleaseNotes(QWidget* from, const ReleaseManifest& manifest) {
  // The dialog outlives this call, while the caller's manifest may be replaced or destroyed, so a
  // copy is taken.
  const ReleaseManifest list = manifest;
  // The coroutine takes its data as parameters, which are kept in its frame. Captures would live
  // in the lambda object, and that is gone once this function returns.
  auto shown = [](QWidget* from, ReleaseManifest list) -> QCoro::Task<void> {
    auto dialog = showPelkDialog(from, [list](PelkDialog& d) {
      const Theme& t = Theme::current();
      auto* box = new QWidget;
      box->setObjectName(QStringLiteral("update.notesDialog"));
      box->setMinimumWidth(t.px(340));
      auto* column = new QVBoxLayout(box);
      column->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
      column->setSpacing(t.px(10));
      const auto label = [box](const QString& text, double size, int weight, const QColor& color) {
        auto* l = new QLabel(text, box);
        l->setWordWrap(true);
        // The notes come from the server's list; as plain text, any markup in them is shown
        // literally.
        l->setTextFormat(Qt::PlainText);
        l->setFont(Theme::current().font(size, weight));
        setLabelColor(l, color);
        return l;
      };
      column->addWidget(label(QStringLiteral("Что нового в ") + list.version, 20, QFont::Medium, t.scheme().onSurface));
      auto* body = new QWidget;
      auto* lines = new QVBoxLayout(body);
      lines->setContentsMargins(0, 0, 0, 0);
      lines->setSpacing(t.px(6));
      if (!list.title.isEmpty()) lines->addWidget(label(list.title, 15.5, QFont::Medium, t.scheme().onSurface));
      const QStringList items = releaseNoteItems(list.notes);
      for (const QString& item : items) {
        auto* line = new QWidget(body);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        // The bullet has a label of its own, so the wrapped lines of an item align with its text
        // and not under the bullet.
        row->addWidget(label(QStringLiteral("•  "), 14, QFont::Normal, t.colors().muted), 0, Qt::AlignTop);
        QLabel* text = label(item, 14, QFont::Normal, t.scheme().onSurface);
        text->setObjectName(QStringLiteral("update.noteItem"));
        row->addWidget(text, 1);
        lines->addWidget(line);
      }
      if (items.isEmpty()) lines->addWidget(label(QStringLiteral("Подробностей нет"), 14, QFont::Normal, t.colors().muted));
      lines->addStretch(1);
      auto* scroll = new QScrollArea(box);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setWidget(body);
      scroll->setMaximumHeight(t.px(420));
      body->setAutoFillBackground(false);
      scroll->viewport()->setAutoFillBackground(false);
      column->addWidget(scroll, 1);
      auto* buttons = new QHBoxLayout;
      buttons->addStretch(1);
      auto* close = new TextLink(QStringLiteral("Закрыть"), box);
      close->setObjectName(QStringLiteral("dialog.close"));
      // The click handler holds a guarded pointer, which becomes null if the dialog is destroyed
      // first.
      QPointer<PelkDialog> dialog(&d);
      QObject::connect(close, &QPushButton::clicked, box, [dialog] {
        if (dialog) dialog->close();
      });
      buttons->addWidget(close);
      column->addLayout(buttons);
      return box;
    });
    co_await std::move(dialog);
  };
  spawn(shown(from, list), QStringLiteral("что нового"));
}

UpdateBanner::UpdateBanner(bool boxed, QWidget* parent) : QWidget(parent), _boxed(boxed) {
  setObjectName(QStringLiteral("update.banner"));
  auto* outer = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setTextFormat(Qt::PlainText);
  auto* text = new QVBoxLayout;
  _title = new QLabel(this);
  _title->setTextFormat(Qt::PlainText);
  _title->setObjectName(QStringLiteral("update.title"));
  _status = new QLabel(this);
  _status->setTextFormat(Qt::PlainText);
  _status->setObjectName(QStringLiteral("update.status"));
  _status->setWordWrap(true);
  for (QLabel* l : {_title, _status}) l->setTextFormat(Qt::PlainText);
  _close = new IconButton(IconKind::close, QStringLiteral("Скрыть до следующей версии"), 28, 16, this);
  _close->setObjectName(QStringLiteral("update.dismiss"));
  connect(_close, &QPushButton::clicked, this, [this] {
    if (_model) _model->dismiss();
  });
  _close->hide();
  text->addWidget(_title);
  text->addWidget(_status);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addLayout(text, 1);
  row->addWidget(_close, 0, Qt::AlignTop);
  _buttons = new UpdateButtons(false, this);
  outer->addLayout(row);
  outer->addWidget(_buttons);
  onThemeChanged(this, [this, outer, row, icon, text] {
    const Theme& t = Theme::current();
    outer->setContentsMargins(t.px(16), t.px(10), t.px(12), t.px(12));
    outer->setSpacing(t.px(10));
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
  // Must come before the assignment: afterwards the old model could no longer be reached and its
  // changes would still refresh this banner.
  if (_model) _model->disconnect(this);
  _model = model;
  if (_model) connect(_model, &UpdateModel::changed, this, &UpdateBanner::refresh);
  refresh();
}

// Boxed, a dismissal does not count: any update is enough. Unboxed, the model's showBanner
// decides, which dismiss turns off for the offered version.
bool UpdateBanner::wanted() const { return _model && (_boxed ? _model->hasUpdate() : _model->showBanner()); }

void UpdateBanner::refresh() {
  const Theme& t = Theme::current();
  const std::optional<ReleaseFile> release = _model ? _model->release() : std::nullopt;
  if (_model && release) {
    _title->setText(QStringLiteral("Вышла версия ") + release->version);
    const QString status = updateStatusText(*_model);
    _status->setText(status);
    _status->setVisible(!status.isEmpty());
    setLabelColor(_status, _model->error() ? t.scheme().error : t.colors().muted);
    // Clamped because the value scales the bar's width in paintEvent; -1 stands for no bar.
    _progress = _model->stage() == UpdateStage::downloading ? std::clamp(_model->progress(), 0.0, 1.0) : -1;
    // Hiding is offered in the available stage only, so the button goes away once a download has
    // begun.
    _close->setVisible(!_boxed && _model->stage() == UpdateStage::available);
  }
  // A null model empties the row when the banner is not wanted: no notes link and no action.
  _buttons->refresh(wanted() ? _model.data() : nullptr);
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
  // The bar is placed from the status label's geometry, so it needs that label to be visible.
  if (_progress >= 0 && _status->isVisible()) {
    // Under the status line, indented to the text.
    const double left = t.pxf(16 + 22 + 12), bar = t.pxf(3);
    const double top = _status->geometry().bottom() + t.pxf(4);
    const QRectF track(left, top, width() - left - t.pxf(16), bar);
    p.fillRect(track, tone::withAlpha(t.scheme().primary, 0.2));
    p.fillRect(QRectF(track.topLeft(), QSizeF(track.width() * _progress, bar)), t.scheme().primary);
  }
}

}  // namespace pelk
