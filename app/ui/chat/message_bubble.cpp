/*
 * Draws one row of a chat feed, a message or an album, plus the small pills for day and service
 * lines. rebuild() derives the kind, text, quote, reactions and thumbnails from the input, then
 * layout() turns these into rectangles that painting, hit testing and pointer handling work from,
 * so a layout has to come first. The result is kept as a picture, which must be dropped whenever
 * the look changes. Attachments, file cards, theme cards and stickers are child widgets placed
 * over a slot, and size changes of the views and cards come back through childResized().
 */
#include "chat/message_bubble.h"
#include "stickers/sticker_image.h"

#include "chat/media_views/attachment_view.h"
#include "chat/p2p_file_card.h"
#include "appearance/theme_sharing.h"
#include "chat/media_views/media_layout.h"
#include "chat/media_views/media_pieces.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QWidget>
#include <cmath>
#include <functional>

#include "widgets/bubble_icons.h"
#include "chat/bubble_metrics.h"
#include "providers/providers.h"
#include "chat/chat_view.h"
#include "chat/message_motion.h"
#include "chat/message_readers.h"
#include "chat/composer_emoji.h"
#include "emoji/emoji_panel.h"
#include "spawn.h"
#include "widgets/confirm_dialog.h"
#include "platform/browser.h"
#include "state/message_actions.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"
#include "widgets/styled_name.h"

namespace pelk {

using namespace bubble;

namespace {

// Logical pixels above each row, and below it too when the row has no tail. At normal density two
// neighbours stand 1.5 + 1.5 = 3 apart.
double innerGap(const ChatStyle& s) {
  switch (s.density) {
    case MessageDensity::compact: return 0.5;
    case MessageDensity::roomy: return 3;
    case MessageDensity::normal: break;
  }
  return 1.5;
}

// Logical pixels below a row with the tail, which sets it apart from what follows: at normal
// density 6 here plus the next row's 1.5 on top.
double tailGap(const ChatStyle& s) {
  switch (s.density) {
    case MessageDensity::compact: return 3;
    case MessageDensity::roomy: return 11;
    case MessageDensity::normal: break;
  }
  return 6;
}

// A factor of the font's size and not a length, so textLook() passes it on without scaling it.
double lineHeightOf(const ChatStyle& s) {
  switch (s.density) {
    case MessageDensity::compact: return 1.22;
    case MessageDensity::roomy: return 1.4;
    case MessageDensity::normal: break;
  }
  return 1.3;
}

// Density padding of a bubble frame: horizontal, vertical.
QPointF densityPadding(const ChatStyle& s) {
  switch (s.density) {
    case MessageDensity::compact: return {9, 4};
    case MessageDensity::roomy: return {12, 9};
    case MessageDensity::normal: break;
  }
  return {10, 6};
}


// The start of a text long enough to run past `width` on one line, else the whole text: what
// is measured or elided up to a width needs no more (a quoted long message is not shaped whole).
QString lineStart(const QFontMetricsF& fm, const QString& text, double width) {
  // Measures prefixes of 64, 128, 256 and so on: a text of 10,000 characters whose first 64
  // already overflow costs one short measurement.
  for (qsizetype n = 64; n < text.size(); n *= 2) {
    // A cut between the two halves of a surrogate pair would measure a broken character, so one
    // more unit is taken. The index stays in range because n is below the text's size.
    const QString head = text.left(text[n - 1].isHighSurrogate() ? n + 1 : n);
    if (fm.horizontalAdvance(head) > width) return head;
  }
  return text;
}

// Line breaks become spaces so the text stays on one line. The head from lineStart() is still
// wider than `width`, so elidedText() cuts it and adds the dots as it would for the whole text.
QString elided(const QFont& f, const QString& text, double width) {
  QString one = text;
  one.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const QFontMetricsF fm(f);
  return fm.elidedText(lineStart(fm, one, width), Qt::ElideRight, width);
}

// Paints what `draw` paints inside `reach` (the painter's coordinates) within the rows of `clip`,
// a few device rows at a time through small images; the rows from `top` to `bottom`, known to
// be alike, as one row stretched over them. The raster engine hands every translucent fill
// that meets many rows to its worker threads and waits for them, which costs more than the fill
// itself; a few rows stay on this thread. Each image is drawn on transparency and laid over the
// device, so on a transparent device (a picture's band) the pixels are those `draw` gives, but
// for a level of a thin pen's shade where an image's edge crosses a curve.
void paintInRows(QPainter& p, const QRectF& clip, const QRectF& reach, double top, double bottom,
                 const std::function<void(QPainter&)>& draw) {
  // Both the height of one image in device rows and the least number of alike rows for which
  // stretching is used.
  constexpr int kRows = 16;
  const QTransform dt = p.deviceTransform();
  // The row arithmetic below holds only for a plain positive scale and shift. With partial opacity
  // or another composition mode, drawing into an image first would blend differently from drawing
  // straight onto the device, so those cases draw directly.
  if (dt.type() > QTransform::TxScale || dt.m11() <= 0 || dt.m22() <= 0 || p.opacity() < 1 ||
      p.compositionMode() != QPainter::CompositionMode_SourceOver)
    return draw(p);
  const auto row = [&](double y) { return y * dt.m22() + dt.dy(); };
  // The 1e-6 absorbs rounding error: an edge computed as 11.9999999999 counts as row 12, and the
  // end below does not gain an extra row for 12.0000000001.
  const int first = int(std::floor(row(std::max(clip.top(), reach.top())) + 1e-6));
  const int end = int(std::ceil(row(std::min(clip.bottom(), reach.bottom())) - 1e-6));
  if (first >= end) return;
  // Rounded inwards, unlike `first` and `end`, so that only rows lying wholly in the alike band
  // are stretched: a band from 10.2 to 50.7 gives rows 11 to 50.
  int alikeFirst = std::max(first, int(std::ceil(row(top))));
  int alikeEnd = std::min(end, int(std::floor(row(bottom))));
  // With both set to `end`, the first rows() call below covers everything, while the stretched row
  // and the last call do nothing. This also catches a band that is empty or inverted because the
  // corners meet.
  if (alikeEnd - alikeFirst < kRows) alikeFirst = alikeEnd = end;
  // The columns come from `reach` alone; `clip` limits only the rows.
  const int left = int(std::floor(reach.left() * dt.m11() + dt.dx()));
  const int width = int(std::ceil(reach.right() * dt.m11() + dt.dx())) - left;
  p.save();
  p.resetTransform();
  // A device transform can remain after resetTransform(), for instance a device pixel ratio. Its
  // inverse lets the images be placed by whole device pixels, so they are not resampled.
  const QTransform back = p.deviceTransform().inverted();
  // Draws the rows from `from` to `from + made` and lays them over the rows up to `to`.
  const auto put = [&](int from, int made, int to) {
    QImage image(width, made, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter q(&image);
      // A new painter starts with default hints; without this the strips would lose the
      // antialiasing of the outer painter.
      q.setRenderHints(p.renderHints());
      // The original transform runs first and the shift is in device pixels, so device pixel
      // (left, from) lands on the image's (0, 0) and the drawing keeps its exact subpixel
      // position.
      q.setTransform(dt * QTransform::fromTranslate(-left, -from));
      draw(q);
    }
    // The target has `to - from` rows and the image `made`; they differ only for the alike band,
    // where one row is stretched.
    p.drawImage(back.mapRect(QRectF(left, from, width, to - from)), image, QRectF(image.rect()));
  };
  const auto rows = [&](int from, int to) {
    // Forty rows, for example, go out as images of 16, 16 and 8 rows.
    for (int at = from; at < to; at += kRows) put(at, std::min(kRows, to - at), std::min(at + kRows, to));
  };
  // For rows 0 to 300 with alike rows 20 to 280, this draws 0-16 and 16-20, then one row stretched
  // over 20-280, then 280-296 and 296-300.
  rows(first, alikeFirst);
  if (alikeEnd > alikeFirst) put(alikeFirst, 1, alikeEnd);
  rows(alikeEnd, end);
  p.restore();
}

// Steps of 1024, with megabytes as the largest unit: 1000 gives "1000 Б", 1536 gives "1.5 КБ", and
// 2 GiB reads "2048.0 МБ".
QString sizeText(qint64 bytes) {
  if (bytes < 1024) return QStringLiteral("%1 Б").arg(bytes);
  if (bytes < 1024 * 1024) return QStringLiteral("%1 КБ").arg(QString::number(bytes / 1024.0, 'f', 1));
  return QStringLiteral("%1 МБ").arg(QString::number(bytes / 1048576.0, 'f', 1));
}

// Falls back from the widget's own window to the active one, then to a visible top-level window
// that has an overlay host. The result is null when none of these exists.
QWidget* windowFor(QWidget* from) {
  if (from) return from->window();
  if (QWidget* w = QApplication::activeWindow()) return w;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && OverlayHost::of(w)) return w;
  return nullptr;
}

}  // namespace

QString chatFamily(const ChatStyle& s) {
  if (s.font == ChatFont::system) return QApplication::font().family();
  return s.fontFamily();
}

// `logical` is a size before theme scaling. The floor of one pixel is there because Qt rejects a
// pixel size of zero or less.
QFont chatFont(const ChatStyle& s, double logical, int weight, bool italic) {
  QFont f(chatFamily(s));
  f.setPixelSize(std::max(1, Theme::current().px(logical)));
  f.setWeight(QFont::Weight(weight));
  f.setItalic(italic);
  return f;
}

