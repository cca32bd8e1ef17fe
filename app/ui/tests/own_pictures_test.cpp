// The own avatar and cover on two real clients against the test server: Alice picks files,
// frames them on the crop and video pages, and Bob's side gets the new pictures; the avatar
// gallery lists what Alice had.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "profile/group_pictures.h"
#include "media/media_service.h"
#include "media/voice_playback.h"
#include "data/picture_busy.h"
#include "profile/avatar_gallery.h"
#include "profile/own_pictures.h"
#include "profile/profile_edit_view.h"
#include "profile/picture_pages.h"
#include "widgets/public_picture.h"
#include "profile/profile_parts.h"
#include "profile/user_profile_view.h"
#include "spawn.h"
#include "state/users_model.h"
#include "widgets/controls.h"
#include "widgets/menus.h"
#include "home_fixture.h"
#include "sharp_edges.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// A picture of three equal vertical bands: red, green, blue.
QByteArray bands(int w, int h, const char* format = "PNG") {
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, w / 3, h, Qt::red);
  p.fillRect(w / 3, 0, w - 2 * (w / 3), h, Qt::green);
  p.fillRect(w - w / 3, 0, w / 3, h, Qt::blue);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A 1 x 1 red GIF, padded with zeros after its trailer to `size` bytes.
QByteArray gif(qint64 size = 0) {
  static const unsigned char one[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                                      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  QByteArray bytes(reinterpret_cast<const char*>(one), sizeof one);
  if (size > bytes.size()) bytes.append(QByteArray(size - bytes.size(), '\0'));
  return bytes;
}

QImage imageOf(const QByteArray& bytes, QByteArray* format = nullptr) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  if (format) *format = reader.format();
  return reader.read();
}

// A clip made by the ffmpeg command, or empty without it.
QByteArray clip(const QString& dir, const QString& size, double seconds) {
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) return {};
  const QString out = dir + QStringLiteral("/clip.mp4");
  QProcess p;
  p.start(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", QStringLiteral("testsrc=size=%1:rate=25:duration=%2").arg(size).arg(seconds),
                   "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", out});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  QFile f(out);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

