/*
 * Runs the folder management page: a reorderable list of the user's folders, rows that add
 * ready-made ones and a floating button for a new one. FolderReorderList tracks the mouse and
 * emits opened or moved, and ChatFoldersView turns these into a page opening or a model call. The
 * list does not reorder its own rows after a drop: the model's changed signal leads to refresh,
 * which rebuilds the list and the ready-made rows. Model calls go through run, which reports an
 * ApiError on the page.
 */
#include "home/chat_folders_view.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "errors.h"
#include "widgets/folder_parts.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// The floating extended button "Новая папка".
class NewFolderButton : public QPushButton {
 public:
  explicit NewFolderButton(QWidget* parent) : QPushButton(QStringLiteral("Новая папка"), parent) {
    setObjectName(QStringLiteral("folders.new"));
    setCursor(Qt::PointingHandCursor);
    onThemeChanged(this, [this] {
      const auto& t = Theme::current();
      setFont(t.font(15, QFont::Medium));
      // The width adds 72 units to the text: 16 before the icon, 24 for it, 12 between icon and
      // text and 20 after. paintEvent uses the same numbers, so change them together.
      setFixedSize(QFontMetrics(font()).horizontalAdvance(text()) + t.px(16 + 24 + 12 + 20), t.px(56));
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The shadow goes first, shifted down by 2 units. The body drawn over it ends 2 units above
    // the bottom edge, which leaves a strip of shadow visible.
    p.setBrush(tone::withAlpha(t.scheme().onSurface, 0.18));
    p.drawRoundedRect(QRectF(rect()).adjusted(0, t.pxf(2), 0, t.pxf(2)), t.pxf(16), t.pxf(16));
    p.setBrush(underMouse() ? tone::mix(t.scheme().primaryContainer, t.scheme().onPrimaryContainer, 0.08)
                            : t.scheme().primaryContainer);
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -t.pxf(2)), t.pxf(16), t.pxf(16));
    const int icon = t.px(24);
    p.drawPixmap(t.px(16), (height() - icon) / 2,
                 drawIcon(IconKind::folderAdd, t.scheme().onPrimaryContainer, icon, devicePixelRatioF()));
    p.setPen(t.scheme().onPrimaryContainer);
    p.drawText(rect().adjusted(t.px(16 + 24 + 12), 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
  }
};

// The handle glyph: two rows of three dots.
void paintHandle(QPainter& p, const QRect& box, const QColor& color) {
  const auto& t = Theme::current();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  const double r = t.pxf(1.8), step = t.pxf(5.5);
  // row shifts a dot sideways by half a step and col moves it up or down by a full step, so the
  // dots stand in two upright lines of three.
  for (int row = 0; row < 2; ++row)
    for (int col = -1; col <= 1; ++col)
      p.drawEllipse(QPointF(box.center().x() + (row ? step : -step) / 2.0, box.center().y() + col * step), r, r);
}

}  // namespace

FolderReorderList::FolderReorderList(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("folders.list"));
  // Tracking delivers move events with no button held, which the hover highlight needs to follow
  // the pointer.
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover);
  onThemeChanged(this, [this] {
    updateGeometry();
    update();
  });
}

int FolderReorderList::rowHeight() { return Theme::current().px(64); }

// Replaces the rows and ends a drag in progress, because _pressed is an index into the old rows
// and could now point at another folder. The fixed height grows with the row count: three rows
// take 3 * 64 = 192 units.
void FolderReorderList::setRows(std::vector<Row> rows) {
  _rows = std::move(rows);
  _pressed = -1;
  _dragging = false;
  setFixedHeight(rowHeight() * int(_rows.size()));
  updateGeometry();
  update();
}

QSize FolderReorderList::sizeHint() const { return {Theme::current().px(320), rowHeight() * int(_rows.size())}; }

QRect FolderReorderList::rowRect(int index) const { return QRect(0, index * rowHeight(), width(), rowHeight()); }