// Order matters: more than one group member makes an album whatever the row message holds. Every
// kind but text and album implies a message with content, and layout and painting dereference both
// on the strength of that. Media of a type not listed here is shown as text.
BubbleKind bubbleKind(const BubbleInput& in) {
  if (in.group.size() > 1) return BubbleKind::album;
  const auto& c = in.message ? in.message->content : std::nullopt;
  if (!c) return BubbleKind::text;
  if (c->call()) return BubbleKind::call;
  if (c->p2p()) return BubbleKind::p2p;
  if (c->type() == QLatin1String("theme")) return BubbleKind::theme;
  if (c->media()) {
    if (c->type() == QLatin1String("sticker")) return BubbleKind::sticker;
    static const QStringList media{"photo", "video", "file", "voice", "circle"};
    if (media.contains(c->type())) return BubbleKind::media;
  }
  return BubbleKind::text;
}

// The logical width set aside for the time, added up from constants and not measured, so text
// layout does not depend on the time's digits. paintMeta() measures the real strings and aligns
// them to the right end of this space.
double metaWidth(const BubbleInput& in) {
  double w = kMetaBase;
  if (in.style.seconds) w += kMetaSeconds;
  if (in.style.clock12) w += kMetaClock12;
  if (in.message && in.message->editedAt) w += kMetaEdited;
  if (in.mine && in.showTicks) w += kMetaTicks;
  return w;
}

// Logical margins around the bubble, which layout() scales. My rows keep the outer side free on
// the left and others' rows on the right; the lines layout starts at the left edge for both.
QMarginsF bubbleMargins(const BubbleInput& in) {
  const double top = innerGap(in.style);
  const double bottom = in.tail ? tailGap(in.style) : innerGap(in.style);
  if (in.style.layout == ChatLayout::lines) return QMarginsF(0, top, kLinesRight, bottom);
  return in.mine ? QMarginsF(kOuterSide, top, kInnerSide, bottom) : QMarginsF(kInnerSide, top, kOuterSide, bottom);
}

// The worst state in the group wins: members sent, sending and failed give failed, and sent with
// sending gives sending. Without either, the row message decides, and a missing message counts as
// sent.
MsgStatus rowStatus(const BubbleInput& in) {
  bool sending = false;
  for (const auto& m : in.group) {
    if (!m) continue;
    if (m->status == MsgStatus::failed) return MsgStatus::failed;
    sending = sending || m->status == MsgStatus::sending;
  }
  if (sending) return MsgStatus::sending;
  return in.message ? in.message->status : MsgStatus::sent;
}

QColor nameColor(qint64 senderId) { return authorColor(senderId); }

// The order of the tests gives each case its own text: a message that is not available, one that
// was deleted, one without content, which shows its error or nothing, and last the ordinary
// preview.
QString replyPreview(const ChatMessage* reply) {
  if (!reply) return QStringLiteral("Сообщение недоступно");
  if (reply->deleted) return QStringLiteral("Сообщение удалено");
  if (!reply->content) return reply->error.value_or(QString());
  return reply->content->previewFor(true);
}

// Needs a message. The duration is added only when above zero, so a call without one shows just
// its time; layout() and paintCall() both use this string, which keeps the width measured and the
// width drawn equal.
QString callTimeText(const BubbleInput& in) {
  QString text = in.style.time(in.message->createdAt);
  const auto info = in.message->content ? in.message->content->call() : std::nullopt;
  if (info && info->dur > 0) text += QStringLiteral(", ") + CallInfo::durationText(info->dur);
  return text;
}

// The error colour is left for incoming calls that were not answered; an outgoing call is green
// even when nobody took it. Without call details the direction follows `mine`.
CallMark callMark(const BubbleInput& in) {
  const auto info = in.message->content ? in.message->content->call() : std::nullopt;
  const bool outgoing = info ? info->outgoing(in.mine) : in.mine;
  const bool green = outgoing || (info && info->answered());
  return {outgoing, green ? QColor::fromRgba(0xFF3FAE62) : Theme::current().scheme().error};
}

namespace {

// The address is copied and the widget held through a QPointer because the coroutine outlives its
// caller. The widget may be gone by the time the question is answered, and then nothing opens.
QCoro::Task<void> openAfterAsking(QString url, QPointer<QWidget> from) {
  auto asking = askConfirmation(from, QStringLiteral("Открыть ссылку?"), url, QStringLiteral("Открыть"), false);
  const bool yes = co_await asking;
  if (yes && from) openMessageLink(url, from);
}

}  // namespace

// True only when the browser took the address during this call. A masked link returns false at
// once, even if the user agrees to the question later.
bool openMessageLink(const QString& url, QWidget* from, bool masked) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https")))
    return false;
  if (masked) {
    spawn(openAfterAsking(url, from), QStringLiteral("ссылка"));
    return false;
  }
  if (Browser::current().open(parsed)) return true;
  // The address is captured by value, since the button may be pressed long after this call has
  // returned.
  showActionBar(windowFor(from), QStringLiteral("Не удалось открыть ссылку в браузере"), QStringLiteral("Копировать"),
                [url] { QApplication::clipboard()->setText(url); });
  return false;
}

// Only derived state exists after this; the rectangles are empty until layout() has run with a
// width, and the child widget comes separately through createChild().
MessageBubble::MessageBubble(const BubbleInput& input) : _in(input) {
  _reactions.setRepaint([this] { repaint(); });
  rebuild();
}

// Cuts the ways back from the child widgets. The view's connection has the view itself as its
// context, so it would not end with the bubble; passing null receivers removes every listener of
// that signal.
MessageBubble::~MessageBubble() {
  // The list may keep the widget for a newer element of the same row.
  if (_media) QObject::disconnect(_media, &AttachmentView::tileSizeChanged, nullptr, nullptr);
  // These callbacks capture `this`, and a card that lives longer than the bubble would call into a
  // destroyed object.
  if (_card) _card->onHeightChanged = nullptr;
  if (_themeCard) _themeCard->onHeightChanged = nullptr;
}

// Takes a new input for the same row. rebuild() has to run before the children are fed, because
// the kind, the caption and the quote flag they depend on are derived there.
void MessageBubble::update(const BubbleInput& input) {
  _in = input;
  _picture.drop();
  rebuild();
  invalidate();
  // A card is fed only while the row is still of its kind, as a message of another kind would not
  // carry the content it shows.
  if (_card && _kind == BubbleKind::p2p) _card->setMessage(_in.message, _in.mine);
  if (_themeCard && _kind == BubbleKind::theme) _themeCard->setMessage(_in.message, _in.mine);
  if (_media) {
    _media->refresh(_in.group, retryItem());
    // The corners depend on whether there is a caption below and a quote above, and either may
    // have changed with the input.
    _media->setTileCorners(tileCorners());
  }
}

// Album tiles are rounded alike on all sides. A lone tile's corners follow the bubble's radius, a
// caption beneath it and a quote above it.
TileCorners MessageBubble::tileCorners() const {
  if (_kind == BubbleKind::album) return TileCorners::all(kAlbumCorner);
  return pictureCorners(_in.style.radius, !caption().isEmpty(), _hasQuote);
}

std::function<void(const ChatMessagePtr&)> MessageBubble::retryItem() const {
  // The failed member itself: an album's row message may be one that was sent.
  if (_in.onRetryItem) return _in.onRetryItem;
  // Wraps the row's retry so that it fits the per-item signature. It captures a copy of the
  // callback and not `this`, so a view may hold it longer than the bubble lives.
  return [retry = _in.onRetry](const ChatMessagePtr&) {
    if (retry) retry();
  };
}

// Makes the widget that goes over the slot, or null for kinds that paint themselves, such as text
// and calls. A card made here calls invalidate(), because a layout done without it used a stand-by
// height and cardHeight() can now ask the card itself.
QWidget* MessageBubble::createChild(QWidget* parent) {
  if (_kind == BubbleKind::p2p) {
    _card = new P2pFileCard(_in.message, *_in.message->content->p2p(), _in.mine, parent);
    _card->onHeightChanged = [this] { childResized(); };
    invalidate();
    return _card;
  }
  if (_kind == BubbleKind::theme) {
    _themeCard = new ThemeMessageCard(_in.message, _in.mine, parent);
    _themeCard->onHeightChanged = [this] { childResized(); };
    invalidate();
    return _themeCard;
  }
  if (_kind == BubbleKind::sticker) {
    const auto ref = _in.message->content->media();
    if (!ref) return nullptr;
    auto* image = new StickerImage(*ref, kStickerMax, parent);
    // Taps reach the bubble, which opens the sticker's sheet.
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    return image;
  }
  // One member with a view is enough for the whole group to get a single AttachmentView. Only
  // `group` is looked at, so a lone message gets a view only if the group holds it.
  bool any = false;
  for (const auto& m : _in.group) any = any || (m && hasAttachmentView(*m));
  if (!any || (_kind != BubbleKind::media && _kind != BubbleKind::album)) return nullptr;
  _media = new AttachmentView(_in.group, _in.mine, retryItem(), parent);
  QObject::connect(_media, &AttachmentView::tileSizeChanged, _media, [this] { childResized(); });
  _media->setTileCorners(tileCorners());
  return _media;
}

// The height a child sets for itself at this width. Empty when no child has such a height, and
// layout() then uses its own figures.
std::optional<double> MessageBubble::cardHeight(int width) const {
  if (_card) return _card->heightForWidth(width);
  if (_themeCard) return _themeCard->heightForWidth(width);
  if (auto h = _media ? _media->fileCardHeight(width) : std::nullopt) return *h;
  return std::nullopt;
}

