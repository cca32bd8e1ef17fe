/*
 * Finds "@name" mentions and bare web addresses in message text, and completes the mention being
 * typed at the caret. findMentions is the strict scan over finished text, and findMentionsInPart
 * and textMentionsUser build on it. mentionTailAt is looser, because a half-typed name is not
 * valid yet, and replaceMentionTail uses its result to insert the chosen name. The functions keep
 * no state between calls, and positions are QString indexes, that is, UTF-16 units.
 */
#include "mentions.h"

#include <QRegularExpression>

#include "account_models.h"
#include "message_markup.h"

namespace pelk {

namespace {

bool isNameChar(QChar c) {
  return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
         (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
}

// Wider than isNameChar: letters beyond ASCII belong to the run too, so completion replaces a word
// typed in another alphabet as a whole.
bool isTypedNameChar(QChar c) { return c.isLetter() || c.isNumber() || c == QLatin1Char('_'); }

bool isBlank(QChar c) {
  const auto u = c.unicode();
  return u == 9 || u == 10 || u == 13 || u == 32;
}

bool validUsername(const QString& name) { return !Rules::usernameError(name).has_value(); }

// A letter, digit or "_", or a cased character beyond ASCII.
bool isWordChar(QChar c) {
  if (isNameChar(c)) return true;
  return c.unicode() >= 128 && c.toUpper() != c.toLower();
}

bool isLinkSpace(QChar c) {
  const auto u = c.unicode();
  return u == 9 || u == 10 || u == 12 || u == 13 || u == 32;
}

}  // namespace

QList<Mention> findMentions(const QString& text) {
  QList<Mention> out;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n;) {
    if (!isNameChar(text[i])) {
      ++i;
      continue;
    }
    qsizetype j = i;
    while (j < n && isNameChar(text[j])) ++j;
    const qsizetype at = i - 1;
    // The at sign must open the text or follow a blank. In "hi @marina" the run starts at 4, the
    // at sign is at 3 and a blank at 2, so it counts; in "mail@marina" the "l" before the sign
    // rules it out.
    if (at >= 0 && text[at] == QLatin1Char('@') && (at == 0 || isBlank(text[at - 1]))) {
      const QString name = text.mid(i, j - i);
      if (validUsername(name)) out.append({at, j - i + 1, name.toLower()});
    }
    // Continues after the whole run, so a rejected name is not tried again from its middle and the
    // scan stays linear.
    i = j;
  }
  return out;
}

QList<Mention> findMentionsInPart(const QString& text, bool atWordStart) {
  if (atWordStart) return findMentions(text);
  // The extra letter stands for the word that precedes this part, so an at sign at index 0 no
  // longer looks like the start of a text. It shifts positions by one, which the loop undoes: "
  // @marina" is found at 2 and reported at 1.
  QList<Mention> out = findMentions(QLatin1Char('a') + text);
  for (auto& m : out) m.start -= 1;
  return out;
}

std::optional<MentionTail> mentionTailAt(const QString& text, qsizetype caret) {
  if (caret < 0 || caret > text.size()) return std::nullopt;
  qsizetype begin = caret;
  while (begin > 0 && isTypedNameChar(text[begin - 1])) --begin;
  const qsizetype at = begin - 1;
  if (at < 0 || text[at] != QLatin1Char('@')) return std::nullopt;
  if (at > 0 && !isBlank(text[at - 1])) return std::nullopt;
  // Runs on past the caret so that completion replaces the whole word. With the caret at 4 in
  // "@marina", the query is "mar" and end is 7.
  qsizetype end = caret;
  while (end < text.size() && isTypedNameChar(text[end])) ++end;
  const QString word = text.mid(begin, end - begin);
  if (word.size() > 32 || word.contains(QLatin1String("__"))) return std::nullopt;
  // An empty word passes: a lone "@" gives an empty query, for which mentionMatches accepts the
  // first six candidates.
  if (!word.isEmpty() && !word[0].isLetter()) return std::nullopt;
  return MentionTail{at, text.mid(begin, caret - begin), end};
}

std::pair<qsizetype, QString> replaceMentionTail(const QString& text, qsizetype caret, const QString& username) {
  const auto tail = mentionTailAt(text, caret);
  const QString name = Rules::normalizeUsername(username);
  // With no tail or an invalid name the text comes back unchanged, and the caret is brought into
  // range.
  if (!tail || !validUsername(name)) return {std::clamp<qsizetype>(caret, 0, text.size()), text};
  const bool spaced = tail->end < text.size() && isBlank(text[tail->end]);
  const QString insert = QLatin1Char('@') + name + (spaced ? QString() : QStringLiteral(" "));
  QString result = text;
  result.replace(tail->start, tail->end - tail->start, insert);
  // The caret lands after the blank in both cases. Completing "hi @ma" with "marina" inserts 8
  // characters at 3, giving 11; in "hi @ma ok" it inserts 7 and steps over the blank already
  // there, again 11.
  const qsizetype newCaret = tail->start + insert.size() + (spaced ? 1 : 0);
  return {std::min(newCaret, result.size()), result};
}

bool textMentionsUser(const QString& text, const QString& username) {
  const QString name = Rules::normalizeUsername(username);
  if (!validUsername(name)) return false;
  const QString wanted = name.toLower();
  // Markup is removed first, because in "**@marina**" the at sign follows an asterisk and would
  // not count.
  for (const auto& m : findMentions(plainMessageText(text))) {
    if (m.username == wanted) return true;
  }
  return false;
}

QStringList mentionUsernames(const QString& text) {
  // One letter, 3 to 30 middle characters and a closing letter or digit make names of 5 to 32
  // characters.
  static const QRegularExpression pattern(QStringLiteral("(^|[\\s])@([A-Za-z][A-Za-z0-9_]{3,30}[A-Za-z0-9])"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  QStringList out;
  auto it = pattern.globalMatch(text);
  // The limit counts names kept, so repeats and names with a double underscore do not use it up.
  while (it.hasNext() && out.size() < 16) {
    const QString name = it.next().captured(2);
    if (name.contains(QLatin1String("__"))) continue;
    const QString lower = name.toLower();
    if (!out.contains(lower)) out.append(lower);
  }
  return out;
}

QList<BareLink> findLinks(const QString& text) {
  static const QRegularExpression scheme(QStringLiteral("https?://"), QRegularExpression::CaseInsensitiveOption);
  QList<BareLink> out;
  qsizetype searchFrom = 0;
  qsizetype lastEnd = 0;
  while (true) {
    const auto m = scheme.match(text, searchFrom);
    if (!m.hasMatch()) break;
    const qsizetype start = m.capturedStart();
    const qsizetype schemeEnd = m.capturedEnd();
    // By default the search resumes one character on, so a rejected scheme does not hide a later
    // one. An accepted link moves this to its own end.
    searchFrom = start + 1;
    if (start < lastEnd) continue;
    if (start > 0 && isWordChar(text[start - 1])) continue;
    qsizetype end = schemeEnd;
    while (end < text.size() && !isLinkSpace(text[end])) ++end;
    // Trailing punctuation and unbalanced closing brackets are not part of the address.
    qsizetype opens = 0, closes = 0, openSquare = 0, closeSquare = 0;
    // Brackets are counted over the whole candidate so that trimming drops surplus closing ones
    // and keeps pairs. For "…/c_(d))." the dot goes, then one bracket because 2 > 1, and "…/c_(d)"
    // remains.
    for (qsizetype k = start; k < end; ++k) {
      const QChar c = text[k];
      if (c == QLatin1Char('(')) ++opens;
      else if (c == QLatin1Char(')')) ++closes;
      else if (c == QLatin1Char('[')) ++openSquare;
      else if (c == QLatin1Char(']')) ++closeSquare;
    }
    while (end > schemeEnd) {
      const QChar last = text[end - 1];
      if (QStringLiteral("!,.:;?").contains(last)) {
        --end;
      } else if (last == QLatin1Char(')') && closes > opens) {
        --closes;
        --end;
      } else if (last == QLatin1Char(']') && closeSquare > openSquare) {
        --closeSquare;
        --end;
      } else {
        break;
      }
    }
    if (end <= schemeEnd) continue;
    out.append({start, end - start, text.mid(start, end - start)});
    lastEnd = end;
    searchFrom = end;
  }
  return out;
}

}  // namespace pelk
