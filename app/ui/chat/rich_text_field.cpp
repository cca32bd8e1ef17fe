#include "chat/rich_text_field.h"

#include <cmath>

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPainter>
#include <QPaintEvent>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextDocumentFragment>

#include "appearance/chat_fonts.h"
#include "chat/emoji_stand_ins.h"
#include "theme/theme.h"

namespace pelk {

namespace {

// Runs of one format at least this long may be split into items by the layout.
constexpr int kLongRun = 4000;

// The code point at i of text, and where the next one starts.
char32_t codePointAt(QStringView text, qsizetype i, qsizetype* next) {
  const QChar c = text[i];
  if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
    *next = i + 2;
    return QChar::surrogateToUcs4(c, text[i + 1]);
  }
  *next = i + 1;
  return c.unicode();
}

// Letters and signs that draw the same without the shaping engine: Latin, Greek, Cyrillic,
// punctuation, currency, arrows and mathematical signs, none of them joining or combining.
bool drawsUnshaped(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x2FF && c != 0xAD) || (c >= 0x370 && c <= 0x482) ||
         (c >= 0x48A && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1FFF) || (c >= 0x2010 && c <= 0x2027) ||
         (c >= 0x2030 && c <= 0x205E) || (c >= 0x20A0 && c <= 0x20CF) || (c >= 0x2100 && c <= 0x22FF);
}

// Joins the character before it into one drawn cluster.
bool joinsPrevious(char32_t c) {
  const auto cat = QChar::category(c);
  return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing ||
         c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// The colour emoji a block draws over their stand-ins, by position in the block.
struct BlockEmoji : QTextBlockUserData {
  struct Emoji {
    int at;
    std::shared_ptr<const EmojiGlyphs> glyphs;
  };
  QList<Emoji> emoji;
};

}  // namespace

QList<QPair<int, int>> RichTextField::shapedSpans(QStringView text) {
  QList<QPair<int, int>> spans;
  qsizetype prev = 0;
  for (qsizetype i = 0, next = 0; i < text.size(); prev = i, i = next) {
    const char32_t c = codePointAt(text, i, &next);
    if (drawsUnshaped(c)) continue;
    // A run of such characters, with the base a combining one leans on.
    qsizetype start = joinsPrevious(c) && i > 0 ? prev : i;
    qsizetype end = next;
    while (end < text.size()) {
      qsizetype after = 0;
      if (drawsUnshaped(codePointAt(text, end, &after))) break;
      end = after;
    }
    if (!spans.isEmpty() && spans.last().second >= start) start = spans.takeLast().first;
    spans.append({int(start), int(end)});
    next = end;
  }
  return spans;
}

