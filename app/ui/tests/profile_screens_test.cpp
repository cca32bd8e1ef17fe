// The profile screens on two real clients against the test server: Alice's window opens her
// own and Bob's profile, writes to Bob, checks their safety number and gives Bob a private name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "e2e_engine.h"
#include "spawn.h"
#include "widgets/folder_parts.h"
#include "profile/profile_qr.h"
#include "media/qr_scanner.h"
#include "appearance/wallpaper_controls.h"
#include "chat/chat_view.h"
#include "profile/mini_profile.h"
#include "profile/personal_contact_editor.h"
#include "profile/profile_parts.h"
#include "profile/safety_number_view.h"
#include "profile/user_profile_view.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "state/wallpaper_store.h"
#include "widgets/avatar_frames.h"
#include "widgets/spinner.h"
#include "home_fixture.h"
#include "png_bytes.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::spin;
using pelk::testing::waitUntil;

namespace {

// Adds page lookups and a request counter to the home fixture, whose window, ws, server and
// clients a (Alice) and b (Bob) the tests use directly. The lookups go by object name, so renaming
// a widget in the app breaks the tests that find it here.
class ProfileScreens : public test::HomeFixture {
 protected:
  template <typename T>
  T* shown(const QString& name) {
    T* w = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (w = window.findChild<T*>(name)) && w->isVisible(); })) << name.toStdString();
    return w;
  }
  // Goes through all descendants with the name and skips hidden ones, because a plain findChild
  // could return a hidden widget of the same name. It does not wait: null means "not on screen
  // now", so the tests also use it to assert that something is absent.
  template <typename T>
  T* visibleChild(const QString& name) {
    for (T* w : window.findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  // Opens the page and waits until its header is visible, not just the view: before the user is
  // loaded the page shows a spinner and no header. Checks that follow can therefore rely on loaded
  // content.
  UserProfileView* openProfile(qint64 id) {
    ws->controller().open(ProfilePage{id}, true);
    UserProfileView* view = nullptr;
    // An ASSERT cannot be used in a function that returns a value, so a timeout is only recorded
    // here and the caller tests the pointer. The view is searched anew on each poll because
    // navigation can replace it.
    EXPECT_TRUE(waitUntil([&] {
      view = window.findChild<UserProfileView*>();
      return view && view->isVisible() && view->findChild<ProfileHeader*>() && view->findChild<ProfileHeader*>()->isVisible();
    }));
    return view;
  }
  // Gives an empty string when no title is visible, so a comparison with an expected title fails
  // cleanly instead of dereferencing null.
  QString title() {
    QLabel* l = visibleChild<QLabel>(QStringLiteral("page.title"));
    return l ? l->text() : QString();
  }
  // Counts matching POSTs in the server's whole request log, including earlier ones, so a test
  // takes the count before an action and compares it afterwards. The path is rebuilt from its
  // segments and needs the leading slash, as in "/api/chats/direct".
  int posts(const QString& path) {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.method == "POST" && QStringLiteral("/") + r.segments.join(QLatin1Char('/')) == path) ++n;
    return n;
  }
};

// One's own profile: the own buttons and both cards with the note; the cards stand side by
// side in a wide page and stack in a narrow one; each row leads where it says.
TEST_F(ProfileScreens, OwnProfileShowsTheOwnActions) {
  UserProfileView* view = openProfile(a->id());
  ASSERT_TRUE(view);
  EXPECT_EQ(title(), QStringLiteral("Мой профиль"));
  for (const char* name : {"profile.edit", "profile.style", "profile.qr", "profile.note", "profile.saved", "profile.media",
                           "profile.security"})
    EXPECT_TRUE(visibleChild<QWidget>(QString::fromLatin1(name))) << name;
  // Neither writing to oneself nor a private name for oneself makes sense here; the check passes
  // whether the button is hidden or was not created.
  EXPECT_FALSE(visibleChild<QWidget>(QStringLiteral("profile.write")));
  EXPECT_FALSE(visibleChild<QWidget>(QStringLiteral("profile.personal")));
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("profile.about"))->text(),
            QStringLiteral("Добавьте пару слов о себе в редакторе профиля."));
  auto* header = view->findChild<ProfileHeader*>();
  EXPECT_TRUE(header->subtitle().startsWith(QStringLiteral("@alice · ")));
  auto* cards = view->findChild<ProfileCardPair*>(QStringLiteral("profile.cards"));
  EXPECT_TRUE(cards->sideBySide());
  shots(QStringLiteral("profile"), QStringLiteral("own"));

  window.resize(560, 800);
  // The card pair is looked up again on each poll, since the page may be rebuilt for the narrow
  // window and the pointer from the wide layout would then be stale. Waiting for the width also
  // makes sure that the new layout has been applied.
  ASSERT_TRUE(waitUntil([&] {
    cards = window.findChild<ProfileCardPair*>(QStringLiteral("profile.cards"));
    return cards && cards->isVisible() && cards->width() < 620;
  }));
  EXPECT_FALSE(cards->sideBySide());
  auto* info = cards->findChild<QWidget*>(QStringLiteral("profile.cardInfo"));
  auto* own = cards->findChild<QWidget*>(QStringLiteral("profile.cardOwn"));
  // QRect::bottom() is top + height - 1, so cards that touch still pass: a card at 0 with height
  // 100 has bottom 99, and the next one may start at 100.
  EXPECT_LT(info->geometry().bottom(), own->geometry().top());
  shot(QStringLiteral("profile"), QStringLiteral("own_narrow"));
  // Back to the wide size, so that the row checks below run on the same layout as the first half.
  window.resize(1280, 800);

  // Object name of a button or row on the own profile, and the page that must be on top after a
  // click on it.
  struct Case {
    const char* row;
    HomePage page;
  };
  for (const Case& c : {Case{"profile.edit", SettingsPage{SettingsSection::profile}},
                        Case{"profile.username", SettingsPage{SettingsSection::profile}},
                        Case{"profile.security", SettingsPage{SettingsSection::security}},
                        Case{"profile.media", SettingsPage{SettingsSection::media}}, Case{"profile.style", ProfileStylePage{}}}) {
    // The previous click left the profile, so it is opened again for each case; the button must
    // also be looked up after that, not before the loop.
    openProfile(a->id());
    QAbstractButton* b = visibleChild<QAbstractButton>(QString::fromLatin1(c.row));
    ASSERT_TRUE(b) << c.row;
    QTest::mouseClick(b, Qt::LeftButton);
    // There is no wait: these rows have to change the page within the click itself.
    EXPECT_EQ(ws->controller().top(), c.page) << c.row;
  }

  // "Избранное" opens the saved-messages chat as the root page.
  openProfile(a->id());
  QTest::mouseClick(visibleChild<QAbstractButton>(QStringLiteral("profile.saved")), Qt::LeftButton);
  // The chat id is awaited, unlike the settings pages above, because opening this chat need not
  // finish within the click.
  ASSERT_TRUE(waitUntil([&] { return ws->controller().openChatId().has_value(); }));
  EXPECT_EQ(ws->controller().pages().size(), 1);
  EXPECT_TRUE(a->chats->isSaved(a->chats->byId(*ws->controller().openChatId())));

  // "QR-код" shows the own code in a dialog.
  openProfile(a->id());
  QTest::mouseClick(visibleChild<QAbstractButton>(QStringLiteral("profile.qr")), Qt::LeftButton);
  ProfileQrView* qr = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (qr = window.findChild<ProfileQrView*>()) && qr->isVisible(); }));
  EXPECT_TRUE(qr->link().endsWith(QStringLiteral("/u/alice")));
}

