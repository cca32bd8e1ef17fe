/*
 * Runs the message input at the bottom of a chat page. ComposerState holds the text, the draft set
 * aside during an edit and the sending, while Composer is the widget around it. Keys, buttons and
 * picture pastes call into ComposerState, which changes the page and the input and emits changed;
 * Composer::refresh answers by bringing the banner, mention list, buttons and panel in line. The
 * edited message and the reply target live in the ChatView. After waiting on the network or the
 * clipboard, the state and the page must be checked for being alive before they are touched.
 */
#include "chat/composer.h"
#include "chat/composer_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/runtime_scope.h"
#include "chat/chat_icons.h"
#include "chat/chat_view.h"
#include "chat/chat_view_parts.h"
#include "chat/composer_media.h"
#include "chat/file_intake.h"
#include "chat/file_intake_io.h"
#include "chat/mention_suggestions.h"
#include "chat/native_file_drop.h"
#include "chat/record_controls.h"
#include "chat/rich_text_field.h"
#include "chat/server_commands.h"
#include "chat/text_format_menu.h"
#include "clock.h"
#include "errors.h"
#include "log.h"
#include "media/mime.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/message_actions.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

// Metrics of the panel (logical pixels).
constexpr int kRadius = 24;
constexpr int kSide = 12;
constexpr int kTop = 8;
constexpr int kBottom = 12;
constexpr int kRowPadding = 8;
constexpr int kButton = 40;
constexpr int kPanelHeight = 320;
// Silences ending at this moment or later, in milliseconds, are worded as endless instead of being
// shown with a date.
constexpr qint64 kForever = 253402300799000;

enum class Glyph { clip, smile, keyboard, send, check };

// The composer's own glyphs, drawn as strokes.
QIcon glyph(Glyph g, const QColor& color, int px) {
  // The pixmap gets twice the pixels per side and is marked with that ratio, so strokes stay sharp
  // on dense screens while painting uses logical units. For px = 22 it is 44 by 44.
  const double dpr = 2.0;
  QPixmap pm(int(px * dpr), int(px * dpr));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes below use coordinates on a 24 by 24 grid and this scale fits them to px. At 22 the
  // factor is about 0.92, which also thins the 2-unit pen to about 1.8.
  const double s = px / 24.0;
  p.scale(s, s);
  QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  switch (g) {
    case Glyph::clip: {
      // A paper clip leaning right: two nested loops.
      p.translate(12, 12);
      // The origin now lies at the centre of the grid, so the clip turns around its own middle.
      p.rotate(45);
      QPainterPath path;
      path.moveTo(-2.5, 5);
      path.lineTo(-2.5, -5);
      path.arcTo(QRectF(-2.5, -8, 5, 6), 180, -180);
      path.lineTo(2.5, 6);
      path.arcTo(QRectF(-4.5, 2.5, 9, 9), 0, -180);
      path.lineTo(-4.5, -6);
      path.arcTo(QRectF(-4.5, -10.5, 9, 9), 180, -180);
      path.lineTo(4.5, 2);
      p.drawPath(path);
      break;
    }
    case Glyph::smile:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock: this
      // one starts at 200 degrees and sweeps 140 to 340, the lower part of the ellipse.
      p.drawArc(QRectF(7.5, 9, 9, 7.5), 200 * 16, 140 * 16);
      p.setBrush(color);
      p.drawEllipse(QPointF(9, 10), 0.6, 0.6);
      p.drawEllipse(QPointF(15, 10), 0.6, 0.6);
      break;
    case Glyph::keyboard:
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2, 2);
      for (int i = 0; i < 4; ++i) p.drawPoint(QPointF(6.5 + i * 3.7, 10));
      p.drawLine(QPointF(8, 14.5), QPointF(16, 14.5));
      break;
    case Glyph::send:
      p.drawLine(QPointF(12, 19), QPointF(12, 5.5));
      p.drawLine(QPointF(6, 11), QPointF(12, 5));
      p.drawLine(QPointF(18, 11), QPointF(12, 5));
      break;
    case Glyph::check:
      p.drawPolyline(QPolygonF({QPointF(5.5, 12.5), QPointF(10, 17), QPointF(18.5, 7.5)}));
      break;
  }
  return QIcon(pm);
}

