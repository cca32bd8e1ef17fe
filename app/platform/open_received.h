#pragma once
#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

// The system side of opening and showing received files.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Opens path with its default application; StateError "Нет приложения, которое открывает
  // этот файл" when the system has none.
  virtual QCoro::Task<void> open(QString path, QString mime) = 0;
  // Shows path selected in the file manager; StateError when no file manager answers.
  virtual QCoro::Task<void> reveal(QString path) = 0;

  // The opener in use: the system's unless a test set another.
  static FileOpener& current();
  static void setCurrent(FileOpener* opener);  // nullptr restores the system's
};

// A desktop entry's fields that launching it needs.
struct DesktopEntry {
  QString path;  // where the entry was read
  QString exec;  // the Exec line with its string escapes undone
  QString name;
  QString icon;
  bool terminal = false;

  // The entry with this id ("vendor-app.desktop" may also sit at "vendor/app.desktop") from
  // the applications folders of $XDG_DATA_HOME and $XDG_DATA_DIRS, first found first.
  static std::optional<DesktopEntry> find(const QString& id);
  static std::optional<DesktopEntry> read(const QString& path);
  // The program and its arguments that open file: the Exec line split by its quoting rules,
  // %f %F %u %U the file (added last when the line has none of them), %i "--icon" and the
  // icon, %c the name, %k the entry's path, %% a percent sign. Empty when the line is broken.
  QStringList command(const QString& file) const;
};

// Asks xdg-mime for the default application of the file's type and runs its desktop entry
// itself (no shell), so the type is the one given, never guessed again from the file;
// entries that want a terminal or cannot be read go through xdg-open. Shows files with
// org.freedesktop.FileManager1.ShowItems on the given bus.
class SystemFileOpener final : public FileOpener {
 public:
  explicit SystemFileOpener(QDBusConnection bus = QDBusConnection::sessionBus()) : _bus(std::move(bus)) {}
  QCoro::Task<void> open(QString path, QString mime) override;
  QCoro::Task<void> reveal(QString path) override;

 private:
  QDBusConnection _bus;
};

// Records what it was asked; noApplication makes open fail like a system without one.
class FakeFileOpener final : public FileOpener {
 public:
  QCoro::Task<void> open(QString path, QString mime) override;
  QCoro::Task<void> reveal(QString path) override;
  QStringList opened;
  QStringList revealed;
  bool noApplication = false;
};

// Asked before a received program or script is opened; true opens it.
using ConfirmOpen = std::function<QCoro::Task<bool>(QString path)>;

// Whether opening path could run code: programs, scripts, desktop entries, application
// images, Java archives, Windows programs, files that start as a program ("\x7fELF") or
// a script ("#!"), or any file with an exec bit.
bool mayRunCode(const QString& path);

// name without the direction controls U+202A..U+202E and U+2066..U+2069, which could make
// "exe.pdf" read as "fdp.exe" and the other way round.
QString withoutDirectionControls(QString name);

// Opens a received file with its default application. A file that may run code opens only
// when confirm says yes; without confirm it is not opened.
QCoro::Task<void> openReceived(QString path, QString mime, ConfirmOpen confirm = {});
// Shows a received file selected in the file manager; fails when no file manager answers.
QCoro::Task<void> revealReceived(QString path);

}  // namespace pelk
