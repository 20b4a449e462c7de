// Byte encodings shared by every subsystem: base64 in its standard padded
// form and in the URL-safe form without padding (keys, nonces, signatures,
// envelopes), and lowercase hexadecimal. The base64 functions take several
// bytes a step, as they carry whole tool results and envelopes. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvor::base {

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string Base64StdEncode(std::string_view data);
// Decodes the padded standard form; nullopt on any byte outside the
// alphabet, wrong padding, or a length that is not a multiple of four.
std::optional<std::string> Base64StdDecode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5, Go's RawURLEncoding).
std::string Base64URLEncode(std::string_view data);
// Base64URLEncode appended to out, without a text of its own in between.
void Base64URLAppend(std::string* out, std::string_view data);
// Decodes the unpadded URL-safe form as Go's RawURLEncoding (not Strict)
// does, so that a peer's non-canonical encoder is understood: CR and LF are
// skipped wherever they stand, and the unused bits of the last character
// need not be zero. nullopt on any other byte outside the alphabet, any
// "=", or one character left over (a length of 1 mod 4 without the CR and
// LF).
std::optional<std::string> Base64URLDecode(std::string_view text);

// Lowercase hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
// Decodes hexadecimal of either case; nullopt on an odd length or a non-digit.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace kelvor::base