RichTextField::RichTextField(RichMessageController* controller, QWidget* parent)
    : QPlainTextEdit(parent), _controller(controller) {
  setUndoRedoEnabled(false);
  setFrameShape(QFrame::NoFrame);
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  document()->setDocumentMargin(2);
  _shaped.setFontStyleStrategy(QFont::PreferDefault);
  shapeOnlyWhereNeeded();
  // Edits reach the controller, and the extra formats the blocks the edit touched, before the
  // document lays the change out, so each edited block is laid out once per key. Typed text
  // comes in with the format of its mark (prepareInsertion); where the document's formats
  // still differ from the marks after an edit, they are written once the change is done.
  connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
    _unread = true;
    _edit.reset();
    const QTextBlock block = document()->findBlock(position);
    if (document()->blockCount() == _blocks && block.isValid() && block.layout() &&
        block.layout()->lineCount() > 0 && position + added < block.position() + block.length()) {
      BlockEdit edit;
      edit.block = block.blockNumber();
      edit.from = position - block.position();
      edit.to = position + added - block.position();
      edit.shift = added - removed;
      const QTextLayout* layout = block.layout();
      edit.lines.reserve(size_t(layout->lineCount()));
      for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        edit.lines.push_back({line.textStart(), line.textLength(), line.y(), line.height()});
      }
      _edit = std::move(edit);
    }
    const QScopedValueRollback inChange(_inChange, true);
    pull(position + added);
    if (_pushing) return;
    if (!_writing) noteUnwritten(position, removed, added);
    paintMarks(position, position + added);
  });
  // The edit's layout is done once the document reports the change as a whole.
  connect(document(), &QTextDocument::contentsChanged, this, [this] {
    _edit.reset();
    _blocks = document()->blockCount();
    if (const auto span = std::exchange(_unwritten, std::nullopt)) writeMarks(span->first, span->second);
  });
  // The layout's requests to repaint go through the field, which repaints only the lines an
  // edit changed.
  QAbstractTextDocumentLayout* documentLayout = document()->documentLayout();
  disconnect(documentLayout, &QAbstractTextDocumentLayout::updateBlock, nullptr, nullptr);
  disconnect(documentLayout, &QAbstractTextDocumentLayout::update, nullptr, nullptr);
  connect(documentLayout, &QAbstractTextDocumentLayout::updateBlock, this, &RichTextField::repaintBlock);
  connect(documentLayout, &QAbstractTextDocumentLayout::update, this, &RichTextField::repaintLayout);
  push();
  connect(this, &QPlainTextEdit::textChanged, this, [this] { pull(); });
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] { pull(); });
  connect(this, &QPlainTextEdit::selectionChanged, this, [this] { pull(); });
  connect(controller, &RichMessageController::changed, this, &RichTextField::push);
  connect(&Theme::current(), &Theme::changed, this, [this] { paintMarks(); });  // link and spoiler colours
  // The code font registers after the first code mark asked for it: lay the text out again in it.
  connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, this,
          [this] { document()->markContentsDirty(0, document()->characterCount()); });
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { updateGeometry(); });
}

void RichTextField::pull(int caret) {
  if (_pushing || !_controller) return;
  const QTextCursor c = textCursor();
  // The document's text is read again only after it changed; otherwise it is the controller's.
  TextValue v{_unread ? toPlainText() : _controller->text(), c.anchor(), c.position()};
  _unread = false;
  if (caret >= 0) {
    // Repaints of the marks report changes too; only edits of the text count here.
    if (v.text == _controller->text()) return;
    v.base = v.extent = caret;  // the cursor moves after the document has changed
  }
  if (_preedit > 0) {
    v.composeStart = c.position();
    v.composeEnd = c.position() + _preedit;
  }
  if (v == _controller->value()) return;
  const bool edited = v.text != _controller->text();
  _pushing = true;
  _controller->setValue(v);
  _pushing = false;
  // A document edit is marked by the caller, right after this.
  if (caret < 0) paintMarks();
  if (edited && onUserEdit) onUserEdit();
}

void RichTextField::push() {
  if (!_controller) return;
  if (_pushing) {
    // A command from inside a pull (none yet) or a caret-style change: repaint only.
    return;
  }
  _pushing = true;
  const TextValue& v = _controller->value();
  if (toPlainText() != v.text) {
    setPlainText(v.text);
    _stale = true;  // the new blocks carry no marks yet
  }
  const int n = int(v.text.size());
  if (v.selectionValid()) {
    QTextCursor c = textCursor();
    const int base = std::min(v.base, n), extent = std::min(v.extent, n);
    if (c.anchor() != base || c.position() != extent) {
      c.setPosition(base);
      c.setPosition(extent, QTextCursor::KeepAnchor);
      setTextCursor(c);
    }
  }
  _pushing = false;
  paintMarks();
}

QTextCharFormat RichTextField::markFormat(const TextMark& m) {
  int key = m.link ? 1 : 0;
  for (TextFormat f : kTextFormats) key = key << 1 | (m.formats.contains(f) ? 1 : 0);
  auto it = _formats.constFind(key);
  if (it != _formats.cend()) return *it;
  const QColor primary = Theme::current().scheme().primary;
  QTextCharFormat f;
  if (m.formats.contains(TextFormat::bold)) f.setFontWeight(QFont::Bold);
  if (m.formats.contains(TextFormat::italic)) f.setFontItalic(true);
  if (m.formats.contains(TextFormat::underline) || m.link) f.setFontUnderline(true);
  if (m.formats.contains(TextFormat::strike)) f.setFontStrikeOut(true);
  if (m.formats.contains(TextFormat::code)) {
    ChatFonts::request(ChatFont::mono);
    f.setFontFamilies({QString::fromLatin1(RichMessageController::kMonoFamily), QStringLiteral("DejaVu Sans Mono"),
                       QStringLiteral("monospace")});
    f.setFontFixedPitch(true);  // a style hint would also set a style strategy: shaping stays as the field sets it
  }
  if (m.link) f.setForeground(primary);
  if (m.formats.contains(TextFormat::spoiler)) f.setBackground(tone::withAlpha(primary, 0.18));
  _formats.insert(key, f);
  return f;
}

