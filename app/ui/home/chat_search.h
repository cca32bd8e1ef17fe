#pragma once
#include <QPointer>
#include <QString>
#include <optional>

#include "widgets/avatar.h"
#include "widgets/element_list.h"

namespace pelk {

class MediaService;

// A strip with a section title ("Переписки", "Люди в Pelk").
class SectionTitleElement : public ListElement {
 public:
  explicit SectionTitleElement(QString title) : _title(std::move(title)) {}
  const QString& title() const { return _title; }
  QString key() const override { return QStringLiteral("section.") + _title; }
  int height(int width) const override;
  void paint(QPainter& p, const QRect& r, const ElementState& state) const override;
  bool interactive() const override { return false; }

 private:
  QString _title;
};

// A centred muted line, or a spinner when the text is empty.
class NoteElement : public ListElement {
 public:
  explicit NoteElement(QString text) : _text(std::move(text)) {}
  const QString& text() const { return _text; }
  QString key() const override { return QStringLiteral("note.") + _text; }
  int height(int width) const override;
  void paint(QPainter& p, const QRect& r, const ElementState& state) const override;
  bool interactive() const override { return false; }

 private:
  QString _text;
};

// One found chat or person: avatar, title and a muted second line.
class ResultElement : public ListElement {
 public:
  enum class Kind { chat, person };
  struct Data {
    Kind kind = Kind::chat;
    qint64 id = 0;  // the chat's id, or the person's
    bool saved = false;
    AvatarSpec avatar;
    std::optional<QString> picture;
    ProfileStyle style;  // the person's decoration, drawn still
    QString title, subtitle;
    double size = 42;
  };
  ResultElement(Data data, QPointer<MediaService> media, bool rounded, QPointer<PelkClient> client = {})
      : _data(std::move(data)), _media(std::move(media)), _client(std::move(client)), _rounded(rounded) {}
  const Data& data() const { return _data; }
  QString key() const override;
  int height(int width) const override;
  void paint(QPainter& p, const QRect& r, const ElementState& state) const override;

 private:
  Data _data;
  QPointer<MediaService> _media;
  QPointer<PelkClient> _client;
  bool _rounded;
};

}  // namespace pelk