// Someone else's profile: "Написать" opens the direct chat once, however quickly it is pressed,
// and Bob's side gets the chat; the personal edit row opens the private editor.
TEST_F(ProfileScreens, WritingFromAnotherProfileOpensTheChatOnce) {
  UserProfileView* view = openProfile(b->id());
  ASSERT_TRUE(view);
  EXPECT_EQ(title(), QStringLiteral("Профиль"));
  // The heading is a container, so the text is read from the first label inside it.
  EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("profile.heading"))->findChild<QLabel*>()->text(),
            QStringLiteral("Информация"));
  for (const char* name : {"profile.write", "profile.qr", "profile.personal", "profile.username", "profile.server"})
    EXPECT_TRUE(visibleChild<QWidget>(QString::fromLatin1(name))) << name;
  for (const char* name : {"profile.edit", "profile.style", "profile.note", "profile.cardOwn", "profile.security"})
    EXPECT_FALSE(visibleChild<QWidget>(QString::fromLatin1(name))) << name;
  auto* username = visibleChild<ProfileInfoRow>(QStringLiteral("profile.username"));
  EXPECT_EQ(username->subtitle(), QStringLiteral("@bob"));
  // The same row on the own profile leads to the settings (see the cases in the test above); on
  // someone else's profile it is plain information.
  EXPECT_FALSE(username->hasAction());
  // Only the host is expected here, without the port that the test server's address carries.
  EXPECT_EQ(visibleChild<ProfileInfoRow>(QStringLiteral("profile.server"))->subtitle(), QStringLiteral("127.0.0.1"));
  auto* about = view->findChild<QLabel*>(QStringLiteral("profile.about"));
  EXPECT_EQ(about->text(), QStringLiteral("Описание пока не заполнено."));
  // The placeholder has its own colour, which sets it apart from a description that the user
  // wrote.
  EXPECT_EQ(about->palette().color(QPalette::WindowText), Theme::current().scheme().onSurfaceVariant);
  shots(QStringLiteral("profile"), QStringLiteral("other"));

  const int before = posts(QStringLiteral("/api/chats/direct"));
  // While the server holds back its answers the first request stays open, so the second click
  // really falls into the running write, and writing() and the disabled button can be checked
  // without a race.
  server.setStalled(true);
  auto* write = visibleChild<QAbstractButton>(QStringLiteral("profile.write"));
  QTest::mouseClick(write, Qt::LeftButton);
  QTest::mouseClick(write, Qt::LeftButton);
  EXPECT_TRUE(view->writing());
  EXPECT_FALSE(write->isEnabled());
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return ws->controller().openChatId().has_value(); }));
  const qint64 chat = *ws->controller().openChatId();
  // Two clicks, one request: the count grows by exactly one over the value taken before the first
  // click.
  EXPECT_EQ(posts(QStringLiteral("/api/chats/direct")), before + 1);
  EXPECT_EQ(ws->controller().pages().size(), 1);
  // Bob's client learns of the chat by itself, some time after Alice's window has opened it, so
  // this side has to be awaited.
  EXPECT_TRUE(waitUntil([&] { return b->chats->byId(chat).has_value(); }));
  // Looks the chat up by peer instead of by id, which shows that Alice's list has registered it as
  // the direct chat with Bob.
  EXPECT_EQ(a->chats->directWith(b->id())->id, chat);
}

// The server answers the creation with a 500. The page must stay where it is, show the message and
// leave its writing state, since otherwise the button would stay disabled and the user could not
// try again.
TEST_F(ProfileScreens, AFailedWriteSaysSoAndEnablesTheButtonAgain) {
  UserProfileView* view = openProfile(b->id());
  ASSERT_TRUE(view);
  server.answerOn("POST", QStringLiteral("/api/chats/direct"), 500, Json{{"error", "boom"}});
  auto* write = visibleChild<QAbstractButton>(QStringLiteral("profile.write"));
  QTest::mouseClick(write, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Не удалось открыть переписку. Попробуйте ещё раз.")); }));
  EXPECT_TRUE(write->isEnabled());
  EXPECT_FALSE(view->writing());
  EXPECT_EQ(ws->controller().top(), HomePage(ProfilePage{b->id()}));
}

// For an id that belongs to nobody, the page keeps its spinner and shows no header, so no
// half-filled profile appears.
TEST_F(ProfileScreens, AnUnknownUserStaysOnTheRing) {
  ws->controller().open(ProfilePage{987654}, true);
  Spinner* ring = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (ring = visibleChild<Spinner>(QStringLiteral("profile.loading"))) != nullptr; }));
  // Lets the event loop run on after the ring has appeared, so an answer to the lookup has time to
  // arrive. Checking at once would only show the state before the answer.
  spin(200);
  EXPECT_TRUE(ring->isVisible());
  EXPECT_FALSE(visibleChild<ProfileHeader>(QStringLiteral("profile.header")));
}