void RichTextField::paintMarks(int from, int to) {
  if (!_controller) return;
  const std::vector<TextMark>& marks = _controller->marks();
  const QColor primary = Theme::current().scheme().primary;
  const bool whole = from < 0;
  if (whole && !_stale && _paintedTheme == primary && marks == _painted) return;
  if (whole) {
    if (_paintedTheme != primary) _formats.clear();
    _paintedTheme = primary;
    from = 0;
    to = document()->characterCount();
  }
  if (!_inChange) {
    writeMarks(from, to);
    _painted = marks;
    if (whole) _stale = false;
  }
  // Emoji sequences, combining marks and joining scripts go through the shaping engine: extra
  // formats over the marks, as the stand-ins of colour emoji.
  QTextDocument* doc = document();
  for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() <= to; b = b.next()) {
    const QString text = b.text();
    const QList<QPair<int, int>> spans = shapedSpans(text);
    QList<QTextLayout::FormatRange> ranges;
    for (const auto& [s, e] : spans) {
      ranges.append(QTextLayout::FormatRange{s, e - s, _shaped});
    }
    standInEmoji(b, text, ranges, spans);
    QTextLayout* layout = b.layout();
    if (!layout) continue;
    // Painting and caret moves reuse the shaping of the last layout instead of itemizing and
    // shaping the whole block again.
    layout->setCacheEnabled(true);
    if (_edit && _edit->block == b.blockNumber()) widenEdit(b, layout->formats(), ranges, spans, text);
    if (layout->formats() == ranges) continue;
    layout->setFormats(ranges);
    doc->markContentsDirty(b.position(), b.length());
  }
}

void RichTextField::writeMarks(int from, int to) {
  if (!_controller) return;
  QTextDocument* doc = document();
  const int end = doc->characterCount() - 1;  // the last block's separator is not text
  from = std::clamp(from, 0, end);
  to = std::clamp(to, from, end);
  if (from == to) return;
  // The pieces of [from, to) whose format is not their mark's, in order and merged.
  struct Change {
    int from, to;
    QTextCharFormat format;
  };
  std::vector<Change> changes;
  const std::vector<TextMark>& marks = _controller->marks();
  auto mark = std::partition_point(marks.begin(), marks.end(), [from](const TextMark& m) { return m.end <= from; });
  const QTextCharFormat plain;
  for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() < to; b = b.next()) {
    // A fragment's position is a look-up of its own: the lengths are summed instead.
    int start = b.position();
    for (QTextBlock::iterator it = b.begin(); !it.atEnd() && start < to; ++it) {
      const QTextFragment fragment = it.fragment();
      const int length = fragment.length();
      int at = std::max(start, from);
      const int stop = std::min(start + length, to);
      start += length;
      if (at >= stop) continue;
      const QTextCharFormat held = fragment.charFormat();
      while (at < stop) {
        while (mark != marks.end() && mark->end <= at) ++mark;
        const bool marked = mark != marks.end() && mark->start <= at;
        const int next = std::min(stop, marked ? mark->end : mark != marks.end() ? mark->start : stop);
        QTextCharFormat wanted = marked ? markFormat(*mark) : plain;
        if (held != wanted) {
          if (!changes.empty() && changes.back().to == at && changes.back().format == wanted) {
            changes.back().to = next;
          } else {
            changes.push_back({at, next, std::move(wanted)});
          }
        }
        at = next;
      }
    }
  }
  if (changes.empty()) return;
  const QScopedValueRollback writing(_writing, true);
  QTextCursor cursor(doc);
  cursor.beginEditBlock();
  for (const Change& c : changes) {
    cursor.setPosition(c.from);
    cursor.setPosition(c.to, QTextCursor::KeepAnchor);
    cursor.setCharFormat(c.format);
  }
  cursor.endEditBlock();
}

