// The fast-export pass's memory of what it found: FSTEXPRT.MEM, beside
// FSTEXPRT.BAT in the current directory. For each echo whose header file it
// read it keeps who that file was (device, inode, size, both times), the
// subboard header's attribute byte and set, and what the pass found in it.
// A later pass that finds the same file unchanged takes that instead of
// reading the file again; the result is the same as reading it, because what
// the pass finds depends on nothing but the file's bytes. (So an unchanged
// file is taken from the memory even while a node holds a region of it
// locked: a lock alone changes no byte, and the node's write, when it comes,
// changes the file's times.)
//
// When the memory is not trusted:
// - Each directory of header files gives the pass a stamp of its file
//   system's own clock (FileService::StampDirectoryOf) at the pass's first
//   look at a file there, before any of them is opened. A file is
//   remembered only where both its times, as its open found them, are older
//   than that stamp: a later write in the same tick of a coarse file clock
//   (a second, or FAT's two) as the one seen could leave all the times as
//   they were, while a write after the stamp gets a change time no older
//   than it. (Git treats its "racily clean" index entries the same way.) No
//   other clock counts: the program's may be ahead of the file system's, or
//   the pass held for seconds between its open and its reading.
// - A directory that gives no stamp (its file system's status of a file may
//   be stale, or no scratch file can be made there) has nothing remembered,
//   and nothing taken from the memory either; nor has one whose clock now
//   stands before the stamp an entry was remembered under (a clock set
//   back could give a later write the times remembered).
// - A writer that stores through a shared mapping moves no file time when
//   it writes into a page it had dirtied already: such a write is not seen.
//   The BBS's nodes write with write().
// - A READ error ends the program before the pass writes its memory, so no
//   outcome of that run is kept.
// - A damaged or foreign FSTEXPRT.MEM (magic, version, size or checksum
//   wrong) counts as empty and is written anew at the end of the pass.
//
// The memory also keeps what each echo's lookup in the subboard directory
// found: the header file's name, which the directory record's Path gives,
// and the number of that record. A later pass takes the name from there
// instead of reading the record again while (all of these):
// - the index entry that matches the echo exactly leads to the same record
//   (the index as this pass has it, searched anew: a subboard added,
//   removed or renamed, an index rebuilt, all show there), and the lookup
//   would not be answered by its one-record cache first;
// - SUBBOARD.SL2 is the file it was (device, inode, size, both times) when
//   the record was read, and was then older than the stamp of its
//   directory's clock taken before the reading, as for the header files;
//   it is looked at when the directory is opened and again, on the open
//   file, at every echo so taken, so that a rewrite in place while the
//   pass runs is seen by the next echo, as a reading of the record would;
// - the echo's header file is unchanged too: the name is taken only
//   together with the echo's outcome, never alone.
// Like the header files, the record is then taken even while a node holds
// it locked. A pass that reads every file (--full) reads every record.
//
// The file is written whole at the end of a pass, as a private temporary
// file of the file service's (no name another program could open) put in
// place over FSTEXPRT.MEM in one step; a link of that name is replaced,
// never followed. A memory that cannot be written is left as it was: any
// memory, however old, is still right for every file it names as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/echooutcome.h"
#include "bbs/subboards/subboards.h"
#include "platform/files.h"
#include "platform/pstring.h"

namespace torvex {

constexpr const char* kPassMemoryName = "FSTEXPRT.MEM";

// What the memory holds for an echo whose header file is unchanged.
struct RecalledEcho {
  SubboardHeader header;  // its attribute byte and set; the rest zero
  EchoOutcome outcome = EchoOutcome::kNothingToExport;
};

struct PassMemoryState;

// The memory of one pass, made by the pass. `recall` false (the --full
// pass) reads every header file and takes nothing from FSTEXPRT.MEM; `save`
// false (a dry run) leaves FSTEXPRT.MEM as it is.
class PassMemory {
 public:
  PassMemory(FileService& files, bool recall, bool save);
  ~PassMemory();
  PassMemory(const PassMemory&) = delete;
  PassMemory& operator=(const PassMemory&) = delete;

  // Reads FSTEXPRT.MEM (unless recall is off) and starts an empty memory for
  // this pass. dataFile names a file of the BBS's data directory by its DOS
  // path (SUBBOARD.SL2 as the directory opened it): when the current directory
  // holds that very file under its plain name, it is the data directory, and
  // the pass neither reads nor writes a memory there.
  // directory: SUBBOARD.SL2 as its open found it (null: not known, and no
  // lookup is remembered or taken from the memory), and its open handle.
  void Load(std::string_view dataFile = {},
            const FileIdentity* directory = nullptr,
            FileHandle directoryHandle = kNoHandle);

  // True, with what was found, when the memory holds the echo `name` with the
  // header file `fileName` and that file is the same, unchanged, now. The
  // entry is kept for this pass's memory.
  bool RecallEcho(const PString& name, const PString& fileName,
                  RecalledEcho* out);

  // RecallEcho without the lookup: true, with the header file's name in
  // *fileName and what was found, when the memory holds the echo `name` as
  // found through the directory record `record` (ExactLookupRecord), the
  // directory file is as it was then, and the header file is unchanged. The
  // caller then leaves the lookup as it would be (LookupAnsweredByRecord).
  bool RecallEchoByName(const PString& name, uint16_t record, PString* fileName,
                        RecalledEcho* out);

  // The directory record a lookup just read for the echo about to be recalled
  // or read (ExactLookupRecord before the lookup; 0: none, or the lookup went
  // another way): kept with the echo.
  void EchoLookedUp(uint16_t record);

  // Whether RecallEcho(name, fileName) would find the echo unchanged now;
  // nothing is kept.
  bool RemembersUnchanged(const PString& name, const PString& fileName);

  // Around a reading of the header file: OpeningEcho before its open (the
  // stamp of its directory, unless this pass has it already), ReadingEcho
  // right after the open (the file's identity as the open found it), EchoRead
  // when what the file holds is known. An echo whose identity was not taken,
  // whose directory gave no stamp before the open, or whose file was written
  // on or after that stamp's tick, is not remembered.
  void OpeningEcho(const PString& fileName);
  void ReadingEcho(const PString& name, const PString& fileName, FileHandle h);
  void EchoRead(const SubboardHeader& header, EchoOutcome outcome);

  // Writes this pass's memory (unless save is off, or it holds the same as
  // the file already does). Errors leave the old file. Only the pass that
  // holds the current directory's pass lock calls it: it removes what passes
  // that died left of their temporary files there.
  void Save();

  // For tests: the number of echoes in this pass's memory so far.
  int Entries() const;

 private:
  std::unique_ptr<PassMemoryState> s_;
};

}  // namespace torvex