// The chat header of a direct chat leads to the peer's profile.
TEST_F(ProfileScreens, TheChatHeaderOpensThePeersProfile) {
  const qint64 chat = openChatWithBob();
  ws->controller().open(ChatPage{chat}, true);
  QWidget* header = nullptr;
  // A visible title is needed, not just an existing one, because the click goes to the widget's
  // centre as it lies on screen.
  ASSERT_TRUE(waitUntil([&] { return (header = visibleChild<QWidget>(QStringLiteral("chat.title"))) != nullptr; }));
  QTest::mouseClick(header, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return ws->controller().top() == HomePage(ProfilePage{b->id()}); }));
  EXPECT_TRUE(waitUntil([&] { return window.findChild<UserProfileView*>() != nullptr; }));
}

// --- Safety number

TEST(SafetyNumber, GroupsAndQrText) {
  // Sixty digits in groups of five give twelve groups, the first of them "12345".
  const QString digits = QStringLiteral("123456789012345678901234567890123456789012345678901234567890");
  const QStringList groups = safetyGroups(digits);
  ASSERT_EQ(groups.size(), 12);
  EXPECT_EQ(groups.front(), QStringLiteral("12345"));
  // Twelve groups of 5 digits and 11 spaces between them: 60 + 11 = 71.
  EXPECT_EQ(groups.join(QLatin1Char(' ')).size(), 71);
  // A length that is no multiple of five keeps its rest as a shorter last group; nothing is padded
  // or dropped.
  EXPECT_EQ(safetyGroups(QStringLiteral("1234567")), QStringList({QStringLiteral("12345"), QStringLiteral("67")}));
  QByteArray qr(65, '\xff');
  qr[0] = 1;
  const QString text = safetyQrText(qr);
  // 65 bytes are 21 full triples and 2 bytes over, which in base64 without padding make 21 * 4 + 3
  // = 87 characters; with the 12 of "pelk-safety:" that is 99.
  EXPECT_EQ(text.size(), 99);
  EXPECT_TRUE(text.startsWith(QStringLiteral("pelk-safety:")));
  EXPECT_FALSE(text.contains(QLatin1Char('=')));
  EXPECT_FALSE(text.contains(QLatin1Char('+')));
}

// Alice and Bob see the same 60 digits; Alice copies them, reads the QR back and marks Bob as
// verified, which holds when the page opens again.
TEST_F(ProfileScreens, SafetyNumberMatchesOnBothSidesAndIsMarkedVerified) {
  // The number is made from the identities of both users, so both clients have to be ready before
  // the page asks for it; without a key the page shows a message instead.
  a->waitReady();
  b->waitReady();
  ws->controller().open(SafetyNumberPage{b->id()}, true);
  SafetyNumberView* view = nullptr;
  // number() is empty until the calculation is done. It gets a longer limit than the other waits
  // of this test.
  ASSERT_TRUE(waitUntil([&] { return (view = window.findChild<SafetyNumberView*>()) && view->number(); }, 20000));
  ASSERT_TRUE(view->qrText());
  EXPECT_EQ(view->number()->size(), 60);
  auto alice = runTask(b->client->users().get(a->id()));
  ASSERT_TRUE(alice && alice->identity);
  // Bob's engine calculates the number from its own side, with Alice's id and the identity that
  // Bob's client has for her. Equal results show that the number does not depend on who calculates
  // it, which the comparison between two people rests on.
  const QString theirs = runTask(b->client->e2e().engine()->safetyNumber(a->id(), *alice->identity));
  EXPECT_EQ(*view->number(), theirs);

  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("safety.name"))->text(), QStringLiteral("bob display"));
  // The comma belongs to the searched text: it shows that the display name was put into the middle
  // of the sentence.
  EXPECT_TRUE(view->findChild<QLabel*>(QStringLiteral("safety.explain"))->text().contains(QStringLiteral("видит bob display,")));
  QTest::mouseClick(view->findChild<QAbstractButton*>(QStringLiteral("safety.copy")), Qt::LeftButton);
  // The copied text is grouped like the displayed number, with single spaces, and not the bare 60
  // digits that number() holds.
  EXPECT_EQ(QApplication::clipboard()->text(), safetyGroups(theirs).join(QLatin1Char(' ')));
  const QPixmap code = view->findChild<QLabel*>(QStringLiteral("safety.qr"))->pixmap();
  // Decodes the picture as it is shown on the page, so size, margins and colours of the drawn code
  // are tested along with its text.
  const QList<QrCode> read = decodeQrCodes(code.toImage());
  ASSERT_EQ(read.size(), 1);
  EXPECT_EQ(read[0].text, *view->qrText());

  auto* verified = view->findChild<FolderSwitchRow*>(QStringLiteral("safety.verified"));
  ASSERT_TRUE(verified->isVisible());
  EXPECT_FALSE(verified->isChecked());
  auto* hint = view->findChild<QLabel*>(QStringLiteral("safety.verifiedHint"));
  EXPECT_EQ(hint->text(), QStringLiteral("Отметьте, когда убедитесь, что цифры у вас одинаковые"));
  shots(QStringLiteral("safety"), QStringLiteral("number"));
  QTest::mouseClick(verified, Qt::LeftButton);
  // The switch is awaited because its new state need not be there as soon as the click returns.
  ASSERT_TRUE(waitUntil([&] { return verified->isChecked(); }));
  EXPECT_TRUE(hint->text().startsWith(QStringLiteral("Если ключ собеседника сменится")));

  ws->controller().home();
  // Waiting until the old view is destroyed matters: otherwise the search below could find it
  // again, and its switch would be checked still in the widget's memory instead of as read back.
  ASSERT_TRUE(waitUntil([&] { return window.findChild<SafetyNumberView*>() == nullptr; }));
  ws->controller().open(SafetyNumberPage{b->id()}, true);
  ASSERT_TRUE(waitUntil([&] { return (view = window.findChild<SafetyNumberView*>()) && view->number(); }, 20000));
  verified = view->findChild<FolderSwitchRow*>(QStringLiteral("safety.verified"));
  // The mark may arrive after the number, so a visible number does not yet mean that the switch is
  // set.
  EXPECT_TRUE(waitUntil([&] { return verified->isChecked(); }));
  shots(QStringLiteral("safety"), QStringLiteral("verified"));
}