class OwnPictures : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (HasFatalFailure()) return;
    b->withMedia();
    _chooser = groupPictureFile();
    groupPictureFile() = [this](QWidget*, const QString& title) {
      titles << title;
      return next;
    };
  }
  void TearDown() override {
    groupPictureFile() = _chooser;
    HomeFixture::TearDown();
  }
  // The file the picker hands over next.
  QString file(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return next = path;
  }
  UserProfileView* openProfile() {
    ws->controller().open(ProfilePage{a->id()}, true);
    UserProfileView* view = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      view = window.findChild<UserProfileView*>();
      return view && view->isVisible() && view->findChild<ProfileHeader*>() && view->findChild<ProfileHeader*>()->isVisible();
    }));
    return view;
  }
  template <typename T>
  T* overlay() {
    T* w = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (w = window.findChild<T*>()) != nullptr && w->isVisible(); }));
    return w;
  }
  PictureBusy& busy() { return a->client->pictureBusy(); }
  UserPublic aliceOnBob() { return b->client->users().cached(a->id()).value_or(UserPublic()); }
  QByteArray fetchOnBob(const QString& id) { return runTask(b->media->fetchPublic(id)); }
  // Alice's own avatar and animation changed to new ids, as Bob sees them.
  void waitForBob(std::optional<QString> before) {
    ASSERT_TRUE(waitUntil([&] { return a->client->me()->user.avatar && a->client->me()->user.avatar != before; }));
    ASSERT_TRUE(waitUntil([&] { return !busy().target(); }));
    const UserPublic me = a->client->me()->user;
    ASSERT_TRUE(waitUntil([&] { return aliceOnBob().avatar == me.avatar && aliceOnBob().avatarAnim == me.avatarAnim; }))
        << "Bob sees " << aliceOnBob().avatar.value_or(QStringLiteral("no avatar")).toStdString() << " of "
        << me.avatar.value_or(QString()).toStdString() << "; channels " << server.authedChannelCount();
  }
  static void drag(QWidget* w, QPointF from, QPointF to) {
    QMouseEvent press(QEvent::MouseButtonPress, from, w->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(w, &press);
    QMouseEvent move(QEvent::MouseMove, to, w->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(w, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, w->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(w, &release);
  }
  void clickAvatar(UserProfileView* view) {
    auto* header = view->findChild<ProfileHeader*>();
    QTest::mouseClick(header, Qt::LeftButton, {}, header->avatarRect().center());
  }
  void clickSheet(const QString& row) {
    BottomSheet* sheet = overlay<BottomSheet>();
    ASSERT_TRUE(sheet);
    QTest::mouseClick(sheet->rows(), Qt::LeftButton, {}, sheet->rows()->rowRect(row).center());
  }

  QTemporaryDir dir;
  QString next;
  QStringList titles;

 private:
  std::function<QString(QWidget*, const QString&)> _chooser;
};

// A first avatar from a wide photo: the avatar tap opens the empty gallery, "Сменить" goes
// straight to the picker (nothing to remove yet), the crop page pans sideways only, and
// "Готово" without touching uploads the centred square; Bob gets it, the gallery lists it.
TEST_F(OwnPictures, FirstAvatarFromAPhotoReachesBob) {
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  file(QStringLiteral("wide.png"), bands(1200, 400));
  clickAvatar(view);
  AvatarGallery* gallery = overlay<AvatarGallery>();
  ASSERT_TRUE(gallery);
  EXPECT_EQ(gallery->title(), QStringLiteral("Фото пока нет"));
  EXPECT_FALSE(gallery->findChild<QWidget*>(QStringLiteral("gallery.next"))->isVisible());
  EXPECT_TRUE(gallery->findChild<QWidget*>(QStringLiteral("gallery.avatar"))->isVisible());
  shots(QStringLiteral("avatars"), QStringLiteral("gallery_empty"));
  QTest::mouseClick(gallery->findChild<QAbstractButton*>(QStringLiteral("gallery.change")), Qt::LeftButton);

  ProfileCropPage* crop = overlay<ProfileCropPage>();
  ASSERT_TRUE(crop);
  ASSERT_TRUE(waitUntil([&] { return crop->ready(); }));
  EXPECT_EQ(titles, QStringList{QStringLiteral("Выбрать фото или видео")});
  EXPECT_TRUE(window.findChildren<BottomSheet*>().isEmpty() || !window.findChild<BottomSheet*>()->isVisible());
  // At zoom 1 the picture's height fills the circle: a vertical drag moves nothing.
  EXPECT_NEAR(400 * crop->baseScale(), crop->frameSize().height(), 0.01);
  const QPointF centre = crop->imageCenter();
  EXPECT_NEAR(centre.x(), 600, 0.5);
  EXPECT_NEAR(centre.y(), 200, 0.5);
  const QPointF mid = crop->frameRect().center();
  drag(crop, mid, mid + QPointF(0, 80));
  EXPECT_NEAR(crop->imageCenter().y(), 200, 0.5);
  drag(crop, mid, mid + QPointF(40, 0));
  EXPECT_LT(crop->imageCenter().x(), 600);
  drag(crop, mid + QPointF(40, 0), mid);
  EXPECT_NEAR(crop->imageCenter().x(), 600, 0.5);
  shots(QStringLiteral("avatars"), QStringLiteral("crop_avatar"));

  QTest::mouseClick(crop->doneButton(), Qt::LeftButton);
  ASSERT_NO_FATAL_FAILURE(waitForBob(std::nullopt));
  EXPECT_FALSE(aliceOnBob().avatarAnim);
  // The still is 640 x 640 and holds only the green middle band.
  const QImage still = imageOf(fetchOnBob(*aliceOnBob().avatar));
  EXPECT_EQ(still.size(), QSize(640, 640));
  for (QPoint at : {QPoint(4, 4), QPoint(320, 320), QPoint(635, 635)}) {
    const QColor c = still.pixelColor(at);
    EXPECT_TRUE(c.green() > 200 && c.red() < 60 && c.blue() < 60) << at.x() << "," << at.y();
  }
  EXPECT_FALSE(busy().message());

  // The gallery now holds the one avatar; a click beside it closes, a click on it does not.
  clickAvatar(view);
  gallery = overlay<AvatarGallery>();
  ASSERT_TRUE(gallery);
  EXPECT_EQ(gallery->title(), QStringLiteral("1 из 1"));
  ASSERT_TRUE(waitUntil([&] { return gallery->picture()->showing() == PublicPicture::Showing::still; }));
  EXPECT_FALSE(gallery->still());
  shots(QStringLiteral("avatars"), QStringLiteral("gallery_one"));
  const QRectF on = gallery->picture()->pictureRect().translated(gallery->picture()->pos());
  QTest::mouseClick(gallery, Qt::LeftButton, {}, on.center().toPoint());
  EXPECT_TRUE(gallery->isVisible());
  QTest::mouseClick(gallery, Qt::LeftButton, {}, QPoint(int(on.left()) - 10, int(on.center().y())));
  EXPECT_TRUE(waitUntil([&] { return !window.findChild<AvatarGallery*>() || !window.findChild<AvatarGallery*>()->isVisible(); }));
}

// What the frame shows at "Готово" without touching anything, and the output size, by mode.
TEST_F(OwnPictures, CropWithoutTouchingGivesTheCentredPart) {
  struct Case {
    const char* name;
    QSize picture;
    bool cover;
    double aspect;
    QRectF source;
    QSize output;
  };
  for (const Case& c : {Case{"wide avatar", {1200, 400}, false, 1, {400, 0, 400, 400}, {640, 640}},
                        Case{"tall avatar", {300, 900}, false, 1, {0, 300, 300, 300}, {640, 640}},
                        Case{"square cover of aspect 3", {900, 900}, true, 3, {0, 300, 900, 300}, {1280, 427}},
                        Case{"wide cover", {3000, 500}, true, 2, {1000, 0, 1000, 500}, {1280, 640}}}) {
    auto* page = new ProfileCropPage(bands(c.picture.width(), c.picture.height()), c.cover, c.aspect);
    OverlayHost::of(ws)->push(page);
    ASSERT_TRUE(waitUntil([&] { return page->ready(); })) << c.name;
    const QRectF source = page->visibleSource();
    EXPECT_NEAR(source.x(), c.source.x(), 1) << c.name;
    EXPECT_NEAR(source.y(), c.source.y(), 1) << c.name;
    EXPECT_NEAR(source.width(), c.source.width(), 1) << c.name;
    EXPECT_NEAR(source.height(), c.source.height(), 1) << c.name;
    QVariant result;
    QObject::connect(page, &Overlay::finished, page, [&](const QVariant& v) { result = v; });
    if (c.cover && c.aspect == 3) shots(QStringLiteral("avatars"), QStringLiteral("crop_cover"));
    QTest::mouseClick(page->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return result.isValid(); })) << c.name;
    QByteArray format;
    EXPECT_EQ(imageOf(result.toByteArray(), &format).size(), c.output) << c.name;
    EXPECT_EQ(format, "jpeg") << c.name;
  }
}