void RichTextField::prepareInsertion() {
  // Without it the text takes the format of the character before it (after it at a line's start).
  if (!_controller || textCursor().hasSelection()) return;
  const TextMark style = _controller->insertionStyle();
  const QTextCharFormat wanted = style.styled() ? markFormat(style) : QTextCharFormat();
  if (textCursor().charFormat() != wanted) setCurrentCharFormat(wanted);
}

void RichTextField::noteUnwritten(int position, int removed, int added) {
  // The marks that differ from the ones written, the later ones moved with the text, and the
  // typed text: only there can the formats the document kept differ from the marks.
  const std::vector<TextMark>& now = _controller->marks();
  const std::vector<TextMark>& was = _painted;
  const int shift = added - removed;
  const auto [front, back] = RichMessageController::sameEnds(was, now, shift);
  int from = position, to = position + added;
  for (size_t i = front; i < now.size() - back; ++i) {
    from = std::min(from, now[i].start);
    to = std::max(to, now[i].end);
  }
  // An old mark's ends in the new text.
  const auto moved = [&](int x) { return x <= position ? x : std::max(position + added, x + shift); };
  for (size_t i = front; i < was.size() - back; ++i) {
    from = std::min(from, moved(was[i].start));
    to = std::max(to, moved(was[i].end));
  }
  if (_unwritten || _stale) {
    from = 0;  // no marks written yet, or a change before this one left its own: all of it
    to = document()->characterCount();
  }
  _unwritten = {from, to};
  _painted = now;
}

void RichTextField::widenEdit(const QTextBlock& block, const QList<QTextLayout::FormatRange>& before,
                              const QList<QTextLayout::FormatRange>& after, const QList<QPair<int, int>>& spans,
                              QStringView text) {
  BlockEdit& edit = *_edit;
  // Right-to-left text orders the whole paragraph.
  for (const auto& [s, e] : spans) {
    for (qsizetype i = s, next = 0; i < e; i = next) {
      switch (QChar::direction(codePointAt(text, i, &next))) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirRLI:
        case QChar::DirFSI:
          edit.wholeBlock = true;
          return;
        default:
          break;
      }
    }
  }
  // Each range after the edit is looked up where it was before it: those not found, and those
  // no longer there, changed the look of their characters.
  struct Key {
    int start, length;
    qsizetype index;
    bool operator<(const Key& o) const { return start != o.start ? start < o.start : length < o.length; }
  };
  std::vector<Key> was;
  was.reserve(size_t(before.size()));
  for (qsizetype i = 0; i < before.size(); ++i) was.push_back({before[i].start, before[i].length, i});
  std::sort(was.begin(), was.end());
  std::vector<bool> found(size_t(before.size()));
  const auto find = [&](int start, int length, const QTextCharFormat& format) {
    for (auto it = std::lower_bound(was.begin(), was.end(), Key{start, length, 0});
         it != was.end() && it->start == start && it->length == length; ++it) {
      if (!found[size_t(it->index)] && before[it->index].format == format) {
        found[size_t(it->index)] = true;
        return true;
      }
    }
    return false;
  };
  int from = edit.from, to = edit.to;
  const auto widen = [&](int s, int e) {
    from = std::min(from, s);
    to = std::max(to, e);
  };
  for (const QTextLayout::FormatRange& r : after) {
    const int s = r.start, e = r.start + r.length;
    bool same = false;
    if (e <= edit.from) {
      same = find(s, r.length, r.format);
    } else if (s >= edit.to) {
      same = find(s - edit.shift, r.length, r.format);
    } else if (s <= edit.from && e >= edit.to) {
      same = find(s, r.length - edit.shift, r.format);  // around the edit
    }
    if (!same) widen(s, e);
  }
  const int removedEnd = edit.to - edit.shift;
  for (qsizetype i = 0; i < before.size(); ++i) {
    if (found[size_t(i)]) continue;
    const int s = before[i].start, e = s + before[i].length;
    if (e <= edit.from) {
      widen(s, e);
    } else if (s >= removedEnd) {
      widen(s + edit.shift, e + edit.shift);
    } else {
      widen(std::min(s, edit.from), std::max(e + edit.shift, edit.to));
    }
  }
  // The layout splits a long run of one format into items of a fixed length; an edit inside it
  // moves the splits after it, and with them the kerning there.
  const int length = int(text.size());
  int runStart = 0, runEnd = length;
  const auto bound = [&](int at) {
    if (at <= edit.from) runStart = std::max(runStart, at);
    if (at >= edit.to) runEnd = std::min(runEnd, at);
  };
  for (const QTextLayout::FormatRange& r : after) {
    bound(r.start);
    bound(r.start + r.length);
  }
  // The marks' ends, which are the document's format changes but for the typed text, whose
  // format may still be written after the change: ends inside the edit are passed over.
  const std::vector<TextMark>& marks = _controller->marks();
  const int base = block.position(), left = base + edit.from, right = base + edit.to;
  auto mark = std::partition_point(marks.begin(), marks.end(), [left](const TextMark& m) { return m.end < left; });
  if (mark != marks.begin()) runStart = std::max(runStart, std::prev(mark)->end - base);
  if (mark != marks.end() && mark->start < left) runStart = std::max(runStart, mark->start - base);
  for (; mark != marks.end(); ++mark) {
    if (mark->start > right || mark->end > right) {
      runEnd = std::min(runEnd, (mark->start > right ? mark->start : mark->end) - base);
      break;
    }
  }
  if (runEnd - runStart >= kLongRun) to = std::max(to, length);
  edit.from = from;
  edit.to = to;
}