// A contact without an identity key shows the message alone, without digits or switch.
TEST_F(ProfileScreens, AContactWithoutAKeyShowsTheMessage) {
  a->waitReady();
  // Starts from Bob's real record and removes only the identity, so the missing key is the one
  // difference from an ordinary contact.
  UserPublic keyless = *runTask(a->client->users().get(b->id()));
  keyless.identity.reset();
  a->client->users().put(keyless);
  // The cache alone is not enough: a fresh request would bring Bob's real key back. The server
  // therefore gives the same keyless record.
  server.answerOn("GET", QStringLiteral("/api/users/") + QString::number(b->id()), 200, keyless.toJson());
  ws->controller().open(SafetyNumberPage{b->id()}, true);
  SafetyNumberView* view = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (view = window.findChild<SafetyNumberView*>()) && view->message(); }));
  EXPECT_EQ(*view->message(),
            QStringLiteral("У собеседника ещё нет ключа — он(а) не открывал(а) Pelk с новым шифрованием"));
  EXPECT_TRUE(view->findChild<QLabel*>(QStringLiteral("safety.message"))->isVisible());
  // Digits and switch exist in this state too and are only hidden, so they are found by name and
  // asked for their visibility.
  EXPECT_FALSE(view->findChild<QLabel*>(QStringLiteral("safety.digits"))->isVisible());
  EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("safety.verified"))->isVisible());
  EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("safety.avatar"))->isVisible());
  shot(QStringLiteral("safety"), QStringLiteral("no_key"));
}

// --- Mini profile card

TEST(MiniProfilePlacement, NearThePoint) {
  // The area to place the card in, the size of the card, the tapped point if there is one, and the
  // expected top left corner.
  struct Case {
    QSize area, card;
    std::optional<QPoint> point;
    QPoint expected;
  };
  // To the right, x is the point plus 14: 100 + 14 = 114. If the card does not fit there it goes
  // left: 900 - 14 - 340 = 546. Vertically the point lies a quarter down the card: 300 - 400 / 4 =
  // 200. The result is then kept 8 px inside the area: 780 - 100 = 680 becomes 800 - 400 - 8 =
  // 392, and 10 - 100 = -90 becomes 8.
  const Case cases[] = {
      {{1000, 800}, {340, 400}, std::nullopt, {330, 200}},        // centred without a point
      {{1000, 800}, {340, 400}, QPoint(100, 300), {114, 200}},    // right of the point, top quarter level
      {{1000, 800}, {340, 400}, QPoint(900, 300), {546, 200}},    // near the right edge: to its left
      {{1000, 800}, {340, 400}, QPoint(100, 780), {114, 392}},    // near the bottom: 8 px above the edge
      {{1000, 800}, {340, 400}, QPoint(100, 10), {114, 8}},       // near the top: 8 px below it
      {{300, 800}, {284, 400}, QPoint(150, 300), {8, 200}},       // narrower than the card and gaps
  };
  for (const Case& c : cases) EXPECT_EQ(miniProfilePosition(c.area, c.card, c.point), c.expected) << c.point.value_or(QPoint()).x();
  // The width is at most 340 and leaves 8 px on both sides, so an area 300 wide gives 284. The
  // height always leaves the same gaps: 800 - 16 = 784.
  EXPECT_EQ(miniProfileMaxSize({1000, 800}), QSize(340, 784));
  EXPECT_EQ(miniProfileMaxSize({300, 800}), QSize(284, 784));
}

