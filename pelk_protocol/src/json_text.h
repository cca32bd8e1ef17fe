#pragma once
#include <QByteArrayView>

#include "json.h"

namespace pelk {

// The deepest nesting of objects and lists a JSON reader accepts: far above any document of
// the API, far below what a copy or a destruction of the value could take on the stack.
constexpr int kMaxJsonDepth = 64;

// FormatError when the text nests objects and lists deeper than kMaxJsonDepth (malformed
// text is left to the parser).
void checkJsonDepth(QByteArrayView utf8);

// Parses UTF-8 JSON text; FormatError for malformed text or nesting deeper than kMaxJsonDepth.
Json parseJson(QByteArrayView utf8);

}  // namespace pelk