void MessageBubble::childResized() {
  // A child's report that leaves what the layout read from it alone needs no new layout, and
  // the kept picture stays (a file card reports its first size as it is placed).
  const std::optional<double> circle = _media ? _media->circleSize() : std::nullopt;
  // The height is asked for at the slot's width cut to an int, just as layout() asked for it; at
  // another width the answers could differ without any change in the child. Before the first
  // layout there is nothing to compare with, so the row is invalidated.
  if (_laidOut && cardHeight(int(_slot.width())) == _seenCard && circle == _seenCircle) return;
  invalidate();
}

// Gives the child's place in the row and, despite being const, also hands the view its inner
// geometry. It relies on the rectangles of the latest layout.
QRect MessageBubble::childRect(int) const {
  if (_kind == BubbleKind::album && !_cells.isEmpty()) {
    QRectF all;
    // An album's view covers the box around all cells, and each cell is passed to it relative to
    // that box's corner.
    for (const QRectF& c : _cells) all = all.united(c);
    if (_media) {
      QList<QRect> rects;
      for (const QRectF& c : _cells) rects << c.translated(-all.topLeft()).toAlignedRect();
      _media->setCellRects(rects);
    }
    return all.toAlignedRect();
  }
  if (_kind == BubbleKind::media) {
    if (_media) _media->setCircleSizes(_circleSizes.first, _circleSizes.second);
    return _slot.toAlignedRect();
  }
  if (_kind == BubbleKind::p2p || _kind == BubbleKind::theme || _kind == BubbleKind::sticker) return _slot.toAlignedRect();
  return {};
}

// The markup the row shows as text: the error for a message without content, the text itself for a
// text message, a preview for other types that fell back to the text kind, and otherwise the
// caption. It reads _kind, so rebuild() sets that first.
QString MessageBubble::caption() const {
  const ChatMessage* m = _in.message.get();
  if (!m) return {};
  if (!m->content) return m->error.value_or(QString());
  const auto& c = *m->content;
  if (c.type() == QLatin1String("text")) return c.text();
  if (_kind == BubbleKind::text) return c.previewFor(true);
  return c.text();
}

// Derives everything that does not depend on the width. It touches no rectangles, so a layout has
// to follow before the next paint.
void MessageBubble::rebuild() {
  _kind = bubbleKind(_in);
  const ChatMessage* m = _in.message.get();
  const QString markup = caption();
  // The text laid out as plain preview for kinds without a layout: markup only for "text".
  // A theme's card shows its own title.
  const bool hasText = (_kind == BubbleKind::text || !markup.isEmpty()) && _kind != BubbleKind::theme;
  if (hasText && _kind != BubbleKind::call) {
    if (!_text) _text = std::make_unique<MessageText>();
    // The look first, as the layout will set it: a new text is then built once.
    _text->setLook(textLook());
    _text->setIsMention(_in.isMention);
    _text->setText(markup);
  } else {
    // Calls, theme cards and media without a caption have no text object; the rest of the class
    // tests this pointer to learn whether there is text.
    _text.reset();
  }
  // The lines layout leaves the name empty here, so no author line is laid out, painted or
  // tappable in the bubble.
  _author = (_in.style.layout == ChatLayout::bubbles && _in.authorName) ? *_in.authorName : QString();
  _forwarded = forwardedLabel(m ? m->content : std::nullopt).value_or(QString());
  const std::optional<qint64> replyId = m && m->content ? m->content->reply() : std::nullopt;
  // A reply id alone is enough for a quote: when the quoted message itself is not at hand, the
  // quote shows that it is unavailable.
  _hasQuote = _in.replyTo || replyId;
  if (_in.replyTo) {
    _quoteAuthor = _in.replyAuthor.value_or(QString());
    _quoteText = replyPreview(_in.replyTo.get());
  } else {
    _quoteAuthor.clear();
    _quoteText = replyPreview(nullptr);
  }
  // Reactions show only when there is also a handler for them. The last argument turns their
  // motion off when the style or the reduced motion setting asks for it.
  if (!_in.reactions.isEmpty() && _in.onReact)
    _reactions.set(groupReactions(_in.reactions, _in.myId), _in.nameOf, _in.style.animations && !Motion::reduced());
  else _reactions.set({}, {});
  // Inline previews decoded once per input, not per frame.
  _thumbs.clear();
  const std::vector<ChatMessagePtr> members = _in.group.empty() ? std::vector<ChatMessagePtr>{_in.message} : _in.group;
  for (const ChatMessagePtr& x : members) {
    const auto ref = x && x->content ? x->content->media() : std::nullopt;
    // A member without a preview still adds an empty image, which keeps the indexes of _thumbs in
    // step with the group and the cells.
    _thumbs.append(ref && ref->thumb ? QImage::fromData(*ref->thumb) : QImage());
  }
  // Runs last because the new text may have gained or lost hidden parts, which decides whether the
  // spoiler cycle is needed.
  tickSpoilers();
}

// An error shown in place of content is set in italics and in the time's colour. The other values
// are scaled here, so a changed theme or style needs a new look.
TextLook MessageBubble::textLook() const {
  const auto& t = Theme::current();
  const ChatStyle& st = _in.style;
  TextLook look;
  look.family = chatFamily(st);
  look.pixelSize = t.pxf(st.textSize);
  look.lineHeight = lineHeightOf(st);
  look.italic = _in.message && !_in.message->content;
  look.color = look.italic ? sideTime() : sideText();
  look.link = t.colors().link;
  // Space kept free at the end of the last line for the time. layout() places the time with the
  // same metaWidth(); if the two differed, the text could run under it.
  look.trailing = QSizeF(t.pxf(metaWidth(_in)), t.pxf(kMetaHeight));
  return look;
}

// Starts, keeps or stops the cycle that moves the dust over hidden text. It is meant to be called
// repeatedly: a running cycle that is still needed is left alone.
void MessageBubble::tickSpoilers() {
  const bool run = _text && _text->hidden() && !Motion::reduced() && _in.style.animations;
  if (!run) {
    _spoilerCycle.stop();
    return;
  }
  if (_spoilerCycle.running()) return;
  // Counts as a paint, or the first tick of a row that has not been painted for a while would see
  // more than 500 ms and stop at once.
  _lastPaint = Clock::current().nowMs();
  _spoilerCycle.start(0, 1, 4000, [this] {
    repaint();
    // Runs while painted; an element scrolled away stops ticking until it is painted again.
    if (Clock::current().nowMs() - _lastPaint > 500) {
      _spoilerCycle.stop();
      return;
    }
    // A finished run goes through the same tests again, so the cycle repeats only while something
    // is hidden and animations are on.
    if (!_spoilerCycle.running()) tickSpoilers();
  });
}

// The tail is shown as one tighter lower corner, right for mine and left for others. Taking the
// smaller value keeps that corner from growing when the style's radius is already below
// kTailCorner.
MessageBubble::Corners MessageBubble::corners() const {
  const double r = Theme::current().pxf(_in.style.radius);
  Corners c{r, r, r, r};
  if (_in.tail) {
    const double small = std::min(r, Theme::current().pxf(kTailCorner));
    if (_in.mine) c.br = small;
    else c.bl = small;
  }
  return c;
}

QColor MessageBubble::sideText() const {
  const auto& c = Theme::current().colors();
  return _in.ownSide() ? c.textOut : c.textIn;
}

QColor MessageBubble::sideTime() const {
  const auto& c = Theme::current().colors();
  return _in.ownSide() ? c.timeOut : c.timeIn;
}