// A tap on a name in the conversation opens Bob's card beside it; "Профиль" opens his page,
// "Написать" creates the chat that Bob then has.
TEST_F(ProfileScreens, MiniCardFromTheConversationLeadsToProfileAndChat) {
  ws->controller().open(ProfilePage{a->id()}, true);
  ASSERT_TRUE(waitUntil([&] { return window.findChild<UserProfileView*>() != nullptr; }));
  UserPublic bob = *runTask(a->client->users().get(b->id()));
  // The description is long enough to need cutting, and together with the two colours it gives the
  // card its fullest look for the pictures. It is put into Alice's cache, from where the card
  // takes it.
  bob.bio = QStringLiteral("Первая строка описания, довольно длинная, чтобы переноситься. Вторая строка описания тоже "
                           "длинная. Третья строка описания идёт следом. Четвёртая строка описания. Пятая строка "
                           "описания, которой уже не видно. Шестая строка в самом конце.");
  ProfileStyle style;
  style.colors = {0x2B3A55, 0x0E1621};
  style.name = {0xFF8A00, 0xE52E71};
  bob.style = style;
  a->client->users().put(bob);
  QWidget* from = window.findChild<UserProfileView*>();
  // Kept in global coordinates, because the overlay has its own origin; the expected position is
  // mapped back into the overlay below.
  const QPoint at = from->mapToGlobal(QPoint(200, 150));
  // The task is started and not waited for: the test has to go on and click in the card while it
  // is open.
  spawn(showMiniProfile(from, b->id(), at), QStringLiteral("test"));
  MiniProfileOverlay* overlay = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (overlay = window.findChild<MiniProfileOverlay*>()) != nullptr; }));
  MiniProfileCard* card = overlay->card();
  EXPECT_FALSE(overlay->sheet());
  // Gives the layout a moment to settle before sizes and positions are read.
  spin(50);
  EXPECT_EQ(card->width(), 340);
  // The same 14 px gap to the right of the point as in the placement cases above.
  EXPECT_EQ(card->geometry().left(), overlay->mapFromGlobal(at).x() + 14);
  EXPECT_TRUE(card->findChild<QWidget*>(QStringLiteral("mini.write")));
  EXPECT_TRUE(card->findChild<QWidget*>(QStringLiteral("mini.profile")));
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("mini.username"))->text(), QStringLiteral("@bob"));
  // On a styled card the panel is the surface colour at 86 % opacity, so the card's background
  // shines through; without a style it is opaque, as the forms test below checks.
  EXPECT_EQ(card->panelColor(), tone::withAlpha(Theme::current().scheme().surface, 0.86));
  shots(QStringLiteral("mini"), QStringLiteral("wide"));
  QTest::mouseClick(card->findChild<QAbstractButton*>(QStringLiteral("mini.profile")), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return window.findChild<MiniProfileOverlay*>() == nullptr; }));
  EXPECT_EQ(ws->controller().top(), HomePage(ProfilePage{b->id()}));

  // Narrow: a sheet at the bottom; writing creates the chat on both sides.
  window.resize(819, 800);
  QApplication::processEvents();
  UserProfileView* narrow = nullptr;
  // The narrow window may show a new view, so the one used for the wide card is not reused as the
  // parent.
  ASSERT_TRUE(waitUntil([&] { return (narrow = visibleChild<UserProfileView>(QStringLiteral("profile.view"))) != nullptr; }));
  spawn(showMiniProfile(narrow, b->id()), QStringLiteral("test"));
  ASSERT_TRUE(waitUntil([&] { return (overlay = window.findChild<MiniProfileOverlay*>()) != nullptr; }));
  EXPECT_TRUE(overlay->sheet());
  spin(50);
  // The sheet ends 8 px above the overlay's lower edge. The further 1 comes from QRect::bottom()
  // being the last row inside: an overlay 800 high gives 791.
  EXPECT_EQ(overlay->card()->geometry().bottom(), overlay->height() - 8 - 1);
  shot(QStringLiteral("mini"), QStringLiteral("sheet"));
  QTest::mouseClick(overlay->card()->findChild<QAbstractButton*>(QStringLiteral("mini.write")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return ws->controller().openChatId().has_value(); }));
  const qint64 chat = *ws->controller().openChatId();
  EXPECT_EQ(ws->controller().pages().size(), 1);
  EXPECT_TRUE(waitUntil([&] { return window.findChild<MiniProfileOverlay*>() == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return b->chats->byId(chat).has_value(); }));
  window.resize(1280, 800);

  // With the chat open, the conversation's hook shows the card; an existing chat opens at once.
  ChatView* view = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (view = window.findChild<ChatView*>()) && view->isVisible(); }));
  view->showMiniProfile(b->id(), view->mapToGlobal(QPoint(300, 200)));
  ASSERT_TRUE(waitUntil([&] { return (overlay = window.findChild<MiniProfileOverlay*>()) != nullptr; }));
  auto* write = overlay->card()->findChild<QAbstractButton*>(QStringLiteral("mini.write"));
  // The chat was already created above, so the count must stay as it is: the button has to find
  // the existing chat and not ask the server for a new one.
  const int before = posts(QStringLiteral("/api/chats/direct"));
  QTest::mouseClick(write, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return window.findChild<MiniProfileOverlay*>() == nullptr; }));
  EXPECT_EQ(posts(QStringLiteral("/api/chats/direct")), before);
  EXPECT_EQ(ws->controller().openChatId(), chat);
}

// One's own card has only "Профиль", full width; a card without actions has no button row;
// the description stops after four lines.
TEST_F(ProfileScreens, MiniCardForms) {
  UserPublic me = a->client->me()->user;
  me.bio = QStringLiteral("один\nдва\nтри\nчетыре\nпять\nшесть");
  // Both callbacks are given here, so the missing "mini.write" button below is due to isMe and not
  // to an absent callback.
  MiniProfileCard::Options own;
  own.isMe = true;
  own.openProfile = [] {};
  own.openChat = [](qint64) {};
  MiniProfileCard mine(me, own);
  mine.show();
  // A widget has its final geometry only after the pending layout events have run; the button's
  // width would be meaningless before that.
  QApplication::processEvents();
  EXPECT_FALSE(mine.findChild<QWidget*>(QStringLiteral("mini.write")));
  auto* profile = mine.findChild<QWidget*>(QStringLiteral("mini.profile"));
  ASSERT_TRUE(profile);
  // The button takes the whole width less 10 + 14 px on each side, with 2 px of tolerance: on a
  // card 340 wide it must be wider than 290.
  EXPECT_GT(profile->width(), mine.width() - 2 * (10 + 14) - 2);
  auto* about = mine.findChild<QWidget*>(QStringLiteral("mini.about"));
  // Six lines of text show as four (each line 1.3 of the font size high).
  const int h = about->heightForWidth(300);
  // The lines are so short that 300 px never wraps them, so only the line breaks in the text
  // count. The lower bound shows that four lines are there, the upper one that the fifth and sixth
  // add nothing.
  EXPECT_GT(h, about->fontMetrics().height() * 4);
  EXPECT_LT(h, about->fontMetrics().height() * 5);

  // With default options there are no callbacks, and so neither button is made.
  MiniProfileCard preview(me, MiniProfileCard::Options{});
  preview.show();
  QApplication::processEvents();
  EXPECT_FALSE(preview.findChild<QWidget*>(QStringLiteral("mini.write")));
  EXPECT_FALSE(preview.findChild<QWidget*>(QStringLiteral("mini.profile")));

  // Palettes: one colour is flat on band and card; none runs primary to darker primary.
  ProfileStyle one;
  one.colors = {0x3E8E41};
  // The style is handed in through the options, so one and the same user record serves both
  // palettes.
  MiniProfileCard::Options flat;
  flat.style = one;
  MiniProfileCard single(me, flat);
  // The arguments run from 0 to 1 along the colour run, so equal ends mean a flat band.
  EXPECT_EQ(single.coverColorAt(0), single.coverColorAt(1));
  EXPECT_EQ(single.backgroundAt(0), QColor(0x3E8E41));
  ProfileStyle none;
  MiniProfileCard::Options empty;
  empty.style = none;
  MiniProfileCard plain(me, empty);
  const QColor primary = Theme::current().scheme().primary;
  EXPECT_EQ(plain.coverColorAt(0), primary);
  // The far end is the primary colour mixed 35 % towards black.
  EXPECT_EQ(plain.coverColorAt(1), tone::mix(primary, Qt::black, 0.35));
  // Without colours the card's body and panel both keep the theme's surface colour; only the band
  // is coloured.
  EXPECT_EQ(plain.backgroundAt(0.5), Theme::current().scheme().surface);
  EXPECT_EQ(plain.panelColor(), Theme::current().scheme().surface);
}