// The view never shows space outside the picture: points and zooms beyond the edges are
// held back; the slider runs from 1 to 6; a new window size keeps the point and the zoom.
TEST_F(OwnPictures, CropKeepsTheFrameCovered) {
  auto* page = new ProfileCropPage(bands(1200, 800), true, 2);
  OverlayHost::of(ws)->push(page);
  ASSERT_TRUE(waitUntil([&] { return page->ready(); }));
  const QRectF whole(0, 0, 1200, 800);
  page->place({0, 0}, 1);
  EXPECT_EQ(page->visibleSource().topLeft(), QPointF(0, 0));
  page->place({5000, 5000}, 40);
  EXPECT_DOUBLE_EQ(page->zoom(), ProfileCropPage::kMaxZoom);
  EXPECT_NEAR(page->visibleSource().right(), 1200, 0.01);
  EXPECT_NEAR(page->visibleSource().bottom(), 800, 0.01);
  page->place({600, 400}, 0.2);
  EXPECT_DOUBLE_EQ(page->zoom(), 1);
  EXPECT_TRUE(whole.contains(page->visibleSource()));

  auto* slider = page->findChild<QSlider*>(QStringLiteral("picture.scale"));
  ASSERT_TRUE(slider && slider->isVisible());
  EXPECT_EQ(slider->minimum(), 100);
  EXPECT_EQ(slider->maximum(), 600);
  slider->setValue(250);
  EXPECT_DOUBLE_EQ(page->zoom(), 2.5);
  EXPECT_NEAR(page->imageCenter().x(), 600, 0.5);

  page->place({500, 300}, 2.5);
  const QPointF kept = page->imageCenter();
  window.resize(700, 700);
  ASSERT_TRUE(waitUntil([&] { return page->frameSize().width() < 700; }));
  EXPECT_NEAR(page->imageCenter().x(), kept.x(), 0.5);
  EXPECT_NEAR(page->imageCenter().y(), kept.y(), 0.5);
  EXPECT_DOUBLE_EQ(page->zoom(), 2.5);
  window.resize(1280, 800);

  // A damaged file says why and cannot be confirmed; leaving gives nothing.
  auto* broken = new ProfileCropPage(QByteArray("\x89PNG\r\n\x1a\n broken", 17), false, 1);
  OverlayHost::of(ws)->push(broken);
  ASSERT_TRUE(waitUntil([&] { return broken->error().has_value(); }));
  EXPECT_TRUE(broken->error()->startsWith(QStringLiteral("Картинка не открылась: ")));
  EXPECT_FALSE(broken->doneButton()->isEnabled());
  shots(QStringLiteral("avatars"), QStringLiteral("crop_broken"));
}

