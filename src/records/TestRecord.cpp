/*
 * Makes record ids, names verdicts as they are stored and repairs text that is not valid UTF-8.
 * ToValidUtf8 walks the text and asks SequenceLength, at each position, how many bytes form a
 * valid character.
 */
#include "records/TestRecord.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>

namespace qmv {

std::string NewRecordId() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without the kernel's random source there is no unique id to give.
            throw std::runtime_error("no random source for a record id");
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (unsigned char b : bytes) {
        // High half first, with leading zeros kept: 0x0a gives "0a", so the id is 32 characters
        // long whatever the bytes are.
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0f]);
    }
    return id;
}

const char* VerdictName(TestRecord::Verdict verdict) {
    switch (verdict) {
        case TestRecord::Verdict::Pass:
            return "pass";
        case TestRecord::Verdict::Cancel:
            return "cancel";
        case TestRecord::Verdict::Fail:
            break;
    }
    // A value outside the enum also ends here, so the text satisfies the CHECK on the verdict
    // column.
    return "fail";
}

namespace {

// Length of the well-formed sequence at the start of `s`, 0 if there is none.
size_t SequenceLength(std::string_view s) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Needs a non-empty `s`, which the loop in ToValidUtf8 ensures.
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        if (b0 == 0xe0) {
            lo = 0xa0;  // no overlong forms
        } else if (b0 == 0xed) {
            hi = 0x9f;  // no surrogates
        }
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0) {
            lo = 0x90;
        } else if (b0 == 0xf4) {
            hi = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end of the text is not read past.
    if (s.size() < length || byte(1) < lo || byte(1) > hi) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string ToValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t n = SequenceLength(text);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Skips one byte only, so that what follows is examined afresh: e2 41 becomes U+FFFD
            // and then "A".
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace qmv
