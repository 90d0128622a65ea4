#pragma once

#include <string>
#include <string_view>

namespace vt {

// Decodes the RFC 2047 encoded words of a header value ("=?UTF-8?B?...?=", "=?iso-8859-1?Q?...?=")
// into UTF-8. An encoded word is "=?", a charset of one or more characters other than "?", "?",
// one of B b Q q, "?", text without "?", "?="; words are found left to right without overlap.
// A charset name the converter does not know selects UTF-8; bytes that are not valid in the
// charset are read as ISO 8859-1. B text is base64 with every character outside the alphabet
// skipped, its padding optional; Q text turns "_" into a space and "=XX" into a byte, and keeps
// any other "=". A word whose payload cannot be decoded stays as written while the others are
// decoded. White space (spaces, tabs, line breaks) between two adjacent words that both decode is
// dropped, so a word split across two encoded words reads as one; any other text between words
// is kept. Shared by the IMAP library (envelope fields) and the text extractor.
std::string decodeEncodedWords(std::string_view value);

}  // namespace vt