bool isEnter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// Bar of a reply or an edit over the row.
class ComposerBanner : public QWidget {
 public:
  // onClose must not be empty, since the close button calls it directly. The preview label gets no
  // text here: that depends on the width and is filled in by resizeEvent.
  ComposerBanner(bool editing, const QString& title, const QString& preview, std::function<void()> onClose,
                 QWidget* parent)
      : QWidget(parent), _editing(editing) {
    setObjectName(QStringLiteral("composer.banner"));
    const Theme& t = Theme::current();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(t.px(14), t.px(8), t.px(6), 0);
    row->setSpacing(0);
    // Leaves room for what paintEvent draws by hand: a 20 wide icon, a gap of 12, the 2 wide bar
    // and a gap of 8, 42 in all. These numbers must change together with those in paintEvent.
    row->addSpacing(t.px(20 + 12 + 2 + 8));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("composer.bannerTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(t.font(14, QFont::Medium));
    QPalette pal = titleLabel->palette();
    pal.setColor(QPalette::WindowText, t.scheme().primary);
    titleLabel->setPalette(pal);
    auto* previewLabel = new QLabel(this);
    previewLabel->setObjectName(QStringLiteral("composer.bannerPreview"));
    previewLabel->setTextFormat(Qt::PlainText);
    previewLabel->setFont(t.font(14));
    // Without so small a minimum the label would ask for the full width of its text, and a long
    // preview could keep the banner from narrowing.
    previewLabel->setMinimumWidth(1);
    QPalette pp = previewLabel->palette();
    pp.setColor(QPalette::WindowText, t.scheme().onSurface);
    previewLabel->setPalette(pp);
    // simplified() folds line breaks and runs of spaces into single spaces, so a message of
    // several lines fits on one.
    _preview = preview.simplified();
    _previewLabel = previewLabel;
    texts->addWidget(titleLabel);
    texts->addWidget(previewLabel);
    row->addLayout(texts, 1);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("composer.bannerClose"));
    close->setAutoRaise(true);
    close->setIcon(chatIcon(ChatIcon::close, t.colors().muted, 20));
    close->setIconSize(QSize(t.px(20), t.px(20)));
    close->setFixedSize(t.px(36), t.px(36));
    connect(close, &QToolButton::clicked, this, [onClose] { onClose(); });
    row->addWidget(close);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // Elides from the full _preview, not from the label's current text, so a widened banner gets
    // its words back.
    _previewLabel->setText(_previewLabel->fontMetrics().elidedText(_preview, Qt::ElideRight, _previewLabel->width()));
  }
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The layout's top margin of 8 is left out of the centring, which lines the icon and bar up
    // with the texts. At scale one a height of 48 gives cy = 8 + 20 = 28.
    const int x = t.px(14), cy = t.px(8) + (height() - t.px(8)) / 2;
    paintChatIcon(p, _editing ? ChatIcon::pencil : ChatIcon::reply, QRectF(x, cy - t.px(10), t.px(20), t.px(20)),
                  t.scheme().primary);
    p.fillRect(QRectF(x + t.px(32), cy - t.px(17), t.px(2), t.px(34)), t.scheme().primary);
  }

 private:
  bool _editing;
  QString _preview;
  QLabel* _previewLabel;
};

QString previewOf(const ChatMessagePtr& m) {
  return m && m->content ? m->content->previewFor(true) : QString();
}

}  // namespace


// Starts from everything allowed and narrows it. Without a chat the defaults stand. The policy's
// switches apply only to group members who cannot manage the group, so an admin keeps all four
// even when the policy turns photos off.
ComposerRights ComposerRights::of(const std::optional<ChatDto>& chat, qint64 nowMs) {
  ComposerRights r;
  if (!chat) return r;
  r.canPost = chat->canPost(nowMs);
  r.restricted = chat->isGroup() && !chat->iCanManage();
  if (r.restricted) {
    const GroupPolicy& p = chat->policy;
    r.photos = p.photos;
    r.stickers = p.stickers;
    r.voice = p.voice;
    r.circles = p.circles;
  }
  return r;
}

// The order of the checks matters. A silence that is already over cannot be the reason, so the
// text speaks of admins-only posting; an endless one is caught before any date is formatted. The
// rest show the time alone when the silence ends today and add the day otherwise.
QString closedComposerText(const ChatDto& chat, qint64 nowMs) {
  if (chat.canPost(nowMs)) return {};
  const qint64 until = chat.silencedUntil;
  if (nowMs >= until) return QStringLiteral("Писать здесь могут только админы");
  if (until >= kForever) return QStringLiteral("Вас заглушили в этой группе");
  if (Fmt::sameDay(until, nowMs)) return QStringLiteral("Вас заглушили до ") + Fmt::time(until);
  return QStringLiteral("Вас заглушили до ") + Fmt::dayHeader(until) + QStringLiteral(", ") + Fmt::time(until);
}

// ---- State