QRect FolderReorderList::handleRect(int index) const {
  const QRect r = rowRect(index);
  const int side = Theme::current().px(48);
  return QRect(r.right() - side - Theme::current().px(4), r.top() + (r.height() - side) / 2, side, side);
}

// Returns a gap from 0 to the row count by finding the last row whose centre lies above y. With
// three rows 64 high the centres are 31, 95 and 159, so y = 10 gives 0, y = 100 gives 2 and y =
// 200 gives 3.
int FolderReorderList::dropRowAt(double y) const {
  int drop = 0;
  for (int i = 0; i < int(_rows.size()); ++i)
    if (rowRect(i).center().y() < y) drop = i + 1;
  return drop;
}

void FolderReorderList::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  const QPoint mouse = mapFromGlobal(QCursor::pos());
  auto paintRow = [&](int index, const QRect& r, bool hover) {
    const Row& row = _rows[size_t(index)];
    paintFolderRow(p, r, IconKind::folder, row.title, row.subtitle, hover);
    // The handle is placed by the painted rectangle and not by the index, since a dragged or
    // displaced row is drawn away from its own slot.
    const QRect h = handleRect(0).translated(0, r.top());
    paintHandle(p, h, t.colors().muted);
  };
  if (!_dragging) {
    for (int i = 0; i < int(_rows.size()); ++i) paintRow(i, rowRect(i), underMouse() && rowRect(i).contains(mouse));
    return;
  }
  // While dragging, the other rows make room at the place the drop would take.
  const int to = std::clamp(dropRowAt(_y), 0, int(_rows.size()));
  // Turns the gap into a slot among the remaining rows. Dragging row 0 of three to gap 2 gives
  // slot 1: row 1 is painted in place 0, place 1 stays open and row 2 keeps place 2.
  const int slot = to > _pressed ? to - 1 : to;
  int at = 0;
  for (int i = 0; i < int(_rows.size()); ++i) {
    if (i == _pressed) continue;
    if (at == slot) ++at;
    paintRow(i, rowRect(at), false);
    ++at;
  }
  // The lifted row is painted last so that it covers the others. Subtracting _grab keeps the point
  // that was pressed under the pointer.
  const QRect lifted = rowRect(0).translated(0, qRound(_y - _grab));
  p.setPen(Qt::NoPen);
  p.setBrush(tone::withAlpha(t.scheme().onSurface, 0.12));
  p.drawRoundedRect(QRectF(lifted).adjusted(0, t.pxf(3), 0, t.pxf(3)), t.pxf(12), t.pxf(12));
  p.setBrush(t.scheme().surfaceLow);
  p.drawRoundedRect(QRectF(lifted), t.pxf(12), t.pxf(12));
  paintRow(_pressed, lifted, false);
}

// Remembers the pressed row for a later click, but starts a drag only from its handle. A press at
// y = 90 on row 1, whose top is 64, stores _grab = 26, so the row does not jump when it lifts.
void FolderReorderList::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint pos = e->position().toPoint();
  _pressed = -1;
  for (int i = 0; i < int(_rows.size()); ++i)
    if (rowRect(i).contains(pos)) _pressed = i;
  _dragging = false;
  if (_pressed >= 0 && handleRect(_pressed).contains(pos)) {
    _dragging = true;
    _grab = pos.y() - rowRect(_pressed).top();
    _y = pos.y();
    update();
  }
}

void FolderReorderList::mouseMoveEvent(QMouseEvent* e) {
  // Without a drag the repaint is just for hover, which paintEvent works out from the cursor
  // position.
  if (!_dragging) {
    update();
    return;
  }
  _y = e->position().y();
  update();
}

void FolderReorderList::mouseReleaseEvent(QMouseEvent* e) {
  // The press state is copied and cleared before a signal goes out, so a handler that calls
  // setRows finds no drag left over. The range check below covers a press on no row and rows
  // replaced since the press.
  const int from = _pressed;
  const bool dragging = _dragging;
  _pressed = -1;
  _dragging = false;
  update();
  if (from < 0 || from >= int(_rows.size())) return;
  if (dragging) {
    emit moved(from, dropRowAt(e->position().y()));
  } else if (rowRect(from).contains(e->position().toPoint())) {
    emit opened(_rows[size_t(from)].id);
  }
}

