// benchgen SCENARIO DIR [SEED [MESSAGES [RECORDSIZE]]]: lays out the BBS tree
// of one benchmark scenario in DIR (which must be empty or missing), with the
// shared test-data builders. Prints the scenario's facts (messages, files) on
// stdout.
//
//   one        one echo of 200,000 messages (or MESSAGES), every one exported,
//              in records of 256 bytes (or RECORDSIZE: a header file of more
//              than 8 million records must be of shorter ones to keep within
//              the 2 GiB that its record positions reach)
//   many       1,000 echoes of 2,000 messages each; in half of them, chosen
//              at random, one message at a random place is not exported
//   subboards  65,535 subboards in SUBBOARD.SL2 (record size 160), no index
//   lock       one echo of 100 exported messages (for the lock wait)
//   wide       one echo whose header claims messages 1 to 2,147,483,647
//              over 300 exported records
//   steady1k   1,000 echoes of 20 messages each, every one exported (the
//              files a pass finds unchanged since the last one)
//   steady10k  the same with 10,000 echoes
//   steady65k  the same with 65,535 echoes, every subboard the directory
//              can hold
//   tiny       1,000 echoes of one exported message each
//   cron       1,000 echoes of 20 messages each, in every second one the
//              last message not exported (the typical cron pass); CHANGED.LST
//              names the header files of ten of them, half with mail, that
//              bench/run changes after the pass before
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bbs_tree.h"
#include "hdr_builder.h"
#include "subboard_builder.h"

namespace td = torvex::testdata;

