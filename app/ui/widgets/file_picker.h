#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QWidget;

namespace pelk {

class Prefs;

// What a picker is for: pictures (from the Pictures folder at first) or other files (from home).
enum class PickFrom { pictures, home };

// The program's one file picker. Each purpose opens in the folder of its last pick, kept in
// the preferences across runs, else in the user's Pictures folder for pictures and the home
// folder for other files. The question itself goes to the current picker: Qt's file dialog
// (sized for its columns; types and dates in Russian, sizes as the rest of the program writes
// them), or a test's fake.
class FilePicker {
 public:
  enum class Mode { openOne, openMany, save, folder };
  // One question to the picker.
  struct Ask {
    Mode mode = Mode::openOne;
    QString title;
    QString filter;  // name filters as the file dialog reads them ("Картинки (*.png *.jpg)")
    QString folder;  // where it opens
    QString name;    // the suggested file name of a save
  };

  virtual ~FilePicker() = default;
  // The chosen paths; empty when the user cancelled.
  virtual QStringList ask(QWidget* from, const Ask& ask);

  static QString openFile(QWidget* from, const QString& title, const QString& filter, PickFrom start);
  static QStringList openFiles(QWidget* from, const QString& title, const QString& filter, PickFrom start);
  static QString saveFile(QWidget* from, const QString& title, const QString& name, const QString& filter,
                          PickFrom start);
  static QString folder(QWidget* from, const QString& title, PickFrom start);

  // The folder the next question of this purpose opens in.
  static QString startFolder(PickFrom start);
  // The preferences that keep each purpose's last folder (none: this run only).
  static void usePrefs(std::function<std::shared_ptr<Prefs>()> prefs);
  // Puts a picker in place of the dialog (nullptr: the dialog again) and forgets what this run
  // remembered (the preferences keep theirs).
  static void replace(FilePicker* picker);

 private:
  static QStringList run(QWidget* from, Ask ask, PickFrom start);
};

// A picker for tests: answers from a queue (cancels when it is empty) and keeps every question.
class FakeFilePicker final : public FilePicker {
 public:
  FakeFilePicker() { FilePicker::replace(this); }
  ~FakeFilePicker() override { FilePicker::replace(nullptr); }
  FakeFilePicker(const FakeFilePicker&) = delete;
  FakeFilePicker& operator=(const FakeFilePicker&) = delete;

  QStringList ask(QWidget* from, const Ask& ask) override;

  QList<QStringList> answers;
  QList<Ask> asked;
};

}  // namespace pelk
