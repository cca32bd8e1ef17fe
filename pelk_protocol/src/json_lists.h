#pragma once
// Lists in answers read element by element, so one element that does not read costs only
// itself.
#include <QByteArray>
#include <QString>
#include <functional>
#include <string_view>
#include <vector>

#include "json.h"

namespace pelk {

// J::decode for an answer that carries lists under its top-level keys: an element of such a
// list nested past the depth limit is read as null, so it costs only itself. The limit holds
// for everything else.
J decodeLists(const QByteArray& utf8);

// Reads the elements of the list under key each on its own: one that is not an object or that
// use refuses with FormatError is left out and counted in skipped.
void eachObject(const J& j, std::string_view key, const std::function<void(const J&)>& use, int& skipped);

// The readable elements of the list under key, made into T by read.
template <typename T, typename Read>
std::vector<T> readEach(const J& j, std::string_view key, Read read, int& skipped) {
  std::vector<T> out;
  eachObject(j, key, [&](const J& e) { out.push_back(read(e)); }, skipped);
  return out;
}

// Calls use for each element of list, each on its own: one that is not an object or that use
// refuses is left out. How many were left out.
int eachObjectOf(const Json& list, const std::function<void(const Json&)>& use);

// One line in the debug log for the elements of a list left out as unreadable, if any.
void logUnreadable(const QString& prefix, int skipped);

}  // namespace pelk
