#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace pelk {

// "@name" in a text: position of the at sign, length with the at sign, name in lower case.
struct Mention {
  qsizetype start = 0;
  qsizetype length = 0;
  QString username;
  bool operator==(const Mention&) const = default;
};

// The mention being typed at the caret.
struct MentionTail {
  qsizetype start = 0;  // the at sign
  QString query;        // between the at sign and the caret
  qsizetype end = 0;    // end of the name-like run around the caret
  bool operator==(const MentionTail&) const = default;
};

// A bare http(s) address in a text.
struct BareLink {
  qsizetype start = 0;
  qsizetype length = 0;
  QString url;
  bool operator==(const BareLink&) const = default;
};

QList<Mention> findMentions(const QString& text);
QList<Mention> findMentionsInPart(const QString& text, bool atWordStart);
std::optional<MentionTail> mentionTailAt(const QString& text, qsizetype caret);
// (new caret, new text) after completing the tail at the caret with username.
std::pair<qsizetype, QString> replaceMentionTail(const QString& text, qsizetype caret, const QString& username);
bool textMentionsUser(const QString& text, const QString& username);
// Lower-case names mentioned in an outgoing text, at most 16, each once.
QStringList mentionUsernames(const QString& text);
QList<BareLink> findLinks(const QString& text);

// Candidates whose username starts with the query or whose display name contains it; at most 6.
template <typename T, typename UsernameOf, typename NameOf>
QList<T> mentionMatches(const QList<T>& candidates, const QString& query, UsernameOf usernameOf, NameOf nameOf) {
  const QString q = query.toLower();
  QList<T> out;
  for (const T& c : candidates) {
    if (out.size() >= 6) break;
    if (q.isEmpty() || QString(usernameOf(c)).toLower().startsWith(q) || QString(nameOf(c)).toLower().contains(q)) {
      out.append(c);
    }
  }
  return out;
}

}  // namespace pelk
