#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "state/chat_message.h"

namespace pelk {

// Filters of the in-conversation search, in menu order.
enum class MessageFilter { all, media, files, links, voice };

// "Все", "Фото и видео"...
QString messageFilterLabel(MessageFilter filter);

// A search query split into terms, with a filter of content kinds.
struct MessageSearch {
  QStringList terms;
  MessageFilter filter = MessageFilter::all;

  MessageSearch(const QString& query, MessageFilter filter);
  // Lower case with "ё" as "е".
  static QString normalize(const QString& text);
  bool matches(const ChatMessage& message) const;
};

// The album id of a photo or video that can be shown in an album; nullopt otherwise.
std::optional<QString> albumId(const ChatMessage& message);
// Messages in display order grouped into albums of at most 10; others stay alone.
QList<QList<ChatMessagePtr>> groupMessageAlbums(const QList<ChatMessagePtr>& messages);

}  // namespace pelk
