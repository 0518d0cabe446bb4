#pragma once

#include <atomic>
#include <cstdint>

namespace qmv {

// The station result code: the text id of a failure, 0 while nothing failed.
// A failed step sets it only while it is 0 (the first failure wins); an error
// line sets it always (the latest error wins). It is never reset while the
// process runs. Atomic only so that concurrent workers stay well defined.
extern std::atomic<int32_t> g_nResultCode;

// Rules of the two posts that carry a failure.
void NoteStepFailure(int32_t textId);  // first failed step wins
void NoteErrorLine(int32_t textId);    // latest error wins

}  // namespace qmv
