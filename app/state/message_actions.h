#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

#include "json.h"
#include "state/chat_message.h"

namespace pelk {

// Whether a delivered message of a forwardable kind may be forwarded.
bool canForwardMessage(const ChatMessage& message);
// The extra map of a forwarded copy: {"forward": {"name"}}, keeping the first author.
Json forwardingExtra(const MessageContent& content, const QString& authorName, bool hideAuthor);
// "Переслано от …", "Пересланное сообщение", or nullopt when not forwarded.
std::optional<QString> forwardedLabel(const std::optional<MessageContent>& content);

// "/help", "/memory" or "/clear" when the composer text starts with one.
std::optional<QString> serverCommand(const QString& text);

// Days chosen by "/clear <from> <to>": local midnight of the first day up to local midnight
// after the last day (exclusive).
struct ClearPeriod {
  QDateTime start;
  QDateTime end;
};
std::optional<ClearPeriod> clearPeriod(const QString& text);

}  // namespace pelk
