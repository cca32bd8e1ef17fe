/*
 * Checks the JSON form of a media reference and the short texts shown for durations, sizes and
 * upload progress. Most reference cases overlay changes on one minimal valid object, so a refusal
 * can be traced to the changed field. Parsing fills defaults, converts numbers and throws
 * FormatError on values out of range, while writing leaves out unset fields and keeps a fixed key
 * order. Progress labels are built on the same byte format that the size cases check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/media_ref.h"
#include "media/upload_progress.h"

using namespace pelk;

namespace {

// Ids are exactly 32 lower-case hex digits; the refused cases below vary the length, the case and
// the alphabet.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes

Json minimal() { return {{"id", kId}, {"key", kKey}, {"size", 10}}; }

// Takes the base by value, so the caller's object is untouched. A key already present keeps its
// place and gets the new value; a new key is added.
Json with(Json base, const Json& changes) {
  for (const auto& [k, v] : changes.items()) base[k] = v;
  return base;
}

}  // namespace

TEST(MediaRef, DefaultsAndMinimalForm) {
  const auto ref = MediaRef::fromJson(minimal());
  EXPECT_EQ(ref.id, QString::fromStdString(kId));
  EXPECT_EQ(ref.key.size(), 32);
  EXPECT_EQ(ref.size, 10);
  EXPECT_EQ(ref.mime, QStringLiteral("application/octet-stream"));
  EXPECT_EQ(ref.name, QString());
  EXPECT_FALSE(ref.cipherHash || ref.cipherSize || ref.chat || ref.w || ref.h || ref.dur || ref.thumb || ref.wave);
  // The mime type is written even when it came from the default, while an empty name is left out.
  EXPECT_EQ(ref.toJson().dump(),
            R"({"id":")" + kId + R"(","key":")" + kKey + R"(","size":10,"mime":"application/octet-stream"})");
  // An explicit null counts as a missing field, not as a wrong type.
  EXPECT_EQ(MediaRef::fromJson(with(minimal(), {{"mime", nullptr}})).mime, QStringLiteral("application/octet-stream"));
}

TEST(MediaRef, FullRoundTripInKeyOrder) {
  const Json full = {{"id", kId},        {"cipherHash", std::string(64, 'e')},
                     {"cipherSize", 1100}, {"chat", 77},
                     {"key", kKey},      {"size", 1000},
                     {"mime", "video/mp4"}, {"name", "clip.mp4"},
                     {"w", 1280},        {"h", 720},
                     {"dur", 12.5},      {"thumb", "AQID"},
                     {"wave", "BAUG"}};
  const auto ref = MediaRef::fromJson(full);
  // Comparing the dumped text also pins the key order and the way numbers are written, which
  // comparing the references would not.
  EXPECT_EQ(ref.toJson().dump(), full.dump());
  EXPECT_EQ(MediaRef::fromJson(ref.toJson()), ref);
}

// Fractions are cut off, not rounded: 720.9 becomes 720 and 5.5 becomes 5. A whole number is
// accepted for the duration.
TEST(MediaRef, NumbersAreConverted) {
  const auto ref = MediaRef::fromJson(with(minimal(), {{"w", 1280.0}, {"h", 720.9}, {"dur", 3}, {"chat", 5.5}}));
  EXPECT_EQ(ref.w, 1280);
  EXPECT_EQ(ref.h, 720);
  EXPECT_EQ(ref.dur, 3.0);
  EXPECT_EQ(ref.chat, 5);
}

// An empty id and an empty key are accepted only together; the refused cases below include each
// one empty beside a filled partner.
TEST(MediaRef, PlaceholderOfAnUnsentAttachment) {
  const auto placeholder = MediaRef::fromJson({{"id", ""}, {"key", ""}, {"size", 5}, {"name", "a.txt"}});
  EXPECT_TRUE(placeholder.id.isEmpty());
  EXPECT_TRUE(placeholder.key.isEmpty());
  EXPECT_EQ(MediaRef::fromJson(placeholder.toJson()), placeholder);
}

// In order: missing fields, wrong types, ids of the wrong shape, keys that are not 32 bytes, then
// numbers that are negative, too large or not finite. The id later names a file in the cache
// folder, so slashes and dots must not get through.
TEST(MediaRef, MalformedOrForgedReferencesAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json cases[] = {
      {{"id", kId}, {"size", 10}},
      {{"key", kKey}, {"size", 10}},
      {{"id", kId}, {"key", kKey}},
      with(minimal(), {{"id", 5}}),
      with(minimal(), {{"key", "not base64!"}}),
      with(minimal(), {{"size", "10"}}),
      with(minimal(), {{"id", "0123456789ABCDEF0123456789ABCDEF"}}),
      with(minimal(), {{"id", "../../../../etc/passwd"}}),
      with(minimal(), {{"id", kId + "0"}}),
      with(minimal(), {{"id", "0123456789abcdef0123456789abcde/"}}),
      with(minimal(), {{"key", "AAECAwQFBgcICQoLDA0ODw=="}}),
      with(minimal(), {{"key", ""}}),
      {{"id", ""}, {"key", kKey}, {"size", 1}},
      with(minimal(), {{"size", -1}}),
      with(minimal(), {{"size", 9007199254740993ll}}),
      with(minimal(), {{"size", 1e300}}),
      with(minimal(), {{"size", inf}}),
      with(minimal(), {{"cipherSize", -5}}),
      with(minimal(), {{"w", -1}}),
      with(minimal(), {{"h", 1e20}}),
      with(minimal(), {{"dur", -0.5}}),
      with(minimal(), {{"dur", std::nan("")}}),
      with(minimal(), {{"chat", inf}}),
      with(minimal(), {{"thumb", 5}}),
  };
  for (const auto& c : cases) {
    EXPECT_THROW(MediaRef::fromJson(c), FormatError) << c.dump();
  }
  // 2^53 is the largest size accepted, the last point up to which a double holds every integer
  // exactly; 2^53 + 1 is refused above.
  EXPECT_EQ(MediaRef::fromJson(with(minimal(), {{"size", 9007199254740992ll}})).size, 9007199254740992ll);
}

// Seconds are rounded before they are split, so 59.5 gives 1:00, and minutes run on past 59
// instead of turning into hours. Negative and NaN durations show as zero.
TEST(MediaFormat, DurationsAndSizes) {
  const std::pair<double, const char*> durations[] = {
      {75.4, "1:15"}, {3600, "60:00"}, {0.4, "0:00"}, {59.5, "1:00"}, {9, "0:09"}, {-3, "0:00"}, {NAN, "0:00"}};
  for (const auto& [seconds, text] : durations) {
    EXPECT_EQ(formatDuration(seconds), QString::fromUtf8(text)) << seconds;
  }
  // The unit is chosen before rounding, so 1048575 bytes stay in kilobytes and read 1024.
  // Kilobytes show one decimal at 1.5 and none at 10, and gigabytes show two.
  const std::pair<qint64, const char*> sizes[] = {
      {0, "0 Б"},         {1023, "1023 Б"},         {1024, "1.0 КБ"},       {1536, "1.5 КБ"},
      {10240, "10 КБ"},   {1048575, "1024 КБ"},     {1048576, "1.0 МБ"},    {5 * 1048576 + 524288, "5.5 МБ"},
      {1073741824, "1.00 ГБ"}, {3 * 1073741824ll + 536870912, "3.50 ГБ"}};
  for (const auto& [n, text] : sizes) {
    EXPECT_EQ(formatBytes(n), QString::fromUtf8(text)) << n;
  }
}

TEST(UploadProgress, FractionAndLabels) {
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. A total of zero gives 0 instead of a division, and 15 of 10 is capped at 1.
  EXPECT_EQ((UploadProgress{UploadPhase::uploading, 5, 0, 1}).fraction(), 0.0);
  EXPECT_EQ((UploadProgress{UploadPhase::uploading, 15, 10, 1}).fraction(), 1.0);
  EXPECT_EQ((UploadProgress{UploadPhase::uploading, 5, 20, 1}).fraction(), 0.25);
  struct Case {
    UploadProgress progress;
    const char* label;
  };
  const Case cases[] = {
      {{UploadPhase::encrypting, 1536, 1048576, 1}, "Подготовка: 1.5 КБ из 1.0 МБ"},
      {{UploadPhase::connecting, 0, 2048, 1}, "Подключаюсь к серверу…"},
      {{UploadPhase::retrying, 0, 2048, 2}, "Повторяю подключение: попытка 2 из 3"},
      {{UploadPhase::uploading, 512, 2048, 1}, "Отправлено 512 Б из 2.0 КБ"},
      {{UploadPhase::confirming, 2048, 2048, 1}, "Передано 2.0 КБ — жду подтверждения"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.progress.label(), QString::fromUtf8(c.label));
  }
}
