#include "config/Password.h"

#include <sodium.h>

#include <vector>

namespace qmv {

namespace {

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

constexpr std::string_view kPrefix = "$argon2id$";

}  // namespace

bool IsPasswordHash(std::string_view stored) {
    if (stored.size() >= crypto_pwhash_STRBYTES || stored.substr(0, kPrefix.size()) != kPrefix ||
        !SodiumReady()) {
        return false;
    }
    const std::string z(stored);
    // A string libsodium cannot parse gives -1.
    return crypto_pwhash_str_needs_rehash(z.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

std::string HashPassword(std::string_view typed) {
    if (typed.empty() || !SodiumReady()) {
        return {};
    }
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, typed.data(), typed.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};
    }
    return std::string(out);
}

bool VerifyPassword(std::string_view stored, std::string_view typed) {
    if (!SodiumReady()) {
        return false;
    }
    if (stored.empty()) {
        return typed.empty();
    }
    if (IsPasswordHash(stored)) {
        const std::string z(stored);
        return crypto_pwhash_str_verify(z.c_str(), typed.data(), typed.size()) == 0;
    }
    // An old clear value: compare digests so that neither the length nor the
    // first differing byte shows in the time taken.
    unsigned char a[crypto_generichash_BYTES];
    unsigned char b[crypto_generichash_BYTES];
    crypto_generichash(a, sizeof(a), reinterpret_cast<const unsigned char*>(stored.data()),
                       stored.size(), nullptr, 0);
    crypto_generichash(b, sizeof(b), reinterpret_cast<const unsigned char*>(typed.data()),
                       typed.size(), nullptr, 0);
    return sodium_memcmp(a, b, sizeof(a)) == 0;
}

bool IsAcceptablePassword(std::string_view typed) {
    return typed.empty() || typed.front() != '$';
}

}  // namespace qmv