// Files the avatar refuses, each with its own words; nothing is uploaded.
TEST_F(OwnPictures, RefusedAvatarFiles) {
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  struct Case {
    const char* name;
    QByteArray bytes;
    QString message;
  };
  for (const Case& c : {Case{"text.png", QByteArray("hello, not a picture"), QStringLiteral("Это не картинка и не видео")},
                        Case{"big.gif", gif(16777217), QStringLiteral("GIF для аватарки — до 16 МБ")}}) {
    file(QString::fromLatin1(c.name), c.bytes);
    const int uploads = int(std::count_if(server.requests().begin(), server.requests().end(),
                                          [](const auto& r) { return r.method == "POST"; }));
    runTask(changeAvatar(view, true));
    EXPECT_EQ(busy().message().value_or(QString()), c.message) << c.name;
    EXPECT_FALSE(busy().target()) << c.name;
    EXPECT_EQ(int(std::count_if(server.requests().begin(), server.requests().end(),
                                [](const auto& r) { return r.method == "POST"; })),
              uploads)
        << c.name;
  }
  shots(QStringLiteral("avatars"), QStringLiteral("refused"));
}

// A GIF of exactly 16 MiB is taken: its first frame's square becomes the still, the GIF the
// animation, and the progress reaches the still's share before the animation goes up.
TEST_F(OwnPictures, AGifOfSixteenMebibytesIsTheAnimation) {
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  file(QStringLiteral("top.gif"), gif(16777216));
  std::vector<double> progress;
  QObject::connect(&busy(), &PictureBusy::changed, view, [&] {
    if (busy().target()) progress.push_back(busy().progress());
  });
  runTask(changeAvatar(view, true));
  EXPECT_FALSE(busy().message());
  ASSERT_NO_FATAL_FAILURE(waitForBob(std::nullopt));
  ASSERT_TRUE(aliceOnBob().avatarAnim);
  EXPECT_EQ(fetchOnBob(*aliceOnBob().avatarAnim).size(), 16777216);
  EXPECT_EQ(imageOf(fetchOnBob(*aliceOnBob().avatar)).size(), QSize(320, 320));
  // The still's share is reached (within the bar's 0.02 steps) before the animation goes up.
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p >= 0.1 && p <= 0.12 + 1e-9; }));
  EXPECT_GT(progress.back(), 0.9);

  // With an avatar set, the avatar change asks first; removing clears both pictures for Bob.
  spawn(changeAvatar(view), QStringLiteral("test"));
  clickSheet(QStringLiteral("Убрать фото"));
  ASSERT_TRUE(waitUntil([&] { return !aliceOnBob().avatar && !aliceOnBob().avatarAnim; }));
  // Bob may hear of it before Alice's own change has finished.
  EXPECT_TRUE(waitUntil([&] { return !busy().target(); }));
}