// Stacks the parts downwards with `y` measured from the bubble's own corner and `contentW`
// collecting the widest one. Only when the bubble's width is known are all rectangles shifted to
// their place in the row. Returns the row's height, rounded up, with margins and reactions
// included.
int MessageBubble::layout(int width) {
  const auto& t = Theme::current();
  const ChatStyle& st = _in.style;
  const double sc = st.scale();
  const bool lines = st.layout == ChatLayout::lines;
  const QMarginsF lm = bubbleMargins(_in);
  const QMarginsF m(t.pxf(lm.left()), t.pxf(lm.top()), t.pxf(lm.right()), t.pxf(lm.bottom()));
  // The floor keeps widths positive in a very narrow view.
  const double avail = std::max(t.pxf(40), width - m.left() - m.right());
  // The limit from the input is used unscaled, and zero or less means there is none.
  const double maxW = _in.maxWidth > 0 ? std::min(_in.maxWidth, avail) : avail;

  // Frame padding by kind.
  QMarginsF pad;
  const QPointF dp = densityPadding(st);
  switch (_kind) {
    case BubbleKind::text: pad = QMarginsF(dp.x(), dp.y(), dp.x(), dp.y()); break;
    case BubbleKind::call: pad = QMarginsF(12, 7, 6, 7); break;
    case BubbleKind::album: pad = QMarginsF(3, 3, 3, 3); break;
    case BubbleKind::theme: pad = QMarginsF(8, 8, 8, 6); break;
    case BubbleKind::p2p: pad = QMarginsF(8, 7, 10, 6); break;
    case BubbleKind::sticker: pad = QMarginsF(0, 0, 0, 0); break;
    case BubbleKind::media: {
      const QString type = _in.message->content->type();
      if (type == QLatin1String("photo") || type == QLatin1String("video")) pad = QMarginsF(3, 3, 3, 3);
      else if (type == QLatin1String("circle")) pad = QMarginsF(0, 0, 0, 0);
      else pad = QMarginsF(8, 7, 10, 6);
      break;
    }
  }
  // The lines layout has no frame, so nothing is inset on the left, and text keeps only a pixel
  // above and below.
  if (lines) pad = (_kind == BubbleKind::text) ? QMarginsF(0, 1, 0, 1) : QMarginsF(0, pad.top(), pad.right(), pad.bottom());
  // The paddings chosen above are logical; from here on `pad` is in scaled pixels and must not be
  // scaled again.
  pad = QMarginsF(t.pxf(pad.left()), t.pxf(pad.top()), t.pxf(pad.right()), t.pxf(pad.bottom()));

  double frameW = maxW;  // the frame's outer width for fixed-width kinds
  // A round video has no frame: the row is as wide as the circle, which grows when focused.
  _circleSizes = {std::min(maxW, t.pxf(220)), std::min(maxW, t.pxf(360))};
  _laidOut = true;
  // What is read from the child during this layout is recorded in these two for childResized() to
  // compare with. Clearing the height first leaves it empty for kinds that never ask for one.
  _seenCard.reset();
  _seenCircle = _media ? _media->circleSize() : std::nullopt;
  // Until the view reports a size, the smaller, unfocused circle is assumed.
  const double circle = std::min(maxW, _seenCircle.value_or(_circleSizes.first));
  switch (_kind) {
    case BubbleKind::album: frameW = std::min(maxW, t.pxf(kAlbumMax)); break;
    case BubbleKind::p2p: frameW = std::min(maxW, t.pxf(kP2pMax)); break;
    // The card's limit is its inner width, so the padding is added on top; the other kinds limit
    // the whole frame.
    case BubbleKind::theme: frameW = std::min(maxW, t.pxf(kThemeCardMax) + pad.left() + pad.right()); break;
    case BubbleKind::media: {
      const QString type = _in.message->content->type();
      if (type == QLatin1String("photo") || type == QLatin1String("video")) frameW = std::min(maxW, t.pxf(kPhotoMax));
      else if (type == QLatin1String("circle")) frameW = circle;
      // A file or a voice note: a caption under it gives it the bubble's whole width.
      else frameW = _text ? maxW : std::min(maxW, t.pxf(300));
      break;
    }
    case BubbleKind::sticker: frameW = std::min(maxW, t.pxf(kStickerMax)); break;
    default: break;
  }
  // Text and calls may use all of the allowed width and shrink to their content later, while the
  // other kinds have their frame fixed already.
  const double innerMax = std::max(t.pxf(20), (_kind == BubbleKind::text || _kind == BubbleKind::call ? maxW : frameW) -
                                                 pad.left() - pad.right());

  double y = pad.top();
  double contentW = 0;
  // Author and forwarded label.
  _authorRect = _forwardRect = QRectF();
  if (!_author.isEmpty()) {
    const QFontMetricsF fm(chatFont(st, 14.5 * sc, QFont::Medium));
    const double w = std::min(innerMax, fm.horizontalAdvance(_author));
    _authorRect = QRectF(pad.left(), y, w, fm.height());
    y += fm.height();
    contentW = std::max(contentW, w);
  }
  if (!_forwarded.isEmpty()) {
    const QFontMetricsF fm(chatFont(st, 12.5 * sc, QFont::Medium));
    const double w = std::min(innerMax, fm.horizontalAdvance(_forwarded));
    // One line of height, or two when the label is wider than the space; paintAuthor() wraps it to
    // match.
    const double h = fm.height() * (fm.horizontalAdvance(_forwarded) > innerMax ? 2 : 1);
    _forwardRect = QRectF(pad.left(), y, w, h);
    y += h;
    contentW = std::max(contentW, w);
  }
  if (!_authorRect.isNull() || !_forwardRect.isNull()) y += t.pxf(2);

  // Reply quote: one line of author over one line of text.
  _quote = QRectF();
  if (_hasQuote) {
    const QFontMetricsF fm(chatFont(st, 14 * sc, QFont::Medium));
    const double lines2 = (_quoteAuthor.isEmpty() ? 1 : 2) * fm.height();
    const QFontMetricsF text(chatFont(st, 14 * sc));
    // The width the quote would like: padding on both sides, the bar, and the wider of its two
    // lines. A long text needs measuring only until it passes innerMax, since the result is capped
    // there.
    const double natural = t.pxf(kQuotePadH) * 2 + t.pxf(kQuoteBar) +
                           std::max(fm.horizontalAdvance(_quoteAuthor),
                                    text.horizontalAdvance(lineStart(text, _quoteText, innerMax)));
    const double w = std::min(innerMax, natural);
    _quote = QRectF(pad.left(), y, w, lines2 + 2 * t.pxf(kQuotePadV));
    y += _quote.height() + t.pxf(kQuoteBelow);
    contentW = std::max(contentW, w);
  }

  const double mw = t.pxf(metaWidth(_in));
  _slot = _textRect = _callButton = _metaAnchor = QRectF();
  _cells.clear();
  _metaOverMedia = false;
  // Places the text at the current `y`, moves `y` past it and puts the time at the lower right
  // corner of the text, in the space kept by the look's trailing size.
  const auto layText = [&](double x, double maxTextW) {
    _text->setLook(textLook());
    // Set only while layoutSome() runs. If the deadline stops the text early, its size counts as
    // empty and the whole result is thrown away by the caller.
    if (_textUntil && !_text->layoutSome(maxTextW, *_textUntil)) _textDone = false;
    const QSizeF s = _textDone ? _text->layout(maxTextW) : QSizeF();
    _textRect = QRectF(x, y, s.width(), s.height());
    y += s.height() + t.pxf(kTextGapBelow);
    contentW = std::max(contentW, s.width());
    _metaAnchor = QRectF(_textRect.right() - mw, _textRect.bottom() - t.pxf(kMetaHeight) - t.pxf(2), mw, t.pxf(kMetaHeight) + t.pxf(2));
  };

  switch (_kind) {
    case BubbleKind::text:
      layText(pad.left(), innerMax);
      break;
    case BubbleKind::call: {
      const QFontMetricsF title(chatFont(st, st.textSize, QFont::Medium)), time(chatFont(st, 13));
      const auto info = *_in.message->content->call();
      const QString timeText = callTimeText(_in);
      // Wide enough for the title or for the second row: a 15 px arrow, a 4 px gap, the time, and
      // 18 px that hold the 4 px gap and up to 14 px of status icon drawn by paintCall().
      const double colW = std::max(title.horizontalAdvance(info.title(_in.mine)),
                                   t.pxf(15 + 4) + time.horizontalAdvance(timeText) + t.pxf(18));
      const double colH = title.height() + t.pxf(3) + std::max(time.height(), t.pxf(15));
      const double button = t.pxf(40);
      const double h = std::max(colH, button);
      _slot = QRectF(pad.left(), y, colW, h);
      // Centred against the two text lines; the height is at least the button's 40 px, so it never
      // sticks out.
      _callButton = QRectF(pad.left() + colW + t.pxf(10), y + (h - button) / 2, button, button);
      y += h;
      contentW = std::max(contentW, colW + t.pxf(10) + button);
      break;
    }
    case BubbleKind::album: {
      const double inner = frameW - pad.left() - pad.right();
      // Half of the width left after 3 px of frame on each side and the gap between the columns.
      const double c = (frameW - t.pxf(6) - t.pxf(kAlbumGap)) / 2;
      const double cellH = c + t.pxf(kAlbumExtra);
      const int n = int(_in.group.size());
      // Members go in pairs, and an odd last one takes the full width: five members give rows of
      // two, two and one.
      for (int i = 0; i < n; i += 2) {
        if (i + 1 < n) {
          _cells.append(QRectF(pad.left(), y, c, cellH));
          _cells.append(QRectF(pad.left() + c + t.pxf(kAlbumGap), y, c, cellH));
        } else {
          _cells.append(QRectF(pad.left(), y, inner, cellH));
        }
        y += cellH + t.pxf(kAlbumGap);
      }
      contentW = std::max(contentW, inner);
      if (_text) {
        // Takes back the gap that the loop added below the last row, so the caption stands 5 px
        // under the tiles.
        y += t.pxf(5) - t.pxf(kAlbumGap);
        layText(pad.left() + t.pxf(5), inner - t.pxf(10));
        // The frame has a fixed width, so a short caption is widened to the full column; the time
        // can then move to the column's right edge and not stay at the end of the words.
        _textRect.setWidth(inner - t.pxf(10));
        _metaAnchor.moveRight(_textRect.right());
        y += t.pxf(5);
      } else {
        // Without a caption the time gets a line of its own under the tiles, where `y` still
        // includes the last gap.
        _metaAnchor = QRectF(pad.left() + inner - mw - t.pxf(3), y, mw, t.pxf(kMetaHeight) + t.pxf(2));
        y += _metaAnchor.height() + t.pxf(3);
      }
      break;
    }
    case BubbleKind::p2p: {
      // The file card sits in the slot; its height follows the transfer's state.
      const double inner = frameW - pad.left() - pad.right();
      const double h = cardHeight(int(inner)).value_or(t.pxf(kP2pCardHeight));
      // Recorded even when it is the stand-by figure, so that a card reporting another height
      // later brings a new layout.
      _seenCard = h;
      _slot = QRectF(pad.left(), y, inner, h);
      y += h;
      contentW = std::max(contentW, inner);
      if (_text) {
        y += t.pxf(4);
        layText(pad.left(), inner);
        _textRect.setWidth(inner);
        _metaAnchor.moveRight(_textRect.right());
      } else {
        y += t.pxf(2);
        _metaAnchor = QRectF(_slot.right() - mw, y, mw, t.pxf(kMetaHeight));
        y += t.pxf(kMetaHeight);
      }
      break;
    }
    default: {
      // The attachment slot: least drawing until the attachment views exist.
      const QString type = _in.message->content->type();
      const auto ref = _in.message->content->media();
      const double inner = frameW - pad.left() - pad.right();
      double h = t.pxf(52);
      // Stickers and round videos take a square slot, as high as it is wide.
      if (_kind == BubbleKind::sticker || type == QLatin1String("circle")) {
        h = inner;
      } else if (type == QLatin1String("photo") && ref) {
        h = photoTileHeight(*ref, inner);
      } else if (type == QLatin1String("video") && ref) {
        h = videoTileHeight(*ref, inner);
      } else if (type == QLatin1String("voice")) {
        h = t.pxf(48);
      } else {
        // A theme card or a file card; their least before the card exists.
        h = cardHeight(int(inner)).value_or(_kind == BubbleKind::theme ? t.pxf(110) : h);
        _seenCard = h;
      }
      // The failure line or upload strip under a lone tile.
      const double below =
          _kind == BubbleKind::media && hasAttachmentView(*_in.message)
              ? AttachmentCell::extraHeight(*_in.message, false, int(inner))
              : 0;
      h += below;
      // The time keeps off the strip's line (the failure line leaves it room on its own).
      const bool sending = _in.message->status == MsgStatus::sending && _in.message->upload.has_value();
      const double strip = _kind == BubbleKind::media && sending ? below : 0;
      _slot = QRectF(pad.left(), y, inner, h);
      y += h;
      contentW = std::max(contentW, inner);
      const bool photo = type == QLatin1String("photo") || type == QLatin1String("video");
      if (_text && _kind != BubbleKind::sticker && type != QLatin1String("circle")) {
        y += t.pxf(photo ? 5 : 4);
        const double x = pad.left() + (photo ? t.pxf(7) : 0);
        layText(x, inner - (photo ? t.pxf(14) : 0));
        _textRect.setWidth(inner - (photo ? t.pxf(14) : 0));
        _metaAnchor.moveRight(_textRect.right());
        if (photo) y += t.pxf(3);
      } else if (photo || _kind == BubbleKind::sticker || type == QLatin1String("circle")) {
        // The time is painted in white on a dark pill for these kinds. Its box is 8 px wider and
        // higher than the bare time, which leaves room for the pill's edge.
        _metaOverMedia = true;
        const double mh = t.pxf(kMetaHeight) + t.pxf(8);
        _metaAnchor =
            QRectF(_slot.right() - mw - t.pxf(6) - t.pxf(8), _slot.bottom() - strip - mh - t.pxf(6), mw + t.pxf(8), mh);
        if (_kind == BubbleKind::sticker || type == QLatin1String("circle")) {
          // A sticker or round video has no frame and no corner to cover, so the pill goes below
          // it and the row grows by the same amount.
          _metaAnchor.moveTop(_slot.bottom() + t.pxf(2));
          y += mh + t.pxf(2);
        }
      } else if (_kind == BubbleKind::theme) {
        // The card ends with its button: the time goes under it.
        y += t.pxf(2);
        _metaAnchor = QRectF(_slot.right() - mw, y, mw, t.pxf(kMetaHeight));
        y += t.pxf(kMetaHeight);
      } else if (strip > 0) {
        // The strip's line runs to the slot's edge: the time goes under it.
        y += t.pxf(2);
        _metaAnchor = QRectF(_slot.right() - mw, y, mw, t.pxf(kMetaHeight));
        y += t.pxf(kMetaHeight) + t.pxf(2);
      } else {
        // For the remaining cards, such as files and voice notes, the time shares the lower right
        // corner of the slot, and only 14 px are added beneath.
        _metaAnchor = QRectF(_slot.right() - mw, y - t.pxf(kMetaHeight), mw, t.pxf(kMetaHeight));
        y += t.pxf(14);
      }
      break;
    }
  }
  y += pad.bottom();
  // Text and calls hug their widest part; the kinds below keep the frame width chosen earlier,
  // whatever their content measures.
  double bubbleW = contentW + pad.left() + pad.right();
  if (_kind == BubbleKind::album || _kind == BubbleKind::p2p || _kind == BubbleKind::media || _kind == BubbleKind::sticker ||
      _kind == BubbleKind::theme)
    bubbleW = frameW;
  // A short quote over a long text is stretched to the bubble's full content width.
  if (_kind == BubbleKind::text && _quote.isValid()) _quote.setWidth(contentW);
  const double x = _in.ownSide() ? width - m.right() - bubbleW : m.left();
  const QPointF shift(x, m.top());
  _bubble = QRectF(shift, QSizeF(bubbleW, y));
  // Up to here everything was relative to the bubble's corner. A newly added rectangle has to join
  // this list, or it would be painted and hit in the wrong place.
  for (QRectF* r : {&_textRect, &_quote, &_authorRect, &_forwardRect, &_callButton, &_slot, &_metaAnchor})
    if (!r->isNull()) r->translate(shift);
  for (QRectF& c : _cells) c.translate(shift);

  double total = m.top() + y;
  _reactionsRect = QRectF();
  // Reactions sit outside the frame, below it, so their height is added to the row and not to the
  // bubble. They line up with the side the bubble is on.
  if (!_reactions.isEmpty()) {
    const QMarginsF rp = lines ? QMarginsF(0, 0, 12, 5) : (_in.mine ? QMarginsF(48, 0, 10, 5) : QMarginsF(10, 0, 48, 5));
    const QMarginsF rps(t.pxf(rp.left()), 0, t.pxf(rp.right()), t.pxf(rp.bottom()));
    const QSizeF s = _reactions.layout(std::max(t.pxf(40), width - rps.left() - rps.right()));
    const double rx = _in.ownSide() ? width - rps.right() - s.width() : (lines ? 0 : rps.left());
    _reactionsRect = QRectF(rx, total + t.pxf(2), s.width(), s.height());
    total += t.pxf(2) + s.height() + rps.bottom();
  }
  // The shadow reaches 3.9 px around the frame and 2 px lower; the hairline half a pixel out.
  const double spill = t.pxf(3 * 1.3) + t.pxf(2) + 1;
  // Whatever is painted outside this area is missing from the kept picture. At scale 1 the spill
  // is 3.9 + 2 + 1 = 6.9 px on each side.
  QRectF area = _bubble.adjusted(-spill, -spill, spill, spill);
  if (!_reactionsRect.isNull()) area = area.united(_reactionsRect);
  _pictureArea = area.toAlignedRect();
  _picture.drop();
  return int(std::ceil(total + m.bottom()));
}

