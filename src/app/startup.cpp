#include "app/startup.h"

#include <cstdint>
#include <span>

#include "app/dialogs.h"
#include "app/options.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/pstring.h"
#include "platform/terminal_console.h"

namespace torvex {
namespace {

struct Placed {
  int col;
  int row;
  int color;
  std::string_view text;
};

void DrawLines(Console& con, std::span<const Placed> lines) {
  for (const Placed& l : lines) {
    con.GotoXY(l.col, l.row);
    con.TextColor(l.color);
    con.WriteLn(l.text);
  }
}

constexpr Placed kTitle[] = {
    {21, 7, 14, "T O R V E X   V E R S I O N   2 . 5"},
    {11, 9, 11, "The premier batch file creation program for ANY network!"},
    {21, 10, 13, "For use with Searchlight BBS Systems"},
    {26, 12, 15, "Written by the TORVEX authors"},
    {32, 13, 15, "July 16, 1995"},
    {22, 14, 9, "Please press Enter to continue..."},
};

constexpr Placed kMenu[] = {
    {22, 6, 10, "TORVEX v2.5 by the TORVEX authors"},
    {29, 8, 15, "Do you wish to:"},
    {21, 9, 14, "1. Update your Import batch file"},
    {21, 10, 9, "2. Update your Export batch file"},
    {21, 11, 11, "3. Update both batch files"},
};

}  // namespace

namespace {

void StartConsole(const Platform& p) {
  // The attribute in force now is the one the closing puts back. A test's
  // console needs no start.
  if (auto* terminal = dynamic_cast<TerminalConsole*>(p.console))
    terminal->Start();
}
void StartHostDetection(const Platform& p) { DetectMultitasker(*p.host); }
void StartConfig(const Platform& p) { ConfigStartup(*p.files, *p.env); }
void StartSharedFiles(const Platform& p) {
  SharedStartup(*p.files, *p.host, *p.heap);
}
void StartEms(const Platform& p) { EmsStartup(*p.ems, *p.heap); }
void StartBlockStore(const Platform& p) {
  BlockStoreStartup(*p.files, *p.heap);
}
void StartMessageBase(const Platform& p) { MessageBaseStartup(*p.heap); }
void BindSubboards(const Platform& p) {
  BindSubboardDirectory(*p.files, *p.console, *p.heap);
}

// Output through the system's video services needs no step: the console
// only ever writes to the terminal, so there is nothing to switch.
constexpr ModuleStart kStartupOrder[] = {
    {"console", StartConsole},          {"host detection", StartHostDetection},
    {"configuration", StartConfig},     {"shared files", StartSharedFiles},
    {"expanded memory", StartEms},      {"block store", StartBlockStore},
    {"message base", StartMessageBase}, {"subboard directory", BindSubboards},
};

}  // namespace

std::span<const ModuleStart> StartupOrder() { return kStartupOrder; }

void StartModules(const Platform& p) {
  for (const ModuleStart& m : StartupOrder()) m.start(p);
}

bool IsExportMode(int argc, char** argv) {
  return ParseCommandLine(argc, argv).options.exportMode;
}

void ShowTitleScreen(Platform& p) {
  Console& con = *p.console;
  con.ClrScr();
  DrawLines(con, kTitle);
  PString ignored;
  con.ReadLine(ignored);
}

void RunMainMenu(Platform& p) {
  Console& con = *p.console;
  for (;;) {
    EchoOptions options;  // every switch off again
    con.ClrScr();
    DrawLines(con, kMenu);
    con.WriteLn();
    con.GotoXY(23, 13);
    con.TextColor(13);
    con.Write("Selection (0 to quit): ");
    int16_t choice = 0;
    InputStatus st = con.ReadInt(choice);
    if (st == InputStatus::kEndOfInput) return;  // as choice 0
    if (st == InputStatus::kNotInteger) continue;
    // A dialog that met the end of input returns here as any dialog does:
    // the menu is drawn again and the end of input at it acts as choice 0,
    // so the closing line comes beneath the menu, never over a dialog's
    // screen.
    switch (choice) {
      case 0:
        return;
      case 1:
        WriteImportBatch(p, options);
        break;
      case 2:
        WriteExportBatch(p, options);
        break;
      case 3:
        WriteCombinedBatches(p, options);
        break;
      default:
        break;
    }
  }
}

void ShowClosing(Platform& p) {
  Console& con = *p.console;
  con.GotoXY(22, 15);
  con.TextColor(12);
  con.WriteLn("Thank you for using TORVEX!");
  con.RestoreStartupAttr();
  con.Flush();
}

}  // namespace torvex
