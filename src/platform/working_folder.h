#pragma once
// The folder the program works in: beside its executable where the user may write there (a
// portable copy, a build folder), otherwise a folder of the user's own for the program's data.
// Every relative path of the program (cache tree, packs, status image) lies in it.

#include <functional>
#include <string>

// The full path of the running executable.
std::string ExecutablePath();
// Replaces where the program learns its executable's path (tests run from a program folder of
// their own); null puts the real one back.
void SetExecutablePathSeam(std::function<std::string()> seam);

// The folder of an executable's path with its final separator; empty when there is none.
std::string WorkingFolderOf(const std::string& executablePath);

// The user's data folder for the program, from the values of XDG_DATA_HOME and HOME (null when
// unset): "<XDG_DATA_HOME>/Tilestash" when that is an absolute path, else
// "<HOME>/.local/share/Tilestash"; empty when neither gives an absolute path.
std::string DataFolderFor(const char* xdgDataHome, const char* home);

// The folder to work in: programFolder when the user can create files there and it is not
// installFolder (a folder of installed programs is never written to, not even by an
// administrator); otherwise dataFolder, made with any missing parents, when that works and
// can be written to; otherwise programFolder, whose failures then show as they always did.
std::string ChooseWorkingFolder(const std::string& programFolder, const std::string& installFolder,
                                const std::string& dataFolder);

// Chooses the working folder for the running executable and this user and makes it the
// current directory; returns the current directory afterwards. Called once at start, by
// the window and by anything else that must see the same files.
std::string EnterWorkingFolder();
