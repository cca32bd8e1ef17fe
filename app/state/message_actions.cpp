/*
 * Decides whether a message can be forwarded, marks forwarded copies, and reads the slash commands
 * typed in the composer. The mark is an object under "forward": forwardingExtra writes it and
 * forwardedLabel turns it into the caption. serverCommand recognises the command by its first
 * word, while clearPeriod separately reads the two dates of "/clear" into a range of local time.
 * The functions share no state.
 */
#include "message_actions.h"

#include <QRegularExpression>
#include <QStringList>

namespace pelk {

namespace {

// "2024-02-03" or "03.02.2024" as a real calendar day from 1970 on.
std::optional<QDate> commandDate(const QString& text) {
  // A dot means day first, otherwise year first, so the outer pieces swap roles: "03.02.2024"
  // takes the year from pieces[2] and the day from pieces[0].
  const bool dotted = text.contains(QLatin1Char('.'));
  const QStringList pieces = text.split(dotted ? QLatin1Char('.') : QLatin1Char('-'));
  if (pieces.size() != 3) return std::nullopt;
  const int year = (dotted ? pieces[2] : pieces[0]).toInt();
  const int month = pieces[1].toInt();
  const int day = (dotted ? pieces[0] : pieces[2]).toInt();
  if (year < 1970 || year > 9999) return std::nullopt;
  const QDate date(year, month, day);
  // Rejects days that pass the pattern but do not exist, such as 31.02.2024.
  if (!date.isValid()) return std::nullopt;
  return date;
}

QDateTime localMidnight(const QDate& date) { return QDateTime(date, QTime(0, 0), Qt::LocalTime); }

}  // namespace

bool canForwardMessage(const ChatMessage& message) {
  if (message.id == 0 || message.deleted || message.vanishing || message.status != MsgStatus::sent ||
      !message.content) {
    return false;
  }
  const QString& t = message.content->type();
  if (t == QLatin1String("text")) return true;
  static const QStringList withMedia = {QStringLiteral("photo"), QStringLiteral("video"), QStringLiteral("file"),
                                        QStringLiteral("voice"), QStringLiteral("circle"), QStringLiteral("sticker")};
  if (!withMedia.contains(t)) return false;
  // A media kind needs a readable descriptor with an id; without one there is no attachment to
  // refer to.
  const auto media = message.content->media();
  return media && !media->id.isEmpty();
}

Json forwardingExtra(const MessageContent& content, const QString& authorName, bool hideAuthor) {
  Json name = ss(authorName);
  const auto it = content.extra().find("forward");
  if (it != content.extra().end() && it->is_object()) {
    const auto previous = it->find("name");
    // A message that was itself forwarded keeps its earlier name. If that mark has no name, the
    // name becomes null instead of falling back to authorName, so an author hidden once stays
    // hidden in later copies.
    name = previous != it->end() ? *previous : Json();
  }
  Json forward = Json::object();
  // Without a usable name the mark is still written as an empty object, for which forwardedLabel
  // gives the caption without an author.
  if (!hideAuthor && name.is_string() && !name.get<std::string>().empty()) forward["name"] = name;
  Json extra = Json::object();
  extra["forward"] = forward;
  return extra;
}

std::optional<QString> forwardedLabel(const std::optional<MessageContent>& content) {
  if (!content) return std::nullopt;
  const auto it = content->extra().find("forward");
  if (it == content->extra().end() || !it->is_object()) return std::nullopt;
  const auto name = it->find("name");
  if (name != it->end() && name->is_string() && !name->get<std::string>().empty()) {
    return QStringLiteral("Переслано от ") + qs(name->get<std::string>());
  }
  return QStringLiteral("Пересланное сообщение");
}

std::optional<QString> serverCommand(const QString& text) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  const QStringList words = text.trimmed().split(spaces, Qt::SkipEmptyParts);
  if (words.isEmpty()) return std::nullopt;
  const QString first = words.first().toLower();
  for (const char* command : {"/help", "/memory", "/clear"}) {
    // The whole first word must match, in either case: "/Clear 01.02.2024" gives "/clear", while
    // "/clearing" gives nothing.
    if (first == QLatin1String(command)) return first;
  }
  return std::nullopt;
}

std::optional<ClearPeriod> clearPeriod(const QString& text) {
  // The two dates may use different forms, and a blank alone may separate them. Each square
  // bracket is optional by itself.
  static const QRegularExpression pattern(
      QStringLiteral("^/clear\\s+\\[?([0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{2}\\.[0-9]{2}\\.[0-9]{4})\\s*"
                     "(?:-|\u2013|\u2014|\\.\\.|\\s)\\s*"
                     "([0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{2}\\.[0-9]{2}\\.[0-9]{4})\\]?$"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  const auto match = pattern.match(text.trimmed());
  if (!match.hasMatch()) return std::nullopt;
  const auto first = commandDate(match.captured(1));
  const auto last = commandDate(match.captured(2));
  if (!first || !last || *last < *first) return std::nullopt;
  // The end is the midnight after the last day, so that day is covered in full: 01.02.2024 to
  // 03.02.2024 runs from 1 February 00:00 to 4 February 00:00. Equal dates give one day.
  return ClearPeriod{localMidnight(*first), localMidnight(last->addDays(1))};
}

}  // namespace pelk
