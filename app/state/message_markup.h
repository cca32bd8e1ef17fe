#pragma once
#include <QList>
#include <QString>
#include <QtGlobal>
#include <initializer_list>
#include <optional>

namespace pelk {

// Inline formats of message text, in the order they are tried and nested.
enum class TextFormat { bold, italic, underline, strike, code, spoiler };

inline constexpr TextFormat kTextFormats[] = {TextFormat::bold,   TextFormat::italic,
                                              TextFormat::underline, TextFormat::strike,
                                              TextFormat::code,   TextFormat::spoiler};

// The format menu's label ("Жирный").
QString textFormatLabel(TextFormat format);
// The marker written around a run ("**"); for code a single backtick.
QString textFormatMarker(TextFormat format);

// A set of formats.
class TextFormats {
 public:
  TextFormats() = default;
  TextFormats(std::initializer_list<TextFormat> formats) {
    for (auto f : formats) insert(f);
  }
  bool contains(TextFormat f) const { return _bits & bit(f); }
  void insert(TextFormat f) { _bits |= bit(f); }
  void remove(TextFormat f) { _bits &= quint8(~bit(f)); }
  bool isEmpty() const { return _bits == 0; }
  TextFormats with(TextFormat f) const {
    TextFormats out = *this;
    out.insert(f);
    return out;
  }
  bool operator==(const TextFormats&) const = default;

 private:
  static quint8 bit(TextFormat f) { return quint8(1u << unsigned(f)); }
  quint8 _bits = 0;
};

// One run of text with its formats and, inside a link label, the link address.
struct FormattedPart {
  QString text;
  TextFormats formats;
  std::optional<QString> url;

  bool code() const { return formats.contains(TextFormat::code); }
  bool operator==(const FormattedPart&) const = default;
};

}  // namespace pelk

Q_DECLARE_TYPEINFO(pelk::FormattedPart, Q_RELOCATABLE_TYPE);

namespace pelk {

QList<FormattedPart> parseMessageText(const QString& text);
QString encodeMessageParts(const QList<FormattedPart>& parts);
// Run texts joined (a link gives its label); with hideHidden, spoiler runs are masked.
QString plainMessageText(const QString& text, bool hideHidden = false);
QString hideSpoilers(const QString& text);
// The normalised http(s) address, or nullopt when it is not acceptable.
std::optional<QString> messageLink(const QString& raw);

}  // namespace pelk