// The profile editor's avatar button goes straight to the file picker, even with an avatar set.
TEST_F(OwnPictures, EditorAvatarButtonPicksAtOnce) {
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  file(QStringLiteral("first.gif"), gif());
  runTask(changeAvatar(view, true));
  ASSERT_NO_FATAL_FAILURE(waitForBob(std::nullopt));
  ws->controller().open(SettingsPage{SettingsSection::profile});
  ProfileEditView* edit = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (edit = window.findChild<ProfileEditView*>()) && edit->isVisible(); }));
  titles.clear();
  next.clear();  // the picker is cancelled
  QTest::mouseClick(edit->findChild<QAbstractButton*>(QStringLiteral("profileEdit.avatar")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !titles.isEmpty(); }));
  EXPECT_EQ(titles, QStringList{QStringLiteral("Выбрать фото или видео")});
  EXPECT_EQ(window.findChild<BottomSheet*>(), nullptr);
}

// A video avatar: the frame page plays the clip under the circle, its slider ends 100 ms
// before the end, the chosen moment becomes a 320 x 320 still, the clip the animation.
TEST_F(OwnPictures, VideoAvatarWithAChosenFrame) {
  const QByteArray video = clip(dir.path(), QStringLiteral("480x270"), 2);
  if (video.isEmpty()) GTEST_SKIP() << "no ffmpeg command here to make the clip";
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  file(QStringLiteral("clip.mp4"), video);
  spawn(changeAvatar(view, true), QStringLiteral("test"));
  AvatarVideoPage* page = overlay<AvatarVideoPage>();
  ASSERT_TRUE(page);
  ASSERT_TRUE(waitUntil([&] { return page->ready() || page->error(); }, 30000));
  ASSERT_TRUE(page->ready()) << page->error().value_or(QString()).toStdString();
  ASSERT_TRUE(waitUntil([&] { return page->player()->durationMs() > 0 && page->slider()->maximum() > 1; }));
  EXPECT_EQ(page->slider()->maximum(), page->player()->durationMs() - 100);
  page->slider()->setSliderDown(true);
  page->slider()->setSliderPosition(1200);
  page->slider()->setSliderDown(false);
  ASSERT_TRUE(waitUntil([&] { return std::abs(page->player()->positionMs() - 1200) <= 150; }, 5000));
  shots(QStringLiteral("avatars"), QStringLiteral("video_frame"));
  QTest::mouseClick(page->doneButton(), Qt::LeftButton);
  ASSERT_NO_FATAL_FAILURE(waitForBob(std::nullopt));
  ASSERT_TRUE(aliceOnBob().avatarAnim);
  EXPECT_EQ(fetchOnBob(*aliceOnBob().avatarAnim), video);
  const QImage still = imageOf(fetchOnBob(*aliceOnBob().avatar));
  EXPECT_EQ(still.size(), QSize(320, 320));
  EXPECT_FALSE(busy().message());
}