void RichTextField::repaintBlock(const QTextBlock& block) {
  const QRectF box = blockBoundingGeometry(block).translated(contentOffset());
  qreal top = box.top(), bottom = box.bottom();
  const QTextLayout* layout = block.layout();
  if (_edit && _edit->block == block.blockNumber() && !_edit->wholeBlock && layout && layout->lineCount() > 0) {
    const BlockEdit& edit = *_edit;
    // A line wholly before or after the changed span, a character apart from it (kerning), with
    // the same characters in the same place, draws as it did.
    const int from = edit.from - 1, to = edit.to + 1;
    const int lines = layout->lineCount();
    int first = -1, last = -1;
    for (int i = 0; i < lines; ++i) {
      const QTextLine line = layout->lineAt(i);
      bool same = false;
      if (size_t(i) < edit.lines.size()) {
        const LineBox& was = edit.lines[size_t(i)];
        const int s = line.textStart(), n = line.textLength();
        same = was.y == line.y() && was.height == line.height() && was.length == n &&
               ((s + n <= from && was.start == s) || (s >= to && was.start == s - edit.shift));
      }
      if (!same) {
        if (first < 0) first = i;
        last = i;
      }
    }
    const LineBox& end = edit.lines.back();
    const QTextLine lastLine = layout->lineAt(lines - 1);
    const bool sameHeight = lines == int(edit.lines.size()) && end.y == lastLine.y() && end.height == lastLine.height();
    if (!sameHeight) last = lines - 1;
    if (first >= 0) {
      const qreal origin = box.top() + layout->position().y();
      top = first == 0 ? box.top() : origin + layout->lineAt(first).y();
      if (!sameHeight) {
        bottom = viewport()->height();  // what follows the block moved with it
      } else if (last < lines - 1) {
        bottom = origin + layout->lineAt(last).y() + layout->lineAt(last).height();
      }
    }
  }
  const QRect changed = QRect(QPoint(0, int(std::floor(top)) - 1), QPoint(viewport()->width(), int(std::ceil(bottom)) + 1))
                            .intersected(viewport()->rect());
  if (changed.isEmpty()) return;
  viewport()->update(changed);
  emit updateRequest(changed, 0);
}

void RichTextField::repaintLayout(const QRectF& rect) {
  // An edit inside one block whose change the document widened over the whole block (its extra
  // formats were set again with it): the block is laid out again and its changed lines repainted.
  if (_edit) {
    const QTextBlock block = document()->findBlockByNumber(_edit->block);
    if (block.isValid()) {
      document()->documentLayout()->blockBoundingRect(block);
      repaintBlock(block);
      return;
    }
  }
  QRect changed = viewport()->rect();
  if (rect.isValid()) changed &= rect.adjusted(-1, -1, 1, 1).translated(contentOffset()).toAlignedRect();
  if (changed.isEmpty()) return;
  viewport()->update(changed);
  emit updateRequest(changed, 0);
}

