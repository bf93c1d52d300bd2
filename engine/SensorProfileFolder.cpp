/*
 * Guards one folder string with one mutex; as function-local statics, both are built on first use,
 * even by a caller running during static initialisation.
 */
#include "engine/SensorProfileFolder.h"

#include <mutex>

namespace Vm::IC {

namespace {
std::mutex& FolderMutex() {
  static std::mutex m;
  return m;
}
std::string& Folder() {
  static std::string folder = kDefaultSensorProfileFolder;
  return folder;
}
}  // namespace

void SetSensorProfileFolder(const std::string& path) {
  std::string folder = path;
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  std::lock_guard<std::mutex> lock(FolderMutex());
  Folder() = std::move(folder);
}

std::string GetSensorProfileFolder() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  // The copy is made before the lock is released.
  return Folder();
}

}  // namespace Vm::IC