// Videos the frame page cannot use: a broken one says so and cannot be confirmed; an 80 ms
// clip gets a slider of 1 ms.
TEST_F(OwnPictures, VideoFramePageEdges) {
  QByteArray broken("\0\0\0\x18" "ftypmp42", 12);
  broken.append(QByteArray(4000, 'x'));
  auto* bad = new AvatarVideoPage(broken, QStringLiteral("video/mp4"));
  OverlayHost::of(ws)->push(bad);
  // Whether the player refuses it or its first frame never comes (12 s of the clock).
  ASSERT_TRUE(waitUntil(
      [&] {
        if (!bad->error()) clock.advance(1000);
        return bad->error().has_value();
      },
      30000));
  EXPECT_EQ(*bad->error(), QStringLiteral("Видео не удалось открыть. Выберите другое."));
  EXPECT_FALSE(bad->doneButton()->isEnabled());
  shots(QStringLiteral("avatars"), QStringLiteral("video_broken"));
  bad->close();

  const QByteArray tiny = clip(dir.path(), QStringLiteral("160x120"), 0.08);
  if (tiny.isEmpty()) GTEST_SKIP() << "no ffmpeg command here to make the clip";
  auto* page = new AvatarVideoPage(tiny, QStringLiteral("video/mp4"));
  OverlayHost::of(ws)->push(page);
  ASSERT_TRUE(waitUntil([&] { return page->ready() || page->error(); }, 30000));
  ASSERT_TRUE(page->ready());
  ASSERT_TRUE(waitUntil([&] { return page->player()->durationMs() > 0; }));
  EXPECT_EQ(page->slider()->maximum(), 1);
  QVariant result;
  QObject::connect(page, &Overlay::finished, page, [&](const QVariant& v) { result = v; });
  QTest::mouseClick(page->doneButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return result.isValid(); }, 10000));
  EXPECT_EQ(imageOf(result.toByteArray()).size(), QSize(320, 320));
}

// The cover: a photo framed at the caller's aspect, then the question whose removal clears it.
TEST_F(OwnPictures, CoverFromAPhotoAndItsRemoval) {
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  file(QStringLiteral("cover.jpg"), bands(1500, 900, "JPEG"));
  spawn(changeCover(view, 3), QStringLiteral("test"));
  ProfileCropPage* crop = overlay<ProfileCropPage>();
  ASSERT_TRUE(crop);
  ASSERT_TRUE(waitUntil([&] { return crop->ready(); }));
  EXPECT_EQ(titles.last(), QStringLiteral("Фон профиля. GIF и видео — до 16 МБ"));
  QTest::mouseClick(crop->doneButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return aliceOnBob().cover.has_value(); }));
  EXPECT_EQ(imageOf(fetchOnBob(*aliceOnBob().cover)).size(), QSize(1280, 427));
  ASSERT_TRUE(waitUntil([&] { return !busy().target(); }));
  shots(QStringLiteral("avatars"), QStringLiteral("profile_cover"));

  // Leaving the crop page changes nothing.
  spawn(changeCover(view, 3), QStringLiteral("test"));
  clickSheet(QStringLiteral("Выбрать картинку, GIF или видео"));
  crop = overlay<ProfileCropPage>();
  ASSERT_TRUE(crop);
  QTest::mouseClick(crop->findChild<QAbstractButton*>(QStringLiteral("picture.back")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !crop->isVisible(); }));
  EXPECT_FALSE(busy().target());
  EXPECT_FALSE(busy().message());

  spawn(changeCover(view, 3), QStringLiteral("test"));
  clickSheet(QStringLiteral("Убрать фон"));
  ASSERT_TRUE(waitUntil([&] { return !aliceOnBob().cover.has_value(); }));
}

