#pragma once

class QWidget;

namespace pelk {

class AppLock;
class CallManager;
class CircleFocus;
class ClientSession;
class FileTransfers;
class Notifier;
class RuntimeScope;

// The objects handed to every screen. The start-up owns the engines and the client.
struct Providers {
  ClientSession* client = nullptr;
  CallManager* calls = nullptr;
  Notifier* notifier = nullptr;
  FileTransfers* transfers = nullptr;
  AppLock* lock = nullptr;
  CircleFocus* circleFocus = nullptr;
  RuntimeScope* runtime = nullptr;

  // The providers of the window that holds `w`, or nullptr outside the tree.
  static Providers* of(const QWidget* w);
};

}  // namespace pelk