ComposerState::ComposerState(ChatView& page) : QObject(&page), _page(page) {
  // of() looks for an existing state by this name among the page's direct children, so both
  // strings must stay the same.
  setObjectName(QStringLiteral("composer.state"));
  if (ChatsModel* model = page.model()) {
    if (auto draft = model->draft(page.chatId())) _input.loadWire(*draft);
  }
  // Connected only after the draft is loaded, so that loading does not pass through onInput and
  // get written back to the model.
  connect(&_input, &RichMessageController::changed, this, &ComposerState::onInput);
  page.composerText = [this] { return _input.wireText(); };
}

ComposerState& ComposerState::of(ChatView& page) {
  if (auto* s = page.findChild<ComposerState*>(QStringLiteral("composer.state"), Qt::FindDirectChildrenOnly)) return *s;
  // The constructor parents the new state to the page, which owns and deletes it.
  return *new ComposerState(page);
}

// Computed afresh on each call, because a silence can run out with time alone. Without a model
// there is no chat, and everything counts as allowed.
ComposerRights ComposerState::rights() const {
  ChatsModel* model = _page.model();
  return ComposerRights::of(model ? model->byId(_page.chatId()) : std::nullopt, Clock::current().nowMs());
}

void ComposerState::onInput() {
  // During an edit the field holds the text of an old message, which must not replace the chat's
  // stored draft.
  if (!_page.editing()) {
    if (ChatsModel* model = _page.model()) model->setDraft(_page.chatId(), _input.wireText());
  }
  emit changed();
}

// The page is also handed the set-aside draft as it is at this moment. That is why startEdit fills
// _draftBeforeEdit before calling this, and restoreDraft calls it again after the reset.
void ComposerState::setEditing(ChatMessagePtr m) { _page.setEditing(std::move(m), _draftBeforeEdit); }

void ComposerState::focusField() {
  if (_field) _field->setFocus(Qt::OtherFocusReason);
}

// Saves an edit, runs a server command or sends a new message. Field, reply and edit are cleared
// before the network call, so the composer is ready for the next message at once. Blank text is
// ignored, in an edit as well.
QCoro::Task<void> ComposerState::send() {
  const QString plain = _input.text();
  const QString markup = _input.wireText();
  if (plain.trimmed().isEmpty()) co_return;
  QPointer<ChatView> page = &_page;
  // The task can outlive this object. The shared flag survives it and is set to false by the
  // destructor, so code after a co_await can test it before touching members.
  auto alive = _alive;
  // Commands are recognised only outside an edit; while editing, the same text is saved as the
  // message's new content.
  if (!_page.editing() && serverCommand(plain)) {
    _input.clear();
    auto running = runComposerCommand(_page, plain);
    co_await running;
    co_return;
  }
  // Copied now, because the lines below clear the edit and the reply that the request still needs.
  ChatMessagePtr edited = _page.editing();
  ChatMessagePtr answered = _page.replyTo();
  const bool hadFocus = _field && _field->hasFocus();
  const qint64 chatId = _page.chatId();
  QPointer<ChatsModel> model = _page.model();
  // In an edit this runs while the page still counts as editing, so onInput does not store the
  // emptied field as the chat's draft.
  _input.clear();
  _page.setReplyTo(nullptr);
  setEditing(nullptr);
  if (edited) restoreDraft();
  emit changed();
  if (hadFocus) {
    QPointer<RichTextField> field = _field;
    // Focus is given back on a later turn of the event loop, after the refresh set off by changed,
    // and only if the field has lost it. With this object as context, the call is dropped if the
    // state dies first.
    QTimer::singleShot(0, this, [field] {
      if (field && !field->hasFocus()) field->setFocus(Qt::OtherFocusReason);
    });
  }
  if (!model) co_return;
  try {
    if (edited) {
      auto editing = model->editText(edited, markup);
      co_await editing;
    } else {
      std::optional<qint64> reply;
      if (answered) reply = answered->id;
      auto sending = model->sendText(chatId, markup, reply);
      co_await sending;
      if (*alive && page) page->toBottom();
    }
  } catch (const ApiError& e) {
    if (!*alive || !page) co_return;
    page->snack(e.message());
    // A refused edit comes back with its new text unless another edit began or the message went.
    if (edited && !page->editing() && !edited->deleted && !edited->vanishing && model &&
        model->thread(chatId).byId(edited->id) == edited) {
      // startEdit sets aside whatever was typed while the request ran and loads the message's old
      // text, so the refused markup has to be loaded after it.
      startEdit(edited);
      _input.loadWire(markup);
    }
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Сообщение"), errorText(e));
    if (*alive && page) page->snack(QStringLiteral("Не удалось отправить сообщение: ") + errorText(e));
  }
}