void RichTextField::standInEmoji(QTextBlock& block, QStringView text, QList<QTextLayout::FormatRange>& ranges,
                                 const QList<QPair<int, int>>& spans) {
  auto* kept = static_cast<BlockEmoji*>(block.userData());
  if (kept) kept->emoji.clear();
  if (spans.isEmpty()) return;
  const QList<qsizetype> cuts = EmojiStandIns::cuts(text.toString());
  const QFont base = document()->defaultFont();
  const std::vector<TextMark>& marks = _controller->marks();
  const int position = block.position();
  auto mark = std::partition_point(marks.begin(), marks.end(), [position](const TextMark& m) { return m.end <= position; });
  qsizetype cut = 0;
  int parity = 0;
  for (const auto& [from, to] : spans) {
    while (cut + 1 < cuts.size() && cuts[cut] < from) ++cut;
    for (; cut + 1 < cuts.size() && cuts[cut + 1] <= to; ++cut) {
      const qsizetype s = cuts[cut], e = cuts[cut + 1];
      // The mark over the unit, if any: its font is the run's.
      while (mark != marks.end() && mark->end <= position + s) ++mark;
      const QTextCharFormat format =
          mark != marks.end() && mark->start <= position + s ? markFormat(*mark) : QTextCharFormat();
      // Slanted and struck-out emoji keep their own drawing.
      if (format.fontItalic() || format.fontStrikeOut()) continue;
      const QFont run = format.font().resolve(base);
      EmojiStandIns& shapes = EmojiStandIns::of(run);
      const QString unit = text.mid(s, e - s).toString();
      // One code point each: sequences (joined, flags, skin tones) keep the shaping engine.
      if (unit.size() > 2 || (unit.size() == 2 && !unit[0].isHighSurrogate()) || !shapes.drawsAsEmoji(unit)) continue;
      const EmojiStandIns::Unit* drawn = nullptr;
      QTextCharFormat standIn = shapes.standIn(unit, format, &drawn);
      // An underline under the emoji keeps the text's colour.
      if (format.fontUnderline() && !format.underlineColor().isValid())
        standIn.setUnderlineColor(format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                                                   : palette().color(QPalette::Text));
      // Neighbours differ, so that each stand-in stays an item of its own.
      standIn.setProperty(QTextFormat::UserProperty, parity++ & 1);
      ranges.append(QTextLayout::FormatRange{int(s), int(e - s), standIn});
      if (!kept) {
        kept = new BlockEmoji;
        block.setUserData(kept);
      }
      kept->emoji.append({int(s), drawn->glyphs});
    }
  }
}

void RichTextField::paintEvent(QPaintEvent* e) {
  QPlainTextEdit::paintEvent(e);
  QPainter p(viewport());
  p.setPen(palette().color(QPalette::Text));
  const QPointF offset = contentOffset();
  const QTextCursor cursor = textCursor();
  const int selStart = cursor.selectionStart(), selEnd = cursor.selectionEnd();
  for (QTextBlock b = firstVisibleBlock(); b.isValid(); b = b.next()) {
    const QRectF box = blockBoundingGeometry(b).translated(offset);
    if (box.top() > e->rect().bottom()) break;
    const auto* kept = static_cast<const BlockEmoji*>(b.userData());
    const QTextLayout* layout = b.layout();
    if (!kept || kept->emoji.isEmpty() || !layout || !b.isVisible() || box.bottom() < e->rect().top()) continue;
    const QPointF origin = box.topLeft() + layout->position();
    for (const BlockEmoji::Emoji& emoji : kept->emoji) {
      const QTextLine line = layout->lineForTextPosition(emoji.at);
      if (!line.isValid()) continue;
      const double top = origin.y() + line.y();
      if (top > e->rect().bottom() || top + line.height() < e->rect().top()) continue;
      const double x = origin.x() + line.cursorToX(emoji.at);
      // The selection draws stand-ins in its own colour: the emoji's cell is filled as the
      // selection's background first.
      const int at = b.position() + emoji.at;
      if (at >= selStart && at < selEnd) {
        const int end = emoji.at + int(emoji.glyphs->layout.text().size());
        p.fillRect(QRectF(x, top, origin.x() + line.cursorToX(end) - x, line.height()), palette().brush(QPalette::Highlight));
      }
      emoji.glyphs->layout.draw(&p, QPointF(x, top + line.ascent() - emoji.glyphs->ascent));
    }
  }
}

