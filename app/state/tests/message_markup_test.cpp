#include <gtest/gtest.h>

#include <random>

#include "state/message_markup.h"

using namespace pelk;

namespace {

FormattedPart part(const QString& text, TextFormats formats = {}, std::optional<QString> url = std::nullopt) {
  return {text, formats, url};
}

constexpr auto B = TextFormat::bold;
constexpr auto I = TextFormat::italic;
constexpr auto U = TextFormat::underline;
constexpr auto S = TextFormat::strike;
constexpr auto C = TextFormat::code;
constexpr auto H = TextFormat::spoiler;

std::string show(const QList<FormattedPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "[" + p.text.toStdString() + "|";
    for (auto f : kTextFormats) {
      if (p.formats.contains(f)) out += textFormatMarker(f).toStdString() + " ";
    }
    if (p.url) out += "@" + p.url->toStdString();
    out += "]";
  }
  return out;
}

// Adjacent parts that agree on everything joined into one.
QList<FormattedPart> merged(const QList<FormattedPart>& parts) {
  QList<FormattedPart> out;
  for (const auto& p : parts) {
    if (p.text.isEmpty()) continue;
    if (!out.isEmpty() && out.last().formats == p.formats && out.last().url == p.url) {
      out.last().text += p.text;
    } else {
      out.append(p);
    }
  }
  return out;
}

}  // namespace

TEST(MessageMarkup, FormatsCarryLabelsAndMarkers) {
  EXPECT_EQ(textFormatLabel(TextFormat::bold), QStringLiteral("Жирный"));
  EXPECT_EQ(textFormatLabel(TextFormat::underline), QStringLiteral("Подчёркнутый"));
  EXPECT_EQ(textFormatLabel(TextFormat::code), QStringLiteral("Моноширинный"));
  EXPECT_EQ(textFormatLabel(TextFormat::spoiler), QStringLiteral("Скрытый текст"));
  EXPECT_EQ(textFormatMarker(TextFormat::strike), QStringLiteral("~~"));
  EXPECT_EQ(textFormatMarker(TextFormat::spoiler), QStringLiteral("||"));
}

TEST(MessageMarkup, ParseTable) {
  struct Case {
    const char* text;
    QList<FormattedPart> parts;
  };
  const QString link = QStringLiteral("https://example.com/a_(b)");
  const Case cases[] = {
      {"plain", {part("plain")}},
      {"**a**b**", {part("a", {B}), part("b**")}},
      {"**", {part("**")}},
      {"____", {part("____")}},
      {"**__x__**", {part("x", {B, I})}},
      {"**a **b** c**", {part("a ", {B}), part("b"), part(" c", {B})}},
      {"++u++ ~~s~~ ||h||", {part("u", {U}), part(" "), part("s", {S}), part(" "), part("h", {H})}},
      {"``a`b``", {part("a`b", {C})}},
      {"`` `x` ``", {part("`x`", {C})}},
      {"`a", {part("`a")}},
      {"```a``", {part("```a``")}},
      {"`a\\*b`", {part("a\\*b", {C})}},
      {"` ` and `  `", {part(" ", {C}), part(" and "), part("  ", {C})}},
      {"**`c`**", {part("c", {B, C})}},
      {"\\*\\*word\\*\\*", {part("**word**")}},
      {"\\a \\\\", {part("\\a \\")}},
      {"**a\\**", {part("**a**")}},
      {"**\\\\**", {part("\\", {B})}},
      {"[label](example.com/a_(b))", {part("label", {}, link)}},
      {"x [**b** c](https://example.com/a_(b)) y",
       {part("x "), part("b", {B}, link), part(" c", {}, link), part(" y")}},
      {"[x](ftp://example.com)", {part("[x](ftp://example.com)")}},
      {"[x](https://user@example.com)", {part("[x](https://user@example.com)")}},
      {"[x](example.com/a b)", {part("[x](example.com/a b)")}},
      {"[](example.com)", {part("[](example.com)")}},
      {"[x](example.com", {part("[x](example.com")}},
      {"[a\\](b](example.com)", {part("a](b", {}, QStringLiteral("https://example.com"))}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parseMessageText(QString::fromUtf8(c.text))), show(c.parts)) << c.text;
  }
}

TEST(MessageMarkup, EncodeTable) {
  struct Case {
    QList<FormattedPart> parts;
    const char* text;
  };
  const Case cases[] = {
      {{part("a*b_[c]\\")}, "a\\*b\\_\\[c\\]\\\\"},
      {{part("x", {B, I})}, "**__x__**"},
      {{part("a", {B}), part(""), part("b")}, "**a**b"},
      {{part("a", {B}), part(""), part("b", {B})}, "**ab**"},
      {{part("a", {B}), part("b", {B, S})}, "**a~~b~~**"},
      {{part("a``b", {C})}, "```a``b```"},
      {{part("a\nb", {C})}, "```a\nb```"},
      {{part("`", {C})}, "`` ` ``"},
      {{part(" a ", {C})}, "`  a  `"},
      {{part("  ", {C})}, "`  `"},
      {{part("c", {C, B}, QStringLiteral("https://example.com"))}, "`c`"},
      {{part("a", {}, QStringLiteral("https://example.com/(x)"))}, "[a](https://example.com/%28x%29)"},
      {{part("a", {B}, QStringLiteral("https://example.com")), part("b", {}, QStringLiteral("https://example.com"))},
       "[**a**b](https://example.com)"},
      {{part("s", {H, B})}, "**||s||**"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeMessageParts(c.parts).toStdString(), c.text);
  }
}