// A reply and an edit exclude each other: a running edit is cancelled here first, which brings the
// draft back, and startEdit drops the reply in turn.
void ComposerState::startReply(const ChatMessagePtr& message) {
  if (_page.editing()) cancelEdit();
  _page.setReplyTo(message);
  emit changed();
  focusField();
}

// Hands out the reply target once. The caller gets the id and the page forgets it, so the next
// message does not answer the same one again.
std::optional<qint64> ComposerState::takeReply() {
  ChatMessagePtr r = _page.replyTo();
  if (!r) return std::nullopt;
  _page.setReplyTo(nullptr);
  emit changed();
  return r->id;
}

void ComposerState::clearReply() {
  _page.setReplyTo(nullptr);
  emit changed();
}

void ComposerState::startEdit(const ChatMessagePtr& message) {
  if (!message) return;
  // Going straight from one edit to another keeps the first draft: with abc typed, editing one
  // message and then a second still leaves abc to restore, not the first message's text.
  if (!_draftBeforeEdit && !_page.editing()) _draftBeforeEdit = _input.wireText();
  _page.setReplyTo(nullptr);
  setEditing(message);
  // The page must already be in the edit here, or onInput would save the message's text as the
  // chat's draft.
  _input.loadWire(message->content ? message->content->text() : QString());
  emit changed();
  focusField();
}

void ComposerState::cancelEdit() {
  // The edit ends first, so whatever the input reports from here on is stored as the chat's draft
  // again.
  setEditing(nullptr);
  _input.clear();
  restoreDraft();
  emit changed();
}

void ComposerState::restoreDraft() {
  std::optional<QString> draft = std::move(_draftBeforeEdit);
  // A moved-from optional still counts as holding a value. Without the reset the next startEdit
  // would find a draft in place and not store the new one.
  _draftBeforeEdit.reset();
  // Gives the page the emptied draft and leaves its edited message as it is.
  setEditing(_page.editing());
  if (draft && !draft->isEmpty()) _input.loadWire(*draft);
}

ChatMessagePtr ComposerState::lastOwnText() const {
  ChatsModel* model = _page.model();
  if (!model) return nullptr;
  const qint64 me = _page.client() ? _page.client()->ownId() : 0;
  const auto& messages = model->thread(_page.chatId()).messages;
  // Walks from the back of the list, so the first match is the last one in it. Messages with id 0,
  // deleted or vanishing ones and content other than text are passed over.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const ChatMessagePtr& m = *it;
    if (m->senderId == me && m->id != 0 && !m->deleted && !m->vanishing && m->content &&
        m->content->type() == QLatin1String("text")) {
      return m;
    }
  }
  return nullptr;
}

void ComposerState::typeIntoComposer(const QString& text) {
  // Keys such as Tab, Backspace and Delete can arrive as control characters, which must not land
  // in the text. Only the first character is looked at.
  if (text.isEmpty() || text.at(0).unicode() <= 31 || text.at(0).unicode() == 0x7F) return;
  TextValue v = _input.value();
  int caret;
  if (v.selectionValid()) {
    // The new text replaces the selection and the caret goes after it: in abcd with 1 to 3
    // selected, X gives aXd with the caret at 2. Without a valid selection the text is appended.
    v.text.replace(v.selStart(), v.selEnd() - v.selStart(), text);
    caret = v.selStart() + int(text.size());
  } else {
    v.text += text;
    caret = int(v.text.size());
  }
  _input.setValue(TextValue::caretAt(v.text, caret));
  focusField();
}

// Judges by the file name alone, through its MIME type. Videos count too, because the photos right
// governs both.
bool ComposerState::pictureName(const QString& name) {
  const QString mime = mimeForName(name);
  return mime.startsWith(QLatin1String("image/")) || mime.startsWith(QLatin1String("video/"));
}

void ComposerState::intake(QList<IncomingFile> files) {
  // Files are dropped silently while messages are selected on the page or when another chat is the
  // open one; a lack of rights further down is shown to the user.
  if (files.isEmpty() || !_page.selected().isEmpty()) return;
  HomeController* home = _page.home();
  if (home && home->openChatId() != _page.chatId()) return;
  ChatsModel* model = _page.model();
  if (!model) return;
  const ComposerRights r = rights();
  // Silenced members and members of admins-only groups are refused here too.
  if (!model->canSend(_page.chatId()) || !r.canPost) {
    _page.snack(QStringLiteral("Сюда пока нельзя отправить файлы"));
    return;
  }
  // One picture or video is enough to refuse the whole batch, so a mixed batch is not sent in
  // part.
  if (r.restricted && !r.photos) {
    for (const IncomingFile& f : files) {
      if (pictureName(f.name)) {
        _page.snack(QStringLiteral("Фото и видео в этой группе выключены"));
        return;
      }
    }
  }
  // takeReply runs only here, past all the checks, so refused files leave the reply in place.
  spawn(sendFileBytes(&_page, _page.chatId(), std::move(files), takeReply()), QStringLiteral("Не удалось отправить файл"));
}