// The history reply is read strictly: ids are strings or nothing.
TEST(AvatarShots, ReadStrictly) {
  const std::vector<AvatarShot> shots = avatarShotsOf(J(Json::parse(
      R"({"items":[{"avatar":"a1","avatarAnim":"v1"},{"avatar":"a2","avatarAnim":null},{"avatarAnim":"v3"},{}]})")));
  ASSERT_EQ(shots.size(), 4u);
  EXPECT_EQ(shots[0], (AvatarShot{QStringLiteral("a1"), QStringLiteral("v1")}));
  EXPECT_EQ(shots[1], (AvatarShot{QStringLiteral("a2"), std::nullopt}));
  EXPECT_EQ(shots[2], (AvatarShot{std::nullopt, QStringLiteral("v3")}));
  EXPECT_EQ(shots[3], AvatarShot{});
  for (const char* bad : {R"({"items":[{"avatar":"a"},{"avatar":5}]})", R"({"items":[{"avatarAnim":true}]})"}) {
    try {
      avatarShotsOf(J(Json::parse(bad)));
      ADD_FAILURE() << bad;
    } catch (const FormatError& e) {
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("поле items"))) << e.message().toStdString();
      EXPECT_TRUE(e.message().endsWith(QStringLiteral(": ожидалась строка"))) << e.message().toStdString();
    }
  }
}

// The gallery shows the avatar sharp (a checkerboard of 10 px squares keeps its edges) over a
// blur of the window beneath it.
TEST_F(OwnPictures, GalleryShowsTheAvatarSharpOverTheWindowBeneath) {
  const QString board = runTask(a->media->uploadPublic(test::pngOf(test::checkerboard({320, 320}, 10))));
  runTask(a->client->setPictures(Json{{"avatar", ss(board)}, {"avatarAnim", nullptr}}));
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  // Something vivid beneath, where the gallery shows only its backdrop.
  auto* green = new QWidget(ws);
  green->setAutoFillBackground(true);
  QPalette pal = green->palette();
  pal.setColor(QPalette::Window, QColor(0, 170, 0));
  green->setPalette(pal);
  green->setGeometry(0, 100, 160, 600);
  green->show();
  clickAvatar(view);
  AvatarGallery* gallery = overlay<AvatarGallery>();
  ASSERT_TRUE(gallery);
  ASSERT_TRUE(waitUntil([&] { return gallery->picture()->showing() == PublicPicture::Showing::still; }));
  QApplication::processEvents();
  const QImage shot = window.grab().toImage();
  PublicPicture* picture = gallery->picture();
  const QRect pic = picture->pictureRect().translated(picture->mapTo(&window, QPoint())).toAlignedRect();
  ASSERT_GT(pic.width(), 320);
  const QRect inside = pic.adjusted(4, 4, -4, -4);
  EXPECT_GT(sharpEdges(shot, inside), inside.height() * 31 * 8 / 10);
  const QRgb beside = shot.pixel(60, 250);
  EXPECT_TRUE(qGreen(beside) > 120 && qRed(beside) < 60 && qBlue(beside) < 60) << std::hex << beside;
  shots(QStringLiteral("avatars"), QStringLiteral("gallery_board"));
  delete green;
}

