#include "app/fastexport.h"

namespace torvex {

// Placeholder until the pass lands.
void WriteFastExportBatch(Platform&) {}
void CloseFastExportFiles() {}

}  // namespace torvex
