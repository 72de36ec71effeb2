// A whole BBS laid out in a fresh temporary directory: CONFIG.SL2, the
// subboard directory SUBBOARD.SL2 (and, when asked, SUBBOARD.SQX) under the
// configuration's data path, one .HDR file per subboard, and the program's
// own ECHOES.LST and SLEXPORT.BAT in the tree's root, which is where the
// program runs. Used by the fast-export tests, the benchmark and fuzzing.
//
// Paths inside the tree are DOS paths relative to the root ("DATA\",
// "MSGS\"), as the BBS would hold them relative to its current directory.
//
//   BbsTree t;
//   HdrBuilder& games = t.AddBoard("GAMES");   // MSGS\GAMES.HDR
//   games.AddMessage(1, /*exportMark=*/1);
//   games.AddMessage(2, 0);
//   t.echoes = {"GAMES"};
//   t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
//   t.Write();   // then run the program with t.root as current directory
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builders.h"
#include "hdr_builder.h"
#include "subboard_builder.h"

namespace torvex::testdata {

struct BbsBoard {
  SubboardSpec settings;  // name, Path (the directory of its message files)
  std::string hdrFile;    // key into BbsTree::hdrFiles; empty: no .HDR file
};

class BbsTree {
 public:
  // A new empty directory under $TMPDIR (or /tmp); removed again by the
  // destructor unless keep is set.
  BbsTree();
  // Lays the tree out in an existing directory, which is left in place.
  explicit BbsTree(const std::string& existingRoot);
  ~BbsTree();
  BbsTree(const BbsTree&) = delete;
  BbsTree& operator=(const BbsTree&) = delete;

  std::string root;  // host path of the tree, no trailing slash
  bool keep = false;

  // CONFIG.SL2 in the root: version, data path, wait method, and a size
  // other than the record's to damage it; writeConfig false: no file.
  bool writeConfig = true;
  int16_t configVersion = 200;
  std::string dataPath = "DATA\\";
  uint8_t waitMethod = 1;
  std::optional<size_t> configSize;

  // SUBBOARD.SL2 under the data path: the boards in record order, linked as
  // a tree of the given shape. writeIndex also writes a current
  // SUBBOARD.SQX (with the directory file's time), so no rebuild is needed.
  bool writeDirectory = true;
  bool writeIndex = false;
  TreeShape shape = TreeShape::kBalanced;
  std::optional<int32_t> treeSize;  // TreeSize other than the boards' number
  std::vector<BbsBoard> boards;

  // .HDR files by DOS path relative to the root ("MSGS\GAMES.HDR").
  std::map<std::string, HdrBuilder> hdrFiles;

  // ECHOES.LST and SLEXPORT.BAT: lines (written with CR LF unless the raw
  // form is set, which is written byte for byte); nullopt = no file.
  std::optional<std::vector<std::string>> echoes = std::vector<std::string>{};
  std::optional<std::vector<std::string>> slexport =
      std::vector<std::string>{"@echo off"};
  std::optional<std::string> rawEchoes;
  std::optional<std::string> rawSlexport;

  // A subboard named name whose messages lie in path (a DOS path ending in
  // a backslash, relative to the root); its header file path + name +
  // ".HDR" is made, and returned for filling.
  HdrBuilder& AddBoard(const std::string& name,
                       const std::string& path = "MSGS\\",
                       uint16_t recordSize = 256);
  // A subboard with no .HDR file.
  void AddBoardWithoutHdr(const std::string& name,
                          const std::string& path = "MSGS\\");
  // The header file at a DOS path relative to the root (made when missing).
  HdrBuilder& Hdr(const std::string& dosRelPath, uint16_t recordSize = 256);

  // The three lines the export dialog writes for an echo.
  void AddExportEntry(const std::string& name, const std::string& msgPath,
                      const std::string& switches = "");

  // Writes everything (each .HDR's range comes from its messages unless the
  // test set one, see HdrBuilder::SetRange).
  void Write();

  // Empties the directory and puts every setting back to its default.
  void Reset();

  // The host path of a DOS path relative to the root.
  std::string Host(const std::string& dosRelPath) const;
  // A file of the root, read back whole ("" when missing).
  std::string ReadText(const std::string& name) const;
  bool Exists(const std::string& name) const;
};

}  // namespace torvex::testdata
