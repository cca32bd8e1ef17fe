/*
 * Converts between message markup and a flat list of runs, each with its text, formats and
 * optional link. Parser walks the text once and recurses into the inside of a link or format;
 * markers that do not close stay as ordinary characters, so bad markup is no error.
 * encodeMessageParts goes the other way, peeling off one property per level: code, link, then the
 * paired formats. plainMessageText joins the parsed runs and can mask spoilers, and messageLink
 * decides which addresses may become links. A change to the markers or escapes on one side needs
 * its match on the other.
 */
#include "message_markup.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace pelk {

QString textFormatLabel(TextFormat format) {
  switch (format) {
    case TextFormat::bold: return QStringLiteral("Жирный");
    case TextFormat::italic: return QStringLiteral("Курсив");
    case TextFormat::underline: return QStringLiteral("Подчёркнутый");
    case TextFormat::strike: return QStringLiteral("Зачёркнутый");
    case TextFormat::code: return QStringLiteral("Моноширинный");
    case TextFormat::spoiler: return QStringLiteral("Скрытый текст");
  }
  return {};
}

// For code this is the shortest marker; the encoder does not use it there but picks a fence length
// in appendCode.
QString textFormatMarker(TextFormat format) {
  switch (format) {
    case TextFormat::bold: return QStringLiteral("**");
    case TextFormat::italic: return QStringLiteral("__");
    case TextFormat::underline: return QStringLiteral("++");
    case TextFormat::strike: return QStringLiteral("~~");
    case TextFormat::code: return QStringLiteral("`");
    case TextFormat::spoiler: return QStringLiteral("||");
  }
  return {};
}

namespace {

// Must include each character that special() lists, since appendEscaped escapes exactly this set
// and the parser drops a backslash only before one of its members. Otherwise encoded text would
// not read back the same.
bool escapable(QChar c) {
  switch (c.unicode()) {
    case '\\': case '*': case '_': case '+': case '~': case '|':
    case '`': case '[': case ']': case '(': case ')':
      return true;
    default:
      return false;
  }
}

// Limit on nested parse calls. At this depth brackets and markers are copied as plain text, while
// escapes still work.
constexpr int kMaxDepth = 16;

// Characters at which something other than plain text may start.
bool special(QChar c) {
  switch (c.unicode()) {
    case '\\': case '[': case '*': case '_': case '+': case '~': case '`': case '|':
      return true;
    default:
      return false;
  }
}

// Two-character markers of the formats other than code, by enumeration index.
constexpr char16_t kPairMarker[] = {u'*', u'_', u'+', u'~', 0, u'|'};

// One parse of one text. Closing searches are cached so the walk stays linear.
class Parser {
 public:
  explicit Parser(const QString& text) : _t(text), _s(text.constData()), _n(text.size()) {}

  QList<FormattedPart> run() {
    // Good for one call per parser, since the result list is moved out.
    parse(0, _n, 0, {}, std::nullopt);
    return std::move(_out);
  }

 private:
  // State of one parse call: the formats and link its text has in common, and the plain text
  // gathered since the last flush.
  struct Range {
    TextFormats formats;
    std::optional<QString> url;
    QString buffer;
  };

  // Must run before a nested part is appended, or the text ahead of it would end up after it in
  // the output.
  void flush(Range& r) {
    if (r.buffer.isEmpty()) return;
    _out.append(FormattedPart{std::move(r.buffer), r.formats, r.url});
    r.buffer = QString();
  }

  bool startsWith(qsizetype at, qsizetype end, const QString& marker) const {
    const qsizetype len = marker.size();
    if (at + len > end) return false;
    for (qsizetype k = 0; k < len; ++k) {
      if (_s[at + k] != marker[k]) return false;
    }
    return true;
  }

  // An even number of backslashes (within the range) stands right before `at`.
  bool unescapedAt(qsizetype at, qsizetype floor) const {
    // Backslashes pair up from the left: two before a marker are one escaped backslash and the
    // marker counts, while one or three escape the marker itself.
    qsizetype count = 0;
    for (qsizetype k = at - 1; k >= floor && _s[k] == QLatin1Char('\\'); --k) ++count;
    return count % 2 == 0;
  }

