#pragma once
// What a writer that replaces its target by a rename may find under the target's name.

#include <functional>
#include <string>

// Puts each kind of thing under name in the working folder (a pipe, links to a regular file,
// to a folder, to a pipe, to a device and to nowhere) and runs write(name) on it: only the
// link to a regular file is written, through the link, which stays a link, its target then
// holding what isOutput accepts; everything else is refused and left as it was.
void ExpectOnlyRegularTargetsWritten(const std::string& name, const std::function<bool(const std::string&)>& write,
                                     const std::function<bool(const std::string& path)>& isOutput);