// The card's effects fill its top area over the cover: the panel with the name and "О себе"
// stays as it is without an effect, whichever effect plays.
TEST_F(ProfileScreens, MiniCardEffectsStayInTheTopArea) {
  UserPublic me = a->client->me()->user;
  me.bio = QStringLiteral("Люблю снег и горы");
  // Builds a new card each time in which only the effect differs, with the same user and colours,
  // so any difference between two grabbed pictures comes from the effect. The events are processed
  // before it returns, so the card is laid out.
  const auto card = [&](std::optional<QString> effect) {
    ProfileStyle style;
    style.colors = {0x1565C0, 0x3E8E41};
    style.effect = std::move(effect);
    MiniProfileCard::Options options;
    options.style = style;
    auto made = std::make_unique<MiniProfileCard>(me, options);
    made->show();
    QApplication::processEvents();
    return made;
  };
  for (const char* effect : {"snow", "hearts", "confetti", "bubbles", "sakura"}) {
    const auto plain = card(std::nullopt);
    const auto shown = card(QString::fromLatin1(effect));
    const QImage without = plain->grab().toImage();
    const QImage with = shown->grab().toImage();
    // A grabbed image is measured in device pixels while widget geometry is not, so the rectangles
    // below are multiplied by this ratio: with a ratio of 2, a panel at y 160 starts at row 320.
    const double k = with.devicePixelRatio();
    // The strip over the full width where the effect may play, 152 px high before the theme's
    // scale and the pixel ratio.
    const QRect top(0, 0, with.width(), int(Theme::current().pxf(152) * k));
    const QWidget* panel = shown->findChild<QWidget*>(QStringLiteral("mini.panel"));
    ASSERT_TRUE(panel);
    const QRect p(QPoint(int(panel->x() * k), int(panel->y() * k)), panel->size() * k);
    // Both comparisons are needed: the first shows that the effect draws something at all, the
    // second that nothing of it reaches the panel. Without the first, an effect that never plays
    // would pass.
    EXPECT_NE(with.copy(top), without.copy(top)) << effect;
    EXPECT_EQ(with.copy(p), without.copy(p)) << effect;
  }
  // Only saves pictures to look at, for both themes at two scales, and checks nothing about them.
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      const auto shown = card(QStringLiteral("snow"));
      QDir().mkpath(PELK_UI_SHOTS_DIR);
      // The scale is written in percent, so the dark card at 1.5 becomes
      // mini_card_snow_night_150.png.
      shown->grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/mini_card_snow_%1_%2.png")
                             .arg(dark ? QStringLiteral("night") : QStringLiteral("day"))
                             .arg(int(scale * 100)));
    }
  }
  // The theme is shared by the whole program, so scale and colours are put back for the tests that
  // follow.
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

// A crown reaches far above the avatar: the own card leaves it room under its top edge.
TEST_F(ProfileScreens, TheCrownStaysInsideTheOwnCard) {
  ProfileStyle crown;
  crown.frame = QStringLiteral("crown");
  runTask(a->client->setProfileStyle(crown.toJson()));
  // The saved style has to arrive in Alice's own record first; a profile opened earlier could
  // still be drawn without the crown.
  ASSERT_TRUE(waitUntil([&] {
    const auto& me = a->client->me();
    return me && me->user.style && me->user.style->frame == QStringLiteral("crown");
  }));
  UserProfileView* view = openProfile(a->id());
  ASSERT_TRUE(view);
  auto* card = view->findChild<QWidget*>(QStringLiteral("profile.headCard"));
  auto* header = view->findChild<ProfileHeader*>();
  ASSERT_TRUE(card && header);
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      QApplication::processEvents();
      // After a change of scale the header gets its new height only with the next layout pass.
      // Once its height matches what it wants for its width, the avatar's position can be relied
      // on.
      ASSERT_TRUE(waitUntil([&] { return header->height() == header->heightForWidth(header->width()); }));
      // avatarRect() is relative to the header, but the crown must stay inside the card around it,
      // so the corner is mapped into the card's coordinates.
      const QRect avatar(header->mapTo(card, header->avatarRect().topLeft()), header->avatarRect().size());
      const QMarginsF reach = avatarFrameReach(AvatarFrame::crown, avatar.width());
      // reach is how far the frame extends beyond the avatar on each side. The avatar's top less
      // that must not be negative, or the crown would cross the card's edge.
      EXPECT_GE(avatar.top() - reach.top(), 0) << dark << " " << scale;
      // The card's top edge is drawn the same over the crown as beside it.
      const QImage shot = window.grab().toImage();
      const QPoint top = card->mapTo(&window, QPoint(0, 0));
      // Checks the drawn result as well as the calculated one: the first 2 scaled rows of the
      // card, a third of the avatar's width to either side of its centre, are compared with the
      // same rows at the middle of the card. For a 90 px avatar that is 30 px each way.
      for (int y = top.y(); y < top.y() + Theme::current().px(2); ++y)
        for (int x = avatar.center().x() - avatar.width() / 3; x <= avatar.center().x() + avatar.width() / 3; ++x)
          ASSERT_EQ(shot.pixelColor(top.x() + x, y), shot.pixelColor(top.x() + card->width() / 2, y)) << x << "," << y;
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  shots(QStringLiteral("profile"), QStringLiteral("own_crown"));
}