QCoro::Task<void> ComposerState::pasteFiles() {
  QPointer<ChatView> page = &_page;
  auto alive = _alive;
  auto reading = readClipboard(ClipboardSource::system());
  QList<IncomingFile> files = co_await reading;
  // The page may have closed while the clipboard was read; without this check intake would run on
  // a deleted state.
  if (!*alive || !page) co_return;
  if (files.isEmpty()) {
    page->snack(QStringLiteral("Не получилось взять файлы из буфера обмена"));
    co_return;
  }
  intake(std::move(files));
}

void ComposerState::toggleEmoji() {
  _emojiOpen = !_emojiOpen;
  emit changed();
  focusField();
}

// ---- Panel

Composer::Composer(ChatView& page, QWidget* parent) : QWidget(parent), _page(page), _state(ComposerState::of(page)) {
  setObjectName(QStringLiteral("composer"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setSpacing(0);
  // Both faces are built at once, this line and the box below; refresh shows one and hides the
  // other.
  _closed = new QLabel(this);
  _closed->setObjectName(QStringLiteral("composer.closed"));
  _closed->setAlignment(Qt::AlignCenter);
  _closed->setTextFormat(Qt::PlainText);
  _closed->setWordWrap(true);
  outer->addWidget(_closed);

  _box = new QWidget(this);
  _box->setObjectName(QStringLiteral("composer.box"));
  _boxLayout = new QVBoxLayout(_box);
  _boxLayout->setSpacing(0);
  outer->addWidget(_box);

  _field = new RichTextField(&_state.input(), _box);
  _field->setObjectName(QStringLiteral("composer.field"));
  // The state keeps a guarded pointer, which turns null when the field is destroyed, so it can
  // outlive this widget.
  _state.setField(_field);
  _field->keyHandler = [this](QKeyEvent* e) { return keyFor(e); };
  _field->onUserEdit = [this] {
    if (ChatsModel* m = _page.model()) m->sendTyping(_page.chatId());
  };
  _field->menuHandler = [this](QPoint at) { showTextFormatMenu(_field, _state.input(), at); };
  _field->pictureHandler = [this](const QMimeData* data) {
    const QStringList types = {QStringLiteral("image/png"),  QStringLiteral("image/bmp"),  QStringLiteral("image/jpg"),
                               QStringLiteral("image/tiff"), QStringLiteral("image/gif"),  QStringLiteral("image/jpeg"),
                               QStringLiteral("image/webp")};
    // The first format in the list that the data offers wins, so a picture offered as both PNG and
    // JPEG is taken as PNG.
    for (const QString& type : types) {
      if (!data->hasFormat(type)) continue;
      const QByteArray bytes = data->data(type);
      if (bytes.isEmpty()) return true;
      if (!_state.rights().photos) {
        _page.snack(QStringLiteral("Фото и видео в этой группе выключены"));
        return true;
      }
      IncomingFile f;
      // The extension comes from the subtype, image/png giving Картинка.png. It matters, since
      // intake tells pictures by their names.
      f.name = QStringLiteral("Картинка.") + type.mid(type.lastIndexOf(QLatin1Char('/')) + 1);
      f.bytes = bytes;
      _state.intake({f});
      return true;
    }
    return false;
  };

  auto button = [this](const QString& name, const QString& tip) {
    auto* b = new QToolButton(_box);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    // A click must not take the focus from the field, so that typing can go on after it.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
  };
  _attach = button(QStringLiteral("composer.attach"), QStringLiteral("Фото, видео, файл"));
  connect(_attach, &QToolButton::clicked, this, [this] {
    const auto reply = _state.takeReply();
    spawn(showAttachMenu(&_page, _page.chatId(), _state.rights().photos, reply), QStringLiteral("Не удалось отправить файл"));
  });
  _emoji = button(QStringLiteral("composer.emoji"), QString());
  connect(_emoji, &QToolButton::clicked, this, [this] { _state.toggleEmoji(); });
  _send = button(QStringLiteral("composer.send"), QStringLiteral("Отправить"));
  connect(_send, &QToolButton::clicked, this, [this] { spawn(_state.send(), QStringLiteral("Сообщение")); });
  _gap = new QWidget(_box);

  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  row->addWidget(_attach, 0, Qt::AlignBottom);
  row->addWidget(_emoji, 0, Qt::AlignBottom);
  row->addWidget(_field, 1, Qt::AlignBottom);
  row->addWidget(_send, 0, Qt::AlignBottom);
  row->addWidget(_gap, 0, Qt::AlignBottom);
  _boxLayout->addLayout(row);

  connect(&_state, &ComposerState::changed, this, &Composer::refresh);
  if (ChatsModel* m = _page.model()) connect(m, &ChatsModel::changed, this, &Composer::refresh);
  _field->installEventFilter(this);
  onThemeChanged(this, [this] {
    // Neither value can equal a real key: banner keys are empty or begin with e or r, and style
    // keys contain slashes. The next refresh of an open composer therefore rebuilds both in the
    // new theme.
    _bannerKey = QStringLiteral("-");
    _styleKey.clear();
    refresh();
  });
}

// Returns true for a key it has used. formatShortcut gets the event whatever its type, while the
// other branches act on presses only.
bool Composer::keyFor(QKeyEvent* e) {
  const bool press = e->type() == QEvent::KeyPress;
  // Other flags, such as the keypad one, are dropped so that they do not spoil the comparison with
  // NoModifier.
  const auto mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  RichMessageController& input = _state.input();
  // Up opens the last own text message for editing, but only from an empty field, where the caret
  // has nowhere to move; a single space is enough to turn this off.
  if (press && e->key() == Qt::Key_Up && mods == Qt::NoModifier && input.text().isEmpty() && !_page.editing()) {
    if (ChatMessagePtr m = _state.lastOwnText()) {
      _state.startEdit(m);
      return true;
    }
  }
  if (press && e->key() == Qt::Key_Escape) {
    if (_page.editing()) {
      _state.cancelEdit();
      return true;
    }
    if (_page.replyTo()) {
      _state.clearReply();
      return true;
    }
    return false;
  }
  // Only a clipboard with files is taken over. Otherwise false is returned, which leaves the key
  // to the field.
  if (press && e->key() == Qt::Key_V && (mods & Qt::ControlModifier) && !(mods & (Qt::ShiftModifier | Qt::AltModifier))) {
    if (clipboardHasFiles(ClipboardSource::system())) {
      spawn(_state.pasteFiles(), QStringLiteral("Буфер обмена"));
      return true;
    }
    return false;
  }
  if (formatShortcut(e, input, _field)) return true;
  if (press && e->key() == Qt::Key_P && (mods & (Qt::ControlModifier | Qt::MetaModifier)) && (mods & Qt::ShiftModifier) &&
      RuntimeScope::flag(this, QStringLiteral("formattingEnabled"))) {
    input.toggle(TextFormat::spoiler);
    return true;
  }
  // An Enter without Shift that gets this far sends, from the keypad too; with Shift it is left to
  // the field.
  if (press && isEnter(e->key()) && !(mods & Qt::ShiftModifier)) {
    spawn(_state.send(), QStringLiteral("Сообщение"));
    return true;
  }
  return false;
}

// Brings the widgets in line with the state, the page and the model. Banner, mentions and styling
// each have a key recording what was last shown and are redone only when it differs, so ordinary
// typing does not recreate them.
void Composer::refresh() {
  const Theme& t = Theme::current();
  ChatsModel* model = _page.model();
  const auto chat = model ? model->byId(_page.chatId()) : std::nullopt;
  const qint64 now = Clock::current().nowMs();
  const ComposerRights r = ComposerRights::of(chat, now);
  auto* outer = static_cast<QVBoxLayout*>(layout());
  outer->setContentsMargins(t.px(kSide), t.px(kTop), t.px(kSide), t.px(kBottom));
  // A closed chat returns early: the hidden box keeps its widgets as they were, and the first
  // refresh after posting is allowed again updates them.
  if (chat && !r.canPost) {
    outer->setContentsMargins(t.px(16), t.px(14), t.px(16), t.px(14));
    _closed->setText(closedComposerText(*chat, now));
    _closed->setFont(t.font(14));
    QPalette pal = _closed->palette();
    pal.setColor(QPalette::WindowText, t.colors().muted);
    _closed->setPalette(pal);
    _closed->show();
    _box->hide();
    update();
    return;
  }
  _closed->hide();
  _box->show();
  _boxLayout->setContentsMargins(t.px(kRowPadding), t.px(kRowPadding), t.px(kRowPadding), t.px(kRowPadding));

  // Banner.
  ChatMessagePtr editing = _page.editing(), reply = _page.replyTo();
  QString key;
  if (editing) {
    // The letter keeps an edit and a reply to the same message apart.
    key = QStringLiteral("e%1").arg(quintptr(editing.get()));
  } else if (reply) {
    key = QStringLiteral("r%1").arg(quintptr(reply.get()));
  }
  if (key != _bannerKey) {
    _bannerKey = key;
    delete _banner;
    _banner = nullptr;
    if (editing) {
      _banner = new ComposerBanner(true, QStringLiteral("Редактирование"), previewOf(editing),
                                   [this] { _state.cancelEdit(); }, _box);
    } else if (reply) {
      QString title;
      const qint64 me = _page.client() ? _page.client()->ownId() : 0;
      if (reply->senderId == me) {
        title = QStringLiteral("Ответ себе");
      } else {
        const auto& peer = _page.facts().peer;
        title = QStringLiteral("Ответ ") + (!_page.facts().isGroup && peer ? (peer->displayName.isEmpty() ? peer->username : peer->displayName) : QString());
      }
      _banner = new ComposerBanner(false, title.trimmed() == QStringLiteral("Ответ") ? QStringLiteral("Ответ ") : title,
                                   previewOf(reply), [this] { _state.clearReply(); }, _box);
    }
    if (_banner) {
      // From top to bottom the box holds banner, mentions, button row and panel; index 0 puts the
      // banner above a mention list already there.
      _boxLayout->insertWidget(0, _banner);
      _banner->show();
    }
  }

  // Mentions.
  const auto candidates = mentionSuggestions(_state, chat);
  QList<qint64> ids;
  for (const auto& u : candidates) ids << u.id;
  // Masking to 31 bits keeps the hash from being negative, so -1 is left to mean an empty list.
  const int mkey = candidates.isEmpty() ? -1 : int(qHashRange(ids.begin(), ids.end()) & 0x7FFFFFFF);
  if (mkey != _mentionKey) {
    _mentionKey = mkey;
    delete _mentions;
    _mentions = nullptr;
    if (!candidates.isEmpty()) {
      _mentions = new MentionSuggestions(candidates, [this](const UserPublic& u) { pickMention(_state, u); }, _box);
      _boxLayout->insertWidget(_banner ? 1 : 0, _mentions);
      _mentions->show();
    }
  }

  // Buttons; restyled only when the look or what they show changed.
  const int b = t.px(kButton);
  // An edit counts as sendable even with an empty field, which keeps the check button in place and
  // the record slot away; send() itself still ignores blank text.
  const bool canSendText = !_state.input().text().trimmed().isEmpty() || editing;
  // The server's hint can change at any time: follow its scope once there is one.
  if (!_runtime && (_runtime = RuntimeScope::of(this))) connect(_runtime, &RuntimeScope::changed, this, &Composer::refresh);
  const QString hint = RuntimeScope::text(this, QStringLiteral("composerHint"));
  // Lists what the block below depends on; anything new used there must be added here or it would
  // go stale. Opening the emoji panel, for example, turns the third part from 0 to 1.
  const QString style = QStringLiteral("%1/%2/%3/%4/%5").arg(t.version()).arg(t.scale()).arg(_state.emojiOpen()).arg(bool(editing)).arg(hint);
  if (style != _styleKey) {
    _styleKey = style;
    const QColor muted = t.colors().muted;
    _attach->setIcon(glyph(Glyph::clip, muted, 24));
    _attach->setIconSize(QSize(t.px(24), t.px(24)));
    _attach->setFixedSize(b, b);
    _emoji->setIcon(glyph(_state.emojiOpen() ? Glyph::keyboard : Glyph::smile, muted, 24));
    _emoji->setToolTip(_state.emojiOpen() ? QStringLiteral("Клавиатура") : QStringLiteral("Смайлики и стикеры"));
    _emoji->setIconSize(QSize(t.px(24), t.px(24)));
    _emoji->setFixedSize(b, b);
    _field->setFont(t.font(16));
    _field->setPlaceholderText(hint);
    // The placeholder has just been set back to the ordinary hint, so the remembered record hint
    // is cleared too; the comparison further down then puts a current one back.
    _field->setProperty("pelk.recordHint", QString());
    QPalette fp = _field->palette();
    fp.setColor(QPalette::Base, Qt::transparent);
    fp.setColor(QPalette::Text, t.scheme().onSurface);
    fp.setColor(QPalette::PlaceholderText, muted);
    _field->setPalette(fp);
    _field->setStyleSheet(QStringLiteral("QPlainTextEdit{background:transparent;border:none;}"));
    _send->setIcon(glyph(editing ? Glyph::check : Glyph::send, t.scheme().onPrimary, 22));
    _send->setToolTip(editing ? QStringLiteral("Сохранить") : QStringLiteral("Отправить"));
    _send->setIconSize(QSize(t.px(22), t.px(22)));
    _send->setFixedSize(b, b);
    // Half the side as radius turns the square button into a circle: 40 gives 20.
    _send->setStyleSheet(QStringLiteral("QToolButton{background:%1;border:none;border-radius:%2px;}")
                             .arg(t.scheme().primary.name())
                             .arg(b / 2));
    _gap->setFixedSize(t.px(8), 1);
  }
  // While recording, the record slot's bar takes the text row.
  const bool recording = _record && _record->property("pelk.recording").toBool();
  _attach->setVisible(!recording);
  _emoji->setVisible(!recording);
  _field->setVisible(!recording);
  const QString recordHint = _record ? _record->property("pelk.recordHint").toString() : QString();
  if (recordHint != _field->property("pelk.recordHint").toString()) {
    _field->setProperty("pelk.recordHint", recordHint);
    _field->setPlaceholderText(recordHint.isEmpty() ? hint : recordHint);
    QPalette fp = _field->palette();
    fp.setColor(QPalette::PlaceholderText, recordHint.isEmpty() ? t.colors().muted : t.scheme().primary);
    _field->setPalette(fp);
  }
  _send->setVisible(canSendText && !recording);
  const bool recordAllowed = r.voice || r.circles;
  const bool recordShown = !canSendText && recordAllowed;
  // Made the first time it is needed and then kept; later refreshes only show or hide it.
  if (recordShown && !_record) {
    _record = new RecordSlot(_page, r.voice, r.circles);
    _record->setParent(_box);
    static_cast<QHBoxLayout*>(_boxLayout->itemAt(_boxLayout->count() - 1)->layout())->addWidget(_record, 0, Qt::AlignBottom);
  }
  if (_record) _record->setVisible(recordShown);
  _gap->setVisible(!canSendText && !recordShown);

  // Emoji and sticker panel.
  const bool panelShown = _state.emojiOpen();
  // The panel exists only while open. Closing deletes it, so whatever should last between openings
  // has to be kept outside it.
  if (panelShown && !_panel) {
    _panel = makeComposerPanel(_page, _state, [this] {
      if (ChatsModel* m = _page.model()) m->sendTyping(_page.chatId());
    });
    _panel->setParent(_box);
    _panel->setFixedHeight(t.px(kPanelHeight));
    _boxLayout->addWidget(_panel);
  } else if (!panelShown && _panel) {
    delete _panel;
    _panel = nullptr;
  }
  // Rows may have come or gone, so the parent layout is told to ask for the height again.
  updateGeometry();
}

int Composer::heightForWidth(int w) const {
  const auto* l = layout();
  return l ? l->totalHeightForWidth(w) : sizeHint().height();
}

void Composer::resizeEvent(QResizeEvent* e) { QWidget::resizeEvent(e); }

void Composer::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool glass = _page.facts().glass;
  if (_closed->isVisible()) {
    paintPanel(p, this, glass, t.scheme().surface);
    return;
  }
  // Moving the edges in by half a pixel puts the 1 px outline on pixel centres, where it is drawn
  // crisply.
  const QRectF box = QRectF(_box->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = t.pxf(kRadius);
  // Four rounded layers make a soft shadow: each grows by i, all are shifted down by 4, and the
  // alpha falls 15, 7, 5, 3. At scale one it reaches 8 below the box, within the bottom margin of
  // 12. It has to be painted before the panel, which goes on top.
  for (int i = 1; i <= 4; ++i) {
    QColor shadow(0, 0, 0, int(255 * 0.06 / i));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawRoundedRect(box.adjusted(-i, -i + t.pxf(4), i, i + t.pxf(4)), radius + i, radius + i);
  }
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  paintPanel(p, this, shape, glass, InterfaceColors::panel());
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(InterfaceColors::line(), 1));
  p.drawRoundedRect(box, radius, radius);
}

// ---- Files dropped on the page

void intakeFiles(ChatView& page, const QMimeData* data) {
  // Spawned, because this plain function cannot await the task itself.
  spawn(pageDrop(page).drop(DroppedItem::fromMime(data)), QStringLiteral("Не удалось прочитать файлы"));
}

}  // namespace pelk
