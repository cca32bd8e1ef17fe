/*
 * Builds the fixed list of themes once and hands the same read-only list to each caller. A theme
 * starts in base(), which fills in the parts they all share, then its block in make() adjusts look
 * colours, alphas or wallpaper animation and appends it. The first twelve entries have a
 * one-colour wallpaper and a nearly full set of look colours. The last eight use gradients of two
 * to four colours and set few look fields or none, so the rest keep the defaults of ThemeSpec.
 */
#include "appearance/builtin_themes.h"

namespace pelk {

namespace {

// Colours are 0xAARRGGBB. A caller passes std::nullopt for bubbleIn to leave that field as
// ThemeSpec initialises it, which is different from passing a colour.
ThemeSpec base(const char* id, const char* name, bool dark, QRgb accent, QRgb bubble, std::optional<QRgb> bubbleIn,
               QList<QColor> wallpaper) {
  ThemeSpec t;
  t.id = QLatin1String(id);
  // The names are Cyrillic and need UTF-8 decoding; the ids are plain ASCII, so Latin-1 is enough
  // for them.
  t.name = QString::fromUtf8(name);
  t.dark = dark;
  // fromRgba keeps the alpha byte, so the leading FF matters: 0xFF0967FF gives alpha 255, red 9,
  // green 103, blue 255, while 0x0967FF would come out fully transparent.
  t.accent = QColor::fromRgba(accent);
  t.bubble = QColor::fromRgba(bubble);
  if (bubbleIn) t.bubbleIn = QColor::fromRgba(*bubbleIn);
  // This replaces the whole wallpaper, so settings such as animated have to be made after base()
  // returns.
  t.wallpaper = Wallpaper::gradient(std::move(wallpaper));
  t.builtIn = true;
  return t;
}

// Append order is list order. Light and dark themes come in alternating runs (six light, six dark,
// three light, five dark), so picking out one kind by its dark flag gives focus to rose, then day,
// sky and mint for the light ones. Ids must stay distinct: "graphite" and "focus-graphite" are two
// separate themes, as are "midnight" and "focus-midnight".
QList<ThemeSpec> make() {
  QList<ThemeSpec> all;
  {
    ThemeSpec t = base("focus", "Фокус", false, 0xFF0967FFu, 0xFFDFEBFFu, 0xFFFFFFFFu, {QColor::fromRgba(0xFFF5F8FFu)});
    // The chained assignment runs from right to left and puts one colour into all three fields; a
    // theme that needs them to differ must set them separately, as glass does for the two times.
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF71809Cu);
    t.look.panel = QColor::fromRgba(0xFFFFFFFFu);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFF18213Au);
    t.look.divider = QColor::fromRgba(0xFFE4EBF6u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("close", "Близкие", false, 0xFF3E603Du, 0xFFDCE6C5u, 0xFFFFFEFAu, {QColor::fromRgba(0xFFF5EFE3u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF7E8374u);
    t.look.panel = QColor::fromRgba(0xFFFFFDF6u);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFF252B21u);
    t.look.divider = QColor::fromRgba(0xFFE9E7DBu);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("lavender", "Лаванда", false, 0xFF795AC3u, 0xFFE1D5F5u, 0xFFFFFFFFu, {QColor::fromRgba(0xFFF3F0FAu)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF7E7492u);
    t.look.panel = QColor::fromRgba(0xFFFEFCFFu);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFF302B45u);
    t.look.divider = QColor::fromRgba(0xFFE6E0F0u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("ocean", "Океан", false, 0xFF087E9Du, 0xFFCEEBF2u, 0xFFFFFFFFu, {QColor::fromRgba(0xFFEDF6F8u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF65838Fu);
    t.look.panel = QColor::fromRgba(0xFFFFFFFFu);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFF203C49u);
    t.look.divider = QColor::fromRgba(0xFFDCEBF0u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("peach", "Персик", false, 0xFFAD5C40u, 0xFFF2D9C8u, 0xFFFFFEFAu, {QColor::fromRgba(0xFFFBF1EAu)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF977B70u);
    t.look.panel = QColor::fromRgba(0xFFFFFCF8u);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFF4E342Fu);
    t.look.divider = QColor::fromRgba(0xFFF0E2D7u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("rose", "Роза", false, 0xFFA94D76u, 0xFFEBCCDCu, 0xFFFFFCFDu, {QColor::fromRgba(0xFFF8EFF2u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF8E7684u);
    t.look.panel = QColor::fromRgba(0xFFFFFAFCu);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFF49303Eu);
    t.look.divider = QColor::fromRgba(0xFFEEDFE6u);
    all.push_back(t);
  }
  {
    // In the six dark themes from here to obsidian, each colour channel rises from panel to
    // wallpaper to incoming bubble to outgoing bubble. Here red goes 1B, 24, 30, 44. Keep that
    // order when changing a shade, or neighbouring surfaces lose their separation.
    ThemeSpec t = base("focus-graphite", "Графит · новый", true, 0xFFA594F2u, 0xFF443A60u, 0xFF303541u, {QColor::fromRgba(0xFF242832u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFFA0A9BCu);
    t.look.panel = QColor::fromRgba(0xFF1B1E26u);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFFEDF0F7u);
    t.look.divider = QColor::fromRgba(0xFF343A48u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("focus-midnight", "Полночь · новая", true, 0xFF7BB4FFu, 0xFF294B73u, 0xFF22334Au, {QColor::fromRgba(0xFF172233u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF94A8C6u);
    t.look.panel = QColor::fromRgba(0xFF111B2Au);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFFE6EFFFu);
    t.look.divider = QColor::fromRgba(0xFF293C54u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("pine", "Хвоя", true, 0xFF9CC893u, 0xFF3C5839u, 0xFF2A3C30u, {QColor::fromRgba(0xFF1D2B25u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFFA0B2A0u);
    t.look.panel = QColor::fromRgba(0xFF14221Bu);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFFE9F0E6u);
    t.look.divider = QColor::fromRgba(0xFF324538u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("plum", "Слива", true, 0xFFD4A6E4u, 0xFF5B3E69u, 0xFF3D2D45u, {QColor::fromRgba(0xFF2C2232u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFFBAA5C2u);
    t.look.panel = QColor::fromRgba(0xFF211926u);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFFF5EAFAu);
    t.look.divider = QColor::fromRgba(0xFF46364Eu);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("coffee", "Кофе", true, 0xFFDFB785u, 0xFF5C4935u, 0xFF3A302Au, {QColor::fromRgba(0xFF2B2522u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFFB8A698u);
    t.look.panel = QColor::fromRgba(0xFF211B19u);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFFF3E9DEu);
    t.look.divider = QColor::fromRgba(0xFF463A31u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("obsidian", "Обсидиан", true, 0xFF84D1B8u, 0xFF254B3Eu, 0xFF1A2421u, {QColor::fromRgba(0xFF101313u)});
    t.look.timeOut = t.look.timeIn = t.look.muted = QColor::fromRgba(0xFF95AAA2u);
    t.look.panel = QColor::fromRgba(0xFF090C0Cu);
    t.look.textOut = t.look.textIn = QColor::fromRgba(0xFFECF4F0u);
    t.look.divider = QColor::fromRgba(0xFF263532u);
    all.push_back(t);
  }
  {
    // From here to graphite no incoming bubble or look colour is given, so those themes depend on
    // the ThemeSpec defaults and change along with them.
    ThemeSpec t = base("day", "Дневная", false, 0xFF3390ECu, 0xFFE3FEE0u, std::nullopt, {QColor::fromRgba(0xFFC6DDB4u), QColor::fromRgba(0xFFE3EDC8u)});
    all.push_back(t);
  }
  {
    ThemeSpec t = base("sky", "Небо", false, 0xFF2F7CF6u, 0xFFD9ECFFu, std::nullopt, {QColor::fromRgba(0xFFC7E3FFu), QColor::fromRgba(0xFFE8D4FFu), QColor::fromRgba(0xFFFFE3F1u), QColor::fromRgba(0xFFD2F4E6u)});
    // Animation is set for exactly the themes with four gradient colours: sky, midnight and glass.
    t.wallpaper.animated = true;
    all.push_back(t);
  }
  {
    ThemeSpec t = base("mint", "Мята", false, 0xFF1B9E77u, 0xFFDDF7EBu, std::nullopt, {QColor::fromRgba(0xFFBFE8D2u), QColor::fromRgba(0xFFE7F5C9u), QColor::fromRgba(0xFFD4EEF7u)});
    all.push_back(t);
  }
  {
    ThemeSpec t = base("night", "Ночная", true, 0xFF5EB5F7u, 0xFF2B5278u, std::nullopt, {QColor::fromRgba(0xFF0E1621u), QColor::fromRgba(0xFF16222Fu)});
    all.push_back(t);
  }
  {
    ThemeSpec t = base("midnight", "Полночь", true, 0xFF9A88F5u, 0xFF3E3470u, std::nullopt, {QColor::fromRgba(0xFF1B1530u), QColor::fromRgba(0xFF2A1E4Au), QColor::fromRgba(0xFF13233Au), QColor::fromRgba(0xFF23143Au)});
    t.wallpaper.animated = true;
    all.push_back(t);
  }
  {
    ThemeSpec t = base("graphite", "Графит", true, 0xFFF0A93Bu, 0xFF4A3A20u, std::nullopt, {QColor::fromRgba(0xFF1C1C1Eu), QColor::fromRgba(0xFF2A2A2Du)});
    all.push_back(t);
  }
  {
    ThemeSpec t = base("glass", "Стекло", true, 0xFF7AE1FFu, 0xFF163044u, 0xFF101820u, {QColor::fromRgba(0xFF071018u), QColor::fromRgba(0xFF123044u), QColor::fromRgba(0xFF1A1030u), QColor::fromRgba(0xFF0C2438u)});
    t.wallpaper.animated = true;
    // Outgoing and incoming bubbles get separate alphas here, while the bubble colours themselves
    // stay fully opaque at FF.
    t.look.outAlpha = 0.62;
    t.look.inAlpha = 0.46;
    t.look.timeOut = QColor::fromRgba(0xFFB7E9FFu);
    t.look.timeIn = QColor::fromRgba(0xFF9BB0C4u);
    all.push_back(t);
  }
  {
    ThemeSpec t = base("signal", "Сигнал", true, 0xFF3DDC97u, 0xFF143028u, 0xFF1A1F27u, {QColor::fromRgba(0xFF0A0E12u), QColor::fromRgba(0xFF121A16u), QColor::fromRgba(0xFF0E1A22u)});
    t.look.outAlpha = 0.9;
    t.look.inAlpha = 0.78;
    t.look.timeOut = QColor::fromRgba(0xFF8EE0B8u);
    t.look.timeIn = QColor::fromRgba(0xFF8B98A8u);
    t.look.panel = QColor::fromRgba(0xFF101418u);
    // Same value as the accent passed to base() above, but written out again, so a new accent does
    // not carry over to it.
    t.look.checks = QColor::fromRgba(0xFF3DDC97u);
    all.push_back(t);
  }
  return all;
}

}  // namespace

// The list is built on the first call, and C++ guarantees that this happens once even if several
// threads arrive together. It is const and never rebuilt, so references to its elements stay valid
// until static objects are destroyed at exit.
const QList<ThemeSpec>& builtinThemes() {
  static const QList<ThemeSpec> themes = make();
  return themes;
}

}  // namespace pelk