TEST(MessageMarkup, DecodedCodeKeepsOnlyCode) {
  const auto parts = parseMessageText(encodeMessageParts({part("c", {C, B}, QStringLiteral("https://example.com"))}));
  EXPECT_EQ(show(parts), show({part("c", {C})}));
}

TEST(MessageMarkup, ParseOfEncodeGivesThePartsBack) {
  const QStringList pieces = {"a", "b", " ", "\\", "*", "_", "+", "~", "|", "`", "[", "]", "(", ")", "\n",
                              "й", "😀", "**", "``", "](", "||"};
  const QList<std::optional<QString>> urls = {std::nullopt, std::nullopt, messageLink("example.com/x"),
                                              messageLink("пример.рф/путь?q=1")};
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    QList<FormattedPart> parts;
    const int count = int(random() % 6) + 1;
    for (int i = 0; i < count; ++i) {
      FormattedPart p;
      const int length = int(random() % 5);
      for (int k = 0; k < length; ++k) p.text += pieces[qsizetype(random() % pieces.size())];
      for (auto f : kTextFormats) {
        if (random() % (f == C ? 6 : 3) == 0) p.formats.insert(f);
      }
      p.url = urls[qsizetype(random() % urls.size())];
      parts.append(p);
    }
    QList<FormattedPart> expected;
    for (auto p : parts) {
      if (p.code()) p = part(p.text, {C});
      expected.append(p);
    }
    const QString encoded = encodeMessageParts(parts);
    ASSERT_EQ(show(merged(parseMessageText(encoded))), show(merged(expected))) << encoded.toStdString();
  }
}

TEST(MessageMarkup, PlainTextAndSpoilerMasking) {
  const QString block = QString(QChar(0x2592));
  struct Case {
    const char* text;
    bool hide;
    QString plain;
  };
  const Case cases[] = {
      {"**a** [b](example.com) `c`", false, "a b c"},
      {"x ||abcdef|| y", true, "x " + block.repeated(6) + " y"},
      {"||a||", true, block.repeated(3)},
      {"||abcdefghijklmnopqrst||", true, block.repeated(8)},
      {"||**ab**cd||", true, block.repeated(4)},
      {"||😀😀😀😀||", true, block.repeated(4)},
      {"||secret||", false, "secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainMessageText(QString::fromUtf8(c.text), c.hide), c.plain) << c.text;
  }
  EXPECT_EQ(hideSpoilers(QStringLiteral("||ab||")), block.repeated(3));
}

TEST(MessageMarkup, LinkAddresses) {
  struct Case {
    const char* raw;
    std::optional<QString> link;
  };
  const Case cases[] = {
      {"example.com", "https://example.com"},
      {"  HTTP://Example.COM/Path ", "http://example.com/Path"},
      {"example.com/a_(b)", "https://example.com/a_(b)"},
      {"пример.рф", "https://xn--e1afmkfd.xn--p1ai"},
      {"localhost:8080/x", std::nullopt},  // "localhost:" reads as a scheme
      {"ftp://example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:a@example.com", std::nullopt},
      {"https://user:pass@example.com", std::nullopt},
      {"https://@example.com", std::nullopt},
      {"example.com/a b", std::nullopt},
      {"example.com/\x01", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageLink(QString::fromUtf8(c.raw)), c.link) << c.raw;
  }
}

// Each of these would take hours with a closing search per marker; a linear walk takes
// milliseconds.
TEST(MessageMarkup, UnmatchedMarkersParseInLinearTime) {
  const qsizetype size = 1 << 20;
  auto fill = [size](const QString& unit) {
    QString text;
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    return text;
  };
  struct Unit {
    const char* text;
    const char* plain;
  };
  for (const Unit unit : {Unit{"[a", "[a"}, Unit{"[a](", "[a]("}, Unit{"a](", "a]("}, Unit{"*a", "*a"},
                          Unit{"\\**a", "**a"}, Unit{"`", "`"}}) {
    const QString piece = QString::fromUtf8(unit.text);
    const QString text = fill(piece);
    EXPECT_EQ(plainMessageText(text), QString::fromUtf8(unit.plain).repeated(text.size() / piece.size()))
        << unit.text;
  }
  // Backtick runs of falling lengths: none finds a run as long as itself.
  QString runs;
  for (int n = 1400; n > 0; --n) runs += QString(n, QLatin1Char('`')) + QLatin1Char('x');
  EXPECT_EQ(plainMessageText(runs), runs);
  // Link addresses nested inside one another, each refused.
  QString nested;
  const int depth = 150000;
  for (int i = 0; i < depth; ++i) nested += QStringLiteral("[a](:");
  nested += QString(depth, QLatin1Char(')'));
  EXPECT_EQ(plainMessageText(nested), nested);
}