void MessageBubble::paintFrame(QPainter& p, const QRectF& r, const QRectF& clip) const {
  if (_in.style.layout == ChatLayout::lines) return;
  if (_kind == BubbleKind::sticker) return;
  if (_kind == BubbleKind::media && _in.message->content->type() == QLatin1String("circle")) return;
  const auto& t = Theme::current();
  const QColor bg = _in.mine ? t.colors().bubble : t.colors().bubbleIn;
  const Corners c = corners();
  const double drop = t.pxf(2);
  const auto draw = [&](QPainter& q) {
    const QPainterPath path = roundedPath(r, c.tl, c.tr, c.br, c.bl);
    // Under a translucent fill the shadow would show through, so such a bubble gets only the fill
    // and a faint white outline.
    if (bg.alphaF() >= 0.98) {
      // A soft shadow two pixels down, then a hairline in the side's text colour.
      for (int i = 3; i >= 1; --i) {
        // Three layers grow by 3.9, 2.6 and 1.3 px, each black with alpha qRound(2.975) = 3 of
        // 255. They overlap near the frame, which makes the shadow densest there and lets it fade
        // outwards.
        const double grow = t.pxf(i * 1.3);
        q.fillPath(roundedPath(r.adjusted(-grow, -grow + drop, grow, grow + drop), c.tl + grow, c.tr + grow, c.br + grow,
                               c.bl + grow),
                   QColor(0, 0, 0, qRound(255 * 0.035 / 3)));
      }
      q.fillPath(path, bg);
      QColor line = _in.mine ? t.colors().textOut : t.colors().textIn;
      line.setAlphaF(0.065f);
      q.strokePath(roundedPath(r.adjusted(-0.5, -0.5, 0.5, 0.5), c.tl, c.tr, c.br, c.bl), QPen(line, 1));
    } else {
      q.fillPath(path, bg);
      q.strokePath(roundedPath(r.adjusted(-0.5, -0.5, 0.5, 0.5), c.tl, c.tr, c.br, c.bl), QPen(QColor(255, 255, 255, 41), 1));
    }
  };
  // An invalid clip means painting straight to the screen and not into the picture; the frame is
  // then drawn in one go.
  if (!clip.isValid()) return draw(p);
  // Between the rounded ends every row of the frame is alike (a pixel of slack for the pen).
  const double reach = t.pxf(3 * 1.3) + drop + 1;
  // A shadow layer starts `grow` higher but its radius is `grow` larger, so its top curve ends at
  // r.top() + radius + drop for each layer. At the bottom the frame's own curve begins first, so
  // the shadow's shift needs no allowance there.
  paintInRows(p, clip, r.adjusted(-reach, -reach, reach, reach), r.top() + std::max(c.tl, c.tr) + drop + 1,
              r.bottom() - std::max(c.br, c.bl) - 1, draw);
}

