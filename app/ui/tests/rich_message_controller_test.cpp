// The composer's text controller: marks following edits, commands, markup and history.
#include <gtest/gtest.h>

#include "chat/rich_message_controller.h"

namespace pelk::test {
namespace {

using F = TextFormat;

TextMark mark(int s, int e, TextFormats f, std::optional<QString> link = std::nullopt) { return TextMark{s, e, f, link}; }

// A controller holding text with the given marks (through markup), caret at the end.
struct Ctl {
  explicit Ctl(const QString& markup) { c.loadWire(markup); }
  // Changes the selection and leaves the text alone, which the controller must take as a caret
  // move and not as an edit.
  void select(int base, int extent) {
    TextValue v = c.value();
    v.base = base;
    v.extent = extent;
    c.setValue(v);
  }
  // Replaces the selection by text, as typing or pasting does.
  void type(const QString& text) {
    // The controller is handed a whole new value and isn't told which characters changed. It has
    // to work out the edit itself, which is why the cases below use repeated letters.
    TextValue v = c.value();
    const int s = v.selStart();
    v.text.replace(s, v.selEnd() - s, text);
    c.setValue(TextValue::caretAt(v.text, s + int(text.size())));
  }
  void backspace() {
    // Expects a caret with no selection, behind at least one character, since it removes the
    // character at s - 1.
    TextValue v = c.value();
    const int s = v.selStart();
    v.text.remove(s - 1, 1);
    c.setValue(TextValue::caretAt(v.text, s - 1));
  }
  void del() {
    // Like backspace but for the character after the caret, so the caret stays where it is.
    TextValue v = c.value();
    const int s = v.selStart();
    v.text.remove(s, 1);
    c.setValue(TextValue::caretAt(v.text, s));
  }
  RichMessageController c;
};

TEST(RichMessageController, EditsCarryTheMarks) {
  struct Case {
    const char* name;
    QString markup;
    std::function<void(Ctl&)> edit;
    QString wire;
  };
  // Several cases can't be solved by comparing texts alone. Turning bbb into bb looks like one
  // lost letter, yet the selection shows that both bold letters were replaced by one. Deleting
  // forward in aa**aa** and backwards in **aa**aa, each with the caret at 2, both leave aaa, and
  // only the place of the caret tells which run became shorter.
  const std::vector<Case> cases = {
      {"typing at the end of a bold run continues it", "**ab**", [](Ctl& t) { t.type("c"); }, "**abc**"},
      {"typing before a bold run at the start is plain", "**ab**", [](Ctl& t) { t.select(0, 0); t.type("x"); }, "x**ab**"},
      {"typing over a bold word stays bold", "a **bold** z", [](Ctl& t) { t.select(2, 6); t.type("new"); }, "a **new** z"},
      {"typing over a selection that begins like it replaces exactly it", "**bb**b",
       [](Ctl& t) { t.select(0, 2); t.type("b"); }, "**b**b"},
      {"deleting a selected bold word removes the mark", "a **bold** z", [](Ctl& t) { t.select(2, 6); t.type(""); }, "a  z"},
      {"backspace after a bold run shortens it", "**ab** c", [](Ctl& t) { t.select(2, 2); t.backspace(); }, "**a** c"},
      {"forward delete inside a run of equal letters", "aa**aa**", [](Ctl& t) { t.select(2, 2); t.del(); }, "aa**a**"},
      {"backspace inside a run of equal letters", "**aa**aa", [](Ctl& t) { t.select(2, 2); t.backspace(); }, "**a**aa"},
      {"a replacement takes the style of the first replaced character", "a**b**c",
       [](Ctl& t) { t.select(1, 3); t.type("XY"); }, "a**XY**"},
      {"an edit inside a linked run keeps the link", "[ab](https://e.org)",
       [](Ctl& t) { t.select(1, 1); t.type("x"); }, "[axb](https://e.org)"},
  };
  for (const auto& c : cases) {
    // Loading leaves the caret at the end, and the first case relies on it by typing without
    // selecting anything.
    Ctl t(c.markup);
    c.edit(t);
    EXPECT_EQ(t.c.wireText(), c.wire) << c.name;
  }
}

TEST(RichMessageController, CaretStylesApplyToTheNextTypedTextOnly) {
  Ctl t(QStringLiteral("ab"));
  // With no selection there is nothing to format, so the choice is kept for the text typed next at
  // this caret.
  t.c.toggle(F::italic);
  EXPECT_FALSE(t.c.canUndo());  // a command at a caret is no history step
  t.type(QStringLiteral("cd"));
  EXPECT_EQ(t.c.wireText(), QStringLiteral("ab__cd__"));

  Ctl moved(QStringLiteral("ab"));
  moved.c.toggle(F::bold);
  moved.select(1, 1);  // moving the caret forgets the choice
  moved.type(QStringLiteral("x"));
  EXPECT_EQ(moved.c.wireText(), QStringLiteral("axb"));
}

TEST(RichMessageController, TogglesOverRanges) {
  struct Case {
    const char* name;
    QString markup;
    int s, e;
    std::vector<F> toggles;
    QString wire;
  };
  // Positions count the plain text without its markup, so 0 to 2 covers the whole of `ab`. A
  // toggle sets the format unless the whole range has it: the first bold over a half bold ab fills
  // the gap, and the second finds it complete and removes it.
  const std::vector<Case> cases = {
      {"half bold turns all bold", "**a**b", 0, 2, {F::bold}, "**ab**"},
      {"twice is plain again", "**a**b", 0, 2, {F::bold, F::bold}, "ab"},
      {"code drops other formats and the link", "[**ab**](https://e.org)", 0, 2, {F::code}, "`ab`"},
      {"bold over code removes code", "`ab`", 0, 2, {F::bold}, "**ab**"},
      {"two formats nest", "abc", 0, 3, {F::bold, F::italic}, "**__abc__**"},
  };
  for (const auto& c : cases) {
    Ctl t(c.markup);
    t.select(c.s, c.e);
    // The toggles run one after another on the same selection, so a command must leave the
    // selection in place.
    for (F f : c.toggles) t.c.toggle(f);
    EXPECT_EQ(t.c.wireText(), c.wire) << c.name;
    for (const TextMark& m : t.c.marks()) {
      // Code stands alone: a mark that has it may carry neither a link nor another format.
      EXPECT_FALSE(m.formats.contains(F::code) && (m.link || !(m.formats == TextFormats{F::code}))) << c.name;
    }
  }
}

TEST(RichMessageController, LinksAndClearing) {
  Ctl t(QStringLiteral("see `here` now"));
  // The word here takes 4 to 8 in the plain text, as the backticks don't count.
  t.select(4, 8);
  t.c.link(QStringLiteral("https://e.org/x"));
  ASSERT_EQ(t.c.marks().size(), 1u);
  // The set of formats is empty because a link and code exclude each other, so linking the word
  // removed its code format.
  EXPECT_EQ(t.c.marks()[0], mark(4, 8, {}, QStringLiteral("https://e.org/x")));
  t.select(0, int(t.c.text().size()));
  // Clears links as well as formats and leaves the text as it is.
  t.c.clearFormatting();
  EXPECT_TRUE(t.c.marks().empty());
  EXPECT_EQ(t.c.wireText(), QStringLiteral("see here now"));
}

TEST(RichMessageController, ActiveOnlyOverTheWholeSelection) {
  Ctl t(QStringLiteral("**ab**cd"));
  t.select(0, 2);
  EXPECT_TRUE(t.c.isActive(F::bold));
  // The third character is plain, so bold no longer covers the whole selection.
  t.select(0, 3);
  EXPECT_FALSE(t.c.isActive(F::bold));
  // A caret inside the bold run selects nothing, and then no format counts as active.
  t.select(1, 1);
  EXPECT_FALSE(t.c.isActive(F::bold));
  // Two adjacent marks cover the selection without a gap, but bold holds for only one of them.
  Ctl split(QStringLiteral("**a**__b__"));
  split.select(0, 2);
  EXPECT_FALSE(split.c.isActive(F::bold));
}

TEST(RichMessageController, MarkupRoundTripsAndLoadClearsHistory) {
  for (const QString& markup : {QStringLiteral("plain"), QStringLiteral("**b** __i__ ++u++ ~~s~~ `c` ||sp||"),
                                QStringLiteral("a [link](https://e.org) b"), QStringLiteral("")}) {
    RichMessageController c;
    c.loadWire(markup);
    EXPECT_EQ(c.wireText(), markup);
    // Loading is a fresh start and not an edit, so undo can't lead back to what was there before
    // it.
    EXPECT_FALSE(c.canUndo());
    EXPECT_EQ(c.value().base, int(c.text().size()));
  }
  RichMessageController c;
  c.loadWire(QStringLiteral(""));
  EXPECT_TRUE(c.text().isEmpty());
  EXPECT_TRUE(c.marks().empty());
  // Plain text that looks like markup is written escaped, so it reads back unchanged.
  c.setValue(TextValue::caretAt(QStringLiteral("2**3** \\o/"), 10));
  RichMessageController back;
  back.loadWire(c.wireText());
  EXPECT_EQ(back.text(), QStringLiteral("2**3** \\o/"));
  EXPECT_TRUE(back.marks().empty());
}

TEST(RichMessageController, UndoReachesBack100StepsAndRedoEmptiesOnAnEdit) {
  Ctl t{QString()};
  // One edit more than the history keeps. Each typed letter is a step of its own, so the oldest is
  // dropped and a hundred undos end at one x, not at the empty text.
  for (int i = 0; i < 101; ++i) t.type(QStringLiteral("x"));
  int undone = 0;
  while (t.c.canUndo()) {
    t.c.undo();
    ++undone;
  }
  EXPECT_EQ(undone, 100);
  EXPECT_EQ(t.c.text(), QStringLiteral("x"));
  t.c.redo();
  EXPECT_EQ(t.c.text(), QStringLiteral("xx"));
  // One of the hundred undone steps has been redone and 99 are left, until the next edit drops
  // them.
  EXPECT_TRUE(t.c.canRedo());
  t.type(QStringLiteral("y"));
  EXPECT_FALSE(t.c.canRedo());

  // A format over a range is one step, and undo brings the marks back.
  Ctl f(QStringLiteral("abc"));
  f.select(0, 3);
  f.c.toggle(F::bold);
  f.c.undo();
  EXPECT_EQ(f.c.wireText(), QStringLiteral("abc"));
  f.c.redo();
  EXPECT_EQ(f.c.wireText(), QStringLiteral("**abc**"));
}

TEST(RichMessageController, UndoAndRedoRestoreEveryStateExactly) {
  // Each step records the text and the marks it leaves; undo walks them back and redo forward
  // again, whatever part of the text and marks a step changed.
  struct State {
    TextValue value;
    std::vector<TextMark> marks;
  };
  // Positions refer to the text as the steps before have left it, so the order matters: moving or
  // adding a step shifts what the later ones hit.
  const std::vector<std::pair<const char*, std::function<void(Ctl&)>>> steps = {
      {"typing inside a bold run", [](Ctl& t) { t.select(3, 3); t.type("x"); }},
      {"typing at the start", [](Ctl& t) { t.select(0, 0); t.type("<"); }},
      {"typing at the end", [](Ctl& t) { t.select(int(t.c.text().size()), int(t.c.text().size())); t.type(">"); }},
      {"replacing a span over three marks", [](Ctl& t) { t.select(2, 12); t.type("NEW"); }},
      {"deleting over a mark's end", [](Ctl& t) { t.select(4, 7); t.type(""); }},
      {"backspace of a letter repeated around it", [](Ctl& t) { t.select(5, 5); t.backspace(); }},
      {"forward delete", [](Ctl& t) { t.select(1, 1); t.del(); }},
      {"italic over a range", [](Ctl& t) { t.select(3, 9); t.c.toggle(F::italic); }},
      {"code over the whole text", [](Ctl& t) { t.select(0, int(t.c.text().size())); t.c.toggle(F::code); }},
      {"a link over a range", [](Ctl& t) { t.select(2, 6); t.c.link(QStringLiteral("https://e.org/(a)")); }},
      {"clearing a range", [](Ctl& t) { t.select(1, 4); t.c.clearFormatting(); }},
      {"pasting lines in the middle", [](Ctl& t) { t.select(6, 6); t.type("one\ntwo "); }},
      {"deleting everything", [](Ctl& t) { t.select(0, int(t.c.text().size())); t.type(""); }},
      {"typing into the empty text", [](Ctl& t) { t.type("again"); }},
  };
  Ctl t(QStringLiteral("ab**cdd**ee __ff__ [gg](https://e.org) ~~hh~~ `ii` ||jj|| kk"));
  // The loaded text is states[0], and states[i] is what step i leaves, so 14 steps give 15 states.
  std::vector<State> states{{t.c.value(), t.c.marks()}};
  for (const auto& [name, step] : steps) {
    step(t);
    // A step that changed nothing would add no history and shift the comparison below, so the
    // steps have to be real changes.
    ASSERT_EQ(t.c.canUndo(), true) << name;
    states.push_back({t.c.value(), t.c.marks()});
  }
  const auto expectAt = [&](size_t i, const char* how) {
    // Text and marks are compared but not the selection: undo brings back the one set just before
    // the step, which differs from the recorded one.
    EXPECT_EQ(t.c.text(), states[i].value.text) << how << " to state " << i;
    EXPECT_EQ(t.c.marks(), states[i].marks) << how << " to state " << i;
  };
  // Ends at i = 1, whose undo leads to state 0; the index is unsigned and must not go below zero.
  for (size_t i = states.size() - 1; i > 0; --i) {
    t.c.undo();
    expectAt(i - 1, "undo");
  }
  EXPECT_FALSE(t.c.canUndo());
  for (size_t i = 1; i < states.size(); ++i) {
    t.c.redo();
    expectAt(i, "redo");
  }
  EXPECT_FALSE(t.c.canRedo());
  // Half way back and forth again, then a new edit drops what was undone.
  for (int i = 0; i < 5; ++i) t.c.undo();
  // Five undos from the last state, index 14, lead to index 9, which is size - 6; the redo below
  // then reaches index 10, or size - 5.
  expectAt(states.size() - 6, "undo again");
  t.c.redo();
  expectAt(states.size() - 5, "redo again");
  t.select(0, 0);
  t.type(QStringLiteral("z"));
  EXPECT_FALSE(t.c.canRedo());
  // Undoing the new edit leads to the state it was made in, not to one of the steps it dropped.
  t.c.undo();
  EXPECT_EQ(t.c.text(), states[states.size() - 5].value.text);
  EXPECT_EQ(t.c.marks(), states[states.size() - 5].marks);
  // The selection comes back as it was right before the undone step.
  EXPECT_EQ(t.c.value().base, 0);
  EXPECT_EQ(t.c.value().extent, 0);
}

TEST(RichMessageController, WireTextIsComputedOncePerChange) {
  Ctl t(QStringLiteral("**a**"));
  const QString first = t.c.wireText();
  // Equal addresses show that both calls hand out the same stored string, since copies of a
  // QString share their buffer. first stays alive meanwhile, so a newly built string couldn't take
  // over its address.
  EXPECT_EQ(first.constData(), t.c.wireText().constData());
  t.type(QStringLiteral("b"));
  // The edit must make the stored text invalid, or the old markup would come back here.
  EXPECT_EQ(t.c.wireText(), QStringLiteral("**ab**"));
}

}  // namespace
}  // namespace pelk::test