namespace {

// An echo of `messages` messages, all exported but the one numbered
// unexportedAt and every one above newFrom.
void Board(td::BbsTree& t, const std::string& name, int32_t messages,
           int32_t unexportedAt,
           uint16_t recordSize = torvex::hdr_layout::kMessageHeaderBuffer,
           int32_t newFrom = INT32_MAX) {
  td::HdrBuilder& h = t.AddBoard(name);
  if (recordSize != h.recordSize()) h = td::HdrBuilder(recordSize);
  for (int32_t n = 1; n <= messages; ++n)
    h.AddMessage(n, n == unexportedAt || n > newFrom ? 0 : 1);
  t.echoes->push_back(name);
  t.AddExportEntry(name, "C:\\MAIL\\" + name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: benchgen one|newmail|many|subboards|lock|wide|steady1k|steady10k|steady65k|tiny|cron DIR [SEED [MESSAGES [RECORDSIZE]]]\n");
    return 2;
  }
  std::string scenario = argv[1];
  std::string dir = argv[2];
  uint32_t seed =
      argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1;
  int32_t messages =
      argc > 4 ? static_cast<int32_t>(std::strtol(argv[4], nullptr, 10)) : 0;
  const uint16_t recordSize =
      argc > 5 ? static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 10))
               : torvex::hdr_layout::kMessageHeaderBuffer;
  mkdir(dir.c_str(), 0755);
  td::BbsTree t(dir);
  // A current SUBBOARD.SQX: the passes load the index (scenario 3 times
  // the rebuild on its own).
  t.writeIndex = true;
  std::mt19937 rng(seed);

  if (scenario == "one") {
    if (messages <= 0) messages = 200000;
    Board(t, "BIGECHO", messages, 0, recordSize);
    std::printf("echoes=1 messages=%d unexported=0 record_size=%u\n", messages,
                recordSize);
  } else if (scenario == "newmail") {
    // More messages not exported than a read straight through settles:
    // the scan walks the chains of the whole file.
    if (messages <= 0) messages = 5000000;
    Board(t, "BIGECHO", messages, 0, recordSize, messages - 5000);
    std::printf("echoes=1 messages=%d unexported=5000 record_size=%u\n",
                messages, recordSize);
  } else if (scenario == "many") {
    std::vector<std::string> names = td::GeneratedSubboardNames(1000, seed);
    int unexported = 0;
    for (const std::string& name : names) {
      int32_t at = 0;
      if (rng() % 2 == 0) {
        at = 1 + static_cast<int32_t>(rng() % 2000);
        ++unexported;
      }
      Board(t, name, 2000, at);
    }
    std::printf("echoes=1000 messages=2000000 unexported_echoes=%d\n",
                unexported);
  } else if (scenario == "subboards") {
    t.writeDirectory = false;
    t.Write();
    std::vector<std::string> names = td::GeneratedSubboardNames(65535, seed);
    std::vector<td::SubboardSpec> specs = td::NamedSubboards(names);
    for (size_t i = 0; i < specs.size(); ++i) specs[i].path = "MSGS\\";
    td::SubboardDirectoryFile d =
        td::MakeSubboardDirectory(specs, td::TreeShape::kBalanced, 160);
    std::string sl2 = t.Host(t.dataPath + "SUBBOARD.SL2");
    std::filesystem::create_directories(
        std::filesystem::path(sl2).parent_path());
    d.Write(sl2);
    // Written long before the runs, as a BBS's directory file is: one written
    // in the two seconds of a run's save would make its second open rebuild.
    td::SetFileTime(sl2, 1700000000);
    // The names, one a line, for the lookups.
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    FILE* f = std::fopen(t.Host("NAMES.TXT").c_str(), "wb");
    std::fwrite(list.data(), 1, list.size(), f);
    std::fclose(f);
    std::printf("subboards=65535\n");
    return 0;
  } else if (scenario == "steady1k" || scenario == "steady10k" ||
             scenario == "steady65k") {
    const int echoes = scenario == "steady1k"    ? 1000
                       : scenario == "steady10k" ? 10000
                                                 : 65535;
    for (const std::string& name : td::GeneratedSubboardNames(echoes, seed))
      Board(t, name, 20, 0);
    std::printf("echoes=%d messages=%d unexported=0\n", echoes, echoes * 20);
  } else if (scenario == "tiny") {
    for (const std::string& name : td::GeneratedSubboardNames(1000, seed))
      Board(t, name, 1, 0);
    std::printf("echoes=1000 messages=1000 unexported=0\n");
  } else if (scenario == "cron") {
    // Names of one length, none within another's entry lines, as a BBS's
    // echo tags mostly are: each copy copies its own entry.
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
      char n[8];
      std::snprintf(n, sizeof n, "E%03d",
                    (i * 7919 + static_cast<int>(seed)) % 1000);
      names.emplace_back(n);
    }
    std::string changed;
    for (size_t i = 0; i < names.size(); ++i) {
      Board(t, names[i], 20, i % 2 == 0 ? 20 : 0);
      // One in a hundred, spread over the list, every second one with mail.
      if (i % 100 == 36 + (i / 100) % 2)
        changed += "MSGS/" + names[i] + ".HDR\n";
    }
    t.Write();
    FILE* f = std::fopen(t.Host("CHANGED.LST").c_str(), "wb");
    std::fwrite(changed.data(), 1, changed.size(), f);
    std::fclose(f);
    std::printf(
        "echoes=1000 messages=20000 unexported_echoes=500 changed=10\n");
    return 0;
  } else if (scenario == "lock") {
    Board(t, "LOCKED", 100, 0);
    std::printf("echoes=1 messages=100\n");
  } else if (scenario == "wide") {
    td::HdrBuilder& h = t.AddBoard("WIDE");
    for (int32_t n = 1; n <= 300; ++n) h.AddMessage(n * 7, 1);
    h.SetRange(1, 2147483647);
    t.echoes->push_back("WIDE");
    t.AddExportEntry("WIDE", "C:\\MAIL\\WIDE");
    std::printf("echoes=1 records=300 range=1:2147483647\n");
  } else {
    std::fprintf(stderr, "benchgen: unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  t.Write();
  return 0;
}