// Draws the edited mark, the time and the ticks as one group against the right edge of the box;
// the text is measured here, as the box was sized from constants.
void MessageBubble::paintMeta(QPainter& p, const QRectF& box, bool overMedia) const {
  const auto& t = Theme::current();
  const ChatStyle& st = _in.style;
  const QFont f = chatFont(st, kMetaSize);
  const QFont fi = chatFont(st, kMetaSize, QFont::Normal, true);
  const QColor timeColor = overMedia ? QColor(Qt::white) : sideTime();
  // Taken from the whole group, so an album with one failed member shows the error mark.
  const MsgStatus status = rowStatus(_in);
  const bool ticks = _in.mine && _in.showTicks;
  const QString time = st.time(_in.message ? _in.message->createdAt : 0);
  const QString edited = (_in.message && _in.message->editedAt) ? QStringLiteral("изм. ") : QString();
  // A 3 px gap and the widest of the icons, the 16 px tick; the clock and the error mark are a
  // little smaller and start at the same x.
  const double iconW = ticks ? t.pxf(3) + t.pxf(16) : 0;
  const double w = QFontMetricsF(fi).horizontalAdvance(edited) + QFontMetricsF(f).horizontalAdvance(time) + iconW;
  QRectF r(box.right() - w, box.top(), w, box.height());
  if (overMedia) {
    const QRectF pill = r.adjusted(-t.pxf(6), -t.pxf(1), t.pxf(6), t.pxf(1));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 110));
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  }
  p.setPen(timeColor);
  double x = r.left();
  if (!edited.isEmpty()) {
    p.setFont(fi);
    p.drawText(QRectF(x, r.top(), r.width(), r.height()), Qt::AlignLeft | Qt::AlignVCenter, edited);
    x += QFontMetricsF(fi).horizontalAdvance(edited);
  }
  p.setFont(f);
  p.drawText(QRectF(x, r.top(), r.width(), r.height()), Qt::AlignLeft | Qt::AlignVCenter, time);
  x += QFontMetricsF(f).horizontalAdvance(time);
  if (!ticks) return;
  x += t.pxf(3);
  const double cy = r.center().y();
  switch (status) {
    case MsgStatus::sending: {
      const double s = t.pxf(14);
      paintBubbleIcon(p, BubbleIcon::clock, QRectF(x, cy - s / 2, s, s), timeColor);
      break;
    }
    case MsgStatus::sent: {
      const double s = t.pxf(16);
      // Being read matters only once the message counts as sent; while sending or after a failure,
      // the clock or the error mark is shown instead.
      paintBubbleIcon(p, _in.read ? BubbleIcon::doubleTick : BubbleIcon::tick, QRectF(x, cy - s / 2, s, s),
                      overMedia ? QColor(Qt::white) : t.colors().checks);
      break;
    }
    case MsgStatus::failed: {
      const double s = t.pxf(15);
      paintBubbleIcon(p, BubbleIcon::error, QRectF(x, cy - s / 2, s, s), t.scheme().error);
      break;
    }
  }
}

// Fonts and paddings repeat those used for _quote in layout(); a change in one place has to be
// made in the other, or the lines no longer fit the box.
void MessageBubble::paintQuote(QPainter& p) const {
  if (_quote.isNull()) return;
  const auto& t = Theme::current();
  const ChatStyle& st = _in.style;
  const double sc = st.scale();
  const QColor accent = _in.ownSide() ? t.colors().timeOut : t.scheme().primary;
  QColor bg = accent;
  bg.setAlphaF(0.10f);
  QPainterPath clip;
  clip.addRoundedRect(_quote, t.pxf(kQuoteCorner), t.pxf(kQuoteCorner));
  p.save();
  // The clip rounds the accent bar as well, whose left edge runs along the rounded corners.
  p.setClipPath(clip);
  p.fillRect(_quote, bg);
  p.fillRect(QRectF(_quote.left(), _quote.top(), t.pxf(kQuoteBar), _quote.height()), accent);
  p.restore();
  const double x = _quote.left() + t.pxf(kQuoteBar) + t.pxf(kQuotePadH);
  const double w = _quote.right() - t.pxf(kQuotePadH) - x;
  double y = _quote.top() + t.pxf(kQuotePadV);
  if (!_quoteAuthor.isEmpty()) {
    const QFont f = chatFont(st, 14 * sc, QFont::Medium);
    p.setFont(f);
    p.setPen(accent);
    const double h = QFontMetricsF(f).height();
    p.drawText(QRectF(x, y, w, h), Qt::AlignLeft | Qt::AlignVCenter, elided(f, _quoteAuthor, w));
    y += h;
  }
  const QFont f = chatFont(st, 14 * sc);
  p.setFont(f);
  p.setPen(_in.ownSide() ? t.colors().textOut : t.colors().textIn);
  p.drawText(QRectF(x, y, w, QFontMetricsF(f).height()), Qt::AlignLeft | Qt::AlignVCenter, elided(f, _quoteText, w));
}

// The sizes 14.5 and 12.5 are the ones layout() measured with and have to change together with it.
void MessageBubble::paintAuthor(QPainter& p) const {
  const ChatStyle& st = _in.style;
  const double sc = st.scale();
  if (!_authorRect.isNull()) {
    const QFont f = chatFont(st, 14.5 * sc, QFont::Medium);
    p.setFont(f);
    // The author's name colours, each made readable on the bubble; else the sender's colour.
    std::vector<quint32> colours;
    // Only the red, green and blue bytes are kept; rgb() puts a full alpha byte on top, which the
    // mask removes.
    for (const QColor& c : _in.nameColors) colours.push_back(quint32(c.rgb()) & 0xFFFFFFu);
    const QColor surface = _in.mine ? Theme::current().colors().bubble : Theme::current().colors().bubbleIn;
    paintStyledName(p, _authorRect, _author, colours, surface, nameColor(_in.senderId), Qt::AlignLeft);
  }
  if (!_forwardRect.isNull()) {
    const QFont f = chatFont(st, 12.5 * sc, QFont::Medium);
    p.setFont(f);
    p.setPen(_in.ownSide() ? Theme::current().colors().timeOut : Theme::current().scheme().primary);
    p.drawText(_forwardRect, Qt::AlignLeft | Qt::TextWordWrap, _forwarded);
  }
}

// A call draws its own time and status, so paintContent() skips paintMeta() for it. It needs a
// message whose content is a call, which the kind guarantees.
void MessageBubble::paintCall(QPainter& p) const {
  const auto& t = Theme::current();
  const ChatStyle& st = _in.style;
  const auto info = *_in.message->content->call();
  const QFont title = chatFont(st, st.textSize, QFont::Medium), timeF = chatFont(st, 13);
  const double th = QFontMetricsF(title).height();
  p.setFont(title);
  p.setPen(sideText());
  p.drawText(QRectF(_slot.left(), _slot.top(), _slot.width(), th), Qt::AlignLeft | Qt::AlignVCenter, info.title(_in.mine));
  const double rowY = _slot.top() + th + t.pxf(3);
  const double s = t.pxf(15);
  const CallMark mark = callMark(_in);
  paintBubbleIcon(p, mark.outgoing ? BubbleIcon::arrowOut : BubbleIcon::arrowIn, QRectF(_slot.left(), rowY, s, s), mark.color);
  const QString timeText = callTimeText(_in);
  p.setFont(timeF);
  p.setPen(sideTime());
  const double tx = _slot.left() + s + t.pxf(4);
  const double tw = QFontMetricsF(timeF).horizontalAdvance(timeText);
  p.drawText(QRectF(tx, rowY, tw + 2, s), Qt::AlignLeft | Qt::AlignVCenter, timeText);
  const MsgStatus status = rowStatus(_in);
  // A sent call shows no status icon; only sending and failed ones do, in the 18 px that layout()
  // left after the time.
  if (status != MsgStatus::sent) {
    const double is = t.pxf(status == MsgStatus::sending ? 13 : 14);
    paintBubbleIcon(p, status == MsgStatus::sending ? BubbleIcon::clock : BubbleIcon::error,
                    QRectF(tx + tw + t.pxf(4), rowY + (s - is) / 2, is, is),
                    status == MsgStatus::sending ? sideTime() : t.scheme().error);
  }
  QColor primary = t.scheme().primary;
  // Without a call handler the button is faded; a click on it is still taken by pointer() but does
  // nothing.
  if (!_in.onCall) primary.setAlphaF(0.38f);
  const double b = t.pxf(24);
  paintBubbleIcon(p, info.video ? BubbleIcon::camera : BubbleIcon::phone,
                  QRectF(_callButton.center() - QPointF(b / 2, b / 2), QSizeF(b, b)), primary);
}

