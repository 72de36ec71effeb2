// The host services a module may use, handed to each module at its start-up.
// Logic modules reach the operating system only through these.
#pragma once

namespace torvex {

class FileService;
class HostServices;
class EmsDriver;
class Heap;
class Console;
class Environment;

struct Platform {
  FileService* files = nullptr;
  HostServices* host = nullptr;
  EmsDriver* ems = nullptr;
  Heap* heap = nullptr;
  Console* console = nullptr;
  Environment* env = nullptr;
};

}  // namespace torvex
