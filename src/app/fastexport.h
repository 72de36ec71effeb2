// The unattended pass started with the word EXPORT: FSTEXPRT.BAT with the
// SLEXPORT.BAT entries of only the echoes that hold unexported mail.
#pragma once

namespace torvex {

struct Platform;

// Runs the pass. On a normal end it returns with FSTEXPRT.BAT, ECHOES.LST
// and SLEXPORT.BAT still open; on its handled failures it ends the program
// itself with exit code 0.
void WriteFastExportBatch(Platform& platform);
// Closes ECHOES.LST, SLEXPORT.BAT and FSTEXPRT.BAT, in that order.
void CloseFastExportFiles();

}  // namespace torvex