// Paints the backdrop and decoded preview of each cell, and the selection marks. Cells and members
// share an index.
void MessageBubble::paintAlbum(QPainter& p) const {
  const auto& t = Theme::current();
  const double r = t.pxf(kAlbumCorner);
  for (int i = 0; i < _cells.size() && i < int(_in.group.size()); ++i) {
    const QRectF cell = _cells[i];
    const ChatMessagePtr& member = _in.group[size_t(i)];
    QPainterPath path;
    path.addRoundedRect(cell, r, r);
    p.save();
    p.setClipPath(path);
    QColor fill = sideText();
    fill.setAlphaF(0.10f);
    p.fillRect(cell, fill);
    if (i < _thumbs.size()) paintCover(p, _thumbs[i], cell);
    p.restore();
    // Marks appear only in selection mode and only on members with a positive id, the same test
    // that pointer() applies before toggling one.
    if (!_in.selected || !member || member->id <= 0) continue;
    const bool on = _in.selected->contains(member->id);
    if (on) {
      QColor tint = t.scheme().primary;
      tint.setAlphaF(0.26f);
      p.fillPath(path, tint);
      p.strokePath(path, QPen(t.scheme().primary, t.pxf(2)));
    }
    const double mr = t.pxf(12);
    // With a radius of 12 and a distance of 6, the circle's centre lies 18 px in from the top and
    // right edges of the cell.
    const QPointF c(cell.right() - t.pxf(6) - mr, cell.top() + t.pxf(6) + mr);
    p.setPen(on ? Qt::NoPen : QPen(Qt::white, t.pxf(1.5)));
    p.setBrush(on ? t.scheme().primary : QColor(0, 0, 0, qRound(0.54 * 255)));
    p.drawEllipse(c, mr, mr);
    if (on) {
      const double s = t.pxf(16);
      paintBubbleIcon(p, BubbleIcon::tick, QRectF(c - QPointF(s / 2, s / 2), QSizeF(s, s)), Qt::white);
    }
  }
}

// Text for a slot that no widget covers. It is empty for types such as photos and videos, whose
// preview stands alone.
QString MessageBubble::slotLabel() const {
  const auto& c = *_in.message->content;
  if (const auto p2p = c.p2p()) return p2p->name + QStringLiteral(" · ") + sizeText(p2p->size);
  if (_kind == BubbleKind::theme) return QStringLiteral("Тема");
  const auto ref = c.media();
  if (!ref) return c.previewFor(_in.mine);
  if (c.type() == QLatin1String("file")) return (ref->name.isEmpty() ? QStringLiteral("файл") : ref->name) + QStringLiteral(" · ") + sizeText(ref->size);
  if (c.type() == QLatin1String("voice")) return QStringLiteral("Голосовое сообщение");
  return {};
}

void MessageBubble::paintSlot(QPainter& p) const {
  // The attachment views draw over the slot themselves.
  if (_kind == BubbleKind::media && hasAttachmentView(*_in.message)) return;
  // A sticker draws itself (StickerImage), without a backdrop.
  if (_kind == BubbleKind::sticker) return;
  const auto& t = Theme::current();
  const auto& c = *_in.message->content;
  const bool round = c.type() == QLatin1String("circle");
  QPainterPath path;
  // A round video is clipped to a circle, other slots to the same corners that the attachment view
  // is given.
  if (round) path.addEllipse(_slot);
  else path = tileClip(_slot, tileCorners());
  p.save();
  p.setClipPath(path);
  QColor fill = sideText();
  fill.setAlphaF(0.08f);
  p.fillRect(_slot, fill);
  if (!_thumbs.isEmpty()) paintCover(p, _thumbs.front(), _slot);
  p.restore();
  const QString label = slotLabel();
  if (label.isEmpty()) return;
  const QFont f = chatFont(_in.style, 14 * _in.style.scale());
  p.setFont(f);
  p.setPen(sideText());
  p.drawText(_slot.adjusted(t.pxf(10), 0, -t.pxf(10), 0), Qt::AlignLeft | Qt::AlignVCenter,
             elided(f, label, _slot.width() - t.pxf(20)));
}

// Whether the picture can be reused: a selection or moving reactions change the look from frame to
// frame, and a kept picture would be out of date at once.
bool MessageBubble::still() const { return !(_text && _text->hasSelection()) && !_reactions.moving(); }

// Paints from the kept picture when the row is still, and directly otherwise. The time noted first
// is what tells tickSpoilers() that the row is on screen.
void MessageBubble::paint(QPainter& p, const FeedPaint& ctx) const {
  _lastPaint = Clock::current().nowMs();
  if (still()) {
    _picture.paint(p, _pictureArea, [this](QPainter& q, const QRectF& clip) { paintContent(q, clip); }, ctx.visible);
  } else {
    // Otherwise the picture made before the change would come back once the row is still again.
    _picture.drop();
    paintContent(p, QRectF());
  }
  // The dust goes over the picture and is never part of it, so its animation needs no new picture
  // for each frame. With no cycle running it stays at phase 0.
  if (_text && _text->hidden()) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    _text->paintDust(p, _textRect.topLeft(), _spoilerCycle.running() ? _spoilerCycle.value() : 0);
    p.restore();
  }
}

// Makes the picture ahead of the first paint. Area and content have to be the same as in paint(),
// and a row that is not still is skipped because paint() would drop the picture.
void MessageBubble::prepare(const FeedPrepare& ctx) const {
  if (still()) {
    _picture.prepare(_pictureArea, ctx.scale, ctx.origin, [this](QPainter& q, const QRectF& clip) { paintContent(q, clip); },
                     ctx.view, ctx.until);
  }
}

// Spreads the layout of a long text over several calls: false means time ran out and another call
// is needed. A row without text has nothing to split and reports true without laying anything out.
bool MessageBubble::layoutSome(int width, const QDeadlineTimer& until) {
  if (!_text) return true;
  // The whole layout runs with the text laid out as far as the time allows; its sizes are
  // thrown away until the text is done, and the next call goes on from there.
  _textUntil = until;
  // Set before the layout because layText only ever clears it.
  _textDone = true;
  const int h = layout(width);
  _textUntil.reset();
  // A height measured with unfinished text would be too small, so it is kept only when the text is
  // complete.
  if (_textDone) keepHeight(width, h);
  return _textDone;
}

// Paints from back to front: the frame, the lines above the body, the body, then text, time and
// reactions. Children draw themselves on top of this.
void MessageBubble::paintContent(QPainter& p, const QRectF& clip) const {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  paintFrame(p, _bubble, clip);
  paintAuthor(p);
  paintQuote(p);
  switch (_kind) {
    case BubbleKind::call: paintCall(p); break;
    case BubbleKind::album: paintAlbum(p); break;
    case BubbleKind::text: break;
    case BubbleKind::p2p: break;  // the card draws itself
    case BubbleKind::theme:
      // The slot is only a placeholder until the theme card exists.
      if (!_themeCard) paintSlot(p);
      break;
    default: paintSlot(p); break;
  }
  if (_text) _text->paintText(p, _textRect.topLeft(), clip);
  if (_kind != BubbleKind::call) paintMeta(p, _metaAnchor, _metaOverMedia);
  if (!_reactionsRect.isNull()) _reactions.paint(p, _reactionsRect.topLeft());
  p.restore();
}

// The margins around the bubble do not count as inside, so nothing there changes the cursor. Later
// tests may override the cursor that earlier ones set.
FeedHit MessageBubble::hitTest(QPointF pos) const {
  FeedHit hit;
  hit.inside = _bubble.contains(pos) || _reactionsRect.contains(pos);
  if (!hit.inside) return hit;
  if (_text && _textRect.contains(pos)) {
    const auto h = _text->hitAt(textLocal(pos));
    // A link, mention or spoiler wins over the text cursor, which appears only when someone
    // listens for selections.
    if (_text->tappable(h)) hit.cursor = Qt::PointingHandCursor;
    else if (_in.onTextSelected) hit.cursor = Qt::IBeamCursor;
  }
  if (_reactionsRect.contains(pos)) {
    const QPointF local = pos - _reactionsRect.topLeft();
    if (_reactions.hitAt(local)) {
      hit.cursor = Qt::PointingHandCursor;
      hit.tooltip = _reactions.toolTipAt(local);
    }
  }
  if ((_in.onQuoteTap && _quote.contains(pos)) || (_in.onAuthorTap && _authorRect.contains(pos)) ||
      (_in.onCall && _callButton.contains(pos)))
    hit.cursor = Qt::PointingHandCursor;
  if (_callButton.contains(pos)) {
    const auto info = _in.message->content->call();
    hit.tooltip = info && info->video ? QStringLiteral("Видеозвонок") : QStringLiteral("Позвонить");
  }
  return hit;
}