  // First unescaped occurrence of marker (key names it) at or after from that ends by end; -1 if none.
  qsizetype closing(int key, const QString& marker, qsizetype from, qsizetype floor, qsizetype end) {
    auto& entry = _closeCache[{key, end}];
    // An earlier answer holds if its search began no later than this one and its hit is not
    // already behind. After a search from 5 that found 20, a search from 12 reuses 20 and one from
    // 21 scans again. A search that found nothing also holds for later starts.
    if (entry.valid && entry.from <= from && (entry.found < 0 || from <= entry.found)) return entry.found;
    qsizetype found = -1;
    for (qsizetype at = from; at + marker.size() <= end; ++at) {
      if (startsWith(at, end, marker) && unescapedAt(at, floor)) {
        found = at;
        break;
      }
    }
    entry = {true, from, found};
    return found;
  }

  // Maximal runs of backticks over the whole text, with jump links to the next longer run.
  void indexBackticks() {
    if (_runsReady) return;
    _runsReady = true;
    for (qsizetype i = 0; i < _n;) {
      if (_s[i] != QLatin1Char('`')) {
        ++i;
        continue;
      }
      qsizetype j = i;
      while (j < _n && _s[j] == QLatin1Char('`')) ++j;
      _runStart.push_back(i);
      _runLen.push_back(j - i);
      i = j;
    }
    const qsizetype count = qsizetype(_runLen.size());
    _runNextLonger.assign(size_t(count), count);
    std::vector<qsizetype> stack;
    // Goes from right to left with a stack of candidates, dropping those no longer than the
    // current run, since they cannot be the next longer one for it or for runs further left.
    // Lengths 1, 3, 2 give links 1, 3, 3, where 3, the count, means none. Each run is pushed and
    // popped at most once, so this is linear.
    for (qsizetype r = count - 1; r >= 0; --r) {
      while (!stack.empty() && _runLen[size_t(stack.back())] <= _runLen[size_t(r)]) stack.pop_back();
      _runNextLonger[size_t(r)] = stack.empty() ? count : stack.back();
      stack.push_back(r);
    }
  }

  // First position at or after from where n backticks stand, ending by end; -1 if none.
  qsizetype backtickClosing(qsizetype n, qsizetype from, qsizetype end) {
    indexBackticks();
    const qsizetype count = qsizetype(_runStart.size());
    // Steps back to the last run that starts at or before from, because from may lie inside it and
    // the rest of that run may still be long enough.
    auto it = std::upper_bound(_runStart.begin(), _runStart.end(), from);
    qsizetype r = qsizetype(it - _runStart.begin()) - 1;
    if (r >= 0 && _runStart[size_t(r)] + _runLen[size_t(r)] - from >= n) {
      return from + n <= end ? from : -1;
    }
    // From here whole runs are tested. Those jumped over are no longer than the one left behind,
    // which was already too short, so no match is missed.
    ++r;
    while (r < count && _runLen[size_t(r)] < n) r = _runNextLonger[size_t(r)];
    if (r >= count) return -1;
    const qsizetype at = _runStart[size_t(r)];
    // Later runs start further on, so if this one does not fit before end, none of them does.
    return at + n <= end ? at : -1;
  }

  // The ")" balancing the "(" at open, over the whole text; -1 if none.
  qsizetype partnerOf(qsizetype open) {
    // Pairs the brackets once for the whole text, on first need. In "a(b(c)d)" the one at 1 gets 7
    // and the one at 3 gets 5; an unpaired "(" is not stored and yields -1.
    if (!_parensReady) {
      _parensReady = true;
      std::vector<qsizetype> stack;
      for (qsizetype i = 0; i < _n; ++i) {
        if (_s[i] == QLatin1Char('(')) {
          stack.push_back(i);
        } else if (_s[i] == QLatin1Char(')') && !stack.empty()) {
          _partner.insert(stack.back(), i);
          stack.pop_back();
        }
      }
    }
    return _partner.value(open, -1);
  }

  // The link address behind "](" at mid, and the position of its ")".
  std::optional<std::pair<qsizetype, QString>> linkAt(qsizetype mid, qsizetype end) {
    const qsizetype close = partnerOf(mid + 1);
    // The link must close inside the current range, or it would reach across the closing marker of
    // the format around it.
    if (close < 0 || close >= end) return std::nullopt;
    const auto key = std::make_pair(mid, end);
    auto cached = _linkCache.constFind(key);
    // Refusals are cached as well, so asking again for the same place does not use up more of the
    // budget.
    if (cached != _linkCache.cend()) return *cached;
    std::optional<std::pair<qsizetype, QString>> result;
    {
      const qsizetype length = close - (mid + 2);
      // Refused addresses may nest inside one another; a budget keeps their checks linear.
      if (length <= _linkBudget) {
        _linkBudget -= length;
        if (auto link = messageLink(_t.mid(mid + 2, length))) result = std::make_pair(close, *link);
      }
    }
    _linkCache.insert(key, result);
    return result;
  }

