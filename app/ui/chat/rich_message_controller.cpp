/*
 * Keeps formatting runs in step with a plain text as it is edited, and converts both to and from
 * message markup. An edit arrives as a whole new value: the replaced span is found by comparison,
 * the runs are cut and moved around it, and a step back is recorded. Formatting commands share one
 * template that rewrites the runs under the selection, or sets the style of the next typed text
 * when there is only a caret. The runs stay sorted, apart and merged, which the lookups rely on,
 * and the cached markup is dropped whenever text or runs change.
 */
#include "chat/rich_message_controller.h"

#include <algorithm>
#include <utility>

namespace pelk {

RichMessageController::RichMessageController(QObject* parent) : QObject(parent) {}

TextMark RichMessageController::styleAt(int x) const {
  // The marks are sorted and apart.
  const auto m = std::partition_point(_marks.begin(), _marks.end(), [x](const TextMark& m) { return m.end <= x; });
  if (m != _marks.end() && m->start <= x) return *m;
  return TextMark{x, x, {}, std::nullopt};
}

TextMark RichMessageController::insertionStyle() const {
  if (_typing) return *_typing;
  const int s = _value.selStart(), e = _value.selEnd();
  // A caret takes the style of the character before it, a selection that of its first character.
  // At caret 0 this asks for -1, which no mark covers, so the result is plain.
  return styleAt(s == e ? s - 1 : s);
}

// With one bold mark [2,5), segments(0, 8) gives plain [0,2), bold [2,5) and plain [5,8). Marks
// that reach past the range are clipped to it.
std::vector<TextMark> RichMessageController::segments(int x, int y) const {
  std::vector<TextMark> out;
  int at = x;
  for (const TextMark& m : _marks) {
    if (m.end <= x) continue;
    if (m.start >= y) break;
    if (m.start > at) out.push_back(TextMark{at, m.start, {}, std::nullopt});
    out.push_back(m.range(std::max(m.start, x), std::min(m.end, y)));
    at = std::min(m.end, y);
  }
  if (at < y) out.push_back(TextMark{at, y, {}, std::nullopt});
  return out;
}

// Expects marks that don't overlap: it drops empty and plain ones, sorts the rest and joins
// touching neighbours of equal style, so bold [0,3) and [3,5) become [0,5).
std::vector<TextMark> RichMessageController::normalize(std::vector<TextMark> list) {
  std::erase_if(list, [](const TextMark& m) { return m.start >= m.end || !m.styled(); });
  std::stable_sort(list.begin(), list.end(), [](const TextMark& a, const TextMark& b) { return a.start < b.start; });
  std::vector<TextMark> out;
  out.reserve(list.size());
  for (const TextMark& m : list) {
    if (!out.empty() && out.back().end == m.start && out.back().sameStyle(m)) {
      out.back().end = m.end;
    } else {
      out.push_back(m);
    }
  }
  return out;
}

void RichMessageController::store(const TextValue& v) {
  _value = v;
  emit changed();
}

void RichMessageController::setValue(const TextValue& next) {
  const QString& o = _value.text;
  const QString& n = next.text;
  if (o == n) {
    // Moving the caret gives up a style chosen for typing; a change of the composing range alone
    // keeps it.
    if (next.base != _value.base || next.extent != _value.extent) _typing.reset();
    store(next);
    return;
  }
  const int on = int(o.size()), nm = int(n.size());
  int p = 0;
  const int shorter = std::min(on, nm);
  while (p < shorter && o[p] == n[p]) ++p;
  // The old span [p,g) became the new span [p,h). Stopping at p keeps the common end from
  // overlapping the common start.
  int g = on, h = nm;
  while (g > p && h > p && o[g - 1] == n[h - 1]) {
    --g;
    --h;
  }
  // The old selection tells what was replaced where the texts alone are ambiguous.
  int s = _value.selStart(), e = _value.selEnd();
  if (_value.selectionValid()) {
    // A caret with a shorter text means a deletion: backward if the new caret moved back by the k
    // removed characters, otherwise forward.
    if (s == e && nm < on) {
      const int k = on - nm;
      if (next.extent == s - k) {
        s -= k;
      } else {
        e = s + k;
      }
    }
    const int h2 = e + nm - on;
    // The selection's guess counts only if the text on both sides of it is unchanged; otherwise
    // the compared span stands. Typing "a" at caret 1 of "aa" compares as an insertion at 2, but
    // is taken here as one at 1, so a mark ending at 1 is followed correctly.
    if (s >= 0 && e <= on && s <= h2 && h2 <= nm && QStringView(o).left(s) == QStringView(n).left(s) &&
        QStringView(o).mid(e) == QStringView(n).mid(h2)) {
      p = s;
      g = e;
      h = h2;
    }
  }
  // Read before the marks change: an insertion continues the character before it, a replacement
  // the first character it replaces.
  const TextMark style = _typing ? *_typing : styleAt(g == p ? p - 1 : p);
  std::vector<TextMark> marks;
  marks.reserve(_marks.size() + 2);
  for (const TextMark& m : _marks) {
    if (m.start < p) marks.push_back(m.range(m.start, std::min(m.end, p)));
    // Replacing [4,5) by three characters (p 4, g 5, h 7) cuts a mark [2,8) into [2,4) and [7,10).
    // The new text between them gets its own mark below, and normalize() joins the three again if
    // their styles match.
    if (m.end > g) marks.push_back(m.range(h + std::max(m.start, g) - g, h + m.end - g));
  }
  if (h > p && style.styled()) marks.push_back(style.range(p, h));
  const TextValue older = _value;
  const std::vector<TextMark> olderMarks = std::exchange(_marks, normalize(std::move(marks)));
  _wire.reset();
  if (n.isEmpty()) _typing.reset();
  _value = next;
  // The step is computed from the current text and marks, so both must already be the new ones
  // here.
  remember(older, olderMarks);
  emit changed();
}

template <typename Transform>
void RichMessageController::change(Transform transform) {
  const TextValue& v = _value;
  if (!v.selectionValid() || v.selEnd() > v.text.size()) return;
  const int s = v.selStart(), e = v.selEnd();
  // With only a caret there is no text to restyle: the style waits in _typing and no history step
  // is made.
  if (s == e) {
    _typing = transform(_typing ? *_typing : styleAt(s - 1));
    emit changed();
    return;
  }
  std::vector<TextMark> marks;
  for (const TextMark& m : _marks) {
    if (m.start < s) marks.push_back(m.range(m.start, std::min(m.end, s)));
    if (m.end > e) marks.push_back(m.range(std::max(m.start, e), m.end));
  }
  // The plain gaps are passed through the transform too, so unmarked text can gain a style. This
  // has to read _marks before they are replaced.
  for (const TextMark& run : segments(s, e)) marks.push_back(transform(run));
  const std::vector<TextMark> olderMarks = std::exchange(_marks, normalize(std::move(marks)));
  remember(_value, olderMarks);
  _wire.reset();
  _typing.reset();
  emit changed();
}

void RichMessageController::toggle(TextFormat f) {
  const TextValue& v = _value;
  if (!v.selectionValid() || v.selEnd() > v.text.size()) return;
  bool on = false;
  if (v.collapsed()) {
    on = (_typing ? *_typing : styleAt(v.selStart() - 1)).formats.contains(f);
  } else {
    const auto runs = segments(v.selStart(), v.selEnd());
    // A format counts as on only if every run has it, so toggling bold over a half-bold selection
    // first makes all of it bold, and the next toggle removes it.
    on = std::all_of(runs.begin(), runs.end(), [f](const TextMark& r) { return r.formats.contains(f); });
  }
  change([f, on](TextMark run) {
    // Code excludes the other formats: setting it drops them, and setting another one drops code.
    if (on) {
      run.formats.remove(f);
    } else if (f == TextFormat::code) {
      run.formats = TextFormats{TextFormat::code};
    } else {
      run.formats.remove(TextFormat::code);
      run.formats.insert(f);
    }
    if (f == TextFormat::code) run.link.reset();
    return run;
  });
}

void RichMessageController::link(const QString& address) {
  change([&address](TextMark run) {
    run.formats.remove(TextFormat::code);
    run.link = address;
    return run;
  });
}

void RichMessageController::clearFormatting() {
  change([](TextMark run) {
    run.formats = {};
    run.link.reset();
    return run;
  });
}

bool RichMessageController::isActive(TextFormat format) const {
  const TextValue& v = _value;
  if (!v.selectionValid() || v.collapsed()) return false;
  int at = v.selStart();
  const int end = v.selEnd();
  // Walks touching marks from the selection's start; a gap or a mark without the format ends it.
  // Bold [0,3) followed by bold italic [3,6) makes bold active over [1,5), but not italic.
  for (const TextMark& m : _marks) {
    if (m.end <= at) continue;
    if (m.start > at || !m.formats.contains(format)) return false;
    if (m.end >= end) return true;
    at = m.end;
  }
  return false;
}

QString RichMessageController::wireText() const {
  if (_wire) return *_wire;
  const std::vector<TextMark> runs = segments(0, int(_value.text.size()));
  QList<FormattedPart> parts;
  parts.reserve(qsizetype(runs.size()));
  // The parts borrow the text's characters: they live only for the encoding below.
  for (const TextMark& run : runs) {
    parts.append(FormattedPart{QString::fromRawData(_value.text.constData() + run.start, run.end - run.start),
                               run.formats, run.link});
  }
  _wire = encodeMessageParts(parts);
  return *_wire;
}

void RichMessageController::loadWire(const QString& markup) {
  QString text;
  std::vector<TextMark> marks;
  for (const FormattedPart& part : parseMessageText(markup)) {
    const int at = int(text.size());
    text += part.text;
    if (!part.formats.isEmpty() || part.url) marks.push_back(TextMark{at, int(text.size()), part.formats, part.url});
  }
  _marks = normalize(std::move(marks));
  // Steps hold offsets into the text they were recorded against, so none may outlive a replaced
  // text.
  _undo.clear();
  _redo.clear();
  _typing.reset();
  _wire.reset();
  // Taken before the text is moved away in the next line.
  const int end = int(text.size());
  store(TextValue::caretAt(std::move(text), end));
}

std::pair<size_t, size_t> RichMessageController::sameEnds(const std::vector<TextMark>& older,
                                                         const std::vector<TextMark>& newer, int shift) {
  const size_t om = older.size(), nm = newer.size();
  size_t front = 0, back = 0;
  while (front < om && front < nm && older[front] == newer[front]) ++front;
  // Limited to what the front count left over, so no mark is counted at both ends.
  while (back < om - front && back < nm - front) {
    const TextMark& a = older[om - 1 - back];
    const TextMark& b = newer[nm - 1 - back];
    if (a.start + shift != b.start || a.end + shift != b.end || !a.sameStyle(b)) break;
    ++back;
  }
  return {front, back};
}

RichMessageController::Step RichMessageController::Step::between(const TextValue& older,
                                                                 const std::vector<TextMark>& olderMarks,
                                                                 const QString& newer,
                                                                 const std::vector<TextMark>& newerMarks) {
  Step step;
  step.base = older.base;
  step.extent = older.extent;
  const QString& o = older.text;
  const int on = int(o.size()), nn = int(newer.size());
  int p = 0, tail = 0;
  // Strings sharing one buffer are equal, so a change of formatting alone skips the comparison and
  // records an empty text span.
  if (!o.isSharedWith(newer)) {
    const int shorter = std::min(on, nn);
    while (p < shorter && o[p] == newer[p]) ++p;
    while (tail < shorter - p && o[on - 1 - tail] == newer[nn - 1 - tail]) ++tail;
  } else {
    p = on;
  }
  // From "cat" to "cart", p is 2 and tail is 1: the step replaces one character at 2 with nothing,
  // and shift is -1 for the marks behind it.
  step.at = p;
  step.length = nn - tail - p;
  step.text = o.mid(p, on - tail - p);
  step.shift = on - nn;
  const auto [front, back] = sameEnds(olderMarks, newerMarks, -step.shift);
  step.markAt = int(front);
  step.markCount = int(newerMarks.size() - back - front);
  step.marks.assign(olderMarks.begin() + qsizetype(front), olderMarks.end() - qsizetype(back));
  return step;
}

void RichMessageController::remember(const TextValue& older, const std::vector<TextMark>& olderMarks) {
  _undo.push_back(Step::between(older, olderMarks, _value.text, _marks));
  if (_undo.size() > size_t(kHistory)) _undo.erase(_undo.begin());
  // Undone steps fit only the state they were taken from, which a new edit has left.
  _redo.clear();
}

void RichMessageController::restore(std::vector<Step>& from, std::vector<Step>& to) {
  if (from.empty()) return;
  const Step step = std::move(from.back());
  from.pop_back();
  TextValue value{_value.text, step.base, step.extent};
  value.text.replace(step.at, step.length, step.text);
  std::vector<TextMark> marks;
  marks.reserve(_marks.size() - size_t(step.markCount) + step.marks.size());
  marks.insert(marks.end(), _marks.begin(), _marks.begin() + step.markAt);
  marks.insert(marks.end(), step.marks.begin(), step.marks.end());
  for (auto it = _marks.begin() + step.markAt + step.markCount; it != _marks.end(); ++it) {
    marks.push_back(it->range(it->start + step.shift, it->end + step.shift));
  }
  // The opposite step is taken while _value and _marks still hold the state being left, so that
  // the other stack can lead back to it.
  to.push_back(Step::between(_value, _marks, value.text, marks));
  _marks = std::move(marks);
  _typing.reset();
  _wire.reset();
  store(value);
}

void RichMessageController::undo() { restore(_undo, _redo); }
void RichMessageController::redo() { restore(_redo, _undo); }

}  // namespace pelk