// Several avatars: newest first, arrows and keys step through them and stop at the ends; a
// shot with only an animation shows it without a still beneath; a bad history opens nothing.
TEST_F(OwnPictures, GalleryStepsThroughTheHistory) {
  const QString first = runTask(a->media->uploadPublic(bands(300, 300)));
  const QString second = runTask(a->media->uploadPublic(bands(600, 200)));
  const QString moving = runTask(a->media->uploadPublic(gif()));
  runTask(a->client->setPictures(Json{{"avatar", ss(first)}, {"avatarAnim", nullptr}}));
  runTask(a->client->setPictures(Json{{"avatar", ss(second)}, {"avatarAnim", ss(moving)}}));
  UserProfileView* view = openProfile();
  ASSERT_TRUE(view);
  clickAvatar(view);
  AvatarGallery* gallery = overlay<AvatarGallery>();
  ASSERT_TRUE(gallery);
  EXPECT_EQ(gallery->title(), QStringLiteral("1 из 2"));
  EXPECT_EQ(gallery->picture()->id(), moving);
  ASSERT_TRUE(gallery->still());
  EXPECT_EQ(gallery->still()->id(), second);
  auto* previous = gallery->findChild<QAbstractButton*>(QStringLiteral("gallery.previous"));
  auto* nextButton = gallery->findChild<QAbstractButton*>(QStringLiteral("gallery.next"));
  EXPECT_FALSE(previous->isVisible());
  EXPECT_TRUE(nextButton->isVisible());
  ASSERT_TRUE(waitUntil([&] { return gallery->picture()->showing() != PublicPicture::Showing::fallback; }));
  shots(QStringLiteral("avatars"), QStringLiteral("gallery_first"));
  QTest::keyClick(gallery, Qt::Key_Right);
  EXPECT_EQ(gallery->title(), QStringLiteral("2 из 2"));
  EXPECT_EQ(gallery->picture()->id(), first);
  EXPECT_FALSE(gallery->still());
  EXPECT_FALSE(nextButton->isVisible());
  QTest::keyClick(gallery, Qt::Key_Right);
  EXPECT_EQ(gallery->index(), 1);
  QTest::mouseClick(previous, Qt::LeftButton);
  EXPECT_EQ(gallery->index(), 0);
  QTest::keyClick(gallery, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !gallery->isVisible(); }));

  // A history whose id is a number is refused whole.
  server.answerOn("GET", QStringLiteral("/api/users/%1/avatars").arg(a->id()), 200,
                  Json{{"items", Json::array({Json{{"avatar", 5}}})}});
  clickAvatar(view);
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Не удалось открыть аватарки")); }));
  EXPECT_FALSE(window.findChild<AvatarGallery*>() && window.findChild<AvatarGallery*>()->isVisible());
}

// A public picture shows its fallback for bytes that are no picture, and a looping video only
// when the caller allows motion.
TEST_F(OwnPictures, PublicPictureKinds) {
  const QString junk = runTask(a->media->uploadPublic(QByteArray("neither picture nor video")));
  const QByteArray video = clip(dir.path(), QStringLiteral("320x240"), 1);
  const QString clipId = video.isEmpty() ? QString() : runTask(a->media->uploadPublic(video));
  struct Case {
    const char* name;
    QString id;
    bool motion;
    PublicPicture::Showing expected;
  };
  std::vector<Case> cases{{"junk", junk, true, PublicPicture::Showing::fallback}};
  if (!clipId.isEmpty()) {
    cases.push_back({"video playing", clipId, true, PublicPicture::Showing::video});
    cases.push_back({"video held", clipId, false, PublicPicture::Showing::fallback});
  }
  for (const Case& c : cases) {
    auto* fallback = new QLabel(QStringLiteral("fallback"));
    auto* picture = new PublicPicture(c.id, PictureFit::cover, c.motion, fallback, ws);
    picture->setGeometry(0, 0, 200, 200);
    picture->show();
    if (c.expected == PublicPicture::Showing::video) {
      ASSERT_TRUE(waitUntil([&] { return picture->showing() == c.expected; }, 30000)) << c.name;
      EXPECT_FALSE(fallback->isVisible()) << c.name;
    } else {
      // Given time to load, it stays on the fallback.
      pelk::testing::spin(300);
      EXPECT_EQ(picture->showing(), c.expected) << c.name;
      EXPECT_TRUE(fallback->isVisible()) << c.name;
    }
    delete picture;
  }
}

}  // namespace