// The press stores where a gesture began, a move may turn it into a selection, and the release
// decides what a tap does. The result tells whether the bubble took the event.
bool MessageBubble::pointer(const FeedPointer& e) {
  const auto cellAt = [this](QPointF pos) -> int {
    for (int i = 0; i < _cells.size(); ++i)
      if (_cells[i].contains(pos)) return i;
    return -1;
  };
  switch (e.kind) {
    case FeedPointer::Kind::press: {
      if (e.button != Qt::LeftButton) return false;
      _pressPos = e.pos;
      _pressGlobal = e.globalPos.toPoint();
      _pressHit = {};
      _selecting = false;
      if (_text && _textRect.contains(e.pos)) {
        _pressHit = _text->hitAt(textLocal(e.pos));
        _selAnchor = _text->cursorAt(textLocal(e.pos));
        if (_text->hasSelection()) {
          _text->clearSelection();
          // A press ends an earlier selection, and listeners learn of it through an empty value.
          if (_in.onTextSelected) _in.onTextSelected(std::nullopt);
          repaint();
        }
      }
      return _bubble.contains(e.pos) || _reactionsRect.contains(e.pos);
    }
    case FeedPointer::Kind::move: {
      // A selection must begin with a press on the text itself; dragging in from elsewhere selects
      // nothing.
      if (!_text || !_in.onTextSelected || !_textRect.contains(_pressPos)) return false;
      // Four pixels of movement start a selection, so a slightly shaky click stays a click. Once
      // selecting, moving back within that distance does not end it.
      if (!_selecting && QLineF(_pressPos, e.pos).length() < Theme::current().pxf(4)) return false;
      _selecting = true;
      _text->select(_selAnchor, _text->cursorAt(textLocal(e.pos)));
      repaint();
      return true;
    }
    case FeedPointer::Kind::release: {
      if (e.button != Qt::LeftButton) return false;
      // A finished selection uses up the release, so dragging across a link does not open it. A
      // drag that ended with nothing selected is reported as an empty value.
      if (_selecting) {
        _selecting = false;
        if (_in.onTextSelected) _in.onTextSelected(_text->hasSelection() ? std::optional(_text->selectedText()) : std::nullopt);
        return true;
      }
      // Beyond 8 px the release is no tap. Between 4 and 8 px it still is one where no selection
      // could start, for example on the call button.
      if (QLineF(_pressPos, e.pos).length() > Theme::current().pxf(8)) return false;
      if (_callButton.contains(e.pos)) {
        if (_in.onCall) _in.onCall(_in.message->content->call()->video);
        return true;
      }
      if (_reactionsRect.contains(e.pos)) {
        if (auto emoji = _reactions.hitAt(e.pos - _reactionsRect.topLeft()); emoji && _in.onReact) _in.onReact(*emoji);
        return true;
      }
      // In selection mode a tap on a tile is always taken, even if the member has no positive id
      // yet and cannot be toggled.
      if (const int i = cellAt(e.pos); i >= 0 && _in.selected) {
        const ChatMessagePtr& member = _in.group[size_t(i)];
        if (member && member->id > 0 && _in.onToggle) _in.onToggle(member);
        return true;
      }
      if (_quote.contains(e.pos)) {
        // Without the quoted message there is nowhere to go, but the tap is still taken and does
        // not reach the actions below.
        if (_in.onQuoteTap && _in.replyTo) _in.onQuoteTap();
        return true;
      }
      if (_authorRect.contains(e.pos) && _in.onAuthorTap) {
        _in.onAuthorTap(e.globalPos.toPoint());
        return true;
      }
      if (_text && _textRect.contains(e.pos)) {
        const MessageText::Hit hit = _text->hitAt(textLocal(e.pos));
        // Press and release must hit the same thing: going from one link to its neighbour within 8
        // px opens neither.
        if (hit == _pressHit) {
          switch (hit.kind) {
            case MessageText::Kind::mention:
              // The tap reports where its own press was.
              if (_in.onMentionTap) _in.onMentionTap(hit.target, _pressGlobal);
              return true;
            case MessageText::Kind::link:
              openMessageLink(hit.target, _host, hit.masked);
              return true;
            case MessageText::Kind::spoiler:
              Haptics::light();
              _text->reveal();
              // The kept picture still shows the text as hidden, so it has to go; tickSpoilers()
              // then ends the cycle if nothing hidden is left.
              _picture.drop();
              tickSpoilers();
              repaint();
              return true;
            case MessageText::Kind::plain: break;
          }
        }
      }
      // A failed sticker is left out here so that the tap reaches the retry below.
      if (_kind == BubbleKind::sticker && _slot.contains(e.pos) && _in.onStickerTap && rowStatus(_in) != MsgStatus::failed) {
        if (const auto ref = _in.message->content->media()) {
          _in.onStickerTap(*ref);
          return true;
        }
      }
      // Comes late on purpose of order: links, quotes and the author stay usable on a failed
      // message, and the rest of the bubble retries.
      if (_bubble.contains(e.pos) && rowStatus(_in) == MsgStatus::failed && _in.onRetry) {
        _in.onRetry();
        return true;
      }
      return _bubble.contains(e.pos);
    }
    case FeedPointer::Kind::longPress: {
      // Outside selection mode a long press on a tile concerns that member alone; in selection
      // mode it goes to the handler for the whole row.
      if (const int i = cellAt(e.pos); i >= 0 && !_in.selected) {
        if (_in.onItemMenu) _in.onItemMenu(_in.group[size_t(i)], e.globalPos.toPoint());
        return true;
      }
      if (!_bubble.contains(e.pos) || !_in.onLongPress) return false;
      _in.onLongPress(e.globalPos.toPoint());
      return true;
    }
    case FeedPointer::Kind::secondaryClick: {
      if (_kind == BubbleKind::album) {
        // In an album only tiles have a menu, so a click on the caption or the frame is passed on,
        // as is any click during selection.
        const int i = cellAt(e.pos);
        if (i < 0 || _in.selected || !_in.onItemMenu) return false;
        _in.onItemMenu(_in.group[size_t(i)], e.globalPos.toPoint());
        return true;
      }
      if (!_bubble.contains(e.pos) || !_in.onSecondaryTap) return false;
      _in.onSecondaryTap(e.globalPos.toPoint(), e.pos.toPoint(), e.device);
      return true;
    }
    case FeedPointer::Kind::cancel:
      _selecting = false;
      return false;
  }
  return false;
}

// An empty `onTap` makes the chip inert: hitTest() leaves the cursor alone and pointer() takes
// nothing. `service` only selects the spacing.
FeedChip::FeedChip(QString text, std::function<void()> onTap, bool service)
    : _text(std::move(text)), _onTap(std::move(onTap)), _service(service) {}

// Wraps the text within the sides and centres the pill. The font and the inner padding are
// repeated in paintPill() and have to stay equal, or the text would wrap differently there.
int FeedChip::layout(int width) {
  const auto& t = Theme::current();
  const QFont f = t.font(13.5, QFont::Medium);
  const double side = _service ? t.pxf(32) : t.pxf(8);
  const double padX = t.pxf(_service ? 12 : 10), padY = t.pxf(_service ? 5 : 4), around = t.pxf(_service ? 5 : 8);
  const double maxText = std::max(t.pxf(20), width - 2 * side - 2 * padX);
  // The height of 1e6 stands for no limit: only the width makes the text wrap, and the result
  // gives the height it needs.
  const QRectF tr = QFontMetricsF(f).boundingRect(QRectF(0, 0, maxText, 1e6), Qt::AlignCenter | Qt::TextWordWrap, _text);
  const double w = tr.width() + 2 * padX, h = tr.height() + 2 * padY;
  _pill = QRectF((width - w) / 2, around, w, h);
  _picture.drop();
  return int(std::ceil(h + 2 * around));
}

void FeedChip::paint(QPainter& p, const FeedPaint&) const {
  // One more pixel on each side keeps the antialiased edge inside the picture; prepare() has to
  // use the same area.
  _picture.paint(p, _pill.toAlignedRect().adjusted(-1, -1, 1, 1), [this](QPainter& q, const QRectF&) { paintPill(q); });
}

void FeedChip::prepare(const FeedPrepare& ctx) const {
  _picture.prepare(_pill.toAlignedRect().adjusted(-1, -1, 1, 1), ctx.scale, ctx.origin,
                   [this](QPainter& q, const QRectF&) { paintPill(q); });
}

void FeedChip::paintPill(QPainter& p) const {
  const auto& t = Theme::current();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, qRound(0.22 * 255)));
  p.drawRoundedRect(_pill, t.pxf(kChipRadius), t.pxf(kChipRadius));
  p.setPen(Qt::white);
  p.setFont(t.font(13.5, QFont::Medium));
  const double padX = t.pxf(_service ? 12 : 10);
  p.drawText(_pill.adjusted(padX, 0, -padX, 0), Qt::AlignCenter | Qt::TextWordWrap, _text);
  p.restore();
}

FeedHit FeedChip::hitTest(QPointF pos) const {
  FeedHit hit;
  hit.inside = _pill.contains(pos);
  if (hit.inside && _onTap) hit.cursor = Qt::PointingHandCursor;
  return hit;
}

// The action runs on release of the left button, but a press on the pill is taken as well.
// Releases of other buttons are taken without effect.
bool FeedChip::pointer(const FeedPointer& e) {
  if (!_onTap || !_pill.contains(e.pos)) return false;
  if (e.kind == FeedPointer::Kind::release && e.button == Qt::LeftButton) _onTap();
  return e.kind == FeedPointer::Kind::press || e.kind == FeedPointer::Kind::release;
}

// The set of factories for this style of feed. Day chips get no tap handler and the narrower
// spacing, while service chips may be tapped; the appear and vanish wrappers take over ownership
// of the row they animate.
FeedElements bubbleElements() {
  FeedElements e;
  e.name = QStringLiteral("bubbles");
  e.bubble = [](const BubbleInput& in) { return std::make_unique<MessageBubble>(in); };
  e.dayChip = [](const QString& text) { return std::make_unique<FeedChip>(text, nullptr, false); };
  e.serviceChip = [](const QString& text, std::function<void()> onTap) {
    return std::make_unique<FeedChip>(text, std::move(onTap), true);
  };
  e.appear = [](std::unique_ptr<FeedElement> row, AppearInput how) {
    return std::make_unique<MessageAppear>(std::move(row), true, how.fromRight);
  };
  e.vanish = [](std::unique_ptr<FeedElement> row) { return std::make_unique<MessageVanish>(std::move(row)); };
  return e;
}

}  // namespace pelk
