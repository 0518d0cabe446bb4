#pragma once

#include <cstddef>
#include <cstdint>

// Entry points shared by the fuzzers and the regression test that replays
// their stored inputs. Each checks its properties and aborts when one fails.
namespace qmv::fuzz {

// The bytes as an information block: parse, build back, parse again.
int InfoStrings(const uint8_t* data, size_t size);
// The bytes as image files of every kind: load, refresh, issue.
int ImageLoaders(const uint8_t* data, size_t size);
// The bytes as config.ini: load, write, load again.
int IniText(const uint8_t* data, size_t size);

}  // namespace qmv::fuzz
