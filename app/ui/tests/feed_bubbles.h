#pragma once
// Where a message's bubble stands in a chat feed, for tests and the journeys' driver.
#include <QPointF>
#include <optional>

#include "chat/anchored_list.h"
#include "chat/chat_feed.h"
#include "chat/feed_element.h"
#include "chat/message_bubble.h"

namespace pelk::test {

// The bubble a feed row shows under its wrappers; nullptr when the row shows none.
inline MessageBubble* bubbleOfRow(ChatFeed& feed, int row) {
  FeedElement* e = feed.content(row).first;
  while (auto* w = dynamic_cast<FeedWrapper*>(e)) e = w->child();
  return dynamic_cast<MessageBubble*>(e);
}

// A point of a message's row element, in the list's coordinates; nothing while the message
// has no row laid out.
inline std::optional<QPoint> pointOfMessage(ChatFeed& feed, AnchoredList& list, qint64 messageId, QPointF local) {
  const auto index = feed.indexOfMessage(messageId);
  const auto row = index ? list.rowRect(*index) : std::nullopt;
  if (!row) return std::nullopt;
  return (QPointF(row->topLeft()) + feed.content(*index).second + local).toPoint();
}

}  // namespace pelk::test