// --- Personal contact editor

class PersonalContact : public ProfileScreens {
 protected:
  // Replaces the program-wide file picker by one that hands out the bytes in next, so a click on a
  // pick button opens no system dialog.
  void SetUp() override {
    ProfileScreens::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so this one has to stop by
    // itself before it uses a half-built fixture.
    if (HasFatalFailure()) return;
    keep = wallpaperFilePicker();
    wallpaperFilePicker() = [this](QWidget*, QString, QStringList) -> QCoro::Task<std::optional<WallpaperPickedFile>> {
      // Null and empty differ here: a null array acts as a dialog closed without a choice, while
      // an empty but non-null one is passed on as a file of zero bytes.
      if (next.isNull()) co_return std::nullopt;
      WallpaperPickedFile file;
      file.name = QStringLiteral("picked");
      file.size = next.size();
      // The reader gets its own copy, so a later change of next cannot alter a file that was
      // already picked.
      QByteArray bytes = next;
      file.read = [bytes]() -> QCoro::Task<QByteArray> { co_return QByteArray(bytes); };
      co_return file;
    };
  }
  void TearDown() override {
    // The replacement refers to this fixture, so it must be gone from the global picker before the
    // fixture is destroyed.
    wallpaperFilePicker() = keep;
    ProfileScreens::TearDown();
  }
  static QByteArray png(QColor c) { return test::pngOf(c, QSize(64, 48)); }
  // Goes the way a user does, through the edit row on Bob's profile. It returns null if the
  // profile did not open, so callers check the result.
  PersonalContactEditor* openEditor() {
    UserProfileView* view = openProfile(b->id());
    if (!view) return nullptr;
    QTest::mouseClick(visibleChild<QAbstractButton>(QStringLiteral("profile.personal")), Qt::LeftButton);
    PersonalContactEditor* editor = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (editor = window.findChild<PersonalContactEditor*>()) && editor->isVisible(); }));
    return editor;
  }
  // The bytes must be set before the click, since the picker reads next when the button calls it.
  // Returning only once the editor is idle means that avatar() and cover() then show the outcome,
  // be it accepted or refused.
  void pick(PersonalContactEditor* editor, const char* button, QByteArray bytes) {
    next = std::move(bytes);
    QTest::mouseClick(editor->findChild<QAbstractButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !editor->busy(); }));
  }
  WallpaperStore& store() { return a->client->users().contacts().pictures(); }
  // A picture counts as stored when the store can load it by name; this is how the tests find
  // files left behind.
  bool stored(const QString& name) { return runTask(store().load(name)).has_value(); }

  WallpaperFilePicker keep;
  // Content of the next file that the picker returns; null stands for no choice.
  QByteArray next;
};

// A private name and avatar: saved, shown on the profile, and everything picked and not kept
// is deleted when the page closes.
TEST_F(PersonalContact, PrivateNameAndAvatarShowAndLeaveNoStrayFiles) {
  PersonalContactEditor* editor = openEditor();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->findChild<QLineEdit*>(QStringLiteral("contact.name"))->placeholderText(), QStringLiteral("bob display"));
  shots(QStringLiteral("contact"), QStringLiteral("empty"));
  pick(editor, "contact.pickAvatar", png(Qt::red));
  ASSERT_TRUE(editor->avatar());
  const QString first = *editor->avatar();
  pick(editor, "contact.pickAvatar", png(Qt::blue));
  const QString second = *editor->avatar();
  // Each pick is stored under a new name, so the first picture does not get overwritten and has to
  // be deleted separately.
  EXPECT_NE(first, second);
  QTest::keyClicks(editor->findChild<QLineEdit*>(QStringLiteral("contact.name")), QStringLiteral("Bobby"));
  auto* view = editor->findChild<QWidget*>(QStringLiteral("contact.avatarView"));
  EXPECT_TRUE(waitUntil([&] { return static_cast<const QWidget*>(view)->isVisible(); }));
  shots(QStringLiteral("contact"), QStringLiteral("picked"));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("contact.save")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return window.findChild<PersonalContactEditor*>() == nullptr; }));
  // The clean-up may still be running when the page is already gone, so the event loop gets a
  // little time before the store is checked.
  spin(50);
  EXPECT_FALSE(stored(first));
  EXPECT_TRUE(stored(second));
  auto shownBob = a->client->users().cached(b->id());
  // The cached user is the one the app displays: Alice's private entry is laid over Bob's public
  // data.
  EXPECT_EQ(shownBob->displayName, QStringLiteral("Bobby"));
  // The prefix marks a picture from the private store, followed by the name under which it is kept
  // there.
  EXPECT_EQ(shownBob->avatar, QStringLiteral("private-contact:") + second);
  // The header is searched on each poll because the profile comes back on screen and takes up the
  // change in its own time.
  EXPECT_TRUE(waitUntil([&] {
    auto* header = visibleChild<ProfileHeader>(QStringLiteral("profile.header"));
    return header && header->user().displayName == QStringLiteral("Bobby");
  }));
  // Bob's own public profile did not change.
  EXPECT_EQ(runTask(b->client->users().get(b->id()))->displayName, QStringLiteral("bob display"));

  // Reset everything and save: the entry and its picture are gone, the public name is back.
  editor = openEditor();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->name(), QStringLiteral("Bobby"));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("contact.resetAll")), Qt::LeftButton);
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("contact.save")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return window.findChild<PersonalContactEditor*>() == nullptr; }));
  spin(50);
  EXPECT_TRUE(a->client->users().contacts().entry(b->id()).empty());
  // This picture was in use until now, so here the save itself has to delete it, not the clean-up
  // of unused picks.
  EXPECT_FALSE(stored(second));
  EXPECT_EQ(a->client->users().cached(b->id())->displayName, QStringLiteral("bob display"));
}

