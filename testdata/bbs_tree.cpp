/*
 * Turns a description of a BBS held in memory into files on disk. Callers set the public fields,
 * add boards and fill the header builders they get back; only Write then creates the files. A
 * board and its header file are tied together just by the DOS path that keys the header map, so
 * either can exist without the other. Reset brings the same object back to its starting settings,
 * which lets one directory serve many trees in turn.
 */
#include "bbs_tree.h"

#include "config_builder.h"
#include "tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace torvex::testdata {
namespace fs = std::filesystem;

namespace {

// The last line gets its CR LF too, and an empty list gives an empty string, so an empty but
// present list still makes a file of zero bytes.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

void WriteString(const std::string& hostPath, const std::string& s) {
  WriteFile(hostPath, Bytes(s.begin(), s.end()));
}

}  // namespace

BbsTree::BbsTree() : root(MakeTempDir("bbs")) {}

BbsTree::BbsTree(const std::string& existingRoot)
    : root(existingRoot), keep(true) {}

BbsTree::~BbsTree() {
  if (!keep && !root.empty()) {
    // With an error code remove_all reports failure there instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

void BbsTree::Reset() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec))
    fs::remove_all(e.path(), ec);
  // These values repeat the member initialisers in the header and have to change together with
  // them. The root and keep are left as they are.
  writeConfig = true;
  configVersion = 200;
  dataPath = "DATA\\";
  waitMethod = 1;
  configSize.reset();
  writeDirectory = true;
  writeIndex = false;
  shape = TreeShape::kBalanced;
  treeSize.reset();
  boards.clear();
  hdrFiles.clear();
  echoes = std::vector<std::string>{};
  slexport = std::vector<std::string>{"@echo off"};
  rawEchoes.reset();
  rawSlexport.reset();
}

// The record size counts only when the path is new; an existing builder keeps its own. The key is
// compared exactly, letter case included. References stay valid while others are added, since map
// entries do not move, but Reset ends them.
HdrBuilder& BbsTree::Hdr(const std::string& dosRelPath, uint16_t recordSize) {
  auto it = hdrFiles.find(dosRelPath);
  if (it == hdrFiles.end())
    it = hdrFiles.emplace(dosRelPath, HdrBuilder(recordSize)).first;
  return it->second;
}

// Adding the same name and path twice gives two boards that share one header builder.
HdrBuilder& BbsTree::AddBoard(const std::string& name, const std::string& path,
                              uint16_t recordSize) {
  BbsBoard b;
  b.settings.name = name;
  b.settings.path = path;
  b.hdrFile = path + name + ".HDR";
  boards.push_back(b);
  return Hdr(b.hdrFile, recordSize);
}

void BbsTree::AddBoardWithoutHdr(const std::string& name,
                                 const std::string& path) {
  BbsBoard b;
  b.settings.name = name;
  b.settings.path = path;
  boards.push_back(b);
}

void BbsTree::AddExportEntry(const std::string& name,
                             const std::string& msgPath,
                             const std::string& switches) {
  // When the batch file had been switched off, it starts again here without the "@echo off" line.
  if (!slexport) slexport.emplace();
  slexport->push_back("Echo PROCESSING ----- " + name);
  // Nothing separates the switches from -G, so a switch text must bring its own trailing space:
  // "-X " gives "-X -GC:\MAIL\GAMES".
  slexport->push_back("SLMAIL E " + name + " " + switches + "-G" + msgPath);
  slexport->push_back("cls");
}

std::string BbsTree::Host(const std::string& dosRelPath) const {
  std::string p = dosRelPath;
  for (char& c : p)
    if (c == '\\') c = '/';
  return root + "/" + p;
}

void BbsTree::Write() {
  auto ensureParent = [](const std::string& hostPath) {
    std::error_code ec;
    fs::create_directories(fs::path(hostPath).parent_path(), ec);
  };

  if (writeConfig) {
    ConfigSpec cfg;
    cfg.version = configVersion;
    cfg.dataPath = dataPath;
    cfg.waitMethod = waitMethod;
    if (configSize) cfg.size = *configSize;
    WriteConfig(Host("CONFIG.SL2"), cfg);
  }

  if (writeDirectory) {
    std::vector<SubboardSpec> specs;
    for (const BbsBoard& b : boards) specs.push_back(b.settings);
    SubboardDirectoryFile dir = MakeSubboardDirectory(specs, shape);
    // Replaced after the boards were linked, so the links still follow the real boards.
    if (treeSize) dir.treeSize = *treeSize;
    std::string sl2 = Host(dataPath + "SUBBOARD.SL2");
    ensureParent(sl2);
    dir.Write(sl2);
    // Written long before any pass, as a BBS's directory is: a pass that
    // saves the index right after it must not find it in the very step of
    // its own clock, which would leave the index older (and rebuilt again).
    constexpr int64_t kTime = 1700000000;
    // Has to follow the write, which would set the time to now.
    SetFileTime(sl2, kTime);
    if (writeIndex) {
      std::string sqx = Host(dataPath + "SUBBOARD.SQX");
      WriteFile(sqx, SubboardIndexFile(dir));
      // The same even time on both: the index counts as current.
      SetFileTime(sqx, kTime);
    }
  }

  for (const auto& [path, hdr] : hdrFiles) {
    std::string host = Host(path);
    ensureParent(host);
    hdr.Write(host);
  }

  // Raw text wins over lines. With neither set nothing is written, and a file from an earlier
  // Write stays until Reset.
  if (rawEchoes)
    WriteString(Host("ECHOES.LST"), *rawEchoes);
  else if (echoes)
    WriteString(Host("ECHOES.LST"), JoinLines(*echoes));
  if (rawSlexport)
    WriteString(Host("SLEXPORT.BAT"), *rawSlexport);
  else if (slexport)
    WriteString(Host("SLEXPORT.BAT"), JoinLines(*slexport));
}

std::string BbsTree::ReadText(const std::string& name) const {
  // Binary mode keeps each CR LF as it is stored.
  std::ifstream f(Host(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f),
                     std::istreambuf_iterator<char>());
}

bool BbsTree::Exists(const std::string& name) const {
  return fs::exists(Host(name));
}

}  // namespace torvex::testdata
