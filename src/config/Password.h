#pragma once

#include <string>
#include <string_view>

namespace qmv {

// The configuration password is kept only as a salted, slow one-way hash
// (argon2id). Its stored text starts with "$argon2id$", a form nobody types
// as a password; the configuration page refuses new passwords that start
// with "$" so the two can never be confused.

// True if the stored value is a hash in our form.
bool IsPasswordHash(std::string_view stored);
// Hash of a typed password; empty for an empty password (no password), and
// empty as well if hashing failed (out of memory).
std::string HashPassword(std::string_view typed);
// Whether a typed password matches the stored value. A stored value that is
// not a hash was written in the clear by an older station and is compared as
// it is. The comparison takes the same time wherever the texts differ.
bool VerifyPassword(std::string_view stored, std::string_view typed);
// A password the operator may set: not starting with "$".
bool IsAcceptablePassword(std::string_view typed);

}  // namespace qmv