ChatFoldersView::ChatFoldersView(HomeController* home, QWidget* parent) : QWidget(parent), _home(home) {
  setObjectName(QStringLiteral("folders"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  auto* bar = new FolderPageBar(QStringLiteral("Папки чатов"), [this] {
    if (_home) _home->pop();
  }, this);
  page->addWidget(bar);
  const FolderColumn body = makeFolderColumn(this, 640, 8, 96);
  _scroll = body.scroll;
  page->addWidget(body.scroll, 1);

  auto* intro = new QLabel(QStringLiteral("Папки — вкладки над списком чатов. Они и закреплённые чаты одни на всех ваших "
                                          "устройствах и хранятся зашифрованными: сервер не видит ни названий, ни того, что в них."));
  intro->setObjectName(QStringLiteral("folders.intro"));
  intro->setWordWrap(true);
  intro->setTextFormat(Qt::PlainText);
  body.column->addWidget(intro);
  _list = new FolderReorderList;
  body.column->addWidget(_list);
  _presets = new QWidget;
  auto* presetColumn = new QVBoxLayout(_presets);
  presetColumn->setContentsMargins(0, 0, 0, 0);
  presetColumn->setSpacing(0);
  auto* heading = new QLabel(QStringLiteral("Готовые"), _presets);
  heading->setTextFormat(Qt::PlainText);
  heading->setObjectName(QStringLiteral("folders.presetsHeading"));
  presetColumn->addWidget(heading);
  _presetRows = new QVBoxLayout;
  _presetRows->setSpacing(0);
  presetColumn->addLayout(_presetRows);
  body.column->addWidget(_presets);
  body.column->addStretch(1);

  auto* add = new NewFolderButton(this);
  _newButton = add;
  connect(add, &QPushButton::clicked, this, [this] {
    if (_home) _home->open(FolderEditPage{std::nullopt, std::nullopt});
  });
  connect(_list, &FolderReorderList::opened, this, [this](const QString& id) {
    if (_home) _home->open(FolderEditPage{id, std::nullopt});
  });
  // The list reports a gap, and finalIndex turns it into a position after removal. For row 1 both
  // gap 1 and gap 2 give 1, so neither calls the model. The index is checked against the model's
  // folders because that is the list it is used on.
  connect(_list, &FolderReorderList::moved, this, [this](int from, int drop) {
    if (!_model || from < 0 || from >= int(_model->folders().size())) return;
    const int to = finalIndex(from, drop);
    if (to == from) return;
    const QString id = _model->folders()[size_t(from)].id;
    run([id, to](ChatFoldersModel& m) { return m.moveFolder(id, to); });
  });
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    intro->setFont(t.font(13));
    intro->setContentsMargins(t.px(16), t.px(4), t.px(16), t.px(8));
    setLabelColor(intro, t.colors().muted);
    heading->setFont(t.font(15, QFont::DemiBold));
    heading->setContentsMargins(t.px(16), t.px(18), t.px(16), t.px(6));
    setLabelColor(heading, t.scheme().onSurface);
    placeButton();
    update();
  });
}

std::vector<ChatFolder> ChatFoldersView::presets(const ChatFoldersModel&) {
  // One generated id serves the whole set; the suffixes keep the three folders distinct within it.
  const QString id = ChatFoldersModel::newFolderId();
  auto make = [](QString id, QString name, bool priv, bool groups, bool unread) {
    ChatFolder f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.allPrivate = priv;
    f.allGroups = groups;
    f.unreadOnly = unread;
    return f;
  };
  return {make(id, QStringLiteral("Личные"), true, false, false),
          make(id + QStringLiteral("g"), QStringLiteral("Группы"), false, true, false),
          make(id + QStringLiteral("u"), QStringLiteral("Непрочитанные"), true, true, true)};
}

QString ChatFoldersView::_chats(qint64 n) {
  return Fmt::plural(n, QStringLiteral("чат"), QStringLiteral("чата"), QStringLiteral("чатов"));
}