// A picked picture goes into the store at once, before anything is saved, as the check after the
// pick shows. Leaving the page by Escape must therefore remove it and leave no entry for Bob.
TEST_F(PersonalContact, LeavingWithoutSavingDeletesThePickedPicture) {
  PersonalContactEditor* editor = openEditor();
  ASSERT_TRUE(editor);
  pick(editor, "contact.pickCover", png(Qt::green));
  ASSERT_TRUE(editor->cover());
  const QString cover = *editor->cover();
  EXPECT_TRUE(stored(cover));
  QTest::keyClick(editor, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return window.findChild<PersonalContactEditor*>() == nullptr; }));
  spin(50);
  EXPECT_FALSE(stored(cover));
  EXPECT_TRUE(a->client->users().contacts().entry(b->id()).empty());
}

// Files: an empty one and one over 16 MB are refused with their texts; exactly 16 MB is
// accepted; a GIF is stored unchanged.
TEST_F(PersonalContact, PickedFilesAreCheckedAndAGifKeepsItsBytes) {
  PersonalContactEditor* editor = openEditor();
  ASSERT_TRUE(editor);
  // An empty string literal gives an empty but non-null array, so it reaches the editor as a file
  // without content. A null array would count as a cancelled choice and bring no message.
  pick(editor, "contact.pickAvatar", QByteArray(""));
  EXPECT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Не удалось сохранить: Не удалось прочитать файл")); }));
  QByteArray big = png(Qt::red);
  // Zero bytes fill the PNG up to one byte over the limit. A PNG reader stops at the end chunk, so
  // the padding does not spoil the picture and only the size can be the reason for the refusal.
  big.append(QByteArray(PersonalContactEditor::kMaxPictureBytes + 1 - big.size(), '\0'));
  pick(editor, "contact.pickAvatar", big);
  EXPECT_TRUE(waitUntil([&] {
    return bars().contains(QStringLiteral("Не удалось сохранить: Для личного фото выбери изображение до 16 МБ"));
  }));
  // Neither of the two refused files may have left an avatar in the editor.
  EXPECT_FALSE(editor->avatar());
  // One byte less is exactly the limit, which is still allowed.
  big.chop(1);
  pick(editor, "contact.pickAvatar", big);
  EXPECT_TRUE(editor->avatar());

  // The length is passed explicitly because the data contains zero bytes, at the first of which a
  // plain C string would end.
  QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                 "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                 43);
  pick(editor, "contact.pickCover", gif);
  ASSERT_TRUE(editor->cover());
  EXPECT_TRUE(editor->cover()->endsWith(QStringLiteral(".gif")));
  // The loaded bytes are compared with the original, since re-encoding would lose the animation of
  // a GIF.
  EXPECT_EQ(runTask(store().load(*editor->cover())), gif);
}

// --- Profile links

TEST(ProfileLinks, ReadBack) {
  // The scanned or pasted text and what it should be read as; nullopt means that it is no profile
  // link.
  struct Case {
    const char* text;
    std::optional<ParsedProfileLink> expected;
  };
  // Tolerated are surrounding spaces, doubled slashes, an "@" before the name and a slash at the
  // end, and a port stays part of the server. Refused are a further path segment, a scheme other
  // than http or https, a missing host, a path other than /u/, a space in the name and text that
  // is no link.
  const Case cases[] = {
      {"https://pelk.example/u/alice", ParsedProfileLink{"pelk.example", "alice"}},
      {"  http://pelk.example:8443//u//@alice/  ", ParsedProfileLink{"pelk.example:8443", "alice"}},
      {"https://pelk.example/u/alice/more", std::nullopt},
      {"ftp://pelk.example/u/alice", std::nullopt},
      {"https:///u/alice", std::nullopt},
      {"https://pelk.example/g/alice", std::nullopt},
      {"https://pelk.example/u/a b", std::nullopt},
      {"просто текст", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProfileLink(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// A link of this server opens the profile; another port is another server; an unknown name
// and a non-link say so.
TEST_F(ProfileScreens, OpeningProfileLinks) {
  // Alice's server address as a string; inside this test it hides the fixture's server object of
  // the same name.
  const QString server = a->client->server();
  // The client's rules want at least five characters in a name ("bob" is too short to link).
  EXPECT_TRUE(runTask(openProfileLink(ws, profileLink(server, QStringLiteral("alice")))));
  EXPECT_EQ(ws->controller().top(), HomePage(ProfilePage{a->id()}));
  QUrl other(server);
  // Host and name stay the same and only the port changes, so the refusal can come from nothing
  // but the port.
  other.setPort(other.port() + 1);
  EXPECT_FALSE(runTask(openProfileLink(ws, profileLink(other.toString(), QStringLiteral("alice")))));
  EXPECT_TRUE(bars().contains(QStringLiteral("Это профиль на другом сервере Pelk: 127.0.0.1:") + QString::number(other.port())));
  // The name is long enough for the client's own rules, so the message is about a user who was not
  // found and not about a malformed link.
  EXPECT_FALSE(runTask(openProfileLink(ws, profileLink(server, QStringLiteral("nobody_here")))));
  EXPECT_TRUE(bars().contains(QStringLiteral("@nobody_here не найден")));
  EXPECT_FALSE(runTask(openProfileLink(ws, QStringLiteral("hello"))));
  EXPECT_TRUE(bars().contains(QStringLiteral("Это не QR-код профиля Pelk")));
}

}  // namespace