void RichTextField::shapeOnlyWhereNeeded() {
  // A keystroke lays the whole paragraph out again; the shaping engine is most of that cost and
  // only the spans paintMarks() names need it.
  QFont f = document()->defaultFont();
  if (f.styleStrategy() & QFont::PreferNoShaping) return;
  f.setStyleStrategy(QFont::StyleStrategy(f.styleStrategy() | QFont::PreferNoShaping));
  document()->setDefaultFont(f);
}

void RichTextField::changeEvent(QEvent* e) {
  QPlainTextEdit::changeEvent(e);
  if (e->type() == QEvent::FontChange) shapeOnlyWhereNeeded();
}

void RichTextField::setLines(int minLines, int maxLines) {
  _minLines = minLines;
  _maxLines = maxLines;
  updateGeometry();
}

// The layout rounds each line up to whole pixels; a field measured with the rounded-down
// spacing came out short and scrolled its first line away.
int RichTextField::lineHeight() const { return int(std::ceil(QFontMetricsF(font()).lineSpacing())); }

QSize RichTextField::sizeHint() const {
  const int margins = int(document()->documentMargin() * 2) + frameWidth() * 2 + 2;
  int lines = 0;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
    lines += b.layout() ? std::max(1, b.layout()->lineCount()) : 1;
  }
  const_cast<RichTextField*>(this)->setVerticalScrollBarPolicy(lines > _maxLines ? Qt::ScrollBarAsNeeded
                                                                                  : Qt::ScrollBarAlwaysOff);
  lines = std::clamp(lines, _minLines, _maxLines);
  return {QPlainTextEdit::sizeHint().width(), lines * lineHeight() + margins};
}

QSize RichTextField::minimumSizeHint() const {
  const int margins = int(document()->documentMargin() * 2) + frameWidth() * 2 + 2;
  return {0, _minLines * lineHeight() + margins};
}

void RichTextField::keyPressEvent(QKeyEvent* e) {
  if (keyHandler && keyHandler(e)) {
    e->accept();
    return;
  }
  if (!e->text().isEmpty()) prepareInsertion();
  QPlainTextEdit::keyPressEvent(e);
}

void RichTextField::keyReleaseEvent(QKeyEvent* e) {
  if (keyHandler && keyHandler(e)) {
    e->accept();
    return;
  }
  QPlainTextEdit::keyReleaseEvent(e);
}

void RichTextField::inputMethodEvent(QInputMethodEvent* e) {
  _preedit = int(e->preeditString().size());
  if (!e->commitString().isEmpty()) prepareInsertion();
  QPlainTextEdit::inputMethodEvent(e);
  pull();
}

void RichTextField::contextMenuEvent(QContextMenuEvent* e) {
  if (menuHandler) {
    menuHandler(e->globalPos());
    e->accept();
    return;
  }
  QPlainTextEdit::contextMenuEvent(e);
}

bool RichTextField::canInsertFromMimeData(const QMimeData* source) const {
  return source->hasImage() || QPlainTextEdit::canInsertFromMimeData(source);
}

void RichTextField::insertFromMimeData(const QMimeData* source) {
  if (pictureHandler && !source->hasText() && pictureHandler(source)) return;
  if (source->hasText()) {
    prepareInsertion();
    insertPlainText(source->text());
  }
}

// Copies and drags carry the plain text: the marks' formats are the field's look, not the
// message's markup.
QMimeData* RichTextField::createMimeDataFromSelection() const {
  auto* data = new QMimeData;
  data->setText(QTextDocumentFragment(textCursor()).toPlainText());
  return data;
}

}  // namespace pelk