// Joins the rule, the chat count and the unread limit with dots. A folder with both kinds of chats
// and unreadOnly but no listed chats reads "Все чаты · только непрочитанные"; one with none of
// these gets the empty text.
QString ChatFoldersView::describe(const ChatFolder& folder) {
  QStringList parts;
  if (folder.allPrivate && folder.allGroups) {
    parts << QStringLiteral("Все чаты");
  } else if (folder.allPrivate) {
    parts << QStringLiteral("Все личные");
  } else if (folder.allGroups) {
    parts << QStringLiteral("Все группы");
  }
  if (!folder.chats.isEmpty()) parts << _chats(folder.chats.size());
  if (folder.unreadOnly) parts << QStringLiteral("только непрочитанные");
  return parts.isEmpty() ? QStringLiteral("Пока пусто") : parts.join(QStringLiteral(" · "));
}

QStringList ChatFoldersView::presetNames() const {
  QStringList out;
  for (auto* row : _presets->findChildren<FolderRowButton*>()) out << row->text();
  return out;
}

void ChatFoldersView::showEvent(QShowEvent*) {
  // _bound keeps later shows from connecting again, which would run refresh twice for one change.
  // The refresh itself runs at each show.
  if (!_bound) {
    _bound = true;
    Providers* providers = Providers::of(this);
    _model = providers ? providers->folders() : nullptr;
    if (_model) connect(_model, &ChatFoldersModel::changed, this, &ChatFoldersView::refresh);
  }
  refresh();
  placeButton();
}

void ChatFoldersView::refresh() {
  std::vector<FolderReorderList::Row> rows;
  QSet<QString> names;
  if (_model) {
    for (const ChatFolder& f : _model->folders()) {
      rows.push_back({f.id, f.name, describe(f)});
      names.insert(f.name);
    }
  }
  _list->setRows(std::move(rows));
  _list->setVisible(!_list->rows().empty());
  // takeAt hands over the layout item, and deleting the item does not delete its widget, so both
  // are deleted here.
  while (QLayoutItem* item = _presetRows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (!_model) return;
  for (const ChatFolder& preset : presets(*_model)) {
    // Ready-made folders are matched by name, as their ids are generated anew at each refresh and
    // could not match a saved one.
    if (names.contains(preset.name)) continue;
    auto* row = new FolderRowButton(IconKind::folderAdd, preset.name, describe(preset), _presets);
    row->setObjectName(QStringLiteral("folders.preset"));
    connect(row, &QAbstractButton::clicked, this, [this, preset] {
      run([preset](ChatFoldersModel& m) { return m.saveFolder(preset); });
    });
    _presetRows->addWidget(row);
  }
}

void ChatFoldersView::run(std::function<QCoro::Task<void>(ChatFoldersModel&)> action) {
  if (!_model) return;
  // The coroutine lambda captures nothing and takes what it needs as parameters, which live in its
  // frame. Captures would belong to the local closure, which is gone once run returns. self is
  // tested after the wait because the page may have closed by then.
  auto task = [](QPointer<ChatFoldersView> self, QPointer<ChatFoldersModel> model,
                 std::function<QCoro::Task<void>(ChatFoldersModel&)> act) -> QCoro::Task<void> {
    try {
      auto running = act(*model);
      co_await std::move(running);
    } catch (const ApiError& e) {
      if (self && self->isVisible()) showTransientBar(self, e.message());
    }
  };
  spawn(task(this, _model, std::move(action)), QStringLiteral("Папки чатов"));
}

void ChatFoldersView::resizeEvent(QResizeEvent*) { placeButton(); }

// The button is outside the layout, so show, resize and theme changes each place it again, 16
// units from the right and bottom edges. Raising it keeps it above the scroll area.
void ChatFoldersView::placeButton() {
  const auto& t = Theme::current();
  _newButton->move(width() - _newButton->width() - t.px(16), height() - _newButton->height() - t.px(16));
  _newButton->raise();
}

void ChatFoldersView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

}  // namespace pelk
