// Builders of the BBS's binary data files for tests, fuzz seeds and
// benchmarks. Each writes the byte layout the BBS uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvex::testdata {

using Bytes = std::vector<uint8_t>;

void PutWord(Bytes& b, size_t at, uint16_t v);
void PutInt32(Bytes& b, size_t at, int32_t v);
void PutPString(Bytes& b, size_t at, const std::string& s);
// Writes bytes to a host file, replacing it.
void WriteFile(const std::string& hostPath, const Bytes& b);
Bytes ReadFile(const std::string& hostPath);

}  // namespace torvex::testdata