  void parse(qsizetype start, qsizetype end, int depth, TextFormats formats, std::optional<QString> url) {
    Range r{std::move(formats), std::move(url), {}};
    qsizetype i = start;
    while (i < end) {
      const QChar c = _s[i];
      if (!special(c)) {
        qsizetype j = i + 1;
        while (j < end && !special(_s[j])) ++j;
        r.buffer.append(_s + i, j - i);
        i = j;
        continue;
      }
      // The backslash disappears and the next character is taken literally. Before another
      // character, or at the end of the range, it is kept as text by the fallback at the end of
      // the loop.
      if (c == QLatin1Char('\\') && i + 1 < end && escapable(_s[i + 1])) {
        r.buffer += _s[i + 1];
        i += 2;
        continue;
      }
      // Links do not nest: inside a label r.url is set, and a bracket is plain text.
      if (c == QLatin1Char('[') && depth < kMaxDepth && !r.url) {
        const qsizetype mid = closing(kLinkKey, QStringLiteral("]("), i + 1, i + 1, end);
        // Refuses an empty label as well as the -1 of a failed search.
        if (mid > i + 1) {
          if (auto link = linkAt(mid, end)) {
            flush(r);
            parse(i + 1, mid, depth + 1, r.formats, link->second);
            i = link->first + 1;
            continue;
          }
        }
      }
      if (depth < kMaxDepth) {
        if (const qsizetype next = tryFormats(r, i, end, depth); next >= 0) {
          i = next;
          continue;
        }
      }
      // Copies just one character of what failed to open, so the next may still start something:
      // in "[**a**" the bracket is text and the bold part still works.
      r.buffer += c;
      ++i;
    }
    flush(r);
  }

  // Applies the first format whose marker opens at i; the position after it, or -1.
  qsizetype tryFormats(Range& r, qsizetype i, qsizetype end, int depth) {
    for (int f = 0; f < int(std::size(kTextFormats)); ++f) {
      const TextFormat format = kTextFormats[f];
      // A format already in force is not opened again inside itself, so each nested format adds a
      // new one.
      if (r.formats.contains(format)) continue;
      if (format == TextFormat::code) {
        if (_s[i] != QLatin1Char('`')) continue;
        qsizetype n = 0;
        while (i + n < end && _s[i + n] == QLatin1Char('`')) ++n;
        // The search starts one character past the opening run, so code has at least one character
        // of content.
        const qsizetype close = backtickClosing(n, i + n + 1, end);
        if (close < 0) {
          // The unclosed run is copied whole, so a shorter part of it is not tried as an opener:
          // "``a`" stays as typed.
          r.buffer += _t.mid(i, n);
          return i + n;
        }
        flush(r);
        QString content = _t.mid(i + n, close - i - n);
        // Takes off one space on each side, which undoes the padding from appendCode: "`` ` ``"
        // holds a space, a backtick and a space, and yields the lone backtick. Content made of
        // spaces alone is kept as it is.
        if (content.size() >= 2 && content.startsWith(QLatin1Char(' ')) && content.endsWith(QLatin1Char(' ')) &&
            content.count(QLatin1Char(' ')) != content.size()) {
          content = content.mid(1, content.size() - 2);
        }
        // Code is taken raw, without handling escapes or nested markup.
        _out.append(FormattedPart{content, r.formats.with(TextFormat::code), r.url});
        return close + n;
      }
      // The table is indexed by f, so kTextFormats must have the same order. The zero belongs to
      // code, which was dealt with above.
      const char16_t m = kPairMarker[f];
      if (_s[i] != QChar(m) || i + 1 >= end || _s[i + 1] != QChar(m)) continue;
      const QString marker(2, QChar(m));
      // Starting at i + 3 leaves room for at least one character, so "****" stays text. The floor
      // of i + 2 keeps the backslash count inside the content.
      const qsizetype close = closing(f, marker, i + 3, i + 2, end);
      if (close < 0) continue;
      flush(r);
      parse(i + 2, close, depth + 1, r.formats.with(format), r.url);
      return close + 2;
    }
    return -1;
  }

  struct CacheEntry {
    bool valid = false;
    qsizetype from = 0;
    qsizetype found = -1;
  };
  // Shares the key space of _closeCache with the format indexes, so it must differ from each of
  // them.
  static constexpr int kLinkKey = 100;

  // A reference, with _s pointing into the same string: the text must stay alive and unchanged
  // while the parser runs.
  const QString& _t;
  const QChar* _s;
  qsizetype _n;
  QList<FormattedPart> _out;
  std::map<std::pair<int, qsizetype>, CacheEntry> _closeCache;
  QHash<std::pair<qsizetype, qsizetype>, std::optional<std::pair<qsizetype, QString>>> _linkCache;
  // Uses _n, so it must stay declared after it. A text of 1000 characters gets 69536 characters of
  // address checks; once the rest is too small for an address, its link stays plain text.
  qsizetype _linkBudget = 4 * _n + 65536;
  bool _runsReady = false;
  std::vector<qsizetype> _runStart, _runLen, _runNextLonger;
  bool _parensReady = false;
  QHash<qsizetype, qsizetype> _partner;
};

// --- encoding ---
// Every level appends to one output string, so a long text is encoded without building and
// copying the markup of each nested run.

void appendEscaped(QString& out, QStringView text) {
  // The text between escapes goes in whole.
  qsizetype from = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!escapable(text[i])) continue;
    out += text.sliced(from, i - from);
    out += QLatin1Char('\\');
    // The escaped character itself goes out with the next chunk: "a*b" writes "a" and a backslash,
    // then "*b".
    from = i;
  }
  out += text.sliced(from);
}

qsizetype longestBacktickRun(QStringView text) {
  qsizetype best = 0, current = 0;
  for (QChar c : text) {
    current = c == QLatin1Char('`') ? current + 1 : 0;
    best = std::max(best, current);
  }
  return best;
}

void appendCode(QString& out, const QString& text) {
  // One backtick more than the longest run inside, so the content cannot close the fence: "a``b"
  // gets three.
  qsizetype fence = std::max<qsizetype>(longestBacktickRun(text) + 1, 1);
  if (text.contains(QLatin1Char('\n'))) fence = std::max<qsizetype>(fence, 3);
  const QString marks(fence, QLatin1Char('`'));
  const bool blank = text.trimmed().isEmpty();
  // A backtick at the edge would merge with the fence, and the parser would strip spaces found on
  // both sides. The added pair is what it strips instead.
  const bool pad = text.startsWith(QLatin1Char('`')) || text.endsWith(QLatin1Char('`')) ||
                   (text.startsWith(QLatin1Char(' ')) && text.endsWith(QLatin1Char(' ')) && !blank);
  out += marks;
  if (pad) out += QLatin1Char(' ');
  out += text;
  if (pad) out += QLatin1Char(' ');
  out += marks;
}

using PartIter = QList<FormattedPart>::const_iterator;

void encodeLevel(QString& out, PartIter begin, PartIter end, int level);

// Splits [begin, end) into maximal runs agreeing on key and encodes each.
template <typename Key, typename Write>
void encodeRuns(PartIter begin, PartIter end, Key key, Write write) {
  for (PartIter it = begin; it != end;) {
    PartIter stop = it + 1;
    while (stop != end && key(*stop) == key(*it)) ++stop;
    write(it, stop);
    it = stop;
  }
}

void encodeLevel(QString& out, PartIter begin, PartIter end, int level) {
  // Code is the outermost level because nothing inside a fence is parsed. Adjoining code parts are
  // joined into one fence by their text alone, without links or other formats.
  if (level == 0) {
    encodeRuns(begin, end, [](const FormattedPart& p) { return p.code(); }, [&out](PartIter b, PartIter e) {
      if (!b->code()) return encodeLevel(out, b, e, 1);
      QString raw;
      for (auto it = b; it != e; ++it) raw += it->text;
      appendCode(out, raw);
    });
    return;
  }
  if (level == 1) {
    encodeRuns(begin, end, [](const FormattedPart& p) -> const std::optional<QString>& { return p.url; },
               [&out](PartIter b, PartIter e) {
                 if (!b->url) return encodeLevel(out, b, e, 2);
                 QString address = *b->url;
                 // The parser ends an address at the balancing bracket, so brackets inside it are
                 // percent-encoded: "/c_(d)" becomes "/c_%28d%29".
                 address.replace(QLatin1Char('('), QLatin1String("%28"));
                 address.replace(QLatin1Char(')'), QLatin1String("%29"));
                 out += QLatin1Char('[');
                 encodeLevel(out, b, e, 2);
                 out += QLatin1String("](");
                 out += address;
                 out += QLatin1Char(')');
               });
    return;
  }
  static constexpr TextFormat nested[] = {TextFormat::bold, TextFormat::italic, TextFormat::underline,
                                          TextFormat::strike, TextFormat::spoiler};
  if (level <= 6) {
    // Levels 2 to 6 map to indexes 0 to 4. A bold "a" followed by a bold italic "b" forms one bold
    // run at level 2 and splits at level 3, giving "**a__b__**".
    const TextFormat format = nested[level - 2];
    encodeRuns(begin, end, [format](const FormattedPart& p) { return p.formats.contains(format); },
               [&out, format, level](PartIter b, PartIter e) {
                 if (!b->formats.contains(format)) return encodeLevel(out, b, e, level + 1);
                 const QString marker = textFormatMarker(format);
                 out += marker;
                 encodeLevel(out, b, e, level + 1);
                 out += marker;
               });
    return;
  }
  for (auto it = begin; it != end; ++it) appendEscaped(out, it->text);
}

qsizetype codePoints(const QString& text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A surrogate pair counts once, so an emoji outside the basic plane is one character; an
    // unpaired surrogate also counts as one.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

}  // namespace

QList<FormattedPart> parseMessageText(const QString& text) { return Parser(text).run(); }

QString encodeMessageParts(const QList<FormattedPart>& parts) {
  // Empty parts would split runs of one format; the list is copied only when it holds any.
  const auto empty = [](const FormattedPart& p) { return p.text.isEmpty(); };
  QList<FormattedPart> kept = parts;
  if (std::any_of(parts.cbegin(), parts.cend(), empty)) kept.removeIf(empty);
  qsizetype size = 0;
  for (const auto& p : kept) size += p.text.size();
  QString out;
  // An estimate with a quarter extra for markers and escapes; it affects reallocations, not the
  // result.
  out.reserve(size + size / 4 + 16);
  encodeLevel(out, kept.cbegin(), kept.cend(), 0);
  return out;
}

QString plainMessageText(const QString& text, bool hideHidden) {
  const auto parts = parseMessageText(text);
  QString out;
  for (qsizetype i = 0; i < parts.size();) {
    const bool hidden = hideHidden && parts[i].formats.contains(TextFormat::spoiler);
    if (!hidden) {
      out += parts[i++].text;
      continue;
    }
    qsizetype count = 0;
    while (i < parts.size() && parts[i].formats.contains(TextFormat::spoiler)) count += codePoints(parts[i++].text);
    // Neighbouring spoiler parts share one block, so formatting inside them does not show. The
    // clamp blurs the real length: 1 becomes 3, 5 stays 5 and 20 becomes 8.
    out += QString(std::clamp<qsizetype>(count, 3, 8), QChar(0x2592));
  }
  return out;
}

QString hideSpoilers(const QString& text) { return plainMessageText(text, true); }

std::optional<QString> messageLink(const QString& raw) {
  QString text = raw.trimmed();
  if (text.isEmpty()) return std::nullopt;
  for (QChar c : text) {
    // The ends were trimmed, so this refuses blanks and control characters inside the address.
    if (c.isSpace() || c.unicode() < 32 || c.unicode() == 127) return std::nullopt;
  }
  static const QRegularExpression scheme(QStringLiteral("^[a-zA-Z][a-zA-Z0-9+.-]*:"));
  // An address without a scheme is taken as https. One such as "mailto:" keeps its own scheme and
  // is refused below.
  if (!scheme.match(text).hasMatch()) text.prepend(QStringLiteral("https://"));
  const QUrl url(text);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return std::nullopt;
  // A user part before "@" is refused, since it can be mistaken for the host.
  if (url.host().isEmpty() || url.authority().contains(QLatin1Char('@'))) return std::nullopt;
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace pelk
